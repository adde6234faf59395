// Stopping an LWP, for whatever reason, and job control.
//
// A stopped thread runs again when it has all six start permissions. `stop` grants every one but that of its reason,
// and whoever ends that reason supplies it. The process lock is dropped at several points here; from the last of them
// until the thread is marked stopped it is held, and what may have happened in the gaps is checked once more at the
// end.

#include <kplt/absent/procfs.h>
#include <kplt/dispatch.h>
#include <kplt/segkmem.h>
#include <os/guards.h>
#include <os/sched/class.h>
#include <os/sched/schedctl.h>
#include <os/thread/lifecycle.h>
#include <os/time/clock.h>
#include <vm/watch.h>

#include "local.h"

int num_utstop;

namespace {

kmutex_t thread_stop_lock;  // guards num_utstop
kcondvar_t utstop_cv;

// SIGKILL overrides every stop but these, which the kernel itself depends on.
bool is_for_kernel(StopReason why) { return why == StopReason::suspended || why == StopReason::checkpoint; }

bool is_for_debugger(StopReason why) { return !is_for_kernel(why) && why != StopReason::job_control; }

bool is_doomed(const kthread_t* t) {
  const proc_t* p = t->t_procp;
  return is_dying(p) || has(t->t_proc_flag, LwpFlags::exited) || t->t_lwp->lwp_cursig == SIGKILL ||
         (t->t_sig | p->p_sig).contains(SIGKILL);
}

SchedFlags permission_withheld(StopReason why, int what) {
  switch (why) {
    case StopReason::job_control: return SchedFlags::start_continued;
    case StopReason::suspended: return what == SUSPEND_PAUSE ? SchedFlags::start_unpaused : SchedFlags::start_unheld;
    case StopReason::checkpoint: return SchedFlags::start_checkpoint;
    default: return SchedFlags::start_debugger;
  }
}

bool still_wanted(const kthread_t* t, StopReason why, int what) {
  const ProcFlags process = t->t_procp->p_flag;
  if (why == StopReason::checkpoint) return has(t->t_proc_flag, LwpFlags::checkpoint_stop);
  if (why == StopReason::job_control) return !has(process, ProcFlags::continued);
  if (why != StopReason::suspended) return true;
  if (what == SUSPEND_PAUSE) return has(t->t_proc_flag, LwpFlags::pause);
  if (t->t_lwp->lwp_asleep && has(process, ProcFlags::hold_fork)) return false;
  if (has(process, ProcFlags::any_hold)) return true;
  // A SIGKILL that found this LWP still running has released no other to act on it.
  const bool must_die = has(process, ProcFlags::killed) && t->t_procp->p_lwprcnt == 1;
  return has(t->t_proc_flag, LwpFlags::hold) && !must_die;
}

bool sleeps_on_user_object(const kthread_t* t) { return sleeps_interruptibly(t) && t->t_lwpchan.lc_wchan0 != nullptr; }

// An LWP asleep on a user lock is as good as stopped, and waking it would cost it its place in the queue.
void direct_to_stop(kthread_t* t, hrtime_t when) {
  ThreadLockGuard guard{t};
  const bool stopped = t->t_state == ThreadState::stopped && !has(t->t_schedflag, SchedFlags::start_debugger);
  if (stopped || has(t->t_proc_flag, LwpFlags::debugger_stop)) return;
  t->t_proc_flag |= LwpFlags::debugger_stop;
  if (!sleeps_on_user_object(t)) return lwp_nudge(t);

  aston(t);
  t->t_proc_flag |= LwpFlags::virtually_stopped;
  t->t_stoptime = when;
  guard.unlock();
  if (t->t_trace != nullptr) prnotify(t->t_trace);
}

void direct_others_to_stop(proc_t* p, hrtime_t when) {
  for (kthread_t& t : threads_of(p)) {
    if (&t != curthread) direct_to_stop(&t, when);
  }
  cv_broadcast(&p->p_holdlwps);
}

// Runs `report` under pidlock as well, which comes before the process lock and so means dropping that for a moment.
template <typename Report>
void report_to_parent(proc_t* p, Report report) {
  mutex_exit(&p_lock(p));
  auto entry = KmemBuffer<sigqueue_t>::zeroed(1);
  MutexGuard listed{pidlock};
  mutex_enter(&p_lock(p));  // the caller's hold again
  report(entry);
}

// The last LWP to stop tells the parent; any earlier one makes the others stop. False if the stop was called off.
bool join_job_stop(proc_t* p, StopReason why, int what) {
  if (p->p_stopsig == 0) p->p_stopsig = what;
  if (!jobstopped(p)) {
    pokelwps(p);
    cv_broadcast(&p->p_holdlwps);
    return true;
  }
  bool called_off;
  report_to_parent(p, [&](KmemBuffer<sigqueue_t>& entry) {
    // While the lock was dropped the process may have been continued, and may even have begun to stop again.
    called_off = p->p_stopsig == 0 || !still_wanted(curthread, why, what);
    if (called_off || !jobstopped(p)) return;
    p->p_pidflag &= ~NoticeFlags::continue_reported;
    p->p_wcode = ChildStatus::stopped;
    p->p_wdata = std::exchange(p->p_stopsig, 0);
    sigcld(p, entry.release());
  });
  return !called_off;
}

void report_continued(proc_t* p) {
  report_to_parent(p, [p](KmemBuffer<sigqueue_t>& entry) {
    if (has(p->p_pidflag, NoticeFlags::continue_reported)) return;
    p->p_pidflag |= NoticeFlags::continue_reported;
    p->p_wcode = ChildStatus::continued;
    p->p_wdata = SIGCONT;
    sigcld(p, entry.release());
  });
}

bool is_stopped_for_debugger(kthread_t* t) {
  ThreadLockGuard guard{t};
  if (has(t->t_proc_flag, LwpFlags::virtually_stopped) || t->t_state == ThreadState::zombie) return true;
  if (t->t_state == ThreadState::stopped) return is_suspended(t) || !has(t->t_schedflag, SchedFlags::start_debugger);
  return sleeps_on_user_object(t) && has(t->t_proc_flag, LwpFlags::pause);
}

void announce_if_all_stopped(proc_t* p, StopReason why, int what) {
  for (kthread_t& t : threads_of(p)) {
    if (&t != curthread && !is_stopped_for_debugger(&t)) return;
  }
  if (has(p->p_flag, ProcFlags::traced_by_parent)) {
    report_to_parent(p, [=](KmemBuffer<sigqueue_t>&) {
      p->p_wcode = ChildStatus::trapped;
      p->p_wdata = why == StopReason::signalled ? what : SIGTRAP;
      cv_broadcast(&p->p_parent->p_cv);
    });
  }
  if (p->p_trace != nullptr) prnotify(p->p_trace);
  cv_broadcast(&pr_pid_cv[p->p_pidp->pid_prslot]);
  cv_broadcast(&p->p_holdlwps);
}

void hand_to_debugger(kthread_t* t) {
  proc_t* p = t->t_procp;
  const bool directed = has(t->t_proc_flag, LwpFlags::debugger_stop);
  const bool agent = t == p->p_agenttp;
  if (t->t_trace != nullptr) prnotify(t->t_trace);
  if (agent && directed && p->p_trace != nullptr) prnotify(p->p_trace);
  // The debugger may have let it go, and asked for another stop, while the lock was dropped.
  if (directed || agent) t->t_proc_flag |= LwpFlags::stopping;
  t->t_proc_flag &= ~(LwpFlags::debugger_stop | LwpFlags::virtually_stopped);
  prnostep(t->t_lwp);
}

void leave_running_count(kthread_t* t) {
  proc_t* p = t->t_procp;
  p->p_lwprcnt--;
  cv_broadcast(&p->p_holdlwps);
  if (has(t->t_proc_flag, LwpFlags::hold)) pass_on_signals(p, ~t->t_hold);  // it may be a long time gone
}

// Tells everybody who cares. Returns false if the stop is not to be taken after all.
bool announce(kthread_t* t, StopReason why, int what, hrtime_t when) {
  proc_t* p = t->t_procp;
  if (!still_wanted(t, why, what)) return false;
  t->t_stoptime = when;
  switch (why) {
    case StopReason::job_control: return join_job_stop(p, why, what);
    case StopReason::checkpoint:
      t->t_proc_flag &= ~LwpFlags::checkpoint_stop;
      del_one_utstop();
      return true;
    case StopReason::suspended:
      if (p->p_stopsig != 0 && jobstopped(p)) join_job_stop(p, why, what);
      announce_if_all_stopped(p, why, what);
      // Both may have dropped the lock, and a release that came then found the LWP still running.
      if (!still_wanted(t, why, what)) return false;
      if (what != SUSPEND_PAUSE) leave_running_count(t);
      return true;
    default:
      if (why != StopReason::requested && !has(p->p_flag, ProcFlags::async_stops)) direct_others_to_stop(p, when);
      announce_if_all_stopped(p, why, what);
      hand_to_debugger(t);
      return true;
  }
}

void mark_stopped(kthread_t* t, StopReason why, int what) {
  thread_lock(t);
  t->t_schedflag |= SchedFlags::start_all & ~permission_withheld(why, what);
  t->t_whystop = why;
  t->t_whatstop = what;
  t->t_clfuncs->cl_stop(t, raw(why), what);
  if (has(t->t_proc_flag, LwpFlags::microstates)) new_mstate(t, Microstate::stopped);
  t->t_state = ThreadState::stopped;
  // The thread moves under stop_lock, and the lock that thread_lock took is let go of, with no preemption: the
  // caller is about to switch anyway.
  disp_lock_exit_nopreempt(std::exchange(t->t_lockp, &stop_lock));
}

// Whoever meant to end this stop before it began found the thread still running, so it ends the stop itself.
void undo_if_overtaken(kthread_t* t, StopReason why) {
  proc_t* p = t->t_procp;
  if (is_for_kernel(why)) return;
  if (is_doomed(t) || (why == StopReason::job_control && has(p->p_flag, ProcFlags::continued))) {
    p->p_stopsig = 0;
  } else if (!is_for_debugger(why) || has(t->t_proc_flag, LwpFlags::stopping)) {
    return;
  }
  thread_lock(t);
  t->t_schedflag |= SchedFlags::start_continued | SchedFlags::start_debugger;
  setrun_locked(t);
  thread_unlock_nopreempt(t);
}

}  // namespace

