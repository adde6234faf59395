// Flow control and flushing.
//
// A queue or band is full from its high-water mark on. It remembers that it has refused a writer, and when it falls
// below its low-water mark it enables the nearest service procedure behind it, which tries again.

#include <os/log/cmn_err.h>
#include <os/ranges.h>
#include <streams/bands.h>
#include <streams/flow_trace.h>

namespace {

// The answer of a queue that has a service procedure, or is the last. "Not full" is read without q_lock: an answer a
// moment old lets at most one message more go past the high-water mark, which the marks allow, being advice to
// writers. "Full" is read again under the lock, for it makes a writer wait.
bool accepts(queue_t* q) {
  if (!has(read_once(q->q_flag), QF_FULL)) return true;
  QueueGuard guard{q};
  if (!has(q->q_flag, QF_FULL)) return true;
  q->q_flag |= QF_WRITEWAIT;
  return false;
}

void release_band(queue_t* q, uint8_t band) {
  {
    QueueGuard guard{q};
    qband_t* qbp = find_band(q, band);
    if (qbp == nullptr || !has(qbp->qb_flag, QBF_WRITEWAIT)) return;
    if (!has_drained(qbp->qb_count, qbp->qb_mblkcnt, qbp->qb_lowat)) return;
    qbp->qb_flag &= ~QBF_WRITEWAIT;
  }
  backenable(q, band);
}

void release_band_zero(queue_t* q) {
  QueueGuard guard{q};
  if (!has_drained(q->q_count, q->q_mblkcnt, q->q_lowat)) return;
  const QueueFlags waiting = q->q_flag;
  q->q_flag &= ~(QF_SYNCWAIT | QF_WRITEWAIT);
  guard.unlock();

  if (has(waiting, QF_SYNCWAIT)) strwakeq(q, QF_SYNCWAIT);
  if (has(waiting, QF_WRITEWAIT)) backenable(q, 0);
}

bool in_scope(const mblk_t& message, FlushScope scope) {
  return scope == FlushScope::all || datamsg(message.type()) || message.type() == MSGT_MULTIDATA;
}

// Throws away the messages that `doomed` picks. The others never leave the queue, so nothing can overtake them.
template <typename Doomed>
void discard(queue_t* q, Doomed doomed) {
  Discards discards;
  QueueGuard guard{q};
  for (mblk_t& message : chain_removable<&mblk_t::b_next>(q->q_first)) {
    trace_message(&message, q, FlowEvent::flushq);
    if (!doomed(message)) continue;
    dequeue(q, &message);
    discards.list().push(&message);
  }
  if (q->q_first != nullptr && wants_service(q, q->q_first)) qenable_locked(q);
}

}  // namespace

bool canput(queue_t* q) { return accepts(q->q_nfsrv); }

bool bcanput(queue_t* q, uint8_t band) {
  if (q == nullptr) return false;
  q = q->q_nfsrv;
  if (band == 0) return accepts(q);

  QueueGuard guard{q};
  qband_t* qbp = find_band(q, band);
  if (qbp == nullptr || !has(qbp->qb_flag, QBF_FULL)) return true;
  qbp->qb_flag |= QBF_WRITEWAIT;
  return false;
}

bool canputnext(queue_t* q) { return canputnext_inline(q); }

bool bcanputnext(queue_t* q, uint8_t band) {
  StreamClaim claim{q};
  return bcanput(q->q_next, band);
}

void qbackenable(queue_t* q, uint8_t band) {
  if (band != 0) return release_band(q, band);
  // Without q_lock: a writer sets these under it only when it finds messages queued (a full queue, or any at all for
  // a closing head that waits for them to drain). One that set them after this look found messages left after the
  // removal that called here, and a later removal, which looks again, takes them.
  if (has(read_once(q->q_flag), QF_WRITEWAIT | QF_SYNCWAIT)) release_band_zero(q);
}

void backenable_all(queue_t* q) {
  for (int band = q->q_nband; band >= 0; band--) qbackenable(q, band);
}

void backenable(queue_t* q, int band) {
  StreamClaim claim{q};
  queue_t* sender = backq(q);
  while (sender != nullptr && !has_service(sender)) sender = backq(sender);
  if (sender == nullptr) return;

  QueueGuard guard{sender};
  if (band != NO_BAND) setqback(sender, band);
  qenable_locked(sender);
}

void setqback(queue_t* q, uint8_t band) {
  if (band == 0) {
    q->q_flag |= QF_BACKENABLED;
  } else if (qband_t* qbp = make_band(q, band)) {
    qbp->qb_flag |= QBF_BACKENABLED;
  } else {
    cmn_err(Severity::warning, "setqback: can't allocate qband\n");
  }
}

void clr_qfull(queue_t* q) {
  StreamClaim claim{q};
  queue_t* tested = q->q_nfsrv;
  if (!has(read_once(tested->q_flag), QF_FULL | QF_WRITEWAIT)) return;
  {
    QueueGuard guard{tested};
    if (has_room(tested->q_count, tested->q_mblkcnt, tested->q_hiwat)) tested->q_flag &= ~QF_FULL;
    if (!has(tested->q_flag, QF_WRITEWAIT)) return;
    if (!has_drained(tested->q_count, tested->q_mblkcnt, tested->q_lowat)) return;
    tested->q_flag &= ~QF_WRITEWAIT;
  }
  backenable(q, 0);
}

void qenable(queue_t* q) {
  QueueGuard guard{q};
  qenable_locked(q);
}

void noenable(queue_t* q) {
  QueueGuard guard{q};
  q->q_flag |= QF_NOENABLE;
}

void enableok(queue_t* q) {
  QueueGuard guard{q};
  q->q_flag &= ~QF_NOENABLE;
}

void flushq(queue_t* q, FlushScope scope) { flushq_common(q, scope, false); }

void flushq_common(queue_t* q, FlushScope scope, bool keep_pcproto) {
  // Without q_lock: an empty look may miss a message being put at that moment, which then counts as put just after.
  if (read_once(q->q_first) == nullptr) return;
  discard(q, [=](const mblk_t& message) {
    return in_scope(message, scope) && !(keep_pcproto && message.type() == MSGT_PCPROTO);
  });
  backenable_all(q);
}

void flushband(queue_t* q, uint8_t band, FlushScope scope) {
  if (band > q->q_nband) return;
  discard(q, [=](const mblk_t& message) { return message.b_band == band && in_scope(message, scope); });
  qbackenable(q, band);
}
