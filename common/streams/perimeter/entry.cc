// Entering, leaving, blocking and waiting in a perimeter.

#include <kplt/atomic.h>

#include "occupancy.h"

extern "C" {
int disable_putlocks = 0;
}

namespace {

void count_in(syncq_t* sq, bool open_close) {
  sq->sq_count++;
  if (open_close) sq->sq_occount++;
}

void count_out(syncq_t* sq, bool open_close) {
  ASSERT(sq->sq_count > 0);
  sq->sq_count--;
  if (open_close) sq->sq_occount--;
}

// Gets the backlog run, here if the perimeter is empty. Releases sq_lock.
void start_backlog(syncq_t* sq) {
  if (backlog_is_due(sq) && !has(sq->sq_flags, SQF_EXCL)) {
    if (sq->sq_count == 0) return drain_syncq(sq);
    sqenable(sq);
  }
  mutex_exit(&sq->sq_lock);
}

// Leaves, lets the backlog or some other thread have a turn, and enters again. False when a signal came.
bool step_outside(syncq_t* sq, SyncEntry entry, SignalMode signals) {
  if (takes_outer(sq, entry)) outer_exit(sq->sq_outer);

  bool woken = true;
  mutex_enter(&sq->sq_lock);
  count_out(sq, entry == SQE_OPENCLOSE);
  sq->sq_flags &= ~SQF_EXCL;
  wake_waiters(sq);
  if (backlog_is_due(sq)) {
    drain_syncq(sq);  // lets go of sq_lock
  } else {
    sq->sq_flags |= SQF_EXITWAIT;
    if (signals == SignalMode::interruptible) {
      woken = cv_wait_sig(&sq->sq_exitwait, &sq->sq_lock);
    } else {
      cv_wait(&sq->sq_exitwait, &sq->sq_lock);
    }
    mutex_exit(&sq->sq_lock);
  }
  entersq(sq, entry);
  return woken;
}

// Installs an array of put slots, unless there is one. Whoever sees the array also sees its mask.
void install_slots(kmutex_t& lock, ciputctrl_t*& array, uint32_t& mask, const uint32_t& closers) {
  if (array != nullptr) return;
  auto* slots = kmem_cache_new<ciputctrl_t>(ciputctrl_cache);
  MutexGuard guard{lock};
  if (array != nullptr) return kmem_cache_free(ciputctrl_cache, slots);
  mask = n_ciputctrl - 1;
  each_slot(slots, mask, [&](ciputctrl_t& slot) { slot.ciput_cnt = closers == 0 ? CIPUT_FASTPUT : 0; });
  membar_producer();
  array = slots;
}

void create_syncq_putlocks(queue_t* q) {
  for (syncq_t* sq : {q->q_syncq, OTHERQ(q)->q_syncq}) {
    if (has(sq->sq_type, SQT_CIPUT)) install_slots(sq->sq_lock, sq->sq_ciputctrl, sq->sq_nciputctrl, sq->sq_needexcl);
  }
}

}  // namespace

void entersq(syncq_t* sq, SyncEntry entry) {
  MutexGuard guard{sq->sq_lock};
  await_admission(sq, entry, [] { return false; });

  if (takes_outer(sq, entry)) {
    // The caller is not counted yet, for outer_enter waits until every inner perimeter is empty.
    {
      Unlocked unlocked{sq->sq_lock};
      outer_enter(sq->sq_outer, SQF_BUSY);
    }
    const bool shared = is_shared(sq, entry);
    await(sq, [=] { return !has(sq->sq_flags, SQF_EXCL | SQF_BLOCKED | SQF_FROZEN) && (shared || sq->sq_count == 0); });
    if (!shared) sq->sq_flags |= SQF_EXCL;
  }
  count_in(sq, entry == SQE_OPENCLOSE);
}

