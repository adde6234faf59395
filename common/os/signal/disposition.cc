// What a process wants done with each signal, and which signals a thread holds: the engine's side and the calls.

#include <os/guards.h>
#include <os/proc/syscall.h>
#include <os/signal/syscalls.h>

#include "local.h"

namespace {

// The properties of a handler, each kept as one set of signals.
struct HandlerProperty {
  ActionFlags flag;
  k_sigset_t user_t::*signals;
};

// Both setsigact and current_action walk this table, so a property added here is stored and
// reported back without further code.
constexpr HandlerProperty HANDLER_PROPERTIES[] = {
    {ActionFlags::reset, &user_t::u_sigresethand},
    {ActionFlags::no_defer, &user_t::u_signodefer},
    {ActionFlags::restart, &user_t::u_sigrestart},
    {ActionFlags::on_stack, &user_t::u_sigonstack},
};

void assign(k_sigset_t& set, int sig, bool member) { member ? set.add(sig) : set.remove(sig); }

void assign(ProcFlags& flags, ProcFlags flag, bool on) { flags = on ? flags | flag : flags & ~flag; }

// SIG_DFL and SIG_IGN pass as they are. A handler must lie on a four-byte boundary, so an address
// ending in 4 is accepted and one ending in 6 is refused.
bool is_valid_disposition(sighandler_t disposition) {
  return !is_handler(disposition) || is_aligned(disposition, sizeof(uint32_t));
}

bool can_be_changed(int sig) { return is_signal(sig) && !cantmask.contains(sig); }

// Signals that cannot be held are dropped in silence rather than refused, as are bits outside the
// known signals.
k_sigset_t maskable(k_sigset_t set) { return set & fillset & ~cantmask; }

// Called with the process lock held, and returns with it held, but lets go of it meanwhile:
// pidlock comes before the process lock, as in post_sigcld. The locals are undone in reverse, so
// pidlock is released before the process lock is taken again.
void free_zombie_children(proc_t* p) {
  Unlocked unlocked{p_lock(p)};
  MutexGuard guard{pidlock};
  for (proc_t& child : chain_removable<&proc_t::p_sibling>(p->p_child)) {
    if (child.p_stat == ProcState::zombie) freeproc(&child);
  }
}

sigaction_t current_action(const proc_t* p, int sig) {
  const user_t& u = p->p_user;
  sigaction_t action{.sa_handler = disposition_of(p, sig)};
  // setsigact leaves the mask and properties of a former handler in place when there is no new
  // one, so they mean something only while a handler is installed.
  if (is_handler(action.sa_handler)) {
    action.sa_mask.signals = u.u_sigmask[sig - 1];
    if (p->p_siginfo.contains(sig)) action.sa_flags |= ActionFlags::info;
    for (const HandlerProperty& property : HANDLER_PROPERTIES) {
      if ((u.*property.signals).contains(sig)) action.sa_flags |= property.flag;
    }
  }
  if (sig == SIGCLD) {
    if (has(p->p_flag, ProcFlags::no_zombies)) action.sa_flags |= ActionFlags::no_zombies;
    // The flag given by callers is the opposite of the one the process keeps, here and in
    // setsigact.
    if (!has(p->p_flag, ProcFlags::stop_notices)) action.sa_flags |= ActionFlags::no_stop_notices;
  }
  if (sig == SIGWAITING && has(p->p_flag, ProcFlags::wants_sigwaiting)) action.sa_flags |= ActionFlags::when_waiting;
  return action;
}

// Children that changed state while SIGCLD was not caught are reported to a new handler.
void greet_handler(int sig, sighandler_t disposition) {
  // The process lock must not be held, since sigcld_repost takes pidlock first. It posts one owed
  // SIGCLD at most; the others follow as issig_forreal takes each one.
  if (sig == SIGCLD && is_handler(disposition)) sigcld_repost();
}

// The older interface has no flags of its own to give. It releases the process lock.
void install_simply(MutexGuard& guard, int sig, sighandler_t disposition, ActionFlags flags) {
  if (stopdefault.contains(sig)) flags |= ActionFlags::restart;
  if (sig == SIGCLD) flags |= ActionFlags::no_stop_notices;
  if (sig == SIGCLD && disposition == SIG_IGN) flags |= ActionFlags::no_zombies;
  setsigact(sig, disposition, &nullsmask, flags);
  guard.unlock();
  greet_handler(sig, disposition);
}

void hold(int sig) { set_hold(curthread->t_hold | set_of({sig})); }
void unhold(int sig) { set_hold(curthread->t_hold & ~set_of({sig})); }

// Runs `change` under the process lock, whether or not the caller holds it. A kernel thread has no mask to change.
template <typename Change>
void change_mask(Change change) {
  if (curlwp() == nullptr) return;
  kmutex_t& lock = p_lock(curproc());
  if (mutex_owned(&lock)) return change();
  MutexGuard guard{lock};
  change();
}

}  // namespace

