// Perimeters. Every put, service, open, close and callback of a module runs inside its queue's perimeter, shared
// with others or alone, as the module declared. A message that may not enter is parked and run later, in order;
// nobody ever waits to put. Several perimeters can belong to an outer one, which a writer takes across all of them.
//
// Lock order: an outer sq_lock, an inner sq_lock, its slot locks in index order, q_lock.
#pragma once

#include <os/defer/callout.h>
#include <streams/queue.h>

struct callbparams;
using callbparams_t = callbparams;
using callbparams_id_t = uintptr_t;

enum class PerimeterFlags : uint16_t {
  SQF_EXCL = 0x1,       // one thread is inside alone
  SQF_BLOCKED = 0x2,    // closed by blocksq
  SQF_FROZEN = 0x4,     // closed by freezestr
  SQF_WRITER = 0x8,     // closed by a writer of the outer perimeter
  SQF_QUEUED = 0x10,    // messages are parked
  SQF_WAKEWAIT = 0x20,  // someone waits on sq_wait
  SQF_EXITWAIT = 0x40,  // someone waits on sq_exitwait
  SQF_EVENTS = 0x80,    // functions wait to be run alone
  SQF_CIPUT = 0x100,    // mirrors SQT_CIPUT

  SQF_CLOSED = SQF_BLOCKED | SQF_FROZEN | SQF_WRITER,
  SQF_BACKLOG = SQF_QUEUED | SQF_EVENTS,
  SQF_BUSY = SQF_EXCL | SQF_CLOSED | SQF_BACKLOG,          // a put must be parked
  SQF_CHORES = SQF_BACKLOG | SQF_WAKEWAIT | SQF_EXITWAIT,  // a thread that leaves has more to do
};
KIVRA_FLAG_SET(PerimeterFlags);
using enum PerimeterFlags;

// "CI": entries of that kind share the inner perimeter. "CO": they do not take the outer one.
enum class SyncType : uint16_t {
  SQT_SHARED = 0x1,  // one perimeter for every instance of a module
  SQT_CIPUT = 0x100,
  SQT_CISVC = 0x200,
  SQT_CIOC = 0x400,
  SQT_CICB = 0x800,
  SQT_COPUT = 0x1000,
  SQT_COSVC = 0x2000,
  SQT_COOC = 0x4000,
  SQT_COCB = 0x8000,

  SQT_ALL_INNER = 0x0f00,
  SQT_ALL_OUTER = 0xf000,
  SQT_UNRESTRICTED = SQT_ALL_INNER | SQT_ALL_OUTER,
};
KIVRA_FLAG_SET(SyncType);
using enum SyncType;

// A kind of entry is named by the two type bits that speak of it.
enum class SyncEntry : uint16_t { SQE_PUT = 0x1100, SQE_SVC = 0x2200, SQE_OPENCLOSE = 0x4400, SQE_CALLBACK = 0x8800 };
using enum SyncEntry;

enum class SyncService : uint32_t {
  SQS_DRAINING = 0x1,   // tells drain_syncq that it runs in the background
  SQS_BGLIST = 0x2,     // on the background thread's list
  SQS_CLOSEWAIT = 0x4,  // closing: no more background drains
};
KIVRA_FLAG_SET(SyncService);
using enum SyncService;

enum class CallbackFlags : uint16_t { none = 0, discarded = 0x1, timeout = 0x2, bufcall = 0x4 };
KIVRA_FLAG_SET(CallbackFlags);

enum class Perimeter : int { inner = 1, outer = 2 };

// One of an array of slots that spreads the locking of puts over the processors.
struct alignas(64) ciputctrl_str {
  kmutex_t ciput_lck;
  uint16_t ciput_cnt;  // threads inside, and CIPUT_FASTPUT
};
using ciputctrl_t = ciputctrl_str;
constexpr uint16_t CIPUT_FASTPUT = 0x8000;  // a put may count itself here instead of in sq_count

