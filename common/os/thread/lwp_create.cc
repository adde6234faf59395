// Making LWPs: new ones, and the copies that fork gives a child.
//
// Whatever can sleep is done first, without the process lock; the LWP then joins its process in one hold of the lock.
// It is born stopped and held, and is not counted in p_lwprcnt until lwp_create_done or continuelwps releases it.

#include <kplt/absent/door.h>
#include <kplt/absent/procfs.h>
#include <kplt/lgrp.h>
#include <kplt/memory.h>
#include <kplt/spin.h>
#include <os/guards.h>
#include <os/proc/syscall.h>
#include <os/resource/task.h>
#include <os/sched/class.h>
#include <os/sched/schedctl.h>
#include <os/signal/signal.h>
#include <os/sync/disp_lock.h>
#include <sparc/stack.h>
#include <vm/watch.h>

#include "local.h"

namespace {

struct Housing {
  caddr_t stack;
  size_t size;
  klwp_t* lwp;  // null unless a dead LWP left one
};

bool task_admits_lwp(proc_t* p) {
  if (p->p_task == nullptr) return true;
  MutexGuard guard{p_lock(p)};
  if (has(rctl_test(rc_task_lwps, p->p_task->tk_rctls, p, 1, RctlMode::may_sleep), RctlResult::deny)) return false;
  count_task_lwps(p, 1);
  return true;
}

Housing strip_dead_lwp(kthread_t* dead) {
  const Housing housing{std::exchange(dead->t_swap, nullptr), lwp_default_stksize, dead->t_lwp};
  lwp_freeregs(housing.lwp, false);
  lwp_stk_fini(housing.lwp);
  dead->t_lwp = nullptr;
  thread_free(dead);
  return housing;
}

Housing find_housing(size_t wanted) {
  if (wanted != 0 && wanted != lwp_default_stksize) {
    const size_t size = max(round_up(wanted, PAGESIZE), _defaultstksz);
    return {segkp_get(segkp, size, LWP_STACK), size, nullptr};
  }
  if (kthread_t* dead = take_dead_lwp()) return strip_dead_lwp(dead);
  return {segkp_cache_get(segkp_lwp), lwp_default_stksize, nullptr};
}

// A stopped thread with an empty LWP, known to nothing but the ring of all threads.
kthread_t* make_lwp_thread(proc_t* p, pri_t pri) {
  const size_t inherited_size = curlwp() != nullptr ? curlwp()->lwp_childstksz : 0;
  const Housing housing = find_housing(inherited_size);
  if (housing.stack == nullptr) return nullptr;
  kthread_t* t = thread_create(housing.stack, housing.size, nullptr, nullptr, 0, p, ThreadState::stopped, pri);
  if (t == nullptr) {
    segkp_release(segkp, housing.stack);
    if (housing.lwp != nullptr) kmem_cache_free(lwp_cache, housing.lwp);
    return nullptr;
  }
  t->t_swap = housing.stack;

  klwp_t* lwp = housing.lwp != nullptr ? housing.lwp : kmem_cache_new<klwp_t>(lwp_cache);
  memset(lwp, 0, sizeof *lwp);
  lwp->lwp_thread = t;
  lwp->lwp_procp = p;
  lwp->lwp_sigaltstack.ss_flags = StackFlags::disabled;
  lwp->lwp_childstksz = inherited_size;
  t->t_lwp = lwp;
  t->t_stk = lwp_stk_init(lwp, t->t_stk);

  const timeval& profile_period = p->p_rprof_timer.it_value;
  if (profile_period.tv_sec != 0 || profile_period.tv_usec != 0) t->t_rprof = kmem_new<rprof>();
  return t;
}

// A debugger that has asked for the process to stop must not find a new LWP running behind its back.
void yield_to_debugger(proc_t* p) {
  prbarrier(p);
  while (has(curthread->t_proc_flag, LwpFlags::debugger_stop) && curlwp()->lwp_nostop == 0) {
    stop(StopReason::requested, 0);
  }
}

void inherit_placement(kthread_t* t) {
  NoPreempt pinned;
  t->t_bind_cpu = curthread->t_bind_cpu;
  t->t_bind_pset = curthread->t_bind_pset;
  t->t_cpupart = curthread->t_cpupart;
  const bool bound = t->t_bind_cpu >= 0 && t->t_affinitycnt == 0;
  if (bound) t->t_bound_cpu = cpu[t->t_bind_cpu];
  if (bound || t->t_cpupart != &cp_default) lgrp_move_thread(t, lgrp_choose(t, t->t_cpupart), true);
}

void join_project(kthread_t* t, const proc_t* p) {
  kproject_t* project = p->p_task != nullptr ? p->p_task->tk_proj : curthread->t_proj;
  if (project != t->t_proj) project_rele(std::exchange(t->t_proj, project_hold(project)));
}

// The class takes `data` only if it succeeds. The lock of the parent's process is held.
int inherit_class(kthread_t* parent, kthread_t* t, void* data) {
  t->t_clfuncs = parent->t_clfuncs;
  const int error = parent->t_clfuncs->cl_fork(parent, t, data);
  if (error == 0) t->t_cid = parent->t_cid;
  return error;
}

int join_class(kthread_t* t, id_t cid, void* data) {
  if (t->t_procp == curproc() && cid == curthread->t_cid) return inherit_class(curthread, t, data);
  const pri_t pri = t->t_pri;
  const int error = sclass[cid].cl_funcs->thread.cl_enterclass(t, cid, nullptr, nullptr, data);
  t->t_pri = pri;
  return error;
}

// A class's record for one thread, freed unless a thread is given it.
class ClassData : Immovable {
 public:
  explicit ClassData(id_t cid) : ops_{cid == NO_CLASS ? nullptr : &sclass[cid].cl_funcs->sclass} {
    failed_ = ops_ != nullptr && ops_->cl_alloc(&data_, AllocFlags::sleep) != 0;
  }
  ~ClassData() {
    if (data_ != nullptr) ops_->cl_free(data_);
  }

