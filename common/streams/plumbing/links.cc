// Linking queue pairs into a stream and out of it, and joining stream ends.
//
// Below the last write queue there is nothing (a driver), its own read queue (a stream turned back on itself), or the
// last read queue of the mate (a pipe). Links change only under strlock, by the one thread that owns the plumbing.

#include <streams/framework.h>

namespace {

// Makes q_nfsrv right for q, given that it is for the next queue, and for the queues behind that rely on q's.
void set_nfsrv_ptr(queue_t* q) {
  queue_t* tested = has_service(q) || q->q_next == nullptr ? q : q->q_next->q_nfsrv;
  do {
    q->q_nfsrv = tested;
    q = backq(q);
  } while (q != nullptr && !has_service(q));
}

// Likewise q_nbsrv, forwards.
void set_nbsrv_ptr(queue_t* q) {
  queue_t* behind = backq(q);
  queue_t* server = behind == nullptr || has_service(behind) ? behind : behind->q_nbsrv;
  for (; q != nullptr; q = has_service(q) ? nullptr : q->q_next) q->q_nbsrv = server;
}

// These two mend the neighbours of a queue that has just been unlinked, and still points at them.

void reset_nfsrv_ptr(queue_t* q) {
  if (queue_t* behind = backq(q)) set_nfsrv_ptr(behind);
}

void reset_nbsrv_ptr(queue_t* q) {
  if (q->q_next != nullptr) set_nbsrv_ptr(q->q_next);
}

// Senders that the queue beyond a new one has refused would never hear from it, if the new one has a service
// procedure: that is as far as back-enabling goes. So they are told to try again now, whatever the flags say, for the
// back-enable that has cleared a flag may be on its way to the new queue.
void restart_refused_senders(queue_t* q) {
  if (q->q_next == nullptr || !has_service(q)) return;
  for (int band = q->q_next->q_nfsrv->q_nband; band >= 0; band--) backenable(q, band);
  // Nor would the drain of a perimeter behind the new queue find the flag that its backlog has set there.
  clr_qfull(q->q_next);
}

bool is_idle(const queue_t* q) { return !has(q->q_flag, QF_INSERVICE) && !any(q->q_sqflags); }

// The perimeters to lock while the pair is unlinked, or null for none. No thread may be inside the pair, nor inside
// any pair that has not declared that it can bear having its neighbours changed.
sqlist_t* perimeters_to_stop(queue_t* rq) {
  stdata_t* stp = rq->q_stream;
  queue_t* wq = WR(rq);
  const bool cold = stp->sd_oc_cold != 0;
  const bool driver = has(rq->q_flag, QF_DRIVER);
  if (!cold && driver && is_idle(rq) && is_idle(wq)) return nullptr;
  if (cold && mate_of(stp) != nullptr) return sqlist_build(rq, stp, true);

  sqlist_t* list = sqlist_alloc(stp, AllocFlags::sleep);
  sqlist_insertall(list, rq, 0);
  if (cold) sqlist_insertall(list, stp->sd_wrq, stp->sd_oc_cold);
  for (const queue_t* neighbour : {rq->q_next, wq->q_next}) {
    if (!driver && neighbour != nullptr) sqlist_insert(list, neighbour->q_syncq, false);
  }
  return list;
}

// The pair keeps its own q_next pointers, so that its close routine can still send.
void unlink_pair(queue_t* rq) {
  queue_t* above = rq->q_next;
  queue_t* below = WR(rq)->q_next;
  if (below == rq) {
    WR(above)->q_next = above;
  } else {
    WR(above)->q_next = below;
    if (below != nullptr) OTHERQ(below)->q_next = above;
  }
  set_qend(above);
  for (queue_t* q : {rq, WR(rq)}) reset_nfsrv_ptr(q);
  for (queue_t* q : {WR(rq), rq}) reset_nbsrv_ptr(q);
}

// The queue that copies for the side of `q`, the first below the head; null when some module on the way opts out.
queue_t* copying_queue(queue_t* wq, bool read_side) {
  for (; wq != nullptr; wq = SAMESTR(wq) ? wq->q_next : nullptr) {
    // Past a pipe's twist the queues met are read queues, which serve this end's writes.
    queue_t* q = read_side ? OTHERQ(wq) : wq;
    if (q->q_struiot == SyncUioType::never) return nullptr;
    if (q->q_struiot != SyncUioType::transparent) return q;
  }
  return nullptr;
}

void join(queue_t* wq, queue_t* to) {
  wq->q_next = to;
  set_qend(wq);
}

}  // namespace

void set_qend(queue_t* q) {
  for (queue_t* side : {q, OTHERQ(q)}) {
    MutexGuard guard{side->q_lock};
    const bool ends = side->q_next == nullptr || is_read_side(side->q_next) != is_read_side(side);
    side->q_flag = ends ? side->q_flag | QF_END : side->q_flag & ~QF_END;
  }
}

