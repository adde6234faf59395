// Sending control messages, and reading and setting a queue's attributes.

#include <streams/bands.h>

namespace {

// Data and protocol types are refused, so the senders below return false for them just as they do
// when no memory can be had.
bool is_control(MessageType type) {
  return type != MSGT_DATA && type != MSGT_PROTO && type != MSGT_PCPROTO && type != MSGT_MULTIDATA;
}

// A size of 0 sends an empty message and 1 sends a single parameter byte; no larger size is filled
// in. On false nothing was sent.
bool send_control(void (*send)(queue_t*, mblk_t*), queue_t* q, MessageType type, size_t size, int param) {
  mblk_t* mp = is_control(type) ? allocb_tryhard(size) : nullptr;
  if (mp == nullptr) return false;
  mp->set_type(type);
  // Only the low byte of param survives: 300 is stored as 44.
  if (size != 0) *mp->b_wptr++ = param;
  send(q, mp);
  return true;
}

// The caller chooses the allocator, which is asked for an empty high-priority block and may wait
// for it. Its error code is dropped, so callers learn only that nothing was sent.
bool send_control_waiting(void (*send)(queue_t*, mblk_t*), queue_t* q, MessageType type, waiting_allocator_t allocate) {
  int error;
  mblk_t* mp = is_control(type) ? allocate(0, BlockPriority::high, SignalMode::interruptible, &error) : nullptr;
  if (mp == nullptr) return false;
  mp->set_type(type);
  send(q, mp);
  return true;
}

// Writes exactly as many bytes as T has, so valp must point to an object of the field's own type.
// The zero returned lets each case store and report success in one statement.
template <typename T>
int give(void* valp, T value) {
  *static_cast<T*>(valp) = value;
  return 0;
}

// A band record has no packet sizes and no transfer type of its own, so asking for them gives
// EINVAL.
int get_band_field(const qband_t* qbp, qfields_t what, void* valp) {
  switch (what) {
    case QHIWAT: return give(valp, qbp->qb_hiwat);
    case QLOWAT: return give(valp, qbp->qb_lowat);
    case QCOUNT: return give(valp, qbp->qb_count);
    case QFIRST: return give(valp, qbp->qb_first);
    case QLAST: return give(valp, qbp->qb_last);
    case QFLAG: return give(valp, qbp->qb_flag);
    default: return EINVAL;
  }
}

int get_queue_field(const queue_t* q, qfields_t what, void* valp) {
  switch (what) {
    case QHIWAT: return give(valp, q->q_hiwat);
    case QLOWAT: return give(valp, q->q_lowat);
    case QMAXPSZ: return give(valp, q->q_maxpsz);
    case QMINPSZ: return give(valp, q->q_minpsz);
    case QCOUNT: return give(valp, q->q_count);
    case QFIRST: return give(valp, q->q_first);
    case QLAST: return give(valp, q->q_last);
    case QFLAG: return give(valp, q->q_flag);
    case QSTRUIOT: return give(valp, q->q_struiot);
    default: return EINVAL;
  }
}

// Packet sizes and the transfer type belong to the whole queue, so setting them for a band gives
// EINVAL. Counts, message pointers and flags can be read but not set, and give EPERM.
int set_field(queue_t* q, qband_t* qbp, qfields_t what, intptr_t val) {
  switch (what) {
    case QHIWAT: (qbp != nullptr ? qbp->qb_hiwat : q->q_hiwat) = val; return 0;
    case QLOWAT: (qbp != nullptr ? qbp->qb_lowat : q->q_lowat) = val; return 0;
    case QMAXPSZ: return qbp != nullptr ? EINVAL : give<ssize_t>(&q->q_maxpsz, val);
    case QMINPSZ: return qbp != nullptr ? EINVAL : give<ssize_t>(&q->q_minpsz, val);
    case QSTRUIOT: return qbp != nullptr ? EINVAL : give(&q->q_struiot, static_cast<SyncUioType>(val));
    default: return EPERM;
  }
}

// Runs access(band record, or null for band 0) under q's lock.
template <typename Access>
int access_field(queue_t* q, qfields_t what, uint8_t band, Access access) {
  // Checked before make_band, so a field number out of range creates no band records.
  if (what >= QBAD) return EINVAL;
  QueueGuard guard{q};
  // Even a read creates missing records: strqget for band 3 of a queue without bands adds bands 1
  // to 3. Running out of memory on the way gives EAGAIN.
  qband_t* qbp = band != 0 ? make_band(q, band) : nullptr;
  return band != 0 && qbp == nullptr ? EAGAIN : access(qbp);
}

}  // namespace

void qreply(queue_t* q, mblk_t* mp) { putnext(OTHERQ(q), mp); }

bool putctl(queue_t* q, MessageType type) { return send_control(put, q, type, 0, 0); }

bool putnextctl(queue_t* q, MessageType type) { return send_control(putnext, q, type, 0, 0); }

bool putctl1(queue_t* q, MessageType type, int param) { return send_control(put, q, type, 1, param); }

bool putnextctl1(queue_t* q, MessageType type, int param) { return send_control(putnext, q, type, 1, param); }

bool prn_putctl_wait(queue_t* q, MessageType type, waiting_allocator_t allocate) {
  return send_control_waiting(put, q, type, allocate);
}

bool prn_putnextctl_wait(queue_t* q, MessageType type, waiting_allocator_t allocate) {
  return send_control_waiting(putnext, q, type, allocate);
}

bool putctl_wait(queue_t* q, MessageType type) { return prn_putctl_wait(q, type, allocb_wait); }

bool putnextctl_wait(queue_t* q, MessageType type) { return prn_putnextctl_wait(q, type, allocb_wait); }

int strqget(queue_t* q, qfields_t what, uint8_t band, void* valp) {
  return access_field(q, what, band, [=](const qband_t* qbp) {
    return qbp != nullptr ? get_band_field(qbp, what, valp) : get_queue_field(q, what, valp);
  });
}

int strqset(queue_t* q, qfields_t what, uint8_t band, intptr_t val) {
  // The queue's lock is released again on return, so it is not held when the lock of the head's
  // write queue is taken below.
  if (int error = access_field(q, what, band, [=](qband_t* qbp) { return set_field(q, qbp, what, val); })) return error;

  // The head keeps a copy of the packet sizes of the queue below it.
  stdata_t* stp = q->q_stream;
  // Only the queue directly below the head is mirrored. The band must be 0 here, since set_field
  // has already refused packet sizes for any other.
  if ((what != QMAXPSZ && what != QMINPSZ) || stp->sd_wrq->q_next != q) return 0;
  QueueGuard guard{stp->sd_wrq};
  if (what == QMINPSZ) {
    stp->sd_qn_minpsz = val;
  } else {
    // The maximum passes through head_max_packet, so the head's copy may differ from the value set
    // on the queue; the minimum is copied as it is.
    stp->sd_qn_maxpsz = head_max_packet(stp, val);
  }
  return 0;
}
