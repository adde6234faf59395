// Posting a signal: marking it pending, and getting a thread to notice.
//
// Nothing here sleeps or acts on the signal. SIGKILL, SIGCONT and the stop signals alone have effects at the time of
// posting, because a stopped process could not act on them later.

#include <fs/poll.h>
#include <kplt/cpu.h>
#include <os/guards.h>
#include <os/sync/disp_lock.h>
#include <os/thread/lifecycle.h>

#include "local.h"

namespace {

void continue_process(proc_t* p) {
  p->p_flag |= ProcFlags::continued;
  for (const int sig : {SIGSTOP, SIGTSTP, SIGTTOU, SIGTTIN}) discard_everywhere(p, sig);
  p->p_stopsig = 0;
  for (kthread_t& t : threads_of(p)) {
    ThreadLockGuard guard{&t};
    if (t.t_state != ThreadState::stopped || t.t_whystop != StopReason::job_control) continue;
    t.t_schedflag |= SchedFlags::start_continued;
    setrun_locked(&t);
  }
}

void cancel_continue(proc_t* p, int sig) {
  if (disposition_of(p, sig) == SIG_DFL && p->p_pgidp != nullptr && stops_process(p, sig)) {
    p->p_flag &= ~ProcFlags::continued;
  }
  discard_everywhere(p, SIGCONT);
}

// With every LWP suspended there is nobody to act on SIGKILL: one is let go, and takes the others with it.
void release_one_to_die(proc_t* p) {
  if (p->p_stat == ProcState::creating || p->p_lwprcnt != 0) return;
  for (kthread_t& t : threads_of(p)) {
    ThreadLockGuard guard{&t};
    if (!is_suspended(&t)) return;
  }
  ThreadLockGuard guard{p->p_tlist};
  lwp_release_hold(p->p_tlist);
}

// An LWP suspended outside any call has nothing in hand, and may be one that a fork of every LWP is copying: that
// fork has let go of its hold flag by now, but it relies on the LWP staying as it is until it continues them all.
bool suspended_outside_call(kthread_t* t) {
  ThreadLockGuard guard{t};
  return is_suspended(t) && !t->t_lwp->lwp_asleep;
}

// The LWPs that can still run may be waiting, beyond the reach of signals, for what a suspended one has in hand.
void continue_suspended(proc_t* p) {
  for (kthread_t& t : threads_of(p)) {
    if (has(t.t_proc_flag, LwpFlags::hold) && !suspended_outside_call(&t)) lwp_continue(&t);
  }
}

void post_to_process(proc_t* p, int sig) {
  p->p_sig.add(sig);
  if (sig == SIGKILL && p->p_stat != ProcState::creating) continue_suspended(p);
  for (kthread_t& t : threads_of(p)) {
    ThreadLockGuard guard{&t};
    if (eat_signal(&t, sig)) return;
  }
  if (sig == SIGKILL) release_one_to_die(p);
}

}  // namespace

void discard_everywhere(proc_t* p, int sig) {
  p->p_sig.remove(sig);
  p->p_notifsigs.remove(sig);
  sigdelq(p, nullptr, sig);
  for (kthread_t& t : threads_of(p)) {
    t.t_sig.remove(sig);
    sigdelq(p, &t, sig);
  }
}

// An ignored signal is kept while some thread might unblock it after a change of disposition, or a debugger wants it.
bool sig_discardable(const proc_t* p, int sig) {
  const kthread_t* t = p->p_tlist;
  if (t == nullptr) return true;
  return p->p_ignore.contains(sig) && t->t_forw == t && !p->p_sigmask.contains(sig) && !t->t_hold.contains(sig);
}

bool eat_signal(kthread_t* t, int sig) {
  proc_t* p = t->t_procp;
  if (t->t_hold.contains(sig) && t != p->p_aslwptp) return false;
  if (t->t_state == ThreadState::stopped && sig == SIGKILL) {
    aston(t);
    p->p_stopsig = 0;
    t->t_schedflag |= SchedFlags::start_continued | SchedFlags::start_debugger;
    setrun_locked(t);
    return false;  // it may still be held
  }
  lwp_nudge(t);
  return t != curthread && (t->t_state == ThreadState::runnable || t->t_state == ThreadState::on_processor);
}

void sigtoproc(proc_t* p, kthread_t* t, int sig) {
  ASSERT(mutex_owned(&p_lock(p)));
  if (!is_signal(sig)) return;
  if (sig == SIGKILL) {
    p->p_flag |= ProcFlags::killed;
    t = nullptr;
  } else {
    if (sig == SIGCONT) continue_process(p);
    if (stopdefault.contains(sig)) cancel_continue(p, sig);
    if (t == nullptr) t = p->p_aslwptp;
  }
  if (sig_discardable(p, sig)) return;
  if (t == nullptr) return post_to_process(p, sig);

  t->t_sig.add(sig);
  ThreadLockGuard guard{t};
  eat_signal(t, sig);
}

void pass_on_signals(proc_t* p, k_sigset_t signals) {
  // NOLINTNEXTLINE(bugprone-infinite-loop): each turn takes a signal out of the set
  for (signals &= p->p_sig; const int sig = fsignum(&signals); signals.remove(sig)) post_to_process(p, sig);
}

void psignal(proc_t* p, int sig) {
  MutexGuard guard{p_lock(p)};
  sigtoproc(p, nullptr, sig);
}

void trapsig(const k_siginfo_t* info, bool force) {
  kthread_t* t = curthread;
  proc_t* p = curproc();
  const int sig = info->si_signo;
  sigqueue_t* entry = new_sigqueue();
  entry->sq_info = *info;

  MutexGuard guard{p_lock(p)};
  // Going back to the instruction would only raise it again, for ever.
  if (force && (t->t_hold.contains(sig) || disposition_of(p, sig) == SIG_IGN)) {
    t->t_hold.remove(sig);
    p->p_user.u_signal[sig - 1] = SIG_DFL;
    p->p_ignore.remove(sig);
  }
  sigaddqa(p, t, entry);
}

bool sigwaiting_send(kmutex_t* lock) {
  proc_t* p = curproc();
  if (mutex_owned(&p_lock(p))) {
    sigtoproc(p, nullptr, SIGWAITING);
    return false;
  }
  if (lock == nullptr || (lock != poll_cache_lock() && lock != &curthread->t_delay_lock)) {
    psignal(p, SIGWAITING);
    return false;
  }
  // These two come after the process lock, so that may only be tried.
  if (mutex_tryenter(&p_lock(p))) {
    MutexGuard guard{p_lock(p), already_held};
    sigtoproc(p, nullptr, SIGWAITING);
    return false;
  }
  Unlocked unlocked{*lock};
  psignal(p, SIGWAITING);
  return true;
}