void relink_services(queue_t* rq) {
  queue_t* wq = WR(rq);
  // Each direction in the order of travel, or against it: the write queue may lead into the read queue.
  for (queue_t* q : {rq, wq}) set_nfsrv_ptr(q);
  for (queue_t* q : {wq, wq->q_next, rq, rq->q_next}) {
    if (q != nullptr) set_nbsrv_ptr(q);
  }
}

void strsetuio(stdata_t* stp) {
  queue_t* below = has(stp->sd_flag, SDF_LINKED) ? nullptr : stp->sd_wrq->q_next;
  stp->sd_struiowrq = copying_queue(below, false);
  stp->sd_struiordq = copying_queue(below, true);
}

void insertq(stdata_t* stp, queue_t* rq) {
  queue_t* wq = WR(rq);
  queue_t* above = has(rq->q_flag, QF_OPENLINK) ? rq->q_next : head_read_queue(stp);

  strlock(stp, nullptr, nullptr);
  queue_t* below = WR(above)->q_next;
  rq->q_next = above;
  wq->q_next = below == above ? rq : below;
  if (below != above && below != nullptr) OTHERQ(below)->q_next = rq;
  WR(above)->q_next = wq;
  {
    MutexGuard guard{rq->q_lock};
    rq->q_flag &= ~QF_OPENLINK;
  }
  set_qend(rq);
  set_qend(above);
  relink_services(rq);
  strsetuio(stp);
  if (stp->sd_oc_cold != 0 || !has(rq->q_flag, QF_HOTPLUMB)) stp->sd_oc_cold++;
  strunlock(stp, nullptr);

  restart_refused_senders(rq);
  restart_refused_senders(wq);
}

void removeq(queue_t* rq) {
  stdata_t* stp = rq->q_stream;
  queue_t* wq = WR(rq);
  sqlist_t* list = perimeters_to_stop(rq);
  Discards discards;

  strlock(stp, list, rq->q_syncq);
  unlink_pair(rq);
  int moved = 0;
  if (list != nullptr) {
    for (queue_t* q : {wq, rq}) moved += propagate_syncq(q, discards.list());
  }
  strsetuio(stp);
  if (stp->sd_oc_cold != 0) stp->sd_oc_cold--;
  strunlock(stp, list);
  if (list != nullptr) sqlist_free(list);

  for (queue_t* q : {wq, rq}) {
    if (q->q_next == nullptr) continue;
    clr_qfull(q);
    if (moved != 0) emptysq(q->q_next->q_syncq);
  }
}

int strsyncplumb(stdata_t* stp, FileFlags flag, int cmd) {
  MatesGuard guard{stp};
  while (stdata_t* busy = guard.changing()) {
    if (may_not_wait(flag) && (cmd == I_POP || cmd == I_REMOVEMOD)) return EAGAIN;
    if (!guard.await(busy, SignalMode::interruptible)) return EINTR;
  }
  if (int error = strgeterr(stp, SDF_UNUSABLE, false)) return error;
  stp->sd_flag |= SDF_PLUMBING;
  return 0;
}

int str_mate(queue_t* wrq1, queue_t* wrq2) {
  if (wrq2 == nullptr) wrq2 = wrq1;
  if (SAMESTR(wrq1) || SAMESTR(wrq2)) return EINVAL;
  if (wrq1 != wrq2 && (SAMESTR(RD(wrq1)) || SAMESTR(RD(wrq2)))) return EINVAL;

  join(wrq1, RD(wrq2));
  join(wrq2, RD(wrq1));
  relink_services(RD(wrq1));
  relink_services(RD(wrq2));
  if (wrq1 == wrq2) return 0;

  stdata_t* one = wrq1->q_stream;
  stdata_t* other = wrq2->q_stream;
  MatesGuard guard{one, other};
  one->sd_mate = other;
  other->sd_mate = one;
  one->sd_flag |= SDF_MATE;
  other->sd_flag |= SDF_MATE;
  return 0;
}

int str_unmate(queue_t* wrq1, queue_t* wrq2) {
  if (wrq2 == nullptr) wrq2 = wrq1;
  if (!SAMESTR(wrq1) && SAMESTR(wrq2)) return EINVAL;

  join(wrq1, nullptr);
  join(wrq2, nullptr);
  relink_services(RD(wrq1));
  relink_services(RD(wrq2));
  if (wrq1 == wrq2) return 0;

  MatesGuard guard{wrq1->q_stream, wrq2->q_stream};
  for (stdata_t* stp : {wrq1->q_stream, wrq2->q_stream}) {
    stp->sd_flag &= ~SDF_MATE;
    stp->sd_mate = nullptr;
  }
  return 0;
}
