// Acting on the signal that issig chose, at the edge of the kernel: enter its handler, or end the process.

#include <fs/aio.h>
#include <kplt/absent/audit.h>
#include <os/guards.h>
#include <os/proc/core.h>
#include <os/time/timer.h>

#include "local.h"

namespace {

k_siginfo_t* information_for_handler(const kthread_t* t, int sig) {
  klwp_t* lwp = t->t_lwp;
  if (!t->t_procp->p_siginfo.contains(sig)) return nullptr;
  if (lwp->lwp_curinfo != nullptr) {
    lwp->lwp_siginfo = lwp->lwp_curinfo->sq_info;
    return &lwp->lwp_siginfo;
  }
  // realsigprof leaves its sample in place, to spare an allocation at every tick.
  const bool sampled = t->t_rprof != nullptr && t->t_rprof->rp_anystate != 0 && lwp->lwp_siginfo.si_signo == SIGPROF;
  return sig == SIGPROF && sampled ? &lwp->lwp_siginfo : nullptr;
}

// Returns whether lwp_sigoldmask already held the mask from before sigsuspend.
bool take_saved_mask(kthread_t* t) {
  const bool saved = has(t->t_flag, ThreadFlags::mask_saved);
  t->t_flag &= ~ThreadFlags::mask_saved;
  return saved;
}

void mask_for_handler(kthread_t* t, int sig) {
  const user_t& u = t->t_procp->p_user;
  if (!take_saved_mask(t)) t->t_lwp->lwp_sigoldmask = t->t_hold;
  k_sigset_t mask = t->t_hold | u.u_sigmask[sig - 1];
  if (!u.u_signodefer.contains(sig)) mask.add(sig);
  set_hold(mask);
}

ChildStatus dump_core(int sig) {
  if (audit_active) audit_core_start(sig);
  const ChildStatus status = core(sig) == 0 ? ChildStatus::dumped : ChildStatus::killed;
  if (audit_active) audit_core_finish(raw(status));
  return status;
}

[[noreturn]] void die_of(int sig) {
  proc_t* p = curproc();
  if (!coredefault.contains(sig)) exit(ChildStatus::killed, sig);
  if (exitlwps(true) != 0) {
    mutex_enter(&p_lock(p));  // for lwp_exit to release
    lwp_exit();
  }
  if (has(p->p_flag, ProcFlags::killed)) exit(ChildStatus::killed, SIGKILL);
  exit(dump_core(sig), sig);
}

}  // namespace

void psig() {
  kthread_t* t = curthread;
  proc_t* p = curproc();
  klwp_t* lwp = curlwp();
  MutexGuard guard{p_lock(p)};
  if (has(p->p_flag, ProcFlags::exiting_lwps)) lwp_exit();

  // Another LWP may have changed the disposition since issig looked. A stop signal has had its effect there.
  const int sig = lwp->lwp_cursig;
  if (sig == 0 || (p->p_ignore.contains(sig) && t != p->p_aslwptp)) return drop_current_signal(lwp);
  const sighandler_t handler = disposition_of(p, sig);
  if (!is_handler(handler)) {
    if (stopdefault.contains(sig)) return drop_current_signal(lwp);
    guard.unlock();
    die_of(sig);
  }

  k_siginfo_t* info = information_for_handler(t, sig);
  mask_for_handler(t, sig);
  if (p->p_user.u_sigresethand.contains(sig)) setsigact(sig, SIG_DFL, &nullsmask, ActionFlags::none);
  drop_current_signal(lwp);
  guard.unlock();

  lwp->lwp_ru.nsignals++;
  if (sendsig(sig, info, handler)) return;
  lwp->lwp_cursig = SIGSEGV;
  die_of(SIGSEGV);
}

void psig_shared() { psig(); }

bool act_on_requests() {
  kthread_t* t = curthread;
  proc_t* p = curproc();
  {
    // Taking the lock also orders the caller's clearing of the AST before everything that is read below.
    MutexGuard guard{p_lock(p)};
    if (has(t->t_proc_flag, LwpFlags::rebind_timers)) {
      t->t_proc_flag &= ~LwpFlags::rebind_timers;
      timer_lwpbind();
    }
  }
  if (p->p_aio != nullptr) aio_cleanup(false);
  if (has(p->p_flag, ProcFlags::hold_fork) || has(t->t_proc_flag, LwpFlags::must_exit)) holdlwp();

  const bool pending = issig_pending(t);
  if (pending && issig_forreal()) psig();
  // sigsuspend ended, but no handler has run that would put the mask back.
  if (has(t->t_flag, ThreadFlags::mask_saved)) {
    MutexGuard guard{p_lock(p)};
    take_saved_mask(t);
    set_hold(t->t_lwp->lwp_sigoldmask);
  }
  return pending;
}
