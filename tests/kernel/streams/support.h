// Making messages from text and back, and opening the loop-back driver.
#pragma once

#include <fs/vnode.h>
#include <kplt/kstat.h>
#include <modules/modctl.h>
#include <os/lib/string.h>
#include <streams/framework.h>
#include <streams/kstr.h>
#include <tests/check.h>
#include <tests/fixtures/streams/loop.h>
#include <tests/fixtures/streams/starve.h>

// A block for each piece between bars. One that starts with a capital is a protocol block.
inline mblk_t* message(const char* text) {
  const char* bar = strchr(text, '|');
  const size_t length = bar != nullptr ? bar - text : strlen(text);
  mblk_t* mp = allocb(length);
  mp->append(text, length);
  if (length > 0 && *text >= 'A' && *text <= 'Z') mp->set_type(MSGT_PROTO);
  if (bar != nullptr) mp->b_cont = message(bar + 1);
  return mp;
}

inline const char* text_of(const mblk_t* mp) {
  static char text[128];
  char* end = text;
  for (; mp != nullptr; mp = mp->b_cont) {
    memcpy(end, mp->b_rptr, mp->length());
    end += mp->length();
    if (mp->b_cont != nullptr) *end++ = '|';
  }
  *end = '\0';
  return text;
}

inline int in_use(const char* cache) {
  uint64_t count = 0;
  CHECK_EQ(kstat_read_named("kplt", 0, cache, "buf_inuse", &count), 0, cache);
  return count;
}

struct KernelStream : Immovable {
  explicit KernelStream(minor_t minor = 0) {
    modload("misc", "layers");
    error = kstr_open(LOOP_MAJOR, minor, &vp, nullptr);
  }
  ~KernelStream() {
    if (error == 0) kstr_close(vp, NO_DESCRIPTOR);
  }

  stdata_t* head() const { return vp->v_stream; }
  queue_t* driver() const {
    queue_t* wq = head()->sd_wrq;
    while (wq->q_next != nullptr) wq = wq->q_next;
    return wq;
  }

  vnode_t* vp;
  int error;
};

// The next message at the head, or "" if none comes in time.
inline const char* next_message(const KernelStream& stream, time_t seconds = 60) {
  const timespec limit{seconds, 20'000'000};
  mblk_t* mp;
  CHECK_EQ(kstr_msg(stream.vp, nullptr, &mp, &limit), 0);
  ScopeExit done{[mp] { freemsg(mp); }};
  return text_of(mp);
}
