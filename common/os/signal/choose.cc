// Choosing what a thread does next about its signals: stop, take one, or carry on.
//
// issig_forreal is a loop because every stop drops the process lock, after which anything may have changed.

#include <os/guards.h>
#include <vm/watch.h>

#include "local.h"

namespace {

constexpr ProcFlags HOLDS_IN_PLACE = ProcFlags::hold_fork1 | ProcFlags::hold_watch;

// The thread library's own signal must not break a sleep that its signal collector would have left alone.
k_sigset_t less_library_signal(k_sigset_t set, const kthread_t* t) {
  if (t->t_procp->p_aslwptp != nullptr && t->t_lwp->lwp_asleep) set.remove(SIGLWP);
  return set;
}

k_sigset_t less_held(k_sigset_t set, const kthread_t* t) {
  set &= ~t->t_hold;
  if (has(t->t_procp->p_flag, ProcFlags::vfork_child)) set &= ~holdvfork;
  return set;
}

bool signals_forbidden(const klwp_t* lwp) { return has(lwp->lwp_pcb.pcb_flags, PcbFlags::no_signals); }

// One run of issig_forreal. The process lock is held.
class Chooser {
 public:
  // True if there is a signal to act on.
  bool run() {
    for (;;) {
      const Step step = next_step();
      if (step != Step::again) return step == Step::found;
    }
  }

  // Taking a SIGCLD makes room for the next, unless the handler is about to be reset and would miss it.
  bool should_repost_sigcld() const {
    return took_sigcld_ && !(lwp_->lwp_cursig == SIGCLD && p_->p_user.u_sigresethand.contains(SIGCLD));
  }

 private:
  enum class Step { again, found, nothing };

  Step next_step() {
    if (is_dying(p_)) return found(SIGKILL);
    if (signals_forbidden(lwp_)) return Step::nothing;
    if (stopped_if(has(t_->t_proc_flag, LwpFlags::pause), StopReason::suspended, SUSPEND_PAUSE)) return Step::again;
    if (must_leave_call(t_)) {
      if (lwp_->lwp_cursig == 0) return Step::nothing;
      set_sig_check(t_);
      return Step::found;
    }
    if (stopped_if(has(t_->t_proc_flag, LwpFlags::checkpoint_stop), StopReason::checkpoint, 0)) return Step::again;
    const bool held = has(p_->p_flag, HOLDS_IN_PLACE) || has(t_->t_proc_flag, LwpFlags::hold);
    if (stopped_if(held, StopReason::suspended, SUSPEND_HOLD)) return Step::again;
    // Not again: the debugger may have set a signal and asked for another stop, and the signal must go first.
    stopped_if(has(t_->t_proc_flag, LwpFlags::debugger_stop), StopReason::requested, 0);

    const bool collector = t_ == p_->p_aslwptp;
    if (collector) drop_current_signal(lwp_);
    if (lwp_->lwp_cursig != 0) return review_current();
    if (stopped_if(p_->p_stopsig != 0 && t_ != p_->p_agenttp, StopReason::job_control, p_->p_stopsig))
      return Step::again;

    if (!collector) {
      if (const int sig = next_pending(t_->t_sig, t_)) return take(sig, t_->t_sig, t_);
      if (const int sig = p_->p_aslwptp == nullptr ? next_pending(p_->p_sig, nullptr) : 0) {
        return take(sig, p_->p_sig, nullptr);
      }
    }
    return is_dying(p_) ? found(SIGKILL) : Step::nothing;
  }

  Step found(int sig) {
    lwp_->lwp_cursig = sig;
    aston(t_);
    return Step::found;
  }

  bool stopped_if(bool asked, StopReason why, int what) {
    if (!asked || lwp_->lwp_nostop != 0) return false;
    stop(why, what);
    return true;
  }

  // The current signal was chosen on an earlier pass, or put there by a debugger.
  Step review_current() {
    const int sig = std::exchange(lwp_->lwp_cursig, 0);
    if (!p_->p_ignore.contains(sig) && !isjobstop(sig)) return found(is_dying(p_) ? SIGKILL : sig);
    if (lwp_->lwp_cursig == 0) drop_current_signal(lwp_);
    return Step::again;
  }

  // The next signal of the thread's (`owner`) or the process's that matters; ignored ones are thrown away on the way.
  int next_pending(k_sigset_t& pending, kthread_t* owner) {
    for (;;) {
      const k_sigset_t candidates = less_library_signal(pending, t_);
      const int sig = fsig(&candidates, t_);
      took_sigcld_ |= sig == SIGCLD;
      if (sig == 0 || !p_->p_ignore.contains(sig) || p_->p_sigmask.contains(sig)) return sig;
      pending.remove(sig);
      sigdelq(p_, owner, sig);
    }
  }

  Step take(int sig, k_sigset_t& pending, kthread_t* owner) {
    if (lwp_->lwp_nostop != 0) return Step::found;  // a debugger might want a stop, so it stays pending for later
    drop_current_signal(lwp_);
    found(sig);
    pending.remove(sig);
    sigdeq(p_, owner, sig, &lwp_->lwp_curinfo);
    if (p_->p_sigmask.contains(sig)) stop(StopReason::signalled, sig);
    return Step::again;
  }

  kthread_t* const t_ = curthread;
  proc_t* const p_ = curproc();
  klwp_t* const lwp_ = curlwp();
  bool took_sigcld_ = false;
};

}  // namespace

int fsig(const k_sigset_t* set, const kthread_t* t) {
  const proc_t* p = t->t_procp;
  if (has(p->p_flag, ProcFlags::vfork_parent)) return 0;
  k_sigset_t candidates = less_held(*set, t);
  if (candidates.empty()) return 0;
  if (t->t_lwp->lwp_nostop != 0) {
    for (const int sig : {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU}) {
      if (disposition_of(p, sig) == SIG_DFL && stops_process(p, sig)) candidates.remove(sig);
    }
  }
  if (candidates.contains(SIGKILL)) return SIGKILL;
  if (candidates.contains(SIGPROF)) return SIGPROF;  // while its sample is fresh
  return fsignum(&candidates);
}

bool issig_justlooking() {
  const kthread_t* t = curthread;
  const proc_t* p = curproc();
  const klwp_t* lwp = curlwp();
  const bool may_stop = lwp->lwp_nostop == 0;
  if (signals_forbidden(lwp)) return false;
  if (must_leave_call(t) || is_dying(p)) return true;
  if (may_stop &&
      (has(p->p_flag, HOLDS_IN_PLACE) || p->p_stopsig != 0 || has(t->t_proc_flag, LwpFlags::stop_requests))) {
    return true;
  }
  if (lwp->lwp_cursig != 0) return true;
  if (has(p->p_flag, ProcFlags::vfork_parent)) return false;

  k_sigset_t candidates = less_library_signal(less_held(p->p_sig | t->t_sig, t), t);
  for (; const int sig = fsignum(&candidates); candidates.remove(sig)) {
    if (may_stop && p->p_sigmask.contains(sig)) return true;
    if (p->p_ignore.contains(sig)) continue;
    if (may_stop || !stopdefault.contains(sig) || disposition_of(p, sig) != SIG_DFL) return true;
  }
  return false;
}

bool issig_forreal() {
  Chooser chooser;
  MutexGuard guard{p_lock(curproc())};
  const bool found = chooser.run();
  const bool repost = chooser.should_repost_sigcld();
  guard.unlock();

  if (repost) sigcld_repost();
  if (found) undo_watch_step(nullptr);
  return found;
}

bool issig(SignalLook look) { return look == SignalLook::just_looking ? issig_justlooking() : issig_forreal(); }
