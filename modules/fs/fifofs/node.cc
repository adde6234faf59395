// What pipes and named FIFOs have in common, and the module's linkage.
#include "node.h"

#include <devices/devno.h>
#include <fs/fifofs.h>
#include <fs/flock.h>
#include <modules/linkage.h>
#include <os/lib/misc.h>
#include <os/signal/signal.h>
#include <os/time/clock.h>

namespace {

// Nothing lies below a FIFO's head, so there are no procedures to declare.
constexpr streamtab fifo_streamtab{};
constexpr vfsops fifo_vfsops{};

int fifo_init(vfssw_t* entry, int index) {
  entry->vsw_vfsops = &fifo_vfsops;
  fifo_vfs.vfs_op = &fifo_vfsops;
  fifo_vfs.vfs_bsize = PIPE_ATOMIC_MAX;
  fifo_vfs.vfs_fstype = index;
  fifo_vfs.vfs_dev = makedevice(getudev(), 0);
  fifo_vfs.vfs_count = 1;
  return 0;
}

vfssw_t fifo_type{"fifofs", fifo_init, &fifo_vfsops};
modlfs filesystem{&mod_fsops, "pipes and FIFOs", &fifo_type};
modlinkage linkage{MODREV_1, {&filesystem}};

}  // namespace

vfs_t fifo_vfs;

int _init() { return mod_install(&linkage); }
int _info(modinfo* info) { return mod_info(&linkage, info); }

const streamtab* fifo_getinfo() { return &fifo_streamtab; }

// All data goes through the stream, so there is no short cut to switch off.
void fifo_vfastoff(vnode_t*) {}

void fifo_init_node(FifoNode* node, const vnodeops* ops, vfs_t* vfsp) {
  node->vnode.v_flag = VnodeFlags::no_map | VnodeFlags::no_swap;
  node->vnode.v_count = 1;
  node->vnode.v_op = ops;
  node->vnode.v_vfsp = vfsp;
  node->vnode.v_type = VFIFO;
  node->vnode.v_data = node;
}

void fifo_forget_process(vnode_t* vp) {
  cleanlocks(vp, pid_of(curproc()), 0);
  cleanshares(vp, pid_of(curproc()));
  strclean(vp);
}

void fifo_add_times(const vnode_t* vp, vattr_t* attributes) {
  const auto advance = [](timespec& stamp, time_t to) {
    if (to > stamp.tv_sec) stamp = {to, 0};
  };
  const auto* node = node_of<FifoNode>(vp);
  advance(attributes->va_atime, node->accessed);
  advance(attributes->va_mtime, node->modified);
  advance(attributes->va_ctime, node->modified);
}

int fifo_read(vnode_t* vp, uio_t* uiop, FileFlags, cred* cr) {
  node_of<FifoNode>(vp)->accessed = time;
  return strread(vp, uiop, cr);
}

int fifo_write(vnode_t* vp, uio_t* uiop, FileFlags, cred* cr) {
  const stdata_t* stp = vp->v_stream;
  // The reader would take an empty message for the end of the file.
  if (uiop->uio_resid == 0 && !has(stp->sd_flag, SDF_SENDZERO)) return 0;
  node_of<FifoNode>(vp)->modified = time;

  const int error = strwrite(vp, uiop, cr);
  // The head does not signal a writer that was waiting for room when the reader went.
  if (error != EPIPE && !(error == ENXIO && has(stp->sd_flag, SDF_HANGUP))) return error;
  if (has(stp->sd_wput_opt, SWO_SIGPIPE)) psignal(curproc(), SIGPIPE);
  return EPIPE;
}

int fifo_ioctl(vnode_t* vp, int command, intptr_t argument, FileFlags mode, cred* cr, int* result) {
  return strioctl(vp, command, argument, mode, CPF_USER, cr, result);
}

int fifo_seek(vnode_t*, offset_t, offset_t*) { return ESPIPE; }

int fifo_poll(vnode_t* vp, PollEvents events, bool anyyet, PollEvents* revents, pollhead** head) {
  const int error = strpoll(vp->v_stream, events, anyyet, revents, head);
  if (error == 0 && has(vp->v_stream->sd_flag, SDF_EOF)) *revents |= PollEvents::hangup;
  return error;
}

int fifo_pathconf(vnode_t* vp, PathconfName name, uint32_t* value, cred* cr) {
  if (name != PathconfName::pipe_buf) return fs_pathconf(vp, name, value, cr);
  *value = PIPE_ATOMIC_MAX;
  return 0;
}
