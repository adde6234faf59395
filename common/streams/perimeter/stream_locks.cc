// Locks over a whole stream: claims, which keep its plumbing still; the plumbing lock, which waits for them to go; and
// freezing, which stops all traffic.
//
// Perimeters are locked in order of address, which is what a syncq list is sorted by.

#include <os/ranges.h>

#include "occupancy.h"

struct syncql {
  syncql* sql_next;
  syncq_t* sql_sq;
  bool sql_mustdrain;  // strlock wants it empty, not just locked
};
using syncql_t = syncql;

struct sqlist {
  syncql_t* sqlist_head;
  size_t sqlist_size;   // in bytes
  size_t sqlist_index;  // elements used
  syncql_t sqlist_array[];
};

namespace {

auto entries_of(const sqlist_t* list) {
  return chain<&syncql_t::sql_next>(list != nullptr ? list->sqlist_head : nullptr);
}

// Visits the write queue of each pair of a stream, from the head's down.
template <typename Visit>
void each_pair(stdata_t* stp, Visit visit) {
  for (queue_t* wq = stp->sd_wrq; wq != nullptr; wq = SAMESTR(wq) ? wq->q_next : nullptr) visit(wq);
}

// Visits a head and its mate, if it has one, in locking order.
template <typename Visit>
void each_head(stdata_t* stp, stdata_t* mate, Visit visit) {
  visit(max(stp, mate));
  if (mate != nullptr) visit(min(stp, mate));
}

void lock_heads(stdata_t* stp) {
  stdata_t* mate = mate_of(stp);
  for (;;) {
    each_head(stp, mate, [](stdata_t* head) { mutex_enter(&head->sd_lock); });
    each_head(stp, mate, [](stdata_t* head) { mutex_enter(&head->sd_reflock); });
    stdata_t* claimed = stp->sd_refcnt > 0 ? stp : mate != nullptr && mate->sd_refcnt > 0 ? mate : nullptr;
    if (claimed == nullptr) break;

    // A claimer may need any of these locks to finish.
    each_head(stp, mate, [claimed](stdata_t* head) {
      mutex_exit(&head->sd_lock);
      if (head != claimed) mutex_exit(&head->sd_reflock);
    });
    while (claimed->sd_refcnt > 0) cv_wait(&claimed->sd_monitor, &claimed->sd_reflock);
    mutex_exit(&claimed->sd_reflock);
  }
  each_head(stp, mate, [](stdata_t* head) { lock_slots(head->sd_ciputctrl, head->sd_nciputctrl); });
}

int tolerated(const syncq_t* sq, const syncq_t* own_sq) { return sq == own_sq ? sq->sq_occount : 0; }

// Locks the listed perimeters, and returns one that should be empty but is not, if there is one.
syncq_t* lock_perimeters(const sqlist_t* list, const syncq_t* own_sq) {
  syncq_t* occupied = nullptr;
  for (const syncql_t& entry : entries_of(list)) {
    syncq_t* sq = entry.sql_sq;
    mutex_enter(&sq->sq_lock);
    lock_slots(sq->sq_ciputctrl, sq->sq_nciputctrl);
    if (entry.sql_mustdrain && count_inside(sq) > tolerated(sq, own_sq)) occupied = sq;
  }
  return occupied;
}

void wait_until_vacated(syncq_t* sq, const syncq_t* own_sq) {
  MutexGuard guard{sq->sq_lock};
  FastPathClosed closed{sq};
  sq->sq_need_strlock++;
  await_occupancy(sq, [=](int inside) { return inside <= tolerated(sq, own_sq); });
  if (--sq->sq_need_strlock == 0 && has(sq->sq_flags, SQF_BACKLOG)) sqenable(sq);
}

}  // namespace

void claimstr(queue_t* q) {
  stdata_t* stp = q->q_stream;
  MutexGuard guard{stp->sd_reflock};
  stp->sd_refcnt++;
}

void releasestr(queue_t* q) {
  stdata_t* stp = q->q_stream;
  MutexGuard guard{stp->sd_reflock};
  if (--stp->sd_refcnt == 0) cv_broadcast(&stp->sd_monitor);
}

void MatesGuard::lock() {
  each_head(self_, mate_, [](stdata_t* head) { mutex_enter(&head->sd_lock); });
}

bool MatesGuard::await(stdata_t* head, SignalMode signals) {
  if (mate_ != nullptr) mutex_exit(&(head == self_ ? mate_ : self_)->sd_lock);
  bool woken = true;
  if (signals == SignalMode::interruptible) {
    woken = cv_wait_sig(&head->sd_monitor, &head->sd_lock);
  } else {
    cv_wait(&head->sd_monitor, &head->sd_lock);
  }
  mutex_exit(&head->sd_lock);
  lock();
  return woken;
}