void stop(StopReason why, int what) {
  kthread_t* t = curthread;
  proc_t* p = curproc();
  klwp_t* lwp = curlwp();
  if (lwp == nullptr || has(p->p_flag, ProcFlags::system) || p->p_as == &kas) return;
  ASSERT(mutex_owned(&p_lock(p)));
  if (!is_for_kernel(why) && is_doomed(t)) {
    p->p_stopsig = 0;
    t->t_proc_flag &= ~(LwpFlags::debugger_stop | LwpFlags::virtually_stopped);
    return;
  }
  if (lwp->lwp_nostop != 0) return;

  t->t_proc_flag |= LwpFlags::stopping;
  const hrtime_t when = gethrtime();
  {
    Unlocked unlocked{p_lock(p)};
    prstop(why, what);
    undo_watch_step(nullptr);
  }
  if (!announce(t, why, what, when)) {
    t->t_proc_flag &= ~LwpFlags::stopping;
    return;
  }

  const bool counted_as_blocked = schedctl_counts_blocks(t);
  if (counted_as_blocked) schedctl_block(&p_lock(p));
  mark_stopped(t, why, what);
  undo_if_overtaken(t, why);
  t->t_proc_flag &= ~LwpFlags::stopping;
  {
    Unlocked unlocked{p_lock(p)};
    swtch();
    setallwatch();
    if (counted_as_blocked) schedctl_unblock();
  }
  prbarrier(p);
}

