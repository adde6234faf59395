// A perimeter's backlog: parked messages, and events, which are functions that must run alone.
//
// The backlog is never left without someone to run it. Whoever leaves the perimeter or opens it again looks; a thread
// that cannot run it knows that another is inside, or schedules a background drain.

#include <os/ranges.h>
#include <os/thread/thread.h>
#include <os/time/clock.h>

#include "occupancy.h"

uint32_t sq_max_size = 20;

namespace {

MessageList parked(queue_t* q) { return {q->q_sqhead, q->q_sqtail}; }

// Puts q on the perimeter's list, behind the queues that are at least as urgent.
void enlist(syncq_t* sq, queue_t* q, pri_t pri) {
  queue_t* before = sq->sq_tail;
  while (pri != 0 && before != nullptr && before->q_spri < pri) before = before->q_sqprev;
  queue_t*& link = before != nullptr ? before->q_sqnext : sq->sq_head;
  q->q_sqprev = before;
  q->q_sqnext = link;
  (link != nullptr ? link->q_sqprev : sq->sq_tail) = q;
  link = q;

  q->q_spri = pri;
  q->q_sqflags |= ParkFlags::listed;
  q->q_sqtstamp = lbolt;
  sq->sq_pri = sq->sq_head->q_spri;
  sq->sq_nqueues++;
  sq->sq_flags |= SQF_QUEUED;
}

void delist(syncq_t* sq, queue_t* q) {
  if (!has(q->q_sqflags, ParkFlags::listed)) return;
  (q->q_sqprev != nullptr ? q->q_sqprev->q_sqnext : sq->sq_head) = q->q_sqnext;
  (q->q_sqnext != nullptr ? q->q_sqnext->q_sqprev : sq->sq_tail) = q->q_sqprev;
  q->q_sqnext = q->q_sqprev = nullptr;

  q->q_spri = 0;
  q->q_sqflags &= ~ParkFlags::listed;
  sq->sq_pri = sq->sq_head != nullptr ? sq->sq_head->q_spri : 0;
  sq->sq_nqueues--;
  if (sq->sq_head == nullptr) sq->sq_flags &= ~SQF_QUEUED;
  wake_waiters(sq);
}

// Moves what is parked for q to the end of another list.
int unpark_all(syncq_t* sq, queue_t* q, MessageList to) {
  int count = 0;
  for (; !parked(q).empty(); count++) to.push(parked(q).pop());
  q->q_syncqmsgs -= count;
  delist(sq, q);
  return count;
}

// Inline, so that a queue's flush on its way to being freed, at the bottom of a stream's last close, has no frame of
// its own for it.
[[gnu::always_inline]] inline int discard_events(syncq_t* sq, const queue_t* q, MessageList discards) {
  int count = 0;
  for (mblk_t& event : chain_removable<&mblk_t::b_next>(sq->sq_evhead)) {
    if (event.b_queue != q) continue;
    discards.push(take_event(sq, &event).mp);
    count++;
  }
  wake_waiters(sq);
  return count;
}

// Parked messages are not counted on any queue, so flow control has to be told of them.
void throttle_senders(queue_t* q) {
  StreamClaim claim{q};
  QueueGuard guard{q->q_nfsrv};
  q->q_nfsrv->q_flag |= QF_FULL;
}

// The caller is the only thread inside.
void sq_run_events(syncq_t* sq) {
  sq->sq_flags |= SQF_EXCL;
  while (sq->sq_evhead != nullptr) {
    const Event event = take_event(sq, sq->sq_evhead);
    Unlocked unlocked{sq->sq_lock};
    event.func(event.q, event.mp);
  }
  wake_waiters(sq);
}

// A put procedure may have made itself exclusive with qwriter, as events always do. That ends with it.
void share_again(syncq_t* sq) {
  if (has(sq->sq_flags, SQF_CIPUT)) sq->sq_flags &= ~SQF_EXCL;
}

// Runs q's parked messages until something more urgent comes up. The queue stays listed until the last has returned,
// so that no new message overtakes it.
void qdrain_syncq(syncq_t* sq, queue_t* q) {
  q->q_draining = 1;
  q->q_sqflags |= ParkFlags::draining;
  while (!parked(q).empty() && !has(sq->sq_flags, SQF_CLOSED | SQF_EVENTS) && sq->sq_need_strlock == 0) {
    mblk_t* mp = parked(q).pop();
    {
      Unlocked unlocked{sq->sq_lock};
      q->q_qinfo->qi_putp(q, mp);
    }
    share_again(sq);
    if (--q->q_syncqmsgs == 0) {
      Unlocked unlocked{sq->sq_lock};
      clr_qfull(q);
    }
  }
  if (parked(q).empty()) delist(sq, q);
  q->q_sqflags &= ~ParkFlags::draining;
  q->q_draining = 0;
}

// Does one piece of the backlog. False when what is left is for another thread.
bool drain_some(syncq_t* sq) {
  if (has(sq->sq_flags, SQF_EVENTS)) {
    {
      Census census{sq};
      if (census.inside() > 1) return false;
      sq->sq_flags |= SQF_EXCL;
    }
    sq_run_events(sq);
    share_again(sq);
    return true;
  }
  if (sq->sq_need_strlock != 0) return false;
  for (queue_t& q : chain<&queue_t::q_sqnext>(sq->sq_head)) {
    if (q.q_draining != 0) continue;
    qdrain_syncq(sq, &q);
    return true;
  }
  return false;
}

}  // namespace

