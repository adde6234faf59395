// Keeping LWPs still: suspending one, and holding all but the caller.
//
// A hold is a request that each LWP honours by itself, at a point where it is safe. An LWP leaves p_lwprcnt when it
// stops for a hold and rejoins it when it is released, so a holder that has taken itself out is done when the count is
// 0. The process lock guards the requests and the count; p_holdlwps announces every change.

#include <kplt/absent/procfs.h>
#include <kplt/cpu.h>
#include <os/guards.h>
#include <os/signal/signal.h>
#include <os/sync/disp_lock.h>

#include "local.h"

namespace {

void stop_for_hold() { stop(StopReason::suspended, SUSPEND_HOLD); }

void exit_if_told(const proc_t* p) {
  if (has(p->p_flag, ProcFlags::exiting_lwps)) lwp_exit();
}

// One LWP's claim to be the only one running. While it lasts the flag is set and the claimant is out of p_lwprcnt.
class HoldRequest : Immovable {
 public:
  HoldRequest(proc_t* p, ProcFlags flag) : p_{p}, flag_{flag} {
    p->p_flag |= flag;
    pokelwps(p);
    p->p_lwprcnt--;
  }
  ~HoldRequest() {
    p_->p_lwprcnt++;
    p_->p_flag &= ~flag_;
    cv_broadcast(&p_->p_holdlwps);
  }

 private:
  proc_t* p_;
  ProcFlags flag_;
};

// LWPs stopped for job control or by a debugger will never stop for a hold, so the holder has to join them instead.
bool others_stop_for_good(const proc_t* p) {
  return p->p_stopsig != 0 || has(curthread->t_proc_flag, LwpFlags::debugger_stop);
}

void stop_with_others(const proc_t* p) {
  if (p->p_stopsig != 0) {
    stop(StopReason::job_control, p->p_stopsig);
  } else if (has(curthread->t_proc_flag, LwpFlags::debugger_stop)) {
    stop(StopReason::requested, 0);
  }
}

// False if something more urgent came up first.
bool try_hold(proc_t* p, ProcFlags flag) {
  HoldRequest request{p, flag};
  while (p->p_lwprcnt > 0) {
    if (has(p->p_flag, ProcFlags::hold_watch | ProcFlags::exiting_lwps) || others_stop_for_good(p)) return false;
    cv_wait(&p->p_holdlwps, &p_lock(p));
  }
  return true;
}

bool try_hold_for_watch(proc_t* p) {
  HoldRequest request{p, ProcFlags::hold_watch};
  while (pr_allstopped(p) > 0) {
    if (has(p->p_flag, ProcFlags::exiting_lwps) || others_stop_for_good(p)) return false;
    cv_wait(&p->p_holdlwps, &p_lock(p));
  }
  return true;
}

// A fork waits for every LWP to leave its system call, which one that needs a watched page cannot do: the fork yields.
void displace_fork(proc_t* p) {
  p->p_flag |= ProcFlags::hold_watch;
  cv_broadcast(&p->p_holdlwps);
  cv_wait(&p->p_holdlwps, &p_lock(p));
  p->p_flag &= ~ProcFlags::hold_watch;
}

void poke_stopped(proc_t* p, kthread_t* t) {
  if (has(p->p_flag, ProcFlags::exiting_lwps)) {
    p->p_stopsig = 0;
    t->t_schedflag |= SchedFlags::start_continued | SchedFlags::start_debugger;
    setrun_locked(t);
  }
  // A suspended LWP may be in the middle of a call. It has to come out, and stop again there.
  if (has(p->p_flag, ProcFlags::hold_fork) && is_suspended(t)) lwp_release_hold(t);
}

}  // namespace

void lwp_release_hold(kthread_t* t) {
  if (!has(t->t_schedflag, SchedFlags::start_unheld)) t->t_procp->p_lwprcnt++;
  t->t_schedflag |= SchedFlags::start_unheld;
  setrun_locked(t);
}

