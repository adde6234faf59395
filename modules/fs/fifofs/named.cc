// Named FIFOs. The node stands in front of a file of another file system, which keeps the attributes. It has a stream
// from its first open to its last close.
//
// named_lock guards the list of nodes; a node's lock guards its counts and the coming and going of its stream.
#include <fs/fifofs.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>

#include "node.h"

namespace {

// The openers for reading, or for writing.
struct Side {
  int present;
  uint32_t arrivals;  // since the stream was made
};

struct NamedFifo : FifoNode {
  NamedFifo* next;
  vnode_t* file;
  kmutex_t lock;
  kcondvar_t arrival;
  int opens;
  Side readers;
  Side writers;
};

kmutex_t named_lock;
NamedFifo* named_fifos;

vnode_t* file_of(const vnode_t* vp) { return node_of<NamedFifo>(vp)->file; }

int arrive(NamedFifo* fifo, FileFlags mode, cred* cr) {
  vnode_t* vp = &fifo->vnode;
  if (fifo->opens == 0) {
    if (int error = fifo_open_stream(vp, cr)) return error;
    str_mate(strvp2wq(vp), nullptr);
    fifo->readers = fifo->writers = {};
  }
  fifo->opens++;
  if (has(mode, FileFlags::read)) {
    fifo->readers.arrivals++;
    if (fifo->readers.present++ == 0) strsetwerror(vp, 0, true, nullptr);
  }
  if (has(mode, FileFlags::write)) {
    fifo->writers.arrivals++;
    if (fifo->writers.present++ == 0) strseteof(vp, false);
  }
  cv_broadcast(&fifo->arrival);
  return 0;
}

int depart(NamedFifo* fifo, FileFlags mode, cred* cr) {
  vnode_t* vp = &fifo->vnode;
  if (has(mode, FileFlags::read) && --fifo->readers.present == 0) strsetwerror(vp, EPIPE, true, nullptr);
  if (has(mode, FileFlags::write) && --fifo->writers.present == 0) strseteof(vp, true);
  return --fifo->opens == 0 ? strclose(vp, mode, cr) : 0;
}

// It is enough that a partner has come, even if it has gone again.
bool await_partner(NamedFifo* fifo, const Side& side) {
  const uint32_t seen = side.arrivals;
  while (side.present == 0 && side.arrivals == seen) {
    if (!cv_wait_sig(&fifo->arrival, &fifo->lock)) return side.arrivals != seen;
  }
  return true;
}

int named_open(vnode_t** vpp, FileFlags mode, cred* cr) {
  auto* fifo = node_of<NamedFifo>(*vpp);
  const bool reading = has(mode, FileFlags::read);
  const bool may_wait = !has(mode, FileFlags::no_delay | FileFlags::non_block);

  MutexGuard guard{fifo->lock};
  if (!reading && !may_wait && (fifo->opens == 0 || fifo->readers.present == 0)) return ENXIO;
  if (int error = arrive(fifo, mode, cr)) return error;
  if (!may_wait || await_partner(fifo, reading ? fifo->writers : fifo->readers)) return 0;
  depart(fifo, mode, cr);
  return EINTR;
}

int named_close(vnode_t* vp, FileFlags mode, int count, offset_t, cred* cr) {
  fifo_forget_process(vp);
  if (count > 1) return 0;
  auto* fifo = node_of<NamedFifo>(vp);
  MutexGuard guard{fifo->lock};
  return depart(fifo, mode, cr);
}

// Before the first writer a read finds the end of the file, but a poll does not: so the head is not told.
int named_read(vnode_t* vp, uio_t* uiop, FileFlags io, cred* cr) {
  return read_once(node_of<NamedFifo>(vp)->writers.arrivals) == 0 ? 0 : fifo_read(vp, uiop, io, cr);
}

int named_getattr(vnode_t* vp, vattr_t* attributes, AttrFlags flags, cred* cr) {
  if (int error = file_of(vp)->v_op->vop_getattr(file_of(vp), attributes, flags, cr)) return error;
  fifo_add_times(vp, attributes);
  attributes->va_blksize = PIPE_ATOMIC_MAX;
  return 0;
}

int named_setattr(vnode_t* vp, vattr_t* attributes, AttrFlags flags, cred* cr) {
  auto* fifo = node_of<NamedFifo>(vp);
  attributes->va_mask &= ~AttrMask::size;
  if (int error = fifo->file->v_op->vop_setattr(fifo->file, attributes, flags, cr)) return error;
  if (has(attributes->va_mask, AttrMask::access_time)) fifo->accessed = 0;
  if (has(attributes->va_mask, AttrMask::modify_time)) fifo->modified = 0;
  return 0;
}

int named_access(vnode_t* vp, Access access, int flags, cred* cr) {
  return file_of(vp)->v_op->vop_access(file_of(vp), access, flags, cr);
}

int named_realvp(vnode_t* vp, vnode_t** real) {
  *real = file_of(vp);
  return 0;
}

void named_inactive(vnode_t* vp, cred*) {
  auto* fifo = node_of<NamedFifo>(vp);
  {
    MutexGuard guard{named_lock};
    if (!vn_is_last_hold(vp)) return;
    unlink_from_chain<&NamedFifo::next>(named_fifos, fifo);
  }
  vn_rele(fifo->file);
  kmem_delete(fifo);
}

constexpr vnodeops named_ops{
    .vop_open = named_open,
    .vop_close = named_close,
    .vop_read = named_read,
    .vop_write = fifo_write,
    .vop_ioctl = fifo_ioctl,
    .vop_getattr = named_getattr,
    .vop_setattr = named_setattr,
    .vop_access = named_access,
    .vop_inactive = named_inactive,
    .vop_seek = fifo_seek,
    .vop_frlock = fs_frlock,
    .vop_realvp = named_realvp,
    .vop_poll = fifo_poll,
    .vop_pathconf = fifo_pathconf,
};

}  // namespace

vnode_t* fifovp(vnode_t* vp, cred*) {
  MutexGuard guard{named_lock};
  for (NamedFifo& fifo : chain<&NamedFifo::next>(named_fifos)) {
    if (fifo.file == vp) return VnodeRef::share(&fifo.vnode).hand_over();
  }

  auto* fifo = kmem_new<NamedFifo>();
  fifo_init_node(fifo, &named_ops, vp->v_vfsp);
  fifo->file = VnodeRef::share(vp).hand_over();
  fifo->next = std::exchange(named_fifos, fifo);
  return &fifo->vnode;
}
