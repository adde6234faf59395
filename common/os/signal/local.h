// What the files of the signal engine share among themselves.
#pragma once

#include <os/signal/siginfo.h>
#include <os/signal/signal.h>
#include <os/sync/blocking.h>
#include <os/user_ptr.h>

#include <initializer_list>

constexpr k_sigset_t set_of(std::initializer_list<int> signals) {
  k_sigset_t set{};
  for (const int sig : signals) set.add(sig);
  return set;
}

inline bool is_dying(const proc_t* p) { return has(p->p_flag, ProcFlags::killed | ProcFlags::exiting_lwps); }

// Nobody is left to continue an orphaned group, so it pays no heed to stops from the terminal.
inline bool stops_process(const proc_t* p, int sig) { return sig == SIGSTOP || !p->p_pgidp->pid_pgorphaned; }

// An LWP that sleeps in a call has to leave it, not stop in it, when a fork copies it or its descriptor is closed.
inline bool must_leave_call(const kthread_t* t) { return t->t_lwp->lwp_asleep && must_return(t); }

// Gives the calling process one of its two pools, unless it has it.
void ensure_pool(sigqhdr* proc_t::*pool, size_t entry_size);

// Copies a set in, less the signals that cannot be held. Returns 0 or EFAULT.
int read_maskable(UserPtr<const sigset_t> from, k_sigset_t& set);

// The body of pause and its kin: always fails with EINTR.
int sleep_until_signalled(kmutex_t& held);

// The rest is called with the process lock held.

// The signals sent to the process as a whole that no LWP has taken yet.
inline k_sigset_t pending_for_process(const proc_t* p) {
  return p->p_aslwptp != nullptr ? p->p_notifsigs | p->p_aslwptp->t_sig : p->p_sig;
}

// Changes the caller's mask. What it now blocks is offered to the other LWPs, and what it unblocks is looked at.
void set_hold(k_sigset_t mask);

// Forgets a signal wherever in the process it is pending.
void discard_everywhere(proc_t* p, int sig);

// Moves one instance of a signal in p_notifsigs from the asynchronous-signal LWP to `target`, or drops it if that is
// null. With `report_more`, a real-time signal that has further instances stays announced, and the result says so.
bool take_announced(proc_t* p, kthread_t* target, int sig, bool report_more);
