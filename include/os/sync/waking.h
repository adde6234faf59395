// Taking threads off a sleep queue, inline: for the sleep queues themselves, and for a waker at the deepest point of a
// busy path, where a call of its own would cost a register window to spill and fill.
#pragma once

#include <kplt/dispatch.h>
#include <os/sync/blocking.h>
#include <os/sync/condvar.h>

// The link that points at the first thread, from `link` on, that sleeps on `chan`; or the null one at the end.
inline kthread_t** find_sleeper(kthread_t** link, const void* chan) {
  while (*link != nullptr && (*link)->t_lwpchan.lc_wchan != chan) link = &(*link)->t_link;
  return link;
}

// The class moves the thread to a run queue, whose lock is then the thread's. The caller keeps the sleep queue's.
// Inline, so that a waker holds one register window fewer on its way to the dispatcher.
[[gnu::always_inline]] inline void wake_sleeper(kthread_t** link) {
  kthread_t* t = *link;
  ASSERT(t->t_state == ThreadState::sleeping);
  sleepq_unlink(link, t);
  forget_channel(t);
  t->t_clfuncs->cl_wakeup(t);
  thread_unlock_high(t);
}

// sleepq_wakeall_chan. Inline in cv_broadcast as well, so that whoever wakes a condition variable's waiters, a writer
// waking a reader among them, holds one register window fewer on its way to the dispatcher.
[[gnu::always_inline]] inline void wake_all_sleepers(sleepq_t* spq, const void* chan) {
  for (kthread_t** link = find_sleeper(&spq->sq_first, chan); *link != nullptr; link = find_sleeper(link, chan)) {
    wake_sleeper(link);
  }
}

// cv_broadcast, inline. The stream head wakes its readers with it, at the bottom of a writer's way down the stream.
[[gnu::always_inline]] inline void cv_broadcast_inline(kcondvar_t* cvp) {
  if (!cv_has_waiters(cvp)) return;
  sleepq_head_t* head = sleepq_head_of(cvp);
  DispLockGuard guard{head->sq_lock};
  cvp->cv_waiters = 0;  // first, because whoever wakes may free it
  wake_all_sleepers(&head->sq_queue, cvp);
}
