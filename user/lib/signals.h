// Catching and masking signals.
#pragma once

#include <abi/context.h>
#include <abi/signal.h>
#include <user/lib/syscall.h>

#include <initializer_list>

// `info` is null unless ActionFlags::info was asked for. The handler may change the context that it returns to.
using SignalHandler = void (*)(int sig, siginfo_t* info, ucontext_t* context);

int catch_signal(int sig, SignalHandler handler, ActionFlags flags = ActionFlags::info, sigset_t mask = {});

// SIG_DFL or SIG_IGN.
inline int set_disposition(int sig, sighandler_t disposition, ActionFlags flags = ActionFlags::none) {
  const sigaction_t action = {.sa_flags = flags, .sa_handler = disposition};
  return syscall(SYS_sigaction, sig, &action, nullptr);
}

constexpr sigset_t signal_set(std::initializer_list<int> signals) {
  sigset_t set{};
  for (const int sig : signals) set.signals.add(sig);
  return set;
}

inline int sigprocmask(MaskChange how, const sigset_t& set, sigset_t* old = nullptr) {
  return syscall(SYS_sigprocmask, how, &set, old);
}

// Returns only on failure.
inline int setcontext(const ucontext_t* context) { return syscall(SYS_getsetcontext, ContextCommand::set, context); }
