// The record of a schedulable thread, kernel or user.
//
// The thread lock, which is whichever dispatcher lock `t_lockp` names, guards `t_state`, `t_schedflag` and the
// priorities. The process lock guards `t_proc_flag`, the ring of a process's threads and the signal state; `pidlock`
// guards the list of all threads. Order: `pidlock`, a process lock, a thread lock.
#pragma once

#include <abi/sigset.h>
#include <kplt/sync_types.h>

struct _klwp;
struct _sobj_ops;
struct copyops;
struct cpu;
struct cpupart;
struct cred;
struct ctxop;
struct disp;
struct kproject;
struct lpl;
struct on_trap_data;
struct page;
struct pollcache;
struct pollstate;
struct proc;
struct rprof;
struct sc_data;
struct sigqueue;
struct sleepq;
struct thread_ops;
struct tsd_thread;
struct turnstile;
struct upimutex;
struct vnode;

enum class ThreadState : uint32_t {
  free = 0,
  sleeping = 0x1,
  runnable = 0x2,
  on_processor = 0x4,
  zombie = 0x8,
  stopped = 0x10,
};

// Changed by the thread itself, or under its thread lock while it sleeps.
enum class ThreadFlags : uint16_t {
  none = 0,
  interrupt = 0x1,           // an interrupt thread
  wakeable = 0x2,            // its sleep may be interrupted
  mask_saved = 0x4,          // a mask-switching call has put the mask for the handler in `lwp_sigoldmask`
  on_own_stack = 0x8,        // the record lies at the top of the stack, and they are freed together
  waits_on_user_cv = 0x200,  // it sleeps on a user condition variable or semaphore, not a user mutex
  reusable_stack = 0x1000,   // the stack has the default LWP size
};
KIVRA_FLAG_SET(ThreadFlags);

enum class LwpFlags : uint16_t {
  none = 0,
  daemon = 0x1,
  hold = 0x2,      // suspend at the next safe point
  waitable = 0x4,  // not detached
  exited = 0x8,
  debugger_stop = 0x10,
  checkpoint_stop = 0x20,
  must_exit = 0x40,
  virtually_stopped = 0x80,  // asleep on a user object while directed to stop
  microstates = 0x100,
  stopping = 0x200,
  watchpoints = 0x400,
  pause = 0x800,
  rebind_timers = 0x1000,

  stop_requests = hold | debugger_stop | checkpoint_stop | pause,
};
KIVRA_FLAG_SET(LwpFlags);

enum class SchedFlags : uint16_t {
  none = 0,
  loaded = 0x1,  // the stack is in memory
  dont_swap = 0x2,
  swap_requested = 0x4,  // swap out at the next return to user level
  on_swap_queue = 0x8,
  signalled = 0x10,  // woken by a single-waiter wake-up

  // A stopped thread runs again only with all six permissions; each reason to stop withholds its own.
  start_unheld = 0x100,
  start_unpaused = 0x200,
  start_continued = 0x400,
  start_debugger = 0x800,
  start_checkpoint = 0x1000,
  start_created = 0x2000,
  start_all = 0x3f00,
};
KIVRA_FLAG_SET(SchedFlags);

enum class StopReason : uint16_t {
  none = 0,
  requested = 1,
  signalled = 2,
  syscall_entry = 3,
  syscall_exit = 4,
  job_control = 5,
  fault = 6,
  suspended = 7,
  checkpoint = 8,
};

enum class Microstate : int;  // <os/thread/mstate.h>

// What a thread sleeps on. Kernel objects use only the second word.
struct lwpchan_t {
  caddr_t lc_wchan0;
  caddr_t lc_wchan;

  bool operator==(const lwpchan_t&) const = default;
};

// The descriptors that the current system call is using.
struct _afd {
  int* a_fd;  // -1 marks a free element
  int16_t a_nfd;
  int16_t a_stale;  // another thread closed one of them
  int a_buf[1];     // the array while it has one element
};
using afd_t = _afd;

using kt_did_t = uint64_t;