int stop_on_fault(int fault, const k_siginfo_t* info) {
  klwp_t* lwp = curlwp();
  MutexGuard guard{p_lock(curproc())};
  lwp->lwp_curflt = fault;
  lwp->lwp_siginfo = *info;
  stop(StopReason::fault, fault);
  return std::exchange(lwp->lwp_curflt, 0);
}

bool isjobstop(int sig) {
  proc_t* p = curproc();
  if (disposition_of(p, sig) != SIG_DFL || !stopdefault.contains(sig)) return false;
  if (has(p->p_flag, ProcFlags::continued) || !stops_process(p, sig) || curthread == p->p_agenttp) return true;
  stop(StopReason::job_control, sig);
  if (!is_dying(p)) report_continued(p);
  return true;
}

bool jobstopped(proc_t* p) {
  ASSERT(mutex_owned(&p_lock(p)));
  for (kthread_t& t : threads_of(p)) {
    if (&t == curthread) continue;
    ThreadLockGuard guard{&t};
    const bool for_job = t.t_state == ThreadState::stopped && t.t_whystop == StopReason::job_control;
    if (!for_job && !is_suspended(&t) && t.t_state != ThreadState::zombie) return false;
  }
  return p->p_tlist != nullptr;
}

void utstop_init() {
  MutexGuard guard{thread_stop_lock};
  num_utstop = 0;
}

void add_one_utstop() {
  MutexGuard guard{thread_stop_lock};
  num_utstop++;
}

void del_one_utstop() {
  MutexGuard guard{thread_stop_lock};
  if (--num_utstop == 0) cv_broadcast(&utstop_cv);
}

void utstop_timedwait(clock_t ticks) {
  MutexGuard guard{thread_stop_lock};
  if (num_utstop > 0) cv_timedwait(&utstop_cv, &thread_stop_lock, ticks_from_now(ticks));
}