  bool failed() const { return failed_; }
  void* get() const { return data_; }
  void hand_over() { data_ = nullptr; }

 private:
  const class_ops_t* ops_;
  void* data_ = nullptr;
  bool failed_;
};

void set_initial_state(kthread_t* t, const proc_t* p) {
  if (has(p->p_flag, ProcFlags::microstates)) t->t_proc_flag |= LwpFlags::microstates;
  if (p->p_warea != nullptr) {
    t->t_proc_flag |= LwpFlags::watchpoints;
    install_copyops(t, &watch_copyops);
  }
  init_mstate(t, Microstate::stopped);
  t->t_waitfor = NOT_WAITING;
  t->t_proc_flag |= LwpFlags::hold;
  t->t_schedflag |= SchedFlags::start_all & ~(SchedFlags::start_unheld | SchedFlags::start_created);
  t->t_whystop = StopReason::suspended;
  t->t_whatstop = SUSPEND_HOLD;

  // Whatever has been asked of the process so far, the new LWP finds out on its first way in and out.
  aston(t);
  t->t_pre_sys = 1;
  set_post_sys(t);
}

bool join_process(kthread_t* t, ThreadState state, id_t cid, id_t lwpid) {
  proc_t* p = t->t_procp;
  const bool own_process = p == curproc();
  KmemBuffer<kthread_t*> hash;
  if (own_process && p->p_tidhash == nullptr) hash = KmemBuffer<kthread_t*>::zeroed(TID_BUCKETS);
  ClassData class_data{cid};
  if (class_data.failed()) return false;

  MutexGuard guard{p_lock(p)};
  if (own_process) yield_to_debugger(p);
  t->t_tid = lwpid != 0 ? lwpid : next_lwp_id(p);
  if (t->t_tid == 0) return false;
  inherit_placement(t);
  join_project(t, p);
  if (cid != NO_CLASS && join_class(t, cid, class_data.get()) != 0) return false;
  class_data.hand_over();

  if (lwpid == 0) p->p_lwpid = t->t_tid;
  if (hash && p->p_tidhash == nullptr) {
    p->p_tidhash = hash.release();
    for (kthread_t& other : threads_of(p)) lwp_hash_in(p, &other);
  }
  set_initial_state(t, p);
  link_lwp(p, t);
  if (state == ThreadState::runnable) {
    t->t_proc_flag &= ~LwpFlags::hold;
    lwp_create_done(t);
  }
  return true;
}

// The child gets everything but what points into the parent, and what has been spent or is pending.
void copy_lwp_record(const klwp_t* parent, klwp_t* child) {
  kthread_t* t = child->lwp_thread;
  regs* registers = child->lwp_regs;
  auto* fpu = child->lwp_fpu;
  const hrtime_t made = child->lwp_mstate.ms_start;  // a moment ago, when its microstates began in the stopped state
  *child = *parent;
  child->lwp_thread = t;
  child->lwp_procp = t->t_procp;
  child->lwp_regs = registers;
  child->lwp_fpu = fpu;
  child->lwp_ap = child->lwp_arg;
  child->lwp_pcb.pcb_flags = PcbFlags::none;
  child->lwp_pcb.pcb_step = 0;
  child->lwp_cursig = 0;
  child->lwp_curinfo = nullptr;
  child->lwp_lastfault = 0;
  child->lwp_lastfaddr = nullptr;
  child->lwp_utime = child->lwp_stime = 0;
  child->lwp_ru = {};
  for (itimerval& timer : child->lwp_timer) timer = {};
  child->lwp_mstate = {.ms_prev = Microstate::system, .ms_start = made, .ms_state_start = made};
}

bool fork_class(kthread_t* parent, kthread_t* child) {
  for (;;) {
    const id_t cid = read_once(parent->t_cid);
    ClassData class_data{cid};
    if (class_data.failed()) return false;
    MutexGuard guard{p_lock(parent->t_procp)};
    if (parent->t_cid != cid) continue;  // it was moved while we waited for memory
    child->t_unpark = parent->t_unpark;
    if (inherit_class(parent, child, class_data.get()) != 0) return false;
    class_data.hand_over();
    return true;
  }
}

}  // namespace

