// Band records and water marks. All of it is used with q_lock held.
#pragma once

#include <streams/framework.h>

// The record of a band from 1 up, or null when the queue has never seen one so high.
inline qband_t* find_band(const queue_t* q, uint8_t band) {
  if (band > q->q_nband) return nullptr;
  qband_t* qbp = q->q_bandp;
  while (--band > 0) qbp = qbp->qb_next;
  return qbp;
}

// The same, making it and those below it when need be; null when memory is short.
qband_t* make_band(queue_t* q, uint8_t band);

// Unlinks and uncounts a queued message.
void dequeue(queue_t* q, mblk_t* mp);

// Whether the arrival of mp schedules the service procedure.
inline bool wants_service(const queue_t* q, const mblk_t* mp) {
  return mp->high_priority() || (!has(q->q_flag, QF_NOENABLE) && (has(q->q_flag, QF_READWAIT) || mp->b_band != 0));
}

// Blocks count as well as bytes, or empty messages could pile up without limit.
inline bool reaches(size_t bytes, size_t blocks, size_t mark) { return bytes >= mark || blocks >= mark; }

inline bool has_room(size_t bytes, size_t blocks, size_t hiwat) {
  return blocks == 0 || !reaches(bytes, blocks, hiwat);
}

inline bool has_drained(size_t bytes, size_t blocks, size_t lowat) {
  return lowat == 0 || !reaches(bytes, blocks, lowat);
}
