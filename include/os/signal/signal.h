// Posting signals, choosing one to act on, and the stops that happen on the way.
//
// A signal is posted as a bit in p_sig or t_sig, chosen by issig into lwp_cursig, and acted on by psig. All of that
// state is under the process lock.
#pragma once

#include <abi/signal.h>
#include <os/proc/proc.h>
#include <os/types.h>

// What issig may do.
enum class SignalLook : int {
  for_real = 0,      // take the pending stops and make a signal current
  just_looking = 1,  // no locks and no effects: would the other find something?
};

// t_whatstop of a suspension.
constexpr int SUSPEND_HOLD = 0;
constexpr int SUSPEND_PAUSE = 1;

extern "C" {

extern const k_sigset_t nullsmask;
extern const k_sigset_t fillset;
extern const k_sigset_t cantmask;       // cannot be held, caught or ignored
extern const k_sigset_t cantreset;      // keep their handlers on delivery
extern const k_sigset_t ignoredefault;  // by default: ignored
extern const k_sigset_t stopdefault;    // by default: stop the process
extern const k_sigset_t coredefault;    // by default: leave a core file
extern const k_sigset_t holdvfork;      // not taken by a vfork child

// Without the process lock.
void psignal(proc_t* p, int sig);
bool issig(SignalLook look);
bool issig_justlooking();
bool issig_forreal();
void psig();
void psig_shared();
// A signal raised by the caller's own instruction. With `force` it gets through a mask or a disposition of ignore.
void trapsig(const k_siginfo_t* info, bool force);
// Returns the fault that is still current, or 0 if the debugger cleared it.
int stop_on_fault(int fault, const k_siginfo_t* info);
void sigcld_repost();

// With the process lock held. A null thread means the process as a whole.
void sigtoproc(proc_t* p, kthread_t* t, int sig);
bool eat_signal(kthread_t* t, int sig);  // and the thread lock
bool sig_discardable(const proc_t* p, int sig);
// The caller may have been picked to take these from the process, and now will not: lets another LWP know of them.
void pass_on_signals(proc_t* p, k_sigset_t signals);
int fsig(const k_sigset_t* set, const kthread_t* t);
void setsigact(int sig, sighandler_t disposition, const k_sigset_t* mask, ActionFlags flags);
bool isjobstop(int sig);
bool jobstopped(proc_t* p);
void stop(StopReason why, int what);  // drops the lock meanwhile

// With pidlock held. The entry, which may be null, is used or freed.
void sigcld(proc_t* child, struct sigqueue* entry);
void post_sigcld(proc_t* child, struct sigqueue* entry);

// Around a wait that only the signals that end a program may interrupt, and during which the LWP must not stop.
void sigintr(k_sigset_t* saved, bool allow_sigint);
void sigunintr(const k_sigset_t* saved);
void sigreplace(const k_sigset_t* mask, k_sigset_t* old);
// Posts SIGWAITING for a caller that holds `lock`; true if that had to be dropped meanwhile.
bool sigwaiting_send(kmutex_t* lock);

int fsignum(const k_sigset_t* set);
void sigorset(k_sigset_t* set, const k_sigset_t* other);
void sigandset(k_sigset_t* set, const k_sigset_t* other);
void sigdiffset(k_sigset_t* set, const k_sigset_t* other);

// Counts the LWPs that have yet to stop for a checkpoint.
extern int num_utstop;
void utstop_init();
void add_one_utstop();
void del_one_utstop();
void utstop_timedwait(clock_t ticks);

// What every return to user mode does once it has seen and cleared the thread's AST: timers, holds and signals. Returns
// whether there was anything like a signal to look at.
bool act_on_requests();
}

constexpr bool is_signal(int sig) { return sig >= 1 && sig <= MAXSIG; }
constexpr bool is_handler(sighandler_t disposition) { return disposition != SIG_DFL && disposition != SIG_IGN; }
inline sighandler_t disposition_of(const proc_t* p, int sig) { return p->p_user.u_signal[sig - 1]; }

// Whether the thread has any reason to call issig. Needs no lock: whoever adds a reason also wakes or pokes the thread.
inline bool issig_pending(const kthread_t* t) {
  const proc_t* p = t->t_procp;
  return t->t_lwp->lwp_cursig != 0 || !p->p_sig.empty() || !t->t_sig.empty() || p->p_stopsig != 0 ||
         has(t->t_proc_flag, LwpFlags::stop_requests) ||
         has(p->p_flag, ProcFlags::killed | ProcFlags::exiting_lwps | ProcFlags::hold_fork1 | ProcFlags::hold_watch);
}