// sq_lock guards everything but the slots.
struct syncq {
  kmutex_t sq_lock;
  uint16_t sq_count;  // threads inside, without those counted in slots
  PerimeterFlags sq_flags;
  queue_t* sq_head;  // queues with parked messages, the most urgent first
  queue_t* sq_tail;
  mblk_t* sq_evhead;
  mblk_t* sq_evtail;
  uint32_t sq_nqueues;
  SyncType sq_type;
  uint16_t sq_occount;  // how many of sq_count are opening or closing
  kcondvar_t sq_wait;
  kcondvar_t sq_exitwait;
  CallbackFlags sq_callbflags;  // the cancellation in progress
  callbparams_id_t sq_cancelid;
  callbparams_t* sq_callbpend;
  syncq_t* sq_outer;
  syncq_t* sq_onext;  // ring of an outer perimeter and its inner ones
  syncq_t* sq_oprev;
  ciputctrl_t* sq_ciputctrl;
  uint32_t sq_nciputctrl;  // index mask of sq_ciputctrl
  uint32_t sq_needexcl;    // threads that wait for it to empty; they keep the slots closed
  void* sq_private;
  syncq_t* sq_next;  // on the background list
  uintptr_t sq_servid;
  SyncService sq_svcflags;
  clock_t sq_tstamp;
  pri_t sq_pri;
  uint32_t sq_need_strlock;  // plumbers that wait for it to empty; they stop drains
  uint32_t sq_servcount;     // background drains, scheduled or running
};

using writer_func_t = void (*)(queue_t* q, mblk_t* mp);

extern "C" {

extern uint32_t sq_max_size;  // parked messages after which a queue counts as full; 0 for no limit

// For modules.

// Runs func(q, mp) alone in the perimeter: now if that is possible, otherwise later.
void qwriter(queue_t* q, mblk_t* mp, writer_func_t func, Perimeter perimeter);
void enterq(queue_t* q);
void leaveq(queue_t* q);

// Callbacks that run inside q's perimeter. They may be cancelled from inside it.
timeout_id_t qtimeout(queue_t* q, void (*func)(void*), void* arg, clock_t ticks);
bufcall_id_t qbufcall(queue_t* q, size_t size, BlockPriority pri, void (*func)(void*), void* arg);
clock_t quntimeout(queue_t* q, timeout_id_t id);  // the ticks left; 0 if it was waiting to enter, -1 if it has run
void qunbufcall(queue_t* q, bufcall_id_t id);

// From open or close (qwait_rw: from a put procedure): step outside until another thread has been through.
void qwait(queue_t* q);
bool qwait_sig(queue_t* q);  // false when a signal came
void qwait_rw(queue_t* q);

// Gives q's perimeter, or with `stream` the head and every perimeter from q down, per-processor put slots.
void create_putlocks(queue_t* q, bool stream);

// For the framework and the platform's put.

void entersq(syncq_t* sq, SyncEntry entry);
void leavesq(syncq_t* sq, SyncEntry entry);
// Parks mp for q. The caller has counted itself in sq_count, holds no lock, and is counted out.
void qfill_syncq(syncq_t* sq, queue_t* q, mblk_t* mp);
// The chores of a put that has counted itself out; `seen` is what it saw of sq_flags. Releases sq_lock.
void putnext_tail(syncq_t* sq, queue_t* q, PerimeterFlags seen);

}  // extern "C"

// Ends a put. The caller holds sq_lock, which is released. While a put runs, SQF_EXCL can only be its own.
inline void finish_put(syncq_t* sq, queue_t* q) {
  sq->sq_count--;
  if (has(sq->sq_flags, SQF_CHORES)) return putnext_tail(sq, q, sq->sq_flags);
  sq->sq_flags &= ~SQF_EXCL;
  mutex_exit(&sq->sq_lock);
}