// Needs the process lock. If the mask goes from {2, 3} to {3, 5}, a process-wide 5 is offered to
// the other threads, and the AST is set because 2 may now be deliverable.
void set_hold(k_sigset_t mask) {
  // The new mask has to be in place before signals are passed on, or eat_signal could pick this
  // thread again for a signal it has just blocked.
  const k_sigset_t old = std::exchange(curthread->t_hold, mask);
  pass_on_signals(curproc(), mask & ~old);
  if (!(old & ~mask).empty()) aston(curthread);
}

void setsigact(int sig, sighandler_t disposition, const k_sigset_t* mask, ActionFlags flags) {
  proc_t* p = curproc();
  user_t& u = p->p_user;
  ASSERT(mutex_owned(&p_lock(p)) && is_signal(sig));
  const bool ignored = disposition == SIG_IGN || (disposition == SIG_DFL && ignoredefault.contains(sig));

  u.u_signal[sig - 1] = disposition;
  // Without a handler the information is kept for sigtimedwait and for core files.
  assign(p->p_siginfo, sig, !is_handler(disposition) || has(flags, ActionFlags::info));
  assign(p->p_ignore, sig, ignored);
  // Instances already pending go too, even those that some thread is holding.
  if (ignored) discard_everywhere(p, sig);
  if (is_handler(disposition)) {
    u.u_sigmask[sig - 1] = maskable(*mask);
    // The request is dropped without an error, and the handler stays installed after a delivery.
    if (cantreset.contains(sig)) flags &= ~ActionFlags::reset;
    for (const HandlerProperty& property : HANDLER_PROPERTIES) {
      assign(u.*property.signals, sig, has(flags, property.flag));
    }
  }

  if (sig == SIGWAITING) assign(p->p_flag, ProcFlags::wants_sigwaiting, has(flags, ActionFlags::when_waiting));
  if (sig == SIGCLD) {
    assign(p->p_flag, ProcFlags::no_zombies, has(flags, ActionFlags::no_zombies));
    assign(p->p_flag, ProcFlags::stop_notices, !has(flags, ActionFlags::no_stop_notices));
    // This comes last because it drops the process lock for a while. A caller must not rely on
    // what it read under the lock before setsigact.
    if (has(flags, ActionFlags::no_zombies) || disposition == SIG_IGN) free_zombie_children(p);
  }
}

// Must be paired with sigunintr, which takes back the same `saved`. A kernel thread returns with
// `saved` unwritten.
void sigintr(k_sigset_t* saved, bool allow_sigint) {
  change_mask([&] {
    k_sigset_t allowed = cantmask | set_of({SIGHUP, SIGQUIT, SIGTERM});
    if (allow_sigint) allowed.add(SIGINT);
    *saved = curthread->t_hold;
    // Only adds to the mask: a SIGTERM that the caller already held stays held, although it is in
    // the allowed set.
    set_hold(*saved | (fillset & ~allowed));
    // A count, so that pairs can nest. While it is not zero, issig_forreal makes no stops and fsig
    // passes over default job-control stops.
    curlwp()->lwp_nostop++;
  });
}

void sigunintr(const k_sigset_t* saved) {
  change_mask([&] {
    curlwp()->lwp_nostop--;
    set_hold(*saved);
    aston(curthread);  // for the stops that were put off
  });
}

void sigreplace(const k_sigset_t* mask, k_sigset_t* old) {
  change_mask([&] {
    // The old mask is stored before the new one is read, so the two pointers must not name the
    // same set.
    if (old != nullptr) *old = curthread->t_hold;
    set_hold(*mask);
  });
}

int sigaction(int sig, UserPtr<const sigaction_t> new_action, UserPtr<sigaction_t> old_action) {
  // Asking is allowed for any signal, SIGKILL included; only a change is refused for those in
  // cantmask.
  if (new_action ? !can_be_changed(sig) : !is_signal(sig)) return set_errno(EINVAL);
  sigaction_t action{};
  if (new_action && new_action.read(action) != 0) return set_errno(EFAULT);
  if (!is_valid_disposition(action.sa_handler)) return set_errno(EINVAL);

  MutexGuard guard{p_lock(curproc())};
  const sigaction_t old = current_action(curproc(), sig);
  if (new_action) setsigact(sig, action.sa_handler, &action.sa_mask.signals, action.sa_flags);
  guard.unlock();

  // With no new action the zeroed one stands for SIG_DFL, and nothing is reposted.
  greet_handler(sig, action.sa_handler);
  // If this write fails, the new action is nevertheless in force.
  return old_action ? syscall_result(old_action.write(old)) : 0;
}

