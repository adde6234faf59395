// The process record, and the making and ending of processes.
//
// Locks, in the order in which they are taken:
//   pidlock       the list of all processes; the parent, child, sibling, new-state and next-of-kin links; membership of
//                 groups and sessions; p_stat, p_wcode, p_wdata and p_pidflag; the list of all threads.
//   p_lock(p)     p_flag, the ring of threads and its counts, all signal state, t_proc_flag. When two are held (only in
//                 the vfork hand-over) the child's comes first. The lock belongs to the directory slot, not to the
//                 record, so it stays valid after the process is freed.
//   thread lock   t_state, t_schedflag and the priorities.
// p_crlock guards p_cred alone and p_pflock guards p_prof alone.
#pragma once

#include <abi/elf.h>
#include <abi/mman.h>
#include <abi/resource.h>
#include <abi/signal.h>
#include <abi/syscall.h>
#include <fs/fdtable.h>
#include <kplt/mutex.h>
#include <os/defer/callout.h>
#include <os/defer/cyclic.h>
#include <os/proc/pid.h>
#include <os/ranges.h>
#include <os/sync/condvar.h>
#include <os/thread/lwp.h>
#include <os/thread/thread.h>
#include <os/types.h>

struct as;
struct cred;
struct execsw;
struct itimer;
struct kmem_cache;
struct lwpchan_data;
struct rctl_set;
struct refstr;
struct sess;
struct sigqhdr;
struct sigqueue;
struct task;
struct vnode;
struct watched_area;
struct watched_page;

enum class ProcState : uint8_t { running = 2, zombie = 3, creating = 5 };

enum class ProcFlags : uint32_t {
  none = 0,
  system = 0x1,            // runs only in the kernel: never swapped, never stopped
  traced_by_parent = 0x2,  // the parent hears of its stops, and its death kills this process
  setting_timer = 0x4,     // an LWP is changing the real-time interval timer
  loaded = 0x8,
  locked_in_core = 0x10,
  traced = 0x40,           // through the process file system
  trace_inherited = 0x80,  // children are traced too
  killed = 0x100,          // SIGKILL has been posted
  continued = 0x200,       // SIGCONT came after the last stop signal
  setid_image = 0x2000,    // the image was started with changed ids
  has_execed = 0x4000,
  async_stops = 0x8000,     // a debugger's stop of one LWP leaves the others running
  stop_notices = 0x10000,   // wants SIGCLD when a child stops or continues
  no_zombies = 0x20000,     // its children are freed as they exit
  vfork_child = 0x40000,    // runs in its parent's address space
  vfork_parent = 0x80000,   // waits to get its address space back
  exiting_lwps = 0x100000,  // one LWP is making the others exit
  hold_fork = 0x200000,     // LWPs are held outside any call, for fork or exit
  wants_sigwaiting = 0x400000,
  hold_fork1 = 0x800000,  // LWPs are held wherever they are
  hold_core = 0x1000000,  // exiting LWPs stay for the core file
  microstates = 0x2000000,
  has_aslwp = 0x4000000,
  procfs_locked = 0x8000000,   // see sprlock
  setid_history = 0x10000000,  // has had privileges that a core file could leak
  hold_watch = 0x20000000,     // LWPs are held while a watched page is open
  microstates_inherited = 0x40000000,
  dumping_core = 0x80000000,

  any_hold = hold_fork | hold_fork1 | hold_watch,
  setid = setid_image | setid_history,
};
KIVRA_FLAG_SET(ProcFlags);

// What a child's parent has yet to hear, or has just heard.
enum class NoticeFlags : uint16_t { none = 0, sigcld_owed = 0x1, continue_reported = 0x2 };
KIVRA_FLAG_SET(NoticeFlags);

enum class AcctFlags : uint8_t { none = 0, forked = 0x1, used_privilege = 0x2 };
KIVRA_FLAG_SET(AcctFlags);

constexpr int DATAMODEL_32 = 0x100000;  // the only model there is
constexpr size_t MAXCOMLEN = 16;        // characters of a command's name
constexpr size_t PSARGSZ = 80;          // bytes kept of its arguments
constexpr size_t AUXV_ENTRIES = 19;
constexpr id_t FIRST_LWP_ID = 1;  // a new process's LWP, and the one that is left after a fork1 or an exec

// A set of the numbers 1 to 32 * WORDS, as debuggers hand them in.
template <size_t WORDS>
struct TraceSet {
  uint32_t word[WORDS];

