// The put path: handing a message to a queue's put procedure inside its perimeter, or parking it there.
//
// A caller counts itself into the perimeter before it lets go of the stream's put lock, so that whoever changes the
// plumbing either keeps it from reading q_next or finds it inside.

#include <streams/framework.h>

int nstrpush = 9;
ssize_t strmsgsz = 65536;
ssize_t strctlsz = 1024;

void put_leave_by_slot(syncq_t* sq, queue_t* q, ciputctrl_t* slot) {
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

void put(queue_t* q, mblk_t* mp) { put_deliver(q, mp, nullptr); }

void putnext(queue_t* q, mblk_t* mp) { putnext_inline(q, mp); }
