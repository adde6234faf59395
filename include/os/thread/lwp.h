// LWPs: the threads that run user code, and the operations that need a process's other LWPs to keep still.
//
// An LWP's record belongs to its own thread; others touch it only under the process lock, or while it is stopped.
#pragma once

#include <abi/signal.h>
#include <kplt/trap.h>
#include <os/sync/condvar.h>
#include <os/thread/mstate.h>
#include <os/thread/thread.h>
#include <os/types.h>

struct proc;
struct sigqueue;
struct v9_fpu;
enum class ProcFlags : uint32_t;

constexpr int MAXSYSARGS = 8;
constexpr id_t NO_CLASS = -1;     // for lwp_create: the caller will give the LWP its class
constexpr id_t NOT_WAITING = -1;  // t_waitfor outside lwp_wait

enum class LwpState : uint8_t { system = 0, user = 1 };

extern "C" {

struct lrusage {
  uint64_t minflt;
  uint64_t majflt;
  uint64_t nswap;
  uint64_t inblock;
  uint64_t oublock;
  uint64_t msgsnd;
  uint64_t msgrcv;
  uint64_t nsignals;
  uint64_t nvcsw;
  uint64_t nivcsw;
  uint64_t sysc;
  uint64_t ioch;
};

// An access to a watched page that is being single-stepped.
struct lwp_watch {
  caddr_t wpaddr;
  size_t wpsize;
  int wpcode;
  uintptr_t wppc;
};

// Ticks of the real-time profiling timer since the last SIGPROF: t_rprof.
struct rprof {
  unsigned rp_anystate;  // non-zero once any has been counted
  unsigned rp_state[MICROSTATES];
};

struct _klwp {
  pcb lwp_pcb;
  uintptr_t lwp_oldcontext;  // user address of the context that a returning handler resumes

  // The current system call.
  uint32_t* lwp_ap;
  int lwp_errno;
  char lwp_error;
  bool lwp_eosys;     // the handler has set the registers itself
  bool lwp_argsaved;  // lwp_arg holds every argument
  bool lwp_watchtrap;
  uint32_t lwp_arg[MAXSYSARGS];
  regs* lwp_regs;
  v9_fpu* lwp_fpu;
  label_t lwp_qsav;

  // The signal or fault being acted on.
  uint8_t lwp_cursig;
  uint8_t lwp_curflt;
  bool lwp_sysabort;  // a debugger wants the call to fail with EINTR
  bool lwp_asleep;    // in an interruptible sleep
  stack_t lwp_sigaltstack;
  struct sigqueue* lwp_curinfo;
  k_siginfo_t lwp_siginfo;
  k_sigset_t lwp_sigoldmask;  // to be restored when the handler returns
  struct lwp_watch lwp_watch[4];

  unsigned lwp_oweupc;  // profiling ticks not yet recorded
  mstate lwp_mstate;
  lrusage lwp_ru;
  int lwp_lastfault;
  caddr_t lwp_lastfaddr;
  itimerval lwp_timer[3];
  char lwp_unused;
  LwpState lwp_state;
  uint16_t lwp_nostop;  // the LWP must not stop while this is non-zero
  kcondvar_t lwp_cv;
  clock_t lwp_utime;
  clock_t lwp_stime;
  kthread_t* lwp_thread;
  proc* lwp_procp;
  size_t lwp_childstksz;   // kernel stack of the LWPs it creates; 0 for the default
  uintptr_t lwp_ustack;    // user address of a stack_t that describes its stack
  size_t lwp_old_stk_ctl;  // the stack limit which that description still reflects
};
using klwp_t = _klwp;

// Makes an LWP of `p` that starts in the kernel at `start`. Unless `state` is runnable it stays stopped and held until
// lwp_create_done. An `lwpid` of 0 asks for a new id.
klwp_t* lwp_create(void (*start)(), void* arg, size_t len, proc* p, ThreadState state, pri_t pri,
                   const k_sigset_t* smask, id_t cid, id_t lwpid);
klwp_t* forklwp(klwp_t* lwp, proc* child, id_t lwpid);

// With the process lock held.
void lwp_create_done(kthread_t* t);
[[noreturn]] void lwp_exit();
void lwp_cleanup();
int lwp_suspend(kthread_t* t, int* sysnum);
void lwp_continue(kthread_t* t);
void pokelwps(proc* p);
void continuelwps(proc* p);
void turn_off_sigwait(proc* p);
kthread_t* idtot(proc* p, id_t lwpid);
void lwp_hash_in(proc* p, kthread_t* t);
void lwp_hash_out(proc* p, kthread_t* t);
int lwp_zombie_index(const proc* p, int start, id_t lwpid);

// With the thread lock too.
void lwp_release_hold(kthread_t* t);  // lets a stopped LWP go on, as far as holds are concerned
void lwp_nudge(kthread_t* t);         // makes it look at what is asked of it, waking or interrupting it if need be

// For fork, exec and exit, while no other LWP of the process runs.
void lwp_inherit_ids(const proc* parent, proc* child);  // of a child that has a copy of every LWP
void lwp_forget_ids(proc* p);                           // frees the hash and the zombie ids
void count_task_lwps(proc* p, int change);
void lwp_discard(kthread_t* t);  // an LWP that has never run
// Waits until a stopped LWP has left its processor, and so all its registers are in memory.
void lwp_wait_until_saved(const kthread_t* t);

// These take the process lock.
void holdlwp();                 // stops or exits, if the process wants that of the caller
bool holdlwps(ProcFlags hold);  // holds the others until continuelwps; false if the caller must give up
bool holdwatch();               // the same, around the opening of a watched page
int exitlwps(bool coredump);    // leaves the caller the only LWP, or for a core file the only one running
}

void add_usage(lrusage& total, const lrusage& part);

// Questions about a thread whose lock is held.
inline bool sleeps_interruptibly(const kthread_t* t) {
  return t->t_state == ThreadState::sleeping && has(t->t_flag, ThreadFlags::wakeable);
}
// Stopped for a hold or a pause.
inline bool is_suspended(const kthread_t* t) {
  return t->t_state == ThreadState::stopped &&
         !has_all(t->t_schedflag, SchedFlags::start_unheld | SchedFlags::start_unpaused);
}