void qfill_syncq(syncq_t* sq, queue_t* q, mblk_t* mp) {
  // Before the message is parked, so that the drain that runs it comes later and takes this back.
  if (sq_max_size != 0 && read_once(q->q_syncqmsgs) > sq_max_size) throttle_senders(q);

  mutex_enter(&sq->sq_lock);
  parked(q).push(mp);
  q->q_syncqmsgs++;
  if (!has(q->q_sqflags, ParkFlags::listed)) enlist(sq, q, curthread->t_pri);
  sq->sq_count--;
  putnext_tail(sq, q, PerimeterFlags{});  // lets go of sq_lock
}

void putnext_tail(syncq_t* sq, queue_t*, PerimeterFlags seen) {
  if (has(seen, SQF_EXCL)) sq->sq_flags &= ~SQF_EXCL;
  announce_exit(sq);
  if (backlog_is_due(sq) && !has(sq->sq_flags, SQF_EXCL) && sq->sq_need_strlock == 0) {
    if (has(seen, SQF_BACKLOG) || has(sq->sq_svcflags, SQS_CLOSEWAIT)) return drain_syncq(sq);  // lets go of sq_lock
    sqenable(sq);
  }
  mutex_exit(&sq->sq_lock);
}

void drain_syncq(syncq_t* sq) {
  MutexGuard guard{sq->sq_lock, already_held};
  const bool in_background = has(sq->sq_svcflags, SQS_DRAINING);
  sq->sq_svcflags &= ~SQS_DRAINING;

  const bool alone = !has(sq->sq_type, SQT_CIPUT);
  if (has(sq->sq_flags, SQF_BACKLOG) && !has(sq->sq_flags, SQF_EXCL) && !(alone && sq->sq_count > 1)) {
    if (alone) sq->sq_flags |= SQF_EXCL;
    sq->sq_count++;
    while (backlog_is_due(sq) && drain_some(sq)) continue;
    sq->sq_count--;
    if (alone) sq->sq_flags &= ~SQF_EXCL;
  }
  if (in_background) sq->sq_servcount--;
  announce_exit(sq);
}

void sqfill_events(syncq_t* sq, queue_t* q, mblk_t* mp, writer_func_t func) {
  push_event(sq, q, mp, func);
  if (threads_inside(sq) == 0) return drain_syncq(sq);  // which lets go of sq_lock
  mutex_exit(&sq->sq_lock);
}

void qwriter_inner(queue_t* q, mblk_t* mp, writer_func_t func) {
  syncq_t* sq = q->q_syncq;
  mutex_enter(&sq->sq_lock);
  bool now;
  {
    // Earlier events go first. The flag is cleared when the caller leaves.
    Census census{sq};
    now = census.inside() == 1 && !has(sq->sq_flags, SQF_EVENTS);
    if (now) sq->sq_flags |= SQF_EXCL;
  }
  if (!now) return sqfill_events(sq, q, mp, func);  // which lets go of sq_lock
  mutex_exit(&sq->sq_lock);
  func(q, mp);
}

void qwriter(queue_t* q, mblk_t* mp, writer_func_t func, Perimeter perimeter) {
  if (perimeter == Perimeter::inner) return qwriter_inner(q, mp, func);
  if (perimeter == Perimeter::outer) return qwriter_outer(q, mp, func);
  panic("qwriter: wrong \"perimeter\" parameter");
}

int flush_syncq(syncq_t* sq, queue_t* q) {
  Discards discards;
  MutexGuard guard{sq->sq_lock};
  int count = q != nullptr ? discard_events(sq, q, discards.list()) : 0;
  for (;;) {
    queue_t* victim = q != nullptr ? q : sq->sq_head;
    if (victim == nullptr || !has(victim->q_sqflags, ParkFlags::listed)) return count;
    count += unpark_all(sq, victim, discards.list());
    Unlocked unlocked{sq->sq_lock};
    clr_qfull(victim);
  }
}

int propagate_syncq(queue_t* q, MessageList discards) {
  syncq_t* sq = q->q_syncq;
  discard_events(sq, q, discards);
  if (has(q->q_flag, QF_DRIVER) || q->q_next == nullptr) {
    unpark_all(sq, q, discards);
    return 0;
  }

  queue_t* next = q->q_next;
  const pri_t pri = max(q->q_spri, curthread->t_pri);
  const int moved = unpark_all(sq, q, parked(next));
  if (moved == 0) return 0;
  next->q_syncqmsgs += moved;
  if (!has(next->q_sqflags, ParkFlags::listed)) enlist(next->q_syncq, next, pri);
  sqenable(next->q_syncq);
  return moved;
}