int ssig(int request, sighandler_t disposition) {
  // The low bits carry the signal, and what remains of the request selects the command.
  const int sig = request & SSIG_SIGNAL_MASK;
  if (!can_be_changed(sig)) return set_errno(EINVAL);
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  sighandler_t old = disposition_of(p, sig);

  switch (SsigCommand{request & ~SSIG_SIGNAL_MASK}) {
    case SsigCommand::signal:
      if (!is_valid_disposition(disposition)) return set_errno(EINVAL);
      // The handler is good for one delivery, and its signal is not blocked while it runs.
      install_simply(guard, sig, disposition, ActionFlags::reset | ActionFlags::no_defer);
      return old;
    case SsigCommand::set:
      if (curthread->t_hold.contains(sig)) old = SIG_HOLD;
      // Holding leaves the disposition as it was.
      if (disposition == SIG_HOLD) {
        hold(sig);
        return old;
      }
      if (!is_valid_disposition(disposition)) return set_errno(EINVAL);
      unhold(sig);
      install_simply(guard, sig, disposition, ActionFlags::none);
      return old;
    case SsigCommand::hold: hold(sig); return 0;
    case SsigCommand::release: unhold(sig); return 0;
    case SsigCommand::ignore:
      unhold(sig);
      install_simply(guard, sig, SIG_IGN, ActionFlags::none);
      return 0;
    // The lock is kept from the unblocking until the sleep, so a signal posted in between cannot
    // be missed. The signal stays unblocked after the return.
    case SsigCommand::pause: unhold(sig); return sleep_until_signalled(p_lock(p));
  }
  return set_errno(EINVAL);
}

int sigaltstack(UserPtr<const stack_t> new_stack, UserPtr<stack_t> old_stack) {
  stack_t& current = curlwp()->lwp_sigaltstack;
  stack_t stack = current;
  if (new_stack) {
    // A handler is running on the current stack, so it cannot be replaced yet.
    if (has(current.ss_flags, StackFlags::on_stack)) return set_errno(EPERM);
    if (new_stack.read(stack) != 0) return set_errno(EFAULT);
    if (has(stack.ss_flags, ~StackFlags::disabled)) return set_errno(EINVAL);
    if (!any(stack.ss_flags) && stack.ss_size < MINSIGSTKSZ) return set_errno(ENOMEM);
  }
  // Written after the new stack is read, so both pointers may name one buffer, and before the
  // change, so a failure leaves the old stack in use.
  if (old_stack && old_stack.write(current) != 0) return set_errno(EFAULT);
  current = stack;
  return 0;
}

int sigprocmask(MaskChange how, UserPtr<const sigset_t> new_set, UserPtr<sigset_t> old_set) {
  kthread_t* t = curthread;
  k_sigset_t set;
  if (new_set && read_maskable(new_set, set) != 0) return set_errno(EFAULT);
  // The new set has been read by now, so a caller may pass the same address for both.
  if (old_set && old_set.write({.signals = t->t_hold}) != 0) return set_errno(EFAULT);
  if (!new_set) return 0;

  MutexGuard guard{p_lock(curproc())};
  switch (how) {
    case MaskChange::block: set_hold(t->t_hold | set); return 0;
    case MaskChange::unblock: set_hold(t->t_hold & ~set); return 0;
    case MaskChange::set: set_hold(set); return 0;
  }
  return set_errno(EINVAL);
}

int sigpending(PendingQuery what, UserPtr<sigset_t> result) {
  const kthread_t* t = curthread;
  const proc_t* p = curproc();
  // The answer for every_signal, which needs no lock as it depends on no pending state.
  sigset_t set{.signals = fillset};
  if (what != PendingQuery::every_signal) {
    MutexGuard guard{p_lock(p)};
    if (what == PendingQuery::all) {
      set.signals = pending_for_process(p) | t->t_sig;
    } else if (what == PendingQuery::held) {
      // Only what the caller holds counts here. With a collector, the caller's own t_sig is left
      // out.
      set.signals = (pending_for_process(p) | (p->p_aslwptp == nullptr ? t->t_sig : nullsmask)) & t->t_hold;
    } else {
      return set_errno(EINVAL);
    }
  }
  return syscall_result(result.write(set));
}

// On failure `set` is left untouched. A set made up of unmaskable signals alone comes out empty,
// which csigtimedwait refuses.
int read_maskable(UserPtr<const sigset_t> from, k_sigset_t& set) {
  sigset_t copy;
  if (const int error = from.read(copy)) return error;
  set = maskable(copy.signals);
  return 0;
}