void lwp_nudge(kthread_t* t) {
  aston(t);
  if (sleeps_interruptibly(t)) {
    setrun_locked(t);
  } else if (t->t_state == ThreadState::on_processor && t->t_cpu != curcpu()) {
    poke_cpu(t->t_cpu->cpu_id);
  }
}

void pokelwps(proc_t* p) {
  ASSERT(mutex_owned(&p_lock(p)));
  for (kthread_t& t : threads_of(p)) {
    if (&t == curthread) continue;
    ThreadLockGuard guard{&t};
    lwp_nudge(&t);
    if (t.t_state == ThreadState::stopped) poke_stopped(p, &t);
  }
}

void continuelwps(proc_t* p) {
  ASSERT(mutex_owned(&p_lock(p)));
  for (kthread_t& t : threads_of(p)) {
    if (&t == curthread || has(t.t_proc_flag, LwpFlags::hold)) continue;
    ThreadLockGuard guard{&t};
    if (is_suspended(&t)) lwp_release_hold(&t);
  }
}

int lwp_suspend(kthread_t* t, int* sysnum) {
  proc_t* p = t->t_procp;
  const id_t lwpid = t->t_tid;
  *sysnum = 0;
  for (;;) {
    t->t_proc_flag |= LwpFlags::hold;  // again, if it was continued while we waited
    {
      ThreadLockGuard guard{t};
      lwp_nudge(t);
      if (t == curthread) return 0;  // it stops on its way out
      if (is_suspended(t)) {
        *sysnum = t->t_sysnum;
        return 0;
      }
    }
    exit_if_told(p);
    if (!cv_wait_sig(&p->p_holdlwps, &p_lock(p))) return EINTR;
    t = idtot(p, lwpid);
    if (t == nullptr) return ESRCH;
  }
}

void lwp_continue(kthread_t* t) {
  proc_t* p = t->t_procp;
  const bool was_asked = has(t->t_proc_flag, LwpFlags::hold);
  t->t_proc_flag &= ~LwpFlags::hold;
  {
    ThreadLockGuard guard{t};
    if (is_suspended(t) && !has(p->p_flag, ProcFlags::any_hold)) lwp_release_hold(t);
  }
  if (was_asked) cv_broadcast(&p->p_holdlwps);
}

void holdlwp() {
  proc_t* p = curproc();
  if (has(p->p_flag, ProcFlags::hold_core)) flush_user_windows_to_stack();  // only there does the file show them
  MutexGuard guard{p_lock(p)};
  if (!has(p->p_flag, ProcFlags::hold_core)) {
    if (has(curthread->t_proc_flag, LwpFlags::must_exit)) lwp_exit();
    exit_if_told(p);
  }
  if (!has(p->p_flag, ProcFlags::any_hold)) return;
  stop_for_hold();
  exit_if_told(p);
}

bool holdlwps(ProcFlags hold) {
  ASSERT(hold == ProcFlags::hold_fork || hold == ProcFlags::hold_fork1);
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  for (;;) {
    // Either of these needs the caller out of its system call.
    if (has(p->p_flag, ProcFlags::exiting_lwps | ProcFlags::hold_fork)) return false;
    if (has(p->p_flag, ProcFlags::any_hold)) {
      stop_for_hold();
    } else if (try_hold(p, hold)) {
      return true;
    } else {
      stop_with_others(p);
    }
  }
}

bool holdwatch() {
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  for (;;) {
    exit_if_told(p);
    if (has(p->p_flag, ProcFlags::hold_watch | ProcFlags::hold_fork1)) {
      stop_for_hold();
      exit_if_told(p);
      return false;
    }
    if (!has(p->p_flag, ProcFlags::hold_fork)) break;
    displace_fork(p);
  }
  if (try_hold_for_watch(p)) return true;
  exit_if_told(p);
  stop_with_others(p);
  exit_if_told(p);
  return false;
}
