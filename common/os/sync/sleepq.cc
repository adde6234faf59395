// Sleep queues.
//
// A queue is one list through `t_link`. Its threads of equal priority also form a ring through `t_priforw` and
// `t_priback`, so the first of such a group leads straight to its last, and a search takes one step for each priority.
#include <os/sync/cv_inline.h>

sleepq_head_t sleepq_head[SLEEPQ_COUNT];

void sleepq_insert(sleepq_t* spq, kthread_t* t) { insert_sleeper(spq, t); }

void sleepq_unlink(kthread_t** tpp, kthread_t* t) { unlink_sleeper(tpp, t); }

void sleepq_dequeue(kthread_t* t) {
  kthread_t** link = &t->t_priback->t_link;
  if (*link != t) {  // it is the first of its group
    link = &t->t_sleepq->sq_first;
    while (*link != t) link = &(*link)->t_priback->t_link;
  }
  sleepq_unlink(link, t);
}

void sleepq_change_pri(kthread_t* t, pri_t pri, pri_t* t_prip) {
  sleepq_t* queue = t->t_sleepq;
  sleepq_dequeue(t);
  *t_prip = pri;
  sleepq_insert(queue, t);
}

void sleepq_unsleep(kthread_t* t) {
  sleepq_dequeue(t);
  forget_channel(t);
  write_once(t->t_lockp, &transition_lock);
}

kthread_t* sleepq_wakeone_chan(sleepq_t* spq, const void* chan) {
  kthread_t** link = find_sleeper(&spq->sq_first, chan);
  kthread_t* t = *link;
  if (t == nullptr) return nullptr;
  t->t_schedflag |= SchedFlags::signalled;
  wake_sleeper(link);
  return t;
}

void sleepq_wakeall_chan(sleepq_t* spq, const void* chan) { wake_all_sleepers(spq, chan); }
