// The put path: handing a message to a queue's put procedure inside its perimeter, or parking it there.
//
// A caller counts itself into the perimeter before it lets go of the stream's put lock, so that whoever changes the
// plumbing either keeps it from reading q_next or finds it inside.

#include <streams/framework.h>

int nstrpush = 9;
ssize_t strmsgsz = 65536;
ssize_t strctlsz = 1024;

namespace {

// Counts the caller in its processor's slot, if the perimeter has slots and nothing unusual is going on.
[[gnu::always_inline]] inline ciputctrl_t* enter_by_slot(syncq_t* sq) {
  ciputctrl_t* slots = read_once(sq->sq_ciputctrl);
  if (slots == nullptr) return nullptr;
  ciputctrl_t* slot = &slots[curcpu()->cpu_seqid & read_once(sq->sq_nciputctrl)];
  MutexGuard guard{slot->ciput_lck};
  if ((slot->ciput_cnt & CIPUT_FASTPUT) == 0 || has(read_once(sq->sq_flags), SQF_BUSY)) return nullptr;
  slot->ciput_cnt++;
  return slot;
}

void leave_by_slot(syncq_t* sq, queue_t* q, ciputctrl_t* slot) {
  MutexGuard guard{slot->ciput_lck};
  if (!has(read_once(sq->sq_flags), SQF_CHORES | SQF_EXCL)) {
    slot->ciput_cnt--;
    return;
  }
  // Move to sq_count without ever being uncounted, and leave the ordinary way.
  guard.unlock();
  mutex_enter(&sq->sq_lock);
  guard.lock();
  slot->ciput_cnt--;
  sq->sq_count++;
  guard.unlock();
  finish_put(sq, q);  // lets go of sq_lock
}

// Releases `stream_lock`, if there is one, as soon as the caller is counted.
[[gnu::always_inline]] inline void deliver(queue_t* q, mblk_t* mp, kmutex_t* stream_lock) {
  ASSERT(mp->b_datap->db_ref > 0);
  syncq_t* sq = q->q_syncq;
  if (ciputctrl_t* slot = enter_by_slot(sq)) {
    if (stream_lock != nullptr) mutex_exit(stream_lock);
    q->q_qinfo->qi_putp(q, mp);
    return leave_by_slot(sq, q, slot);
  }

  mutex_enter(&sq->sq_lock);
  sq->sq_count++;
  const bool admitted = !has(sq->sq_flags, SQF_BUSY);
  if (admitted && !has(sq->sq_flags, SQF_CIPUT)) sq->sq_flags |= SQF_EXCL;
  mutex_exit(&sq->sq_lock);
  if (stream_lock != nullptr) mutex_exit(stream_lock);
  if (!admitted) return qfill_syncq(sq, q, mp);

  q->q_qinfo->qi_putp(q, mp);
  mutex_enter(&sq->sq_lock);
  finish_put(sq, q);  // lets go of sq_lock
}

}  // namespace

void put(queue_t* q, mblk_t* mp) { deliver(q, mp, nullptr); }

void putnext(queue_t* q, mblk_t* mp) {
  kmutex_t* stream_lock = &put_lock(q->q_stream);
  mutex_enter(stream_lock);
  deliver(q->q_next, mp, stream_lock);
}
