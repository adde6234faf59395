// Pipe ends reached through their vnodes alone, as a status call reaches them, once the files that kept them open are
// closed.
#include <fs/fifofs.h>
#include <modules/linkage.h>
#include <os/proc/cred.h>

#include "support.h"

MODULE_DEPENDS_ON("fs/fifofs");

namespace {

constexpr FileFlags READ_WRITE = FileFlags::read | FileFlags::write;

u_offset_t unread_size(vnode_t* vp) {
  vattr_t attributes = attributes_asking(AttrMask::size);
  CHECK_EQ(vp->v_op->vop_getattr(vp, &attributes, AttrFlags::none, kcred), 0);
  return attributes.va_size;
}

// As the last close of its open file does it.
void close_last_file(vnode_t* vp) {
  CHECK_EQ(vp->v_op->vop_close(vp, READ_WRITE, 1, 0, kcred), 0);
  vn_rele(vp);
}

}  // namespace

TEST("a pipe end held by its vnode alone counts its unread bytes until it closes, and none once it or its peer has") {
  const int heads = in_use("stream_head_cache");
  const int pairs = in_use("queue_cache");
  vnode_t* ends[2];
  fifo_make_pipe(ends, kcred);
  putnext(strvp2wq(ends[0]), message("data"));
  CHECK_EQ(unread_size(ends[1]), 4u);
  CHECK_EQ(unread_size(ends[0]), 0u);

  vn_hold(ends[1]);  // a status call's hold, which outlives the file
  close_last_file(ends[1]);
  CHECK_EQ(unread_size(ends[1]), 0u);
  close_last_file(ends[0]);  // takes the queues that the first end left behind
  CHECK_EQ(unread_size(ends[1]), 0u);
  CHECK_EQ(in_use("stream_head_cache"), heads);
  CHECK_EQ(in_use("queue_cache"), pairs);
  vn_rele(ends[1]);
}