void count_task_lwps(proc_t* p, int change) {
  if (p->p_task == nullptr) return;
  MutexGuard guard{p->p_task->tk_usage_lock};
  p->p_task->tk_nlwps += change;
}

klwp_t* lwp_create(void (*start)(), void* arg, size_t len, proc_t* p, ThreadState state, pri_t pri,
                   const k_sigset_t* smask, id_t cid, id_t lwpid) {
  if (!task_admits_lwp(p)) return nullptr;
  if (kthread_t* t = make_lwp_thread(p, pri)) {
    klwp_t* lwp = t->t_lwp;  // a runnable thread may be gone by the time that it has joined
    t->t_hold = *smask;
    t->t_startpc = start;
    thread_load(t, start, arg, len);
    if (join_process(t, state, cid, lwpid)) return lwp;
    thread_discard(t);
  }
  MutexGuard guard{p_lock(p)};
  count_task_lwps(p, -1);
  return nullptr;
}

void lwp_create_done(kthread_t* t) {
  ASSERT(mutex_owned(&p_lock(t->t_procp)));
  ThreadLockGuard guard{t};
  t->t_schedflag |= SchedFlags::start_created;
  lwp_release_hold(t);
}

void lwp_discard(kthread_t* t) {
  proc_t* p = t->t_procp;
  {
    MutexGuard guard{p_lock(p)};
    unlink_lwp(p, t);
    count_task_lwps(p, -1);
    t->t_clfuncs->cl_exit(t);
  }
  if (t->t_schedctl != nullptr) schedctl_lwp_cleanup(t);
  if (t->t_door != nullptr) door_free_data(t);
  thread_discard(t);
}

void lwp_wait_until_saved(const kthread_t* t) {
  // It counted as stopped when it let go of the process lock, a few instructions before it switched away.
  while (t != curthread && lock_held(&t->t_lock)) continue;
}

klwp_t* forklwp(klwp_t* lwp, proc_t* child, id_t lwpid) {
  kthread_t* t = lwp->lwp_thread;
  if (t == curthread) {
    flush_user_windows_to_stack();
    save_syscall_args();
  }
  ASSERT(t == curthread || t->t_state == ThreadState::stopped);  // held, so that what is copied stays as it is
  lwp_wait_until_saved(t);

  // An LWP caught on its way out of sigsuspend still has the mask of the wait.
  const k_sigset_t mask = has(t->t_flag, ThreadFlags::mask_saved) ? lwp->lwp_sigoldmask : t->t_hold;
  klwp_t* copy = lwp_create(lwp_rtt, nullptr, 0, child, ThreadState::stopped, t->t_pri, &mask, NO_CLASS, lwpid);
  if (copy == nullptr) return nullptr;
  kthread_t* ct = copy->lwp_thread;

  copy_lwp_record(lwp, copy);
  ct->t_sysnum = t->t_sysnum;
  lwp_forkregs(lwp, copy);
  forkctx(t, ct);
  if (t->t_door != nullptr) door_fork(t, ct);
  {
    MutexGuard guard{p_lock(child)};
    if (!has(t->t_proc_flag, LwpFlags::hold)) ct->t_proc_flag &= ~LwpFlags::hold;
    if (t == t->t_procp->p_aslwptp && has(child->p_flag, ProcFlags::has_aslwp)) child->p_aslwptp = ct;
  }
  // On failure the copy stays on the child's ring, for forklwp_fail.
  return fork_class(t, ct) ? copy : nullptr;
}
