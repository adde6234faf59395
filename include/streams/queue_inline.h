// How a queue orders and counts its messages, and putq and getq_noenab inline: the stream head's writer queues a
// message on the reader's side, and its reader takes one off, in every call of theirs. queue/messages.cc has the rest.
// All of it but the two inline calls, which take it, is used with q_lock held.
#pragma once

#include <os/ranges.h>
#include <streams/bands.h>
#include <streams/flow_trace.h>

namespace queue_detail {

struct Load {
  size_t bytes = 0;
  size_t blocks = 0;
};

[[gnu::always_inline]] inline Load load_of(const mblk_t* mp) {
  Load load;
  for (; mp != nullptr; mp = mp->b_cont) {
    load.bytes += mp->length();
    load.blocks++;
  }
  return load;
}

// A queue is sorted by falling rank.
inline int rank(const mblk_t* mp) { return mp->high_priority() ? MAX_BAND + 1 : mp->b_band; }

// The first message of a rank below `limit`, or null.
inline mblk_t* first_below(const queue_t* q, int limit) {
  if (q->q_last == nullptr || rank(q->q_last) >= limit) return nullptr;
  mblk_t* mp = q->q_first;
  while (rank(mp) >= limit) mp = mp->b_next;
  return mp;
}

inline bool in_band(const mblk_t* mp, uint8_t band) { return mp != nullptr && mp->b_band == band; }

// Finds the record of the band that mp will be counted in: null for band 0. False when it cannot be made.
inline bool admit(queue_t* q, mblk_t* mp, qband_t*& qbp) {
  ASSERT(mp->b_datap->db_ref > 0);
  if (mp->high_priority()) mp->b_band = 0;
  qbp = mp->b_band == 0 ? nullptr : make_band(q, mp->b_band);
  return mp->b_band == 0 || qbp != nullptr;
}

// Links mp in before `next`, or at the end, and counts it. Inline, as is its reverse in getq, since every message that
// passes through a queue goes through both.
[[gnu::always_inline]] inline void enqueue(queue_t* q, mblk_t* mp, mblk_t* next, qband_t* qbp) {
  mblk_t*& back_link = next != nullptr ? next->b_prev : q->q_last;
  mp->b_next = next;
  mp->b_prev = back_link;
  (mp->b_prev != nullptr ? mp->b_prev->b_next : q->q_first) = mp;
  back_link = mp;

  const Load load = load_of(mp);
  if (qbp == nullptr) {
    q->q_count += load.bytes;
    q->q_mblkcnt += load.blocks;
    if (reaches(q->q_count, q->q_mblkcnt, q->q_hiwat)) q->q_flag |= QF_FULL;
    return;
  }
  if (!in_band(mp->b_prev, mp->b_band)) qbp->qb_first = mp;
  if (!in_band(mp->b_next, mp->b_band)) qbp->qb_last = mp;
  qbp->qb_count += load.bytes;
  qbp->qb_mblkcnt += load.blocks;
  if (reaches(qbp->qb_count, qbp->qb_mblkcnt, qbp->qb_hiwat)) qbp->qb_flag |= QBF_FULL;
}

// dequeue.
[[gnu::always_inline]] inline void unlink_counted(queue_t* q, mblk_t* mp) {
  const Load load = load_of(mp);
  if (mp->b_band == 0) {
    q->q_count -= load.bytes;
    q->q_mblkcnt -= load.blocks;
    if (has_room(q->q_count, q->q_mblkcnt, q->q_hiwat)) q->q_flag &= ~QF_FULL;
  } else {
    qband_t* qbp = find_band(q, mp->b_band);
    if (qbp->qb_first == mp) qbp->qb_first = in_band(mp->b_next, mp->b_band) ? mp->b_next : nullptr;
    if (qbp->qb_last == mp) qbp->qb_last = in_band(mp->b_prev, mp->b_band) ? mp->b_prev : nullptr;
    qbp->qb_count -= load.bytes;
    qbp->qb_mblkcnt -= load.blocks;
    if (has_room(qbp->qb_count, qbp->qb_mblkcnt, qbp->qb_hiwat)) qbp->qb_flag &= ~QBF_FULL;
  }

  (mp->b_prev != nullptr ? mp->b_prev->b_next : q->q_first) = mp->b_next;
  (mp->b_next != nullptr ? mp->b_next->b_prev : q->q_last) = mp->b_prev;
  mp->b_next = mp->b_prev = nullptr;
}

[[gnu::always_inline]] inline void take(queue_t* q, mblk_t* mp, FlowEvent event) {
  unlink_counted(q, mp);
  q->q_flag &= ~QF_READWAIT;
  trace_message(mp, q, event);
}

// Whether qenable_locked would do anything, tested before calling it. The head's read queue has no service procedure,
// yet each arrival that a reader waits for asks for service there; skipping the call saves the writer a register window
// at the deepest point of its way to the reader.
inline bool would_enable(const queue_t* q) { return has_service(q) && !has(q->q_flag, QF_ENABLED | QF_PROCSOFF); }

}  // namespace queue_detail

// putq, inline in the stream head's read put procedure.
[[gnu::always_inline]] inline bool putq_inline(queue_t* q, mblk_t* mp) {
  using namespace queue_detail;
  QueueGuard guard{q};
  qband_t* qbp;
  if (!admit(q, mp, qbp)) return false;

  const bool band_in_use = qbp != nullptr && qbp->qb_last != nullptr;
  enqueue(q, mp, band_in_use ? qbp->qb_last->b_next : first_below(q, rank(mp)), qbp);
  trace_message(mp, q, FlowEvent::putq);
  if (wants_service(q, mp) && would_enable(q)) qenable_locked(q);
  return true;
}

// getq_noenab, inline in the stream head's reader.
[[gnu::always_inline]] inline mblk_t* getq_noenab_inline(queue_t* q) {
  using namespace queue_detail;
  QueueGuard guard{q};
  if (q->q_first == nullptr) q->q_flag |= QF_READWAIT;
  for (mblk_t& message : chain<&mblk_t::b_next>(q->q_first)) {
    if (has(message.b_flag, MSGF_NOGET)) continue;
    take(q, &message, &message == q->q_first ? FlowEvent::getq : FlowEvent::rmvq);
    return &message;
  }
  return nullptr;
}
