// Sets of signals, and the classes of signals that the engine treats alike.

#include <os/lib/bitmap.h>

#include "local.h"

namespace {

// Builds constant signal sets at compile time, for other code to test membership in, and offers
// union, intersection and difference that change the first set in place, with a search for the
// lowest signal in a set.
constexpr k_sigset_t range_of(int first, int last) {
  k_sigset_t set{};
  for (int sig = first; sig <= last; sig++) set.add(sig);
  return set;
}

}  // namespace

constinit const k_sigset_t nullsmask = {};
constinit const k_sigset_t fillset = range_of(1, MAXSIG);
constinit const k_sigset_t cantmask = set_of({SIGKILL, SIGSTOP});
constinit const k_sigset_t cantreset = set_of({SIGILL, SIGTRAP, SIGPWR});
constinit const k_sigset_t ignoredefault = set_of(
    {SIGCLD, SIGPWR, SIGWINCH, SIGURG, SIGCONT, SIGWAITING, SIGLWP, SIGSUSPENDING, SIGRESUMED, SIGLIBRARY, SIGXRES});
constinit const k_sigset_t stopdefault = set_of({SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU});
constinit const k_sigset_t coredefault =
    set_of({SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGEMT, SIGFPE, SIGBUS, SIGSEGV, SIGSYS, SIGXCPU, SIGXFSZ});
// The stopdefault signals without SIGSTOP, which is in cantmask.
constinit const k_sigset_t holdvfork = set_of({SIGTSTP, SIGTTIN, SIGTTOU});

void sigorset(k_sigset_t* set, const k_sigset_t* other) { *set |= *other; }

void sigandset(k_sigset_t* set, const k_sigset_t* other) { *set &= *other; }

void sigdiffset(k_sigset_t* set, const k_sigset_t* other) { *set &= ~*other; }

// lowbit counts from 1, so 0 is free to mean an empty set. A signal in the second word has the
// first word's size added: its third bit gives SIGNALS_PER_WORD + 3.
int fsignum(const k_sigset_t* set) {
  if (set->words[0] != 0) return lowbit(set->words[0]);
  return set->words[1] != 0 ? k_sigset_t::SIGNALS_PER_WORD + lowbit(set->words[1]) : 0;
}
