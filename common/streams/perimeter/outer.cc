// Outer perimeters.
//
// An outer perimeter is a syncq on a ring with its inner ones. Its writer marks each of them SQF_WRITER, which parks
// new messages and holds other entries back, and goes on when all are empty. The outer's sq_count counts the writer
// and the requests that wait on its list of events; the ring changes only while that is 0.

#include <kplt/dispatch.h>
#include <os/ranges.h>
#include <os/thread/thread.h>

#include "occupancy.h"

namespace {

template <typename Visit>
void each_inner(syncq_t* outer, Visit visit) {
  for (syncq_t* sq = outer->sq_onext; sq != outer; sq = sq->sq_onext) visit(sq);
}

// Marks every inner perimeter, and says whether all are empty but for the caller, who is inside `own`.
bool close_inners(syncq_t* outer, const syncq_t* own) {
  bool empty = true;
  each_inner(outer, [&](syncq_t* sq) {
    MutexGuard guard{sq->sq_lock};
    sq->sq_flags |= SQF_WRITER;
    if (threads_inside(sq) > (sq == own ? 1 : 0)) empty = false;
  });
  return empty;
}

// Runs the requests that wait. The caller is the writer and holds the outer's lock.
void write_now(syncq_t* outer) {
  while (outer->sq_evhead != nullptr) {
    const Event request = take_event(outer, outer->sq_evhead);
    outer->sq_count--;
    Unlocked unlocked{outer->sq_lock};
    if (has(request.q->q_flag, QF_PROCSOFF)) {
      freemsg_flush(request.mp);
      continue;
    }
    claimq(request.q, false);
    request.func(request.q, request.mp);
    releaseq(request.q, false);
  }
}

void qwriter_outer_service(void* arg) {
  auto* outer = static_cast<syncq_t*>(arg);
  outer_enter(outer, SQF_BLOCKED | SQF_WRITER);
  outer_exit(outer);
}

// Leaves a request for a task to run. Entered with the outer's lock held, which it releases.
void queue_writer(syncq_t* outer, writer_func_t func, queue_t* q, mblk_t* mp) {
  const bool first = outer->sq_evhead == nullptr;
  push_event(outer, q, mp, func);
  outer->sq_count++;
  mutex_exit(&outer->sq_lock);
  if (first) taskq_dispatch(streams_taskq, qwriter_outer_service, outer, TaskFlags::sleep);
}

}  // namespace

void outer_enter(syncq_t* outer, PerimeterFlags wait_for) {
  for (;;) {
    MutexGuard guard{outer->sq_lock};
    await(outer, [=] { return !has(outer->sq_flags, wait_for); });
    outer->sq_flags |= SQF_WRITER;
    outer->sq_count++;
    if (!close_inners(outer, nullptr)) {
      Unlocked unlocked{outer->sq_lock};
      each_inner(outer, wait_syncq);
    }
    if (!has(outer->sq_flags, wait_for & ~SQF_WRITER)) return;

    // A request came in from a thread that was still inside, and goes first.
    guard.unlock();
    outer_exit(outer);
  }
}

void outer_exit(syncq_t* outer) {
  MutexGuard guard{outer->sq_lock};
  write_now(outer);

  bool backlog = false;
  each_inner(outer, [&](syncq_t* sq) { backlog |= dropsq(sq, SQF_WRITER); });
  outer->sq_flags &= ~SQF_WRITER;
  wake_waiters(outer);
  if (backlog) {
    Unlocked unlocked{outer->sq_lock};
    each_inner(outer, emptysq);
  }
  outer->sq_count--;
  wake_waiters(outer);
}

void qwriter_outer(queue_t* q, mblk_t* mp, writer_func_t func) {
  syncq_t* own = q->q_syncq;
  syncq_t* outer = own->sq_outer;
  if (outer == nullptr) panic("qwriter(PERIM_OUTER): no outer perimeter");

  mutex_enter(&outer->sq_lock);
  // An urgent thread, such as an interrupt's, is not made to visit every instance of the module.
  if (has(outer->sq_flags, SQF_BUSY) || curthread->t_pri >= kpreemptpri) {
    {
      // No later message of this perimeter may overtake the request.
      MutexGuard guard{own->sq_lock};
      own->sq_flags |= SQF_WRITER;
    }
    return queue_writer(outer, func, q, mp);
  }
  if (!close_inners(outer, own)) return queue_writer(outer, func, q, mp);

  outer->sq_flags |= SQF_WRITER;
  outer->sq_count++;
  mutex_exit(&outer->sq_lock);
  func(q, mp);
  outer_exit(outer);
}

void outer_insert(syncq_t* outer, syncq_t* sq) {
  blocksq(outer, SQF_BLOCKED, 0);
  sq->sq_outer = outer;
  ring_insert_before<&syncq::sq_onext, &syncq::sq_oprev>(outer->sq_onext, sq);
  unblocksq(outer, SQF_BLOCKED, true);
}

void outer_remove(syncq_t* outer, syncq_t* sq) {
  blocksq(outer, SQF_BLOCKED, 0);
  ring_remove<&syncq::sq_onext, &syncq::sq_oprev>(sq);
  sq->sq_outer = sq->sq_onext = sq->sq_oprev = nullptr;
  unblocksq(outer, SQF_BLOCKED, true);
}