void strlock(stdata_t* stp, sqlist_t* list, syncq_t* own_sq) {
  for (;;) {
    lock_heads(stp);
    syncq_t* occupied = lock_perimeters(list, own_sq);
    if (occupied == nullptr) return;
    strunlock(stp, list);
    wait_until_vacated(occupied, own_sq);
  }
}

void strunlock(stdata_t* stp, sqlist_t* list) {
  for (const syncql_t& entry : entries_of(list)) {
    unlock_slots(entry.sql_sq->sq_ciputctrl, entry.sql_sq->sq_nciputctrl);
    mutex_exit(&entry.sql_sq->sq_lock);
  }
  each_head(stp, mate_of(stp), [](stdata_t* head) {
    unlock_slots(head->sd_ciputctrl, head->sd_nciputctrl);
    mutex_exit(&head->sd_reflock);
    mutex_exit(&head->sd_lock);
  });
}

// sd_pushcnt will not do for the size: it does not yet count a module whose open routine is running.
sqlist_t* sqlist_alloc(stdata_t* stp, AllocFlags kmflags) {
  size_t queues = 2;  // the caller's own pair need not be linked
  each_head(stp, mate_of(stp), [&](stdata_t* head) { each_pair(head, [&](queue_t*) { queues += 2; }); });

  const size_t size = sizeof(sqlist_t) + queues * sizeof(syncql_t);
  auto* list = static_cast<sqlist_t*>(kmem_zalloc(size, kmflags));
  if (list != nullptr) list->sqlist_size = size;
  return list;
}

void sqlist_free(sqlist_t* list) { kmem_free(list, list->sqlist_size); }

void sqlist_insert(sqlist_t* list, syncq_t* sq, bool mustdrain) {
  syncql_t** link = &list->sqlist_head;
  while (*link != nullptr && (*link)->sql_sq < sq) link = &(*link)->sql_next;
  if (*link != nullptr && (*link)->sql_sq == sq) {
    (*link)->sql_mustdrain |= mustdrain;
    return;
  }

  syncql_t* entry = &list->sqlist_array[list->sqlist_index++];
  VERIFY(sizeof(sqlist_t) + list->sqlist_index * sizeof(syncql_t) <= list->sqlist_size);
  *entry = {*link, sq, mustdrain};
  *link = entry;
}

// The perimeters of q's pair and of `depth` pairs below it.
void sqlist_insertall(sqlist_t* list, queue_t* q, int depth) {
  for (queue_t* wq = WR(q);; wq = wq->q_next) {
    sqlist_insert(list, wq->q_syncq, true);
    sqlist_insert(list, RD(wq)->q_syncq, true);
    if (!SAMESTR(wq) || depth-- == 0) return;
  }
}

sqlist_t* sqlist_build(queue_t* q, stdata_t* stp, bool with_mate) {
  sqlist_t* list = sqlist_alloc(stp, AllocFlags::sleep);
  sqlist_insertall(list, q, 0);
  each_head(stp, with_mate ? mate_of(stp) : nullptr,
            [list](stdata_t* head) { sqlist_insertall(list, head->sd_wrq, WHOLE_STREAM); });
  return list;
}

void strblock(queue_t* q) {
  sqlist_t* list = sqlist_build(RD(q), q->q_stream, false);
  for (const syncql_t& entry : entries_of(list)) blocksq(entry.sql_sq, SQF_FROZEN, ANY_OCCUPANCY);
  sqlist_free(list);
}

void strunblock(queue_t* q) {
  sqlist_t* list = sqlist_build(RD(q), q->q_stream, false);
  bool backlog = false;
  for (const syncql_t& entry : entries_of(list)) backlog |= dropsq(entry.sql_sq, SQF_FROZEN);
  if (backlog) {
    for (const syncql_t& entry : entries_of(list)) emptysq(entry.sql_sq);
  }
  sqlist_free(list);
}

void freezestr(queue_t* q) {
  claimstr(q);
  strblock(q);
  q->q_stream->sd_freezer = curthread;
  each_pair(q->q_stream, [](queue_t* wq) {
    mutex_enter(&wq->q_lock);
    mutex_enter(&RD(wq)->q_lock);
  });
}

void unfreezestr(queue_t* q) {
  each_pair(q->q_stream, [](queue_t* wq) {
    mutex_exit(&RD(wq)->q_lock);
    mutex_exit(&wq->q_lock);
  });
  q->q_stream->sd_freezer = nullptr;
  strunblock(q);
  releasestr(q);
}
