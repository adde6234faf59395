// Pipes. Both ends can be read and written.
#include <fs/fifofs.h>
#include <kplt/atomic.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/time/clock.h>

#include "node.h"

namespace {

struct Pipe;

struct PipeEnd : FifoNode {
  Pipe* pipe;
};

struct Pipe {
  PipeEnd ends[2];
  kmutex_t lock;  // held while an end closes, so that the other stays as it is found; guards `vnodes`, and the
                  // coming and going of the ends' streams
  int vnodes;     // that are still held
  uint32_t number;
  uid_t uid;
  gid_t gid;
  time_t made;
};

uint32_t pipes_made;

// What is written at one end is read at the other, so a flush changes sides as it arrives.
mblk_t* swap_flush_sides(vnode_t*, mblk_t* mp, HeadFlags* wakeups, StreamEvents* first, StreamEvents* all,
                         PollEvents* pollers) {
  if (mp->type() == MSGT_FLUSH && has(mp->as<FlushFlags>(), FLUSHR) != has(mp->as<FlushFlags>(), FLUSHW)) {
    mp->as<FlushFlags>() ^= FLUSHRW;
  }
  *wakeups = {};
  *first = *all = {};
  *pollers = {};
  return mp;
}

void send_hangup(queue_t* wq) {
  int unused;
  mblk_t* mp = allocb_wait(0, BlockPriority::high, SignalMode::uninterruptible, &unused);
  mp->set_type(MSGT_HANGUP);
  putnext(wq, mp);
}

int pipe_close(vnode_t* vp, FileFlags mode, int count, offset_t, cred* cr) {
  fifo_forget_process(vp);
  if (count > 1) return 0;

  Pipe* pipe = node_of<PipeEnd>(vp)->pipe;
  MutexGuard guard{pipe->lock};
  const bool peer_is_open = pipe->ends[0].vnode.v_stream != nullptr && pipe->ends[1].vnode.v_stream != nullptr;
  // A hang-up would overtake what modules still hold, so then it comes last. The head's queues outlive the close.
  const bool hang_up_last = vp->v_stream->sd_pushcnt != 0;
  queue_t* wq = strvp2wq(vp);
  if (peer_is_open && !hang_up_last) send_hangup(wq);
  const int error = strclose(vp, mode, cr);
  if (peer_is_open && hang_up_last) send_hangup(wq);
  return error;
}

// What waits to be read at an end, and nothing once it has closed. A status call holds only the vnode, not the open
// file, so the end's last close may run meanwhile and take the stream and its queues away.
size_t unread_bytes(vnode_t* vp) {
  Pipe* pipe = node_of<PipeEnd>(vp)->pipe;
  MutexGuard guard{pipe->lock};
  const stdata_t* stp = vp->v_stream;
  return stp != nullptr ? RD(stp->sd_wrq)->q_count : 0;
}

int pipe_getattr(vnode_t* vp, vattr_t* attributes, AttrFlags, cred*) {
  const Pipe* pipe = node_of<PipeEnd>(vp)->pipe;
  const timespec made{pipe->made, 0};
  *attributes = {.va_mask = attributes->va_mask,
                 .va_type = VFIFO,
                 .va_mode = 0600,
                 .va_uid = pipe->uid,
                 .va_gid = pipe->gid,
                 .va_fsid = fifo_vfs.vfs_dev,
                 .va_nodeid = pipe->number,
                 .va_size = unread_bytes(vp),
                 .va_atime = made,
                 .va_mtime = made,
                 .va_ctime = made,
                 .va_blksize = PIPE_ATOMIC_MAX};
  fifo_add_times(vp, attributes);
  return 0;
}

void pipe_inactive(vnode_t* vp, cred*) {
  Pipe* pipe = node_of<PipeEnd>(vp)->pipe;
  MutexGuard guard{pipe->lock};
  if (!vn_is_last_hold(vp) || --pipe->vnodes > 0) return;
  guard.unlock();
  kmem_delete(pipe);
}

constexpr vnodeops pipe_ops{
    .vop_close = pipe_close,
    .vop_read = fifo_read,
    .vop_write = fifo_write,
    .vop_ioctl = fifo_ioctl,
    .vop_getattr = pipe_getattr,
    .vop_inactive = pipe_inactive,
    .vop_seek = fifo_seek,
    .vop_frlock = fs_frlock,
    .vop_poll = fifo_poll,
    .vop_pathconf = fifo_pathconf,
};

}  // namespace

void fifo_make_pipe(vnode_t* (&ends)[2], cred* cr) {
  auto* pipe = kmem_new<Pipe>();
  pipe->vnodes = 2;
  pipe->number = atomic_add(&pipes_made, 1);
  pipe->uid = cr->cr_uid;
  pipe->gid = cr->cr_gid;
  pipe->made = time;
  for (int i = 0; i < 2; i++) {
    fifo_init_node(&pipe->ends[i], &pipe_ops, &fifo_vfs);
    pipe->ends[i].pipe = pipe;
    ends[i] = &pipe->ends[i].vnode;
    VERIFY(fifo_open_stream(ends[i], cr) == 0);  // a first open has no driver to refuse it
    strsetrputhooks(ends[i], HookFlags::none, nullptr, swap_flush_sides);
  }
  str_mate(strvp2wq(ends[0]), strvp2wq(ends[1]));
}
