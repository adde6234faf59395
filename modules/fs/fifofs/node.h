// The vnodes of the FIFO file system. Each is a stream: a pipe is two that are mated, a named FIFO one that is turned
// back on itself. The module is never unloaded.
#pragma once

#include <fs/vfs.h>
#include <fs/vnode.h>
#include <os/guards.h>
#include <streams/head.h>

struct FifoNode {
  vnode_t vnode;
  time_t accessed;  // 0 until it is read, and until it is written
  time_t modified;
};

extern vfs_t fifo_vfs;

template <typename Node>
Node* node_of(const vnode_t* vp) {
  return static_cast<Node*>(static_cast<FifoNode*>(vp->v_data));
}

void fifo_init_node(FifoNode* node, const vnodeops* ops, vfs_t* vfsp);

// Inline where a pipe is made and a FIFO opened, so that the stream's open, the deepest part of either, runs one
// register window nearer the trap.
[[gnu::always_inline]] inline int fifo_open_stream(vnode_t* vp, cred* cr) {
  dev_t none = 0;
  if (int error = stropen(vp, &none, FileFlags::read | FileFlags::write, StreamOpen::device, cr)) return error;
  // A closed end never fills, so a long write would otherwise run on into it and succeed.
  strsetwputhooks(vp, HookFlags::sigpipe | HookFlags::recheck_errors, vp->v_stream->sd_closetime);
  return 0;
}
// What every close does, the last or not.
void fifo_forget_process(vnode_t* vp);
// Brings the times up to date.
void fifo_add_times(const vnode_t* vp, vattr_t* attributes);

int fifo_read(vnode_t* vp, uio_t* uiop, FileFlags io, cred* cr);
int fifo_write(vnode_t* vp, uio_t* uiop, FileFlags io, cred* cr);
int fifo_ioctl(vnode_t* vp, int command, intptr_t argument, FileFlags mode, cred* cr, int* result);
int fifo_seek(vnode_t* vp, offset_t old_offset, offset_t* new_offset);
int fifo_poll(vnode_t* vp, PollEvents events, bool anyyet, PollEvents* revents, pollhead** head);
int fifo_pathconf(vnode_t* vp, PathconfName name, uint32_t* value, cred* cr);
