// The end of an LWP, and making all the other LWPs of a process end.

#include <fs/poll.h>
#include <kplt/absent/door.h>
#include <kplt/absent/procfs.h>
#include <kplt/segkmem.h>
#include <os/debug/tnf.h>
#include <os/guards.h>
#include <os/proc/syscall.h>
#include <os/sched/class.h>
#include <os/sched/schedctl.h>
#include <os/signal/siginfo.h>
#include <os/signal/signal.h>
#include <os/time/timer.h>
#include <os/usync/usync.h>

#include "local.h"

namespace {

// The signals that the collector had not handed on become the process's again.
void retire_aslwp(proc_t* p, kthread_t* t) {
  p->p_flag &= ~ProcFlags::has_aslwp;
  p->p_aslwptp = nullptr;
  const k_sigset_t pending = std::exchange(t->t_sig, {}) | std::exchange(p->p_notifsigs, {});
  p->p_sigqueue = sigappend(&p->p_sig, p->p_sigqueue, &pending, std::exchange(t->t_sigqueue, nullptr));
  pass_on_signals(p, pending);
}

bool leaves_zombie(const proc_t* p, const kthread_t* t) {
  return has(t->t_proc_flag, LwpFlags::waitable) && !has(p->p_flag, ProcFlags::exiting_lwps);
}

// The last LWP to stop for job control tells the parent, so an LWP must not slip away from a stop that has begun.
bool owes_job_stop(const proc_t* p, const kthread_t* t) {
  return p->p_stopsig != 0 && t != p->p_agenttp && p->p_as != &kas;
}

// Does everything that may drop the process lock. From here to the end the lock is held, so that no waiter or holder
// sees the LWP half gone.
void settle_before_exit(proc_t* p, kthread_t* t) {
  if (has(p->p_flag, ProcFlags::hold_core)) stop(StopReason::suspended, SUSPEND_HOLD);
  prbarrier(p);
  for (;;) {
    if (leaves_zombie(p, t)) make_room_for_zombie(p);
    if (!owes_job_stop(p, t)) return;
    stop(StopReason::job_control, p->p_stopsig);
  }
}

// Returns only if another LWP is already taking the process down.
void exit_with_process(proc_t* p) {
  const bool forced = has(p->p_flag, ProcFlags::exiting_lwps);
  {
    Unlocked unlocked{p_lock(p)};
    forced ? proc_exit(ChildStatus::killed, SIGKILL) : proc_exit(ChildStatus::exited, 0);
  }
  prbarrier(p);
}

void wait_for_others_to_halt(proc_t* p) {
  p->p_lwprcnt--;
  while (p->p_lwprcnt > 0) cv_wait(&p->p_holdlwps, &p_lock(p));
  p->p_lwprcnt++;
}

// Brings every other LWP to the edge of the kernel, where it exits or, for a core file, stops.
void round_up_others(proc_t* p) {
  while (has(p->p_flag, ProcFlags::any_hold)) {
    cv_broadcast(&p->p_holdlwps);  // the holder sees that LWPs must exit, and gives way
    cv_wait(&p->p_holdlwps, &p_lock(p));
  }
  p->p_flag |= ProcFlags::hold_fork;
  pokelwps(p);
  wait_for_others_to_halt(p);
  p->p_flag &= ~ProcFlags::hold_fork;
}

void release_others_to_exit(proc_t* p) {
  for (kthread_t& t : threads_of(p)) {
    t.t_proc_flag &= ~LwpFlags::waitable;
    if (&t != curthread) lwp_continue(&t);
  }
  wait_for_others_to_halt(p);
}

}  // namespace

void release_lwp_attachments() {
  kthread_t* t = curthread;
  if (t->t_door != nullptr) door_slam();
  if (t->t_schedctl != nullptr) schedctl_lwp_cleanup(t);
  if (t->t_upimutex != nullptr) upimutex_cleanup();
}

void lwp_cleanup() {
  kthread_t* t = curthread;
  proc_t* p = curproc();
  ASSERT(mutex_owned(&p_lock(p)));
  if (p->p_itimer != nullptr) timer_lwpexit();
  if (t == p->p_aslwptp) retire_aslwp(p, t);
  if (t == p->p_agenttp) {
    p->p_agenttp = nullptr;
    p->p_lwpid--;  // a debugger's visit leaves no gap in the ids
  }
}

void lwp_exit() {
  kthread_t* t = curthread;
  proc_t* p = curproc();
  {
    Unlocked unlocked{p_lock(p)};
    flush_user_windows_to_stack();
    tsd_exit();
    pollcleanup();
    release_lwp_attachments();
  }
  lwp_cleanup();
  settle_before_exit(p, t);

  if (leaves_zombie(p, t)) record_zombie(p, t->t_tid);
  if (has(t->t_proc_flag, LwpFlags::daemon)) p->p_lwpdaemon--;
  t->t_proc_flag &= ~(LwpFlags::daemon | LwpFlags::waitable);
  if (p->p_lwpcnt == p->p_lwpdaemon + 1) exit_with_process(p);

  count_task_lwps(p, -1);
  t->t_clfuncs->cl_exit(t);
  t->t_proc_flag |= LwpFlags::exited;
  term_mstate(t);
  tnf_thread_exit();
  prlwpexit(t);
  unlink_lwp(p, t);
  if (all_lwps_waiting(p)) cv_broadcast(&p->p_lwpexit);  // so that they notice the deadlock
  p->p_lwprcnt--;
  cv_broadcast(&p->p_holdlwps);
  pass_on_signals(p, ~t->t_hold);

  sigdelq(p, t, 0);
  drop_current_signal(t->t_lwp);
  thread_rele(t);
  kpreempt_disable();
  t->t_procp = t->t_lwp->lwp_procp = &p0;
  mutex_exit(&p_lock(p));  // the caller's hold; the process may be freed from here on
  leave_for_good();
}

int exitlwps(bool coredump) {
  proc_t* p = curproc();
  release_lwp_attachments();

  MutexGuard guard{p_lock(p)};
  if (p->p_lwpcnt > 1) {
    if (has(p->p_flag, ProcFlags::exiting_lwps)) {
      aston(curthread);
      return set_errno(EINTR);
    }
    p->p_flag |= ProcFlags::exiting_lwps;
    if (coredump) p->p_flag |= ProcFlags::hold_core;
    round_up_others(p);
    if (!coredump) release_others_to_exit(p);
    p->p_flag &= ~(ProcFlags::exiting_lwps | ProcFlags::hold_core);
  }
  curthread->t_proc_flag &= ~LwpFlags::hold;
  p->p_flag &= ~ProcFlags::any_hold;
  turn_off_sigwait(p);
  return 0;
}

void turn_off_sigwait(proc_t* p) {
  kthread_t* t = curthread;
  p->p_flag &= ~ProcFlags::wants_sigwaiting;
  t->t_sig.remove(SIGWAITING);
  p->p_sig.remove(SIGWAITING);
  sigdelq(p, t, SIGWAITING);
  sigdelq(p, nullptr, SIGWAITING);
  if (t->t_lwp->lwp_cursig == SIGWAITING) drop_current_signal(t->t_lwp);
}
