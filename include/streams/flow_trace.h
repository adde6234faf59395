// Flow tracing, a diagnostic that is off by default: each traced data block collects the operations that it passes
// through, and when it is freed that history is added to a table of the distinct flows seen on the processor.
#pragma once

#include <streams/queue.h>

enum class FlowEvent : uint16_t {
  allocb = 0,
  esballoc = 1,
  desballoc = 2,
  esballoca = 3,
  desballoca = 4,
  allocb_oversize = 5,
  allocb_wait = 6,
  bcache_allocb = 7,
  free = 8,
  dupb = 9,
  copyb = 0x0a,
  putq = 0x105,
  getq = 0x106,
  rmvq = 0x107,
  insq = 0x108,
  putbq = 0x109,
  flushq = 0x10a,
  rwnext = 0x10e,

  on_queue = 0x1f00,  // any of these bits: the event happened on a queue
  // Marks that the recorder adds.
  other_cpu = 0x2000,
  other_thread = 0x4000,
  write_side = 0x8000,
};
KIVRA_FLAG_SET(FlowEvent);

using ts_t = hrtime_t;

struct ftevnt {
  ts_t ts;
  const char* mid;  // the queue's module name, or the address of the caller
  FlowEvent evnt;
  uint16_t data;
};

constexpr int FLOW_EVENTS_PER_BLOCK = 9;

struct ftblk {
  ftblk* nxt;
  int ix;  // events used
  ftevnt ev[FLOW_EVENTS_PER_BLOCK];
};

struct fthdr {
  ftblk* tail;
  uint32_t hash;
  kthread_t* thread;  // who recorded last, and where
  int cpu_seqid;
  ftblk first;
};
static_assert(sizeof(ftblk) == 152 && sizeof(fthdr) == 168);

// A histogram of times: bucket k takes those from 10^k nanoseconds up.
struct tdelta_t {
  struct {
    int64_t count;
    int64_t sum;
  } bucket[12];
};

struct ftflwe {
  const char* mid;
  FlowEvent evnt;
  uint16_t data;
  tdelta_t td;  // the time since the event before; for the first, the time of the whole flow
};

struct ftflw {
  ftflw* nxt;
  uint32_t hash;
  int count;
  ftflwe ev[];
};

extern "C" {

extern int str_ftnever;  // non-zero switches all tracing off
extern int str_ftall;    // trace every block, not only those allocated as BlockPriority::traced
extern int str_ftdebug;  // non-zero: make no summaries
extern int ftflw_hash_sz;
extern ftflw*** str_ftflw_head;  // by cpu_seqid, then by hash
extern int str_flows;

void str_ftinit();
// Starts the history of a new block, unless memory is short.
void str_ftstart(dblk_t* dbp, const void* caller, FlowEvent evnt, size_t size);
// `p` is the queue, or the caller's address; a time of 0 means now.
void str_ftevent(fthdr_t* hp, const void* p, FlowEvent evnt, uint16_t data, ts_t ts);
// Summarises and frees the history of a block that is being freed.
void str_ftflow(dblk_t* dbp);

}  // extern "C"

inline bool flow_wanted(BlockPriority pri) {
  return str_ftnever == 0 && (str_ftall != 0 || has(pri, BlockPriority::traced));
}

inline void trace_block(const mblk_t* mp, const void* p, FlowEvent evnt, size_t data = 0) {
  if (str_ftnever == 0 && mp->b_datap->db_fthdr != nullptr) [[unlikely]]
    str_ftevent(mp->b_datap->db_fthdr, p, evnt, data, 0);
}

inline void trace_message(const mblk_t* mp, const queue_t* q, FlowEvent evnt, size_t data = 0) {
  if (str_ftnever != 0) [[likely]]
    return;
  for (; mp != nullptr; mp = mp->b_cont) trace_block(mp, q, evnt, data);
}
