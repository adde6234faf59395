// The kernel enters a handler with nowhere to return to, so every handler is called from here.
#include <user/lib/signals.h>

namespace {

SignalHandler handlers[MAXSIG + 1];

[[noreturn]] void dispatch(int sig, siginfo_t* info, ucontext_t* context) {
  handlers[sig](sig, info, context);
  setcontext(context);
  __builtin_trap();
}

}  // namespace

int catch_signal(int sig, SignalHandler handler, ActionFlags flags, sigset_t mask) {
  if (sig < 1 || sig > MAXSIG) return -EINVAL;
  handlers[sig] = handler;
  const sigaction_t action = {flags, reinterpret_cast<sighandler_t>(dispatch), mask, {}};
  return syscall(SYS_sigaction, sig, &action, nullptr);
}
