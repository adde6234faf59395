// The calls that wait for a signal, and those of the asynchronous-signal LWP.
//
// A thread library may give a process one LWP, the collector, that is sent all of the process's signals and acts on
// none. It moves each from its own t_sig to p_notifsigs (signotifywait), and the library then hands it to the LWP that
// should have it (lwp_sigredirect), or a waiter fetches it (sigtimedwait).

#include <os/guards.h>
#include <os/proc/syscall.h>
#include <os/signal/syscalls.h>
#include <os/sync/disp_lock.h>
#include <os/time/deadline.h>

#include "local.h"

namespace {

bool is_realtime(int sig) { return sig >= SIGRTMIN; }

void report_more_queued(UserPtr<int> flag, int sig, bool more) {
  if (flag && is_realtime(sig)) static_cast<void>(flag.write(more));  // too late to fail: the signal has been taken
}

// Opens the caller's mask to the set, and fetches a signal of it that the collector has announced.
bool prepare_to_accept(proc_t* p, kthread_t* t, k_sigset_t set, bool report_more) {
  if (p->p_aslwptp == nullptr) {
    t->t_hold &= ~set;
    return false;
  }
  t->t_hold = fillset & ~(set | cantmask);
  const int sig = fsig(&p->p_notifsigs, t);
  return sig != 0 && take_announced(p, t, sig, report_more);
}

int csigtimedwait(UserPtr<const sigset_t> user_set, UserPtr<siginfo_t> result, UserPtr<const timespec> timeout,
                  UserPtr<int> more_queued) {
  kthread_t* t = curthread;
  proc_t* p = curproc();
  klwp_t* lwp = curlwp();
  if (t == p->p_aslwptp) return set_errno(EINVAL);
  Deadline deadline;
  if (const int error = deadline.set_from(timeout)) return set_errno(error);
  k_sigset_t set;
  if (read_maskable(user_set, set) != 0) return set_errno(EFAULT);
  if (set.empty()) return set_errno(EINVAL);

  MutexGuard guard{p_lock(p)};
  const k_sigset_t saved = t->t_hold;
  const bool more = prepare_to_accept(p, t, set, bool(more_queued));
  clock_t outcome;
  do {
    outcome = deadline.wait(&t->t_delay_cv, &p_lock(p));
  } while (outcome > 0);
  set_hold(saved);
  if (outcome == CV_TIMED_OUT) return set_errno(EAGAIN);

  // issig has made the signal current on the way out of the wait. If it is one of ours, psig must not see it.
  const int sig = lwp->lwp_cursig;
  if (sig == 0 || !set.contains(sig)) return set_errno(EINTR);
  const k_siginfo_t info =
      lwp->lwp_curinfo != nullptr ? lwp->lwp_curinfo->sq_info : k_siginfo_t{.si_signo = sig, .si_code = SI_NOINFO};
  drop_current_signal(lwp);
  lwp->lwp_ru.nsignals++;
  guard.unlock();

  if (result && result.write(info) != 0) return set_errno(EFAULT);
  report_more_queued(more_queued, sig, more);
  return sig;
}

}  // namespace

bool take_announced(proc_t* p, kthread_t* target, int sig, bool report_more) {
  kthread_t* collector = p->p_aslwptp;
  p->p_notifsigs.remove(sig);
  sigqueue_t* entry;
  const bool stays_announced = sigdeq(p, collector, sig, &entry) && report_more && is_realtime(sig);
  if (stays_announced) {
    collector->t_sig.remove(sig);
    p->p_notifsigs.add(sig);
  } else if (collector->t_sig.contains(sig)) {
    cv_signal(&p->p_notifcv);
  }

  if (target == nullptr) {
    siginfofree(entry);
  } else {
    bsigaddqa(p, target, entry);
    target->t_sig.add(sig);
    ThreadLockGuard guard{target};
    eat_signal(target, sig);
  }
  return stays_announced;
}

int sleep_until_signalled(kmutex_t& held) {
  while (cv_wait_sig_swap(&curthread->t_delay_cv, &held)) continue;
  return set_errno(EINTR);
}

int pause() {
  MutexGuard guard{curthread->t_delay_lock};
  return sleep_until_signalled(curthread->t_delay_lock);
}

// The old mask comes back when the handler returns, or in act_on_requests if none runs.
int sigsuspend(UserPtr<const sigset_t> user_set) {
  kthread_t* t = curthread;
  k_sigset_t set;
  if (read_maskable(user_set, set) != 0) return set_errno(EFAULT);
  MutexGuard guard{p_lock(curproc())};
  t->t_lwp->lwp_sigoldmask = t->t_hold;
  set_hold(set);
  t->t_flag |= ThreadFlags::mask_saved;
  aston(t);
  return sleep_until_signalled(p_lock(curproc()));
}

int sigtimedwait(UserPtr<const sigset_t> set, UserPtr<siginfo_t> result, UserPtr<const timespec> timeout) {
  return csigtimedwait(set, result, timeout, nullptr);
}

int lwp_sigtimedwait(UserPtr<const sigset_t> set, UserPtr<siginfo_t> result, UserPtr<const timespec> timeout,
                     UserPtr<int> more_queued) {
  return csigtimedwait(set, result, timeout, more_queued);
}

int signotifywait() {
  kthread_t* t = curthread;
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  if (t != p->p_aslwptp) return set_errno(EINVAL);
  const k_sigset_t saved = t->t_hold;
  ScopeExit restore{[&] { t->t_hold = saved; }};

  for (;;) {
    const k_sigset_t fresh = t->t_sig & ~p->p_notifsigs;
    if (const int sig = fsignum(&fresh)) {
      t->t_sig.remove(sig);
      p->p_notifsigs.add(sig);
      return sig;
    }
    t->t_hold = p->p_notifsigs;
    if (!cv_wait_sig_swap(&p->p_notifcv, &p_lock(p))) return set_errno(EINTR);
  }
}

int lwp_sigredirect(id_t lwpid, int sig, UserPtr<int> more_queued) {
  if (!is_signal(sig)) return set_errno(EINVAL);
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  if (p->p_aslwptp == nullptr || !p->p_notifsigs.contains(sig)) return set_errno(EINVAL);
  kthread_t* target = lwpid != 0 ? idtot(p, lwpid) : nullptr;
  if (lwpid != 0 && target == nullptr) return set_errno(ESRCH);
  const bool more = take_announced(p, target, sig, bool(more_queued));
  guard.unlock();
  report_more_queued(more_queued, sig, more);
  return 0;
}
