// A condition variable's interruptible sleep and its broadcast, inline, for a thread at the deepest point of a busy
// path, where a call of their own would cost a register window to spill and fill; and the sleep queue's wake-up that
// both the broadcast and the sleep queues use. condvar.cc has the rest of the condition variables.
#pragma once

#include <kplt/dispatch.h>
#include <kplt/panic.h>
#include <os/sched/schedctl.h>
#include <os/sync/blocking.h>
#include <os/sync/condvar.h>

// ---- Waking

// The link that points at the first thread, from `link` on, that sleeps on `chan`; or the null one at the end.
inline kthread_t** find_sleeper(kthread_t** link, const void* chan) {
  while (*link != nullptr && (*link)->t_lwpchan.lc_wchan != chan) link = &(*link)->t_link;
  return link;
}

// sleepq_unlink.
[[gnu::always_inline]] inline void unlink_sleeper(kthread_t** link, kthread_t* t) {
  ASSERT(*link == t);
  *link = t->t_link;
  t->t_priback->t_priforw = t->t_priforw;
  t->t_priforw->t_priback = t->t_priback;
  t->t_link = t->t_priforw = t->t_priback = nullptr;
  t->t_sleepq = nullptr;
}

// The class moves the thread to a run queue, whose lock is then the thread's. The caller keeps the sleep queue's.
// Inline, with the steps it takes, so that a waker holds one register window fewer on its way to the dispatcher and
// makes no call but the class's.
[[gnu::always_inline]] inline void wake_sleeper(kthread_t** link) {
  kthread_t* t = *link;
  ASSERT(t->t_state == ThreadState::sleeping);
  unlink_sleeper(link, t);
  forget_channel(t);
  t->t_clfuncs->cl_wakeup(t);
  disp_lock_detail::check_level();  // thread_unlock_high
  lock_clear(t->t_lockp);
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

// ---- Sleeping

// sleepq_insert, inline for a condition variable's sleeper.
[[gnu::always_inline]] inline void insert_sleeper(sleepq_t* spq, kthread_t* t) {
  const pri_t pri = dispatch_priority(t);
  kthread_t** link = &spq->sq_first;
  kthread_t* previous = nullptr;
  while (*link != nullptr && dispatch_priority(*link) >= pri) {
    previous = (*link)->t_priback;
    link = &previous->t_link;
  }
  t->t_link = std::exchange(*link, t);
  t->t_sleepq = spq;

  if (previous == nullptr || dispatch_priority(previous) != pri) {
    t->t_priforw = t->t_priback = t;
    return;
  }
  t->t_priback = previous;
  t->t_priforw = std::exchange(previous->t_priforw, t);
  t->t_priforw->t_priback = t;
}

enum class Sleep { sound, wakeable, swappable };

// Puts the current thread, whose lock is held, on the sleep queue.
[[gnu::always_inline]] inline void cv_block(kcondvar_t* cvp) {
  kthread_t* t = curthread;
  sleepq_head_t* head = sleepq_head_of(cvp);
  ASSERT(t->t_state == ThreadState::on_processor);
  t->t_schedflag &= ~SchedFlags::signalled;
  t->t_clfuncs->cl_sleep(t);

  lock_set(&head->sq_lock);
  if (cvp->cv_waiters < CV_MAX_WAITERS) cvp->cv_waiters++;
  mark_asleep(t, cvp, &cv_sobj_ops, &head->sq_lock);
  insert_sleeper(&head->sq_queue, t);
}

// Afterwards the thread counts as asleep, and goes on running only until it calls swtch.
void cv_fall_asleep(kcondvar_t* cvp, kmutex_t* mp, Sleep kind);

// cv_fall_asleep, inline for an interruptible sleep, whose kind is then known where it is called.
[[gnu::always_inline]] inline void fall_asleep(kcondvar_t* cvp, kmutex_t* mp, Sleep kind) {
  kthread_t* t = curthread;
  thread_lock_inline(t);
  if (kind != Sleep::sound) t->t_flag |= ThreadFlags::wakeable;
  if (kind == Sleep::swappable) t->t_kpri_req = 0;
  cv_block(cvp);
  if (kind == Sleep::swappable) t->t_schedflag &= ~SchedFlags::dont_swap;
  thread_unlock_nopreempt_inline(t);
  mutex_exit(mp);
}

struct Awakening {
  clock_t left;
  bool signalled;  // picked by cv_signal
};

// Decides the result of an interruptible wait.
clock_t cv_conclude(kcondvar_t* cvp, kmutex_t* mp, Awakening awakening);

// cv_conclude, with the common case inline: no signal or stop is pending, and the call is not to be aborted, so the
// result is what the wait left.
[[gnu::always_inline]] inline clock_t conclude_wait(kcondvar_t* cvp, kmutex_t* mp, Awakening awakening) {
  kthread_t* t = curthread;
  if (issig_pending(t) || is_aborted(t)) [[unlikely]]
    return cv_conclude(cvp, mp, awakening);
  end_interruptible(t->t_lwp);
  if (awakening.left <= 0 && awakening.signalled) cv_signal(cvp);
  return awakening.left;
}

inline bool was_signalled() { return has(curthread->t_schedflag, SchedFlags::signalled); }

// What a wait without a deadline has in place of an alarm.
struct NoAlarm {
  void wake_if_late() const {}
  clock_t cancel() const { return 1; }
};

template <typename Alarm>
[[gnu::always_inline]] inline Awakening sleep_interruptibly(kcondvar_t* cvp, kmutex_t* mp, Sleep kind,
                                                            const Alarm& alarm) {
  kthread_t* t = curthread;
  const bool counted = schedctl_counts_blocks(t);
  // The mutex was dropped meanwhile, so the caller has to look at its condition again.
  if (counted && schedctl_block(mp)) return {alarm.cancel(), false};

  fall_asleep(cvp, mp, kind);
  wake_if_interrupted(t);
  alarm.wake_if_late();
  swtch();
  const bool signalled = was_signalled();
  t->t_flag &= ~ThreadFlags::wakeable;
  if (counted) schedctl_unblock();
  const clock_t left = alarm.cancel();
  mutex_enter(mp);
  return {left, signalled};
}

// cv_wait_sig, or with `swappable` cv_wait_sig_swap.
[[gnu::always_inline]] inline bool wait_interruptibly(kcondvar_t* cvp, kmutex_t* mp, Sleep kind) {
  if (curlwp() == nullptr || panicstr != nullptr) {
    cv_wait(cvp, mp);
    return true;
  }
  begin_interruptible(curlwp());
  return conclude_wait(cvp, mp, sleep_interruptibly(cvp, mp, kind, NoAlarm{})) != CV_INTERRUPTED;
}

// cv_wait_sig, inline. The stream head's reader sleeps with it, so that it holds one register window fewer while it
// sleeps, to spill on the way to the switch and fill on the way back.
[[gnu::always_inline]] inline bool cv_wait_sig_inline(kcondvar_t* cvp, kmutex_t* mp) {
  return wait_interruptibly(cvp, mp, Sleep::wakeable);
}

// cv_wait_sig_swap, inline. A parent waiting for its children sleeps with it, so that the window its call fills on the
// way back from the switch is filled before pidlock is taken again, not while the others wait for it.
[[gnu::always_inline]] inline bool cv_wait_sig_swap_inline(kcondvar_t* cvp, kmutex_t* mp) {
  return wait_interruptibly(cvp, mp, Sleep::swappable);
}