  constexpr bool contains(unsigned n) const { return n - 1 < 32 * WORDS && (word[(n - 1) / 32] & bit(n)) != 0; }
  constexpr void add(unsigned n) { word[(n - 1) / 32] |= bit(n); }
  static constexpr uint32_t bit(unsigned n) { return 1U << ((n - 1) % 32); }
};
using k_sysset_t = TraceSet<9>;
using k_fltset_t = TraceSet<1>;

extern "C" {

struct plock {
  kmutex_t pl_lock;
};

// The buffer of profil or pcsample. A scale of 0 is off, 1 records program counters, more fills a histogram.
struct prof {
  void* pr_base;
  uintptr_t pr_off;
  size_t pr_size;
  uint32_t pr_scale;
  long pr_samples;
};

// The part of a process that fork copies whole.
struct user {
  struct execsw* u_execsw;  // the loader of the image
  auxv_t u_auxv[AUXV_ENTRIES];
  timespec u_start;
  clock_t u_ticks;  // lbolt at creation
  char u_comm[MAXCOMLEN + 1];
  char u_psargs[PSARGSZ];
  int u_argc;
  uintptr_t u_argv;
  uintptr_t u_envp;
  vnode* u_cdir;  // held
  vnode* u_rdir;  // held; null for the system's root
  size_t u_mem;   // resident pages at fork
  mode_t u_cmask;
  AcctFlags u_acflag;
  bool u_systrap;  // one of the next two masks is in use
  k_sysset_t u_entrymask;
  k_sysset_t u_exitmask;
  k_sigset_t u_signodefer;
  k_sigset_t u_sigonstack;
  k_sigset_t u_sigresethand;
  k_sigset_t u_sigrestart;
  k_sigset_t u_sigmask[MAXSIG];   // by signal - 1: held while its handler runs
  sighandler_t u_signal[MAXSIG];  // by signal - 1
  rlimit64 u_saved_lf_rlimit;     // the file-size limit at exec
  uf_info_t u_finfo;
};
using user_t = user;

struct proc {
  vnode* p_exec;    // held; null for a system process
  struct as* p_as;  // &kas for a system process, and after exit
  plock* p_lockp;
  kmutex_t p_crlock;
  struct cred* p_cred;
  int p_swapcnt;  // LWPs swapped out; only the swapper writes it

  // Under pidlock.
  ProcState p_stat;
  ChildStatus p_wcode;  // the last change that the parent has not collected
  NoticeFlags p_pidflag;
  int p_wdata;  // its exit status or signal
  pid_t p_ppid;
  proc* p_link;
  proc* p_parent;
  proc* p_child;
  proc* p_sibling;
  proc* p_psibling;
  proc* p_sibling_ns;
  proc* p_child_ns;  // children that have exited and await collection
  proc* p_next;
  proc* p_prev;
  proc* p_nextofkin;  // inherits this process's times
  proc* p_orphan;     // the processes whose next of kin this is
  proc* p_nextorph;
  proc* p_pglink;
  proc* p_ppglink;
  sess* p_sessp;
  struct pid* p_pidp;
  struct pid* p_pgidp;

  kcondvar_t p_cv;  // a child changed state, or gave the address space back
  kcondvar_t p_flag_cv;
  kcondvar_t p_lwpexit;   // an LWP exited or was detached
  kcondvar_t p_holdlwps;  // an LWP stopped or went, or a hold ended
  uint16_t p_pad1;
  ProcFlags p_flag;

  clock_t p_utime;
  clock_t p_stime;
  clock_t p_cutime;
  clock_t p_cstime;
  void* p_segacct;  // shared-memory attachments
  caddr_t p_bssbase;
  caddr_t p_brkbase;
  size_t p_brksize;
  unsigned p_brkpageszc;

  // Signals.
  k_sigset_t p_sig;
  k_sigset_t p_ignore;
  k_sigset_t p_siginfo;  // signals whose information is kept
  struct sigqueue* p_sigqueue;
  sigqhdr* p_sigqhdr;  // entries for the signals it sends with sigqueue
  sigqhdr* p_signhdr;  // entries for the notifications it has registered
  uint8_t p_stopsig;   // the job-control stop under way
  bool p_fixalignment;

  // LWPs.
  id_t p_lwpid;  // the last id handed out
  int p_lwpcnt;
  int p_lwprcnt;  // those not stopped for a hold
  int p_lwpdaemon;
  int p_lwpwait;   // those in lwp_wait
  int p_lwpdwait;  // and the daemons among them
  int p_zombcnt;
  int p_zomb_max;
  id_t* p_zomb_tid;  // ids of exited LWPs not yet waited for; 0 is a free slot
  kthread_t* p_tlist;
  kthread_t** p_tidhash;  // only once there has been a second LWP
  uint64_t p_lgrpset;
  void* p_lgrpres1;
  void* p_lgrpres2;

  // Debugging.
  k_sigset_t p_sigmask;  // traced signals
  k_fltset_t p_fltmask;  // traced faults
  vnode* p_trace;
  vnode* p_plist;
  kthread_t* p_agenttp;
  watched_area* p_warea;
  unsigned p_nwarea;
  watched_page* p_wpage;  // parked here while a vfork child has the address space
  int p_nwpage;
  int p_mapcnt;
  proc* p_rlink;

  kcondvar_t p_srwchan_cv;  // the process became a zombie
  size_t p_stksize;
  unsigned p_stkpageszc;

  // Accounting. The sums are those of the LWPs that have exited.
  hrtime_t p_mstart;
  hrtime_t p_mterm;
  hrtime_t p_mlreal;
  hrtime_t p_acct[MICROSTATES];
  lrusage p_ru;
  itimerval p_rprof_timer;
  cyclic_id_t p_rprof_cyclic;
  unsigned p_defunct;
  kmutex_t p_pflock;
  prof p_prof;

  user_t p_user;

  // Doors.
  kthread_t* p_server_threads;
  void* p_door_list;
  void* p_unref_list;
  kcondvar_t p_server_cv;
  char p_unref_thread;

  uint8_t p_tnf_flags;
  void* p_audit_data;
  kthread_t* p_aslwptp;  // the LWP that collects the process's signals and hands them on
  size_t p_swrss;        // resident pages at the last swap-out; only the swapper writes it
  void* p_aio;
  itimer** p_itimer;
  k_sigset_t p_notifsigs;  // collected by p_aslwptp and not yet handed on
  kcondvar_t p_notifcv;
  timeout_id_t p_alarmid;
  hrtime_t p_alarm_due;  // 0 while no alarm is set
  unsigned p_sc_unblocked;
  vnode* p_sc_door;
  caddr_t p_usrstack;
  Prot p_stkprot;
  int p_model;
  lwpchan_data* p_lcp;
  kmutex_t p_lcp_mutexinitlock;
  uintptr_t* p_utraps;
  refstr* p_corefile;
  void* p_rce;
  task* p_task;
  proc* p_taskprev;
  proc* p_tasknext;
  sc_data* p_schedctl;

  // Resource controls, and copies of the four limits that hot paths read.
  rctl_set* p_rctls;
  rlim64_t p_stk_ctl;
  rlim64_t p_fsz_ctl;
  rlim64_t p_vmem_ctl;
  rlim64_t p_fno_ctl;

  pid_t p_ancpid;  // the parent at creation
  itimerval p_realitimer;
  timeout_id_t p_itimerid;
};
using proc_t = proc;

extern proc_t p0;
extern proc_t* proc_sched;  // process 0
extern proc_t* proc_init;
extern proc_t* practive;  // all processes, newest first
extern kmutex_t pidlock;
extern unsigned nproc;
extern kmem_cache* process_cache;

// Makes a child of the caller, without address space or LWPs, in state `creating`. Returns 0 or -1.
int getproc(proc_t** child, bool isfork1);
// Makes a process whose one LWP starts in the kernel at `start`. Returns 0 or EAGAIN.
int newproc(void (*start)(), id_t cid, pri_t pri);
int64_t cfork(bool isvfork, bool isfork1);
void fork_fail(proc_t* child);     // gives back the files and directories that it inherited
void forklwp_fail(proc_t* child);  // frees the LWPs that it has been given
void relvm();                      // the calling process gives up its address space
void vfwait();                     // a vfork parent waits until its child has given the address space back

[[noreturn]] void exit(ChildStatus why, int what);
// Returns, with 1, only if another LWP is already ending the process.
int proc_exit(ChildStatus why, int what);

// With pidlock held.
void freeproc(proc_t* p);
void add_ns(proc_t* parent, proc_t* child);
void delete_ns(proc_t* parent, proc_t* child);
void winfo(proc_t* child, k_siginfo_t* info, bool collect);

int wstat(ChildStatus code, int data);
}

inline kmutex_t& p_lock(const proc_t* p) { return p->p_lockp->pl_lock; }
inline pid_t pid_of(const proc_t* p) { return p->p_pidp->pid_id; }
inline pid_t pgid_of(const proc_t* p) { return p->p_pgidp->pid_id; }

inline auto threads_of(const proc_t* p) { return ring<&kthread_t::t_forw>(p->p_tlist); }
inline auto children_of(const proc_t* p) { return chain<&proc_t::p_sibling>(p->p_child); }
inline auto members_of(const struct pid* group) { return chain<&proc_t::p_pglink>(group->pid_pglink); }
inline auto all_processes() { return chain<&proc_t::p_next>(practive); }
