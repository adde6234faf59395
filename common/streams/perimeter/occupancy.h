// Counting, waiting for and waking the threads of a perimeter. All of it is used with sq_lock held.
//
// A put on the fast path takes only its slot's lock, under which it looks at sq_flags both on entering and on
// leaving. So a flag that is set before the slots are counted is seen by every put that the count includes or misses.
#pragma once

#include <streams/framework.h>

template <typename Visit>
void each_slot(ciputctrl_t* slots, uint32_t mask, Visit visit) {
  if (slots == nullptr) [[likely]]
    return;
  for (uint32_t i = 0; i <= mask; i++) visit(slots[i]);
}

inline void lock_slots(ciputctrl_t* slots, uint32_t mask) {
  each_slot(slots, mask, [](ciputctrl_t& slot) { mutex_enter(&slot.ciput_lck); });
}

inline void unlock_slots(ciputctrl_t* slots, uint32_t mask) {
  each_slot(slots, mask, [](ciputctrl_t& slot) { mutex_exit(&slot.ciput_lck); });
}

// With the slots locked.
inline int count_inside(const syncq_t* sq) {
  int count = sq->sq_count;
  each_slot(sq->sq_ciputctrl, sq->sq_nciputctrl, [&](ciputctrl_t& slot) { count += slot.ciput_cnt & ~CIPUT_FASTPUT; });
  return count;
}

// Holds the slot locks for a scope, so that nobody enters or leaves.
class [[nodiscard]] Census : Immovable {
 public:
  explicit Census(syncq_t* sq) : sq_{sq} { lock_slots(sq->sq_ciputctrl, sq->sq_nciputctrl); }
  ~Census() { unlock_slots(sq_->sq_ciputctrl, sq_->sq_nciputctrl); }
  int inside() const { return count_inside(sq_); }

 private:
  syncq_t* sq_;
};

inline int threads_inside(syncq_t* sq) { return Census{sq}.inside(); }

// Makes every put that starts during a scope count itself in sq_count.
class [[nodiscard]] FastPathClosed : Immovable {
 public:
  explicit FastPathClosed(syncq_t* sq) : sq_{sq} {
    if (sq_->sq_needexcl++ == 0) set_slots(0);
  }
  ~FastPathClosed() {
    if (--sq_->sq_needexcl == 0) set_slots(CIPUT_FASTPUT);
  }

 private:
  void set_slots(uint16_t fast) {
    each_slot(sq_->sq_ciputctrl, sq_->sq_nciputctrl, [fast](ciputctrl_t& slot) {
      MutexGuard guard{slot.ciput_lck};
      slot.ciput_cnt = (slot.ciput_cnt & ~CIPUT_FASTPUT) | fast;
    });
  }

  syncq_t* sq_;
};

// Sleeps until ready(threads inside) holds.
template <typename Ready>
void await_occupancy(syncq_t* sq, Ready ready) {
  for (;;) {
    {
      Census census{sq};
      if (ready(census.inside())) return;
      sq->sq_flags |= SQF_WAKEWAIT;
    }
    cv_wait(&sq->sq_wait, &sq->sq_lock);
  }
}

// Sleeps until ready() holds.
template <typename Ready>
void await(syncq_t* sq, Ready ready) {
  while (!ready()) {
    sq->sq_flags |= SQF_WAKEWAIT;
    cv_wait(&sq->sq_wait, &sq->sq_lock);
  }
}

inline void wake_waiters(syncq_t* sq) {
  if (!has(sq->sq_flags, SQF_WAKEWAIT)) return;
  sq->sq_flags &= ~SQF_WAKEWAIT;
  cv_broadcast(&sq->sq_wait);
}

// Also those who wait in qwait for somebody to have been inside.
inline void announce_exit(syncq_t* sq) {
  wake_waiters(sq);
  if (!has(sq->sq_flags, SQF_EXITWAIT)) return;
  sq->sq_flags &= ~SQF_EXITWAIT;
  cv_broadcast(&sq->sq_exitwait);
}

// Whether there is a backlog that may be run as far as blockers are concerned.
inline bool backlog_is_due(const syncq_t* sq) {
  return has(sq->sq_flags, SQF_BACKLOG) && !has(sq->sq_flags, SQF_CLOSED);
}

inline bool is_shared(const syncq_t* sq, SyncEntry entry) {
  return has(sq->sq_type, static_cast<SyncType>(entry) & SQT_ALL_INNER);
}

inline bool takes_outer(const syncq_t* sq, SyncEntry entry) {
  return !has(sq->sq_type, static_cast<SyncType>(entry) & SQT_ALL_OUTER);
}

// Sleeps until the entry may go in, and returns true; or false as soon as give_up() holds while it may not.
// An exclusive entry waits for parked messages too, so that it never overtakes them.
template <typename GiveUp>
bool await_admission(syncq_t* sq, SyncEntry entry, GiveUp give_up) {
  bool admitted = false;
  if (is_shared(sq, entry)) {
    await(sq, [&] { return (admitted = !has(sq->sq_flags, SQF_BUSY & ~SQF_QUEUED)) || give_up(); });
  } else {
    FastPathClosed closed{sq};
    await_occupancy(sq, [&](int inside) {
      admitted = inside == 0 && !has(sq->sq_flags, SQF_BUSY);
      if (admitted && !takes_outer(sq, entry)) sq->sq_flags |= SQF_EXCL;
      return admitted || give_up();
    });
  }
  return admitted;
}

// A message that stands for a call of func(q, mp), on a perimeter's list of events.
inline void push_event(syncq_t* sq, queue_t* q, mblk_t* mp, writer_func_t func) {
  mp->b_prev = reinterpret_cast<mblk_t*>(func);
  mp->b_queue = q;
  MessageList{sq->sq_evhead, sq->sq_evtail}.push(mp);
  sq->sq_flags |= SQF_EVENTS;
}

struct Event {
  writer_func_t func;
  queue_t* q;
  mblk_t* mp;
};

inline Event take_event(syncq_t* sq, mblk_t* mp) {
  MessageList{sq->sq_evhead, sq->sq_evtail}.remove(mp);
  if (sq->sq_evhead == nullptr) sq->sq_flags &= ~SQF_EVENTS;
  return {reinterpret_cast<writer_func_t>(std::exchange(mp->b_prev, nullptr)), std::exchange(mp->b_queue, nullptr), mp};
}
