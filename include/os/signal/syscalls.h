// The system calls of signals.
#pragma once

#include <abi/procset.h>
#include <abi/signal.h>
#include <os/user_ptr.h>

extern "C" {

int sigaction(int sig, UserPtr<const sigaction_t> action, UserPtr<sigaction_t> old_action);
int ssig(int request, sighandler_t disposition);  // a signal with an SsigCommand above it
int sigaltstack(UserPtr<const stack_t> stack, UserPtr<stack_t> old_stack);
int sigprocmask(MaskChange how, UserPtr<const sigset_t> set, UserPtr<sigset_t> old_set);
int sigpending(PendingQuery what, UserPtr<sigset_t> result);

int kill(pid_t id, int sig);
int lwp_kill(id_t lwpid, int sig);
int sigqueue_syscall(pid_t id, int sig, int value, int code);
int sigsendsys(UserPtr<const procset_t> set, int sig);
int signotify(NotifyCommand command, UserPtr<const siginfo_t> info, UserPtr<signotify_id_t> id);

int pause();
int sigsuspend(UserPtr<const sigset_t> set);
int sigtimedwait(UserPtr<const sigset_t> set, UserPtr<siginfo_t> result, UserPtr<const timespec> timeout);

// For processes with an asynchronous-signal LWP. `more_queued` learns whether a real-time signal has further instances.
int signotifywait();
int lwp_sigredirect(id_t lwpid, int sig, UserPtr<int> more_queued);
int lwp_sigtimedwait(UserPtr<const sigset_t> set, UserPtr<siginfo_t> result, UserPtr<const timespec> timeout,
                     UserPtr<int> more_queued);
}
