// Putting messages on a queue in order, and taking them off.

#include <os/log/cmn_err.h>
#include <os/ranges.h>
#include <streams/flow_trace.h>
#include <streams/queue_inline.h>

namespace {

using namespace queue_detail;

// True only when QF_READWAIT is set and QF_NOENABLE is clear.
bool reader_waits(const queue_t* q) { return (q->q_flag & (QF_READWAIT | QF_NOENABLE)) == QF_READWAIT; }

}  // namespace

// A band's number is its position in the list, so all lower bands must exist too. With one record
// present, asking for band 3 adds 2 and 3, each with the queue's own marks. If memory runs out,
// those already added stay. Band must be at least 1, and the queue's lock is held.
qband_t* make_band(queue_t* q, uint8_t band) {
  qband_t** link = &q->q_bandp;
  for (int number = 1;; number++, link = &(*link)->qb_next) {
    if (*link == nullptr) {
      *link = allocband();
      if (*link == nullptr) return nullptr;
      (*link)->qb_hiwat = q->q_hiwat;
      (*link)->qb_lowat = q->q_lowat;
      q->q_nband++;
    }
    if (number == band) return *link;
  }
}

void dequeue(queue_t* q, mblk_t* mp) { unlink_counted(q, mp); }

bool putq(queue_t* q, mblk_t* mp) { return putq_inline(q, mp); }

bool putbq(queue_t* q, mblk_t* mp) {
  QueueGuard guard{q};
  qband_t* qbp;
  if (!admit(q, mp, qbp)) return false;

  const bool band_in_use = qbp != nullptr && qbp->qb_first != nullptr;
  // Goes ahead of messages of equal rank: rank 1 put back on 2, 1, 0 lands just after the 2.
  enqueue(q, mp, band_in_use ? qbp->qb_first : first_below(q, rank(mp) + 1), qbp);
  trace_message(mp, q, FlowEvent::putbq);
  // An ordinary message enables the queue only for a waiting reader; otherwise a service procedure
  // putting back what it cannot send would be run again at once.
  if ((mp->high_priority() || reader_waits(q)) && would_enable(q)) qenable_locked(q);
  return true;
}

bool insq(queue_t* q, mblk_t* emp, mblk_t* mp) {
  auto guard = QueueGuard::unless_held(q);
  const mblk_t* previous = emp != nullptr ? emp->b_prev : q->q_last;
  // Ranks may never rise from head to tail, though equal neighbours are fine. Between ranks 2 and
  // 0 a 1 fits, but a 3 is refused. A null emp means the end of the queue.
  if ((previous != nullptr && rank(previous) < rank(mp)) || (emp != nullptr && rank(emp) > rank(mp))) {
    guard.unlock();
    cmn_err(Severity::warning, "insq: attempt to insert message out of order on q %p", q);
    return false;
  }

  qband_t* qbp;
  if (!admit(q, mp, qbp)) return false;
  enqueue(q, mp, emp, qbp);
  trace_message(mp, q, FlowEvent::insq);
  if (reader_waits(q) && would_enable(q)) qenable_locked(q);
  return true;
}

mblk_t* getq_noenab(queue_t* q) { return getq_noenab_inline(q); }

mblk_t* getq(queue_t* q) {
  mblk_t* mp = getq_noenab(q);
  qbackenable(q, mp != nullptr ? mp->b_band : 0);
  return mp;
}

void rmvq_noenab(queue_t* q, mblk_t* mp) {
  auto guard = QueueGuard::unless_held(q);
  take(q, mp, FlowEvent::rmvq);
}

void rmvq(queue_t* q, mblk_t* mp) {
  rmvq_noenab(q, mp);
  // qbackenable may take q_lock itself, so a caller's hold on it is dropped meanwhile, and the
  // queue may have changed on return. The thread that froze the stream does not let go.
  if (q->q_stream->sd_freezer == curthread || !mutex_owned(&q->q_lock)) return qbackenable(q, mp->b_band);
  Unlocked unlocked{q->q_lock};
  qbackenable(q, mp->b_band);
}

int qsize(queue_t* q) {
  QueueGuard guard{q};
  int count = 0;
  for (const mblk_t* mp = q->q_first; mp != nullptr; mp = mp->b_next) count++;
  return count;
}
