// The steps that every way of blocking has in common.
#pragma once

#include <os/proc/proc.h>
#include <os/sched/class.h>
#include <os/signal/signal.h>
#include <os/sync/sleepq.h>
#include <os/thread/lifecycle.h>

// Marks `t`, whose lock is held, as asleep on `chan`, and makes `queue_lock`, also held, its lock in place of that one.
inline void mark_asleep(kthread_t* t, void* chan, const sobj_ops_t* ops, disp_lock_t* queue_lock) {
  t->t_lwpchan.lc_wchan = static_cast<caddr_t>(chan);
  t->t_sobj_ops = ops;
  if (t->t_lwp != nullptr) {
    t->t_lwp->lwp_ru.nvcsw++;
    if (has(t->t_proc_flag, LwpFlags::microstates)) new_mstate(t, Microstate::sleep);
  }
  t->t_state = ThreadState::sleeping;
  disp_lock_t* old_lock = t->t_lockp;
  write_once(t->t_lockp, queue_lock);
  lock_clear(old_lock);
}

inline void forget_channel(kthread_t* t) {
  t->t_sobj_ops = nullptr;
  t->t_lwpchan = {};
}

// ---- Interruptible sleeps, of threads that have an LWP

inline void begin_interruptible(klwp_t* lwp) {
  lwp->lwp_asleep = true;
  lwp->lwp_sysabort = false;
}

inline void end_interruptible(klwp_t* lwp) { lwp->lwp_asleep = lwp->lwp_sysabort = false; }

// Whether the system call has to end even without a signal: for a fork, or because its descriptor was closed.
inline bool must_return(const kthread_t* t) {
  return has(t->t_procp->p_flag, ProcFlags::hold_fork) || t->t_activefd.a_stale != 0;
}

// For a thread that is marked asleep and has yet to leave the processor. Whatever is posted from now on wakes it; this
// catches what came before.
inline void wake_if_interrupted(kthread_t* t) {
  if ((issig_pending(t) && issig(SignalLook::just_looking)) || must_return(t)) setrun(t);
}

// After the sleep, with no lock held: the thread may stop here.
inline bool took_signal(kthread_t* t) { return issig_pending(t) && issig(SignalLook::for_real); }

inline bool is_aborted(const kthread_t* t) { return t->t_lwp->lwp_sysabort || must_return(t); }