void leavesq(syncq_t* sq, SyncEntry entry) {
  // Once the lock is free the perimeter may be gone, but an outer one never is.
  syncq_t* outer = takes_outer(sq, entry) ? sq->sq_outer : nullptr;

  mutex_enter(&sq->sq_lock);
  announce_exit(sq);
  count_out(sq, entry == SQE_OPENCLOSE);
  sq->sq_flags &= ~SQF_EXCL;
  if (backlog_is_due(sq)) {
    drain_syncq(sq);  // lets go of sq_lock
  } else {
    mutex_exit(&sq->sq_lock);
  }
  if (outer != nullptr) outer_exit(outer);
}

void enterq(queue_t* q) { entersq(q->q_syncq, SQE_CALLBACK); }

void leaveq(queue_t* q) { leavesq(q->q_syncq, SQE_CALLBACK); }

void claimq(queue_t* q, bool open_close) {
  syncq_t* sq = q->q_syncq;
  MutexGuard guard{sq->sq_lock};
  if (open_close && sq->sq_occount == UINT16_MAX) panic("claimq: sq_occount wraparound");
  count_in(sq, open_close);
}

void releaseq(queue_t* q, bool open_close) {
  syncq_t* sq = q->q_syncq;
  mutex_enter(&sq->sq_lock);
  count_out(sq, open_close);
  wake_waiters(sq);
  start_backlog(sq);  // lets go of sq_lock
}

void qwait(queue_t* q) { step_outside(q->q_syncq, SQE_OPENCLOSE, SignalMode::uninterruptible); }

bool qwait_sig(queue_t* q) { return step_outside(q->q_syncq, SQE_OPENCLOSE, SignalMode::interruptible); }

void qwait_rw(queue_t* q) { step_outside(q->q_syncq, SQE_PUT, SignalMode::uninterruptible); }

void blocksq(syncq_t* sq, PerimeterFlags flags, int maxcnt) {
  MutexGuard guard{sq->sq_lock};
  FastPathClosed closed{sq};
  await_occupancy(
      sq, [=](int inside) { return !has(sq->sq_flags, flags) && (maxcnt == ANY_OCCUPANCY || inside <= maxcnt); });
  sq->sq_flags |= flags;
}

void unblocksq(syncq_t* sq, PerimeterFlags flags, bool no_drain) {
  mutex_enter(&sq->sq_lock);
  sq->sq_flags &= ~flags;
  wake_waiters(sq);
  if (!no_drain && backlog_is_due(sq)) return drain_syncq(sq);  // which lets go of sq_lock
  mutex_exit(&sq->sq_lock);
}

bool dropsq(syncq_t* sq, PerimeterFlags flags) {
  MutexGuard guard{sq->sq_lock};
  sq->sq_flags &= ~flags;
  wake_waiters(sq);
  return has(sq->sq_flags, SQF_BACKLOG);
}

void emptysq(syncq_t* sq) {
  mutex_enter(&sq->sq_lock);
  start_backlog(sq);  // lets go of sq_lock
}

void wait_syncq(syncq_t* sq) {
  MutexGuard guard{sq->sq_lock};
  await_occupancy(sq, [](int inside) { return inside == 0; });
}

void wait_q_syncq(queue_t* q) {
  syncq_t* sq = q->q_syncq;
  MutexGuard guard{sq->sq_lock};
  await(sq, [q] { return !has(q->q_sqflags, ParkFlags::listed) && q->q_syncqmsgs == 0; });
}

void create_putlocks(queue_t* q, bool stream) {
  if (disable_putlocks != 0 || ciputctrl_cache == nullptr) return;
  queue_t* wq = WR(q);
  create_syncq_putlocks(wq);
  if (!stream) return;

  stdata_t* stp = q->q_stream;
  install_slots(stp->sd_lock, stp->sd_ciputctrl, stp->sd_nciputctrl, 0);
  StreamClaim claim{wq};
  while (SAMESTR(wq) && wq->q_next != nullptr) create_syncq_putlocks(wq = wq->q_next);
}
