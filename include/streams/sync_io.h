// Synchronous STREAMS: a module that declares itself so can move data straight between its own buffers and the
// reader's or writer's memory, and answer questions about what it holds, without messages passing through queues.
#pragma once

#include <fs/uio.h>
#include <streams/queue.h>

constexpr int SYNC_UIO_SEGMENTS = 16;

struct struiod {
  mblk_t* d_mp;
  uio_t d_uio;  // a copy: the head advances the caller's own
  iovec_t d_iov[SYNC_UIO_SEGMENTS];
};
using struiod_t = struiod;

enum class InfoFlags : uint8_t {
  INFOF_FIRSTBYTES = 0x2,  // the first message's bytes, in d_bytes
  INFOF_BYTES = 0x4,       // all bytes, in d_bytes
  INFOF_COUNT = 0x8,       // messages, in d_count
  INFOF_COPY = 0x10,       // copy the data to d_uiop, and keep it
};
KIVRA_FLAG_SET(InfoFlags);
using enum InfoFlags;

struct infod {
  InfoFlags d_cmd{};
  InfoFlags d_res{};  // what was answered
  int d_bytes = 0;
  int d_count = 0;
  uio_t* d_uiop = nullptr;
};
using infod_t = infod;

extern "C" {

// Call the procedure of the next pair down, on q's side; EINVAL when it has none. For the head's own read queue
// rwnext is entered with sd_lock held, and releases it.
int rwnext(queue_t* q, struiod_t* dp);
int infonext(queue_t* q, infod_t* idp);

// Copy the prepared windows of mp's blocks to, or from, the user. With `noblock` a fault is EWOULDBLOCK.
int struioput(queue_t* q, mblk_t* mp, struiod_t* dp, bool noblock);
int struioget(queue_t* q, mblk_t* mp, struiod_t* dp, bool noblock);

// Whether q is the one that does the copying for its side of the stream.
bool isuioq(queue_t* q);

}  // extern "C"