// Aligned so that a lock word can name its owner in 24 bits.
struct alignas(32) _kthread {
  kthread_t* t_link;  // swap queue, interrupt-thread pool, run and sleep queues
  caddr_t t_stk;      // the initial stack pointer
  void (*t_startpc)();
  struct cpu* t_bound_cpu;
  int16_t t_affinitycnt;
  int16_t t_bind_cpu;  // the binding the user asked for, or -1
  ThreadFlags t_flag;
  LwpFlags t_proc_flag;
  SchedFlags t_schedflag;
  int8_t t_preempt;  // kernel preemption is off while not zero
  int8_t t_preempt_lk;
  ThreadState t_state;
  pri_t t_pri;
  pri_t t_epri;  // inherited; the larger of the two counts
  label_t t_pcb;
  lwpchan_t t_lwpchan;
  const _sobj_ops* t_sobj_ops;
  id_t t_cid;
  const thread_ops* t_clfuncs;
  void* t_cldata;
  ctxop* t_ctx;
  int t_lofault;  // the error number of the last fault that `on_fault` caught
  label_t* t_onfault;
  on_trap_data* t_ontrap;
  caddr_t t_swap;  // the stack's allocation in segkp
  lock_t t_lock;   // held while a processor stands on the stack
  uint8_t t_lockstat;
  uint8_t t_pil;          // the interrupt level: see <kplt/level.h>
  disp_lock_t t_pi_lock;  // guards `t_prioinv` and `t_pi_stale`
  struct cpu* t_cpu;      // where it runs, or last ran
  lpl* t_lpl;
  kthread_t* t_intr;  // the thread that this interrupt thread has pinned
  uint64_t t_intr_start;
  kt_did_t t_did;
  void* t_tnf_tpdp;
  id_t t_tid;
  id_t t_waitfor;  // the LWP awaited in lwp_wait: -1 none, 0 any
  struct sigqueue* t_sigqueue;
  k_sigset_t t_sig;
  k_sigset_t t_hold;
  kthread_t* t_forw;  // the ring of the process's threads; also the death-row link
  kthread_t* t_back;
  kthread_t* t_thlink;  // `p_tidhash` chain
  _klwp* t_lwp;         // null for kernel threads
  proc* t_procp;
  void* t_audit_data;
  kthread_t* t_next;  // the ring of all threads
  kthread_t* t_prev;
  vnode* t_trace;
  StopReason t_whystop;
  uint16_t t_whatstop;
  int t_dslot;
  pollstate* t_pollstate;
  pollcache* t_pollcache;
  cred* t_cred;  // refreshed from `p_cred` on entry to a system call
  time_t t_start;
  clock_t t_lbolt;
  hrtime_t t_stoptime;
  uint32_t t_pctcpu;
  int16_t t_sysnum;  // 0 outside a system call
  kcondvar_t t_delay_cv;
  kmutex_t t_delay_lock;  // guards `t_unpark`
  disp_lock_t* t_lockp;
  uint16_t t_oldspl;
  int8_t t_pre_sys;
  lock_t t_lock_flush;
  disp* t_disp_queue;
  clock_t t_disp_time;
  uint32_t t_kpri_req;
  union {
    struct {
      uint8_t _t_astflag;    // look around before returning to user level
      uint8_t _t_sig_check;  // look for signals then
      uint8_t _t_post_sys;   // leave the system call through post_syscall
      uint8_t _t_trapret;    // call the class's trap-return hook
    };
    uint32_t _t_post_sys_ast;  // all four
  } _tu;
  hrtime_t t_waitrq;  // when it joined a run queue; 0 when not waiting
  Microstate t_mstate;
  rprof* t_rprof;
  turnstile* t_prioinv;
  bool t_pi_stale;  // a loan to it has ended, and its priority may be higher than what it is still lent
  turnstile* t_ts;
  uint32_t t_mmuctx;
  tsd_thread* t_tsd;
  clock_t t_stime;  // the tick of the last swap event, or of creation
  void* t_door;
  kmutex_t* t_plockp;
  kthread_t* t_handoff;
  sc_data* t_schedctl;
  cpupart* t_cpupart;
  int t_bind_pset;
  const copyops* t_copyops;
  caddr_t t_stkbase;  // the lowest stack address
  page* t_red_pp;
  afd_t t_activefd;
  kthread_t* t_priforw;
  kthread_t* t_priback;
  sleepq* t_sleepq;
  void* t_panic_trap;
  int* t_lgrp_affinity;
  upimutex* t_upimutex;
  uint32_t t_nupinest;
  kproject* t_proj;
  uint8_t t_unpark;
  kcondvar_t t_joincv;
  void* t_taskq;
  hrtime_t t_anttime;

  // The platform's own.
  uint8_t t_hardware_pil;  // the level that the processor really masks while this thread runs
  uint32_t t_user_window;  // in the kernel, while user windows are in the register file: the status word at entry
  uint32_t t_saved_psr;    // while switched out: its status word, for the window number
};

extern "C" kthread_t t0;  // the boot thread, later the swapper

inline proc* curproc() { return curthread->t_procp; }
inline _klwp* curlwp() { return curthread->t_lwp; }
inline cred* curcred() { return curthread->t_cred; }

// The priority that the dispatcher goes by.
inline pri_t dispatch_priority(const kthread_t* t) { return max(t->t_pri, t->t_epri); }

// Makes `t` look around before it next runs user code.
inline void aston(kthread_t* t) { write_once(t->_tu._t_astflag, 1); }
// Makes `t` look for signals when it next looks around.
inline void set_sig_check(kthread_t* t) { t->_tu._t_sig_check = 1; }
// Makes `t` leave its system call through post_syscall.
inline void set_post_sys(kthread_t* t) { t->_tu._t_post_sys = 1; }
