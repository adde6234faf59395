// Making, ending and freeing threads.
//
// A thread cannot free the stack it stands on: it ends as a zombie, and the reaper frees it later (reaper.cc).
// pidlock guards the ring of all threads, nthread and next_t_id.

#include <fs/active_fd.h>
#include <kplt/absent/audit.h>
#include <kplt/absent/door.h>
#include <kplt/dispatch.h>
#include <kplt/lgrp.h>
#include <kplt/memory.h>
#include <kplt/switch.h>
#include <os/copy.h>
#include <os/debug/tnf.h>
#include <os/defer/callb.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/proc/cred.h>
#include <os/resource/task.h>
#include <os/sched/affinity.h>
#include <os/sched/class.h>
#include <os/sync/turnstile.h>
#include <os/time/clock.h>
#include <sparc/stack.h>
#include <vm/seg_kp.h>

#include "local.h"

// Takes threads from creation to the return of their memory. thread_init comes first: it sets up
// the caches, the system class and the first idle thread. thread_create builds a record and a
// turnstile, fills in defaults, links the thread into the ring and puts it in its first state.
// thread_exit strips the current thread, unlinks it and switches away for good; thread_free
// returns the rest once the state is free. thread_discard takes another thread from the ring
// straight to thread_free.
int nthread = 1;
kthread_t* allthreads = &t0;
kmutex_t thread_free_lock;
size_t lwp_default_stksize;
kmem_cache_t* lwp_cache;

extern "C" {
int t_cache_sz = 8;     // free kernel-thread stacks kept ready
int lwp_cache_sz = 32;  // and LWP stacks
kt_did_t next_t_id = 1;
}

namespace {

constexpr size_t MIN_LWP_STACK = 0x2000;
constexpr size_t MAX_LWP_STACK = 0x40000;
constexpr size_t RECORD_ROOM = sizeof(kthread_t) + alignof(kthread_t);  // at the top of a stack that holds its thread
constexpr int16_t NOT_BOUND = -1;
constexpr pri_t IDLE_PRIORITY = -1;

// A kernel thread is never swapped, so its stack needs nothing behind it.
constexpr SegkpFlags KERNEL_STACK = SegkpFlags::locked | SegkpFlags::no_anon | SegkpFlags::red_zone;

kmem_cache_t* thread_cache;
kmem_cache_t* turnstile_cache;

// The cache runs this when it sets up an object, not at each allocation, so a turnstile has to be
// idle when it is given back.
int turnstile_constructor(void* buffer, void*, AllocFlags) {
  *static_cast<turnstile_t*>(buffer) = {};
  return 0;
}

void turnstile_destructor(void*, void*) {}

void settle_lwp_stack_size() {
  const size_t asked = lwp_default_stksize;
  // Zero means that no size was asked for. A size of 0x80000 is above the maximum, so it is
  // reported and set to 0, which the max below turns into the default.
  if (asked != 0 && (!is_aligned(asked, PAGESIZE) || asked < MIN_LWP_STACK || asked > MAX_LWP_STACK)) {
    cmn_err(Severity::warning, "Illegal stack size. Using %ld", _defaultstksz);
    lwp_default_stksize = 0;
  }
  // The smallest legal sizes leave no room for nested traps on this machine.
  lwp_default_stksize = max(lwp_default_stksize, _defaultstksz);
}

void create_first_idle_thread() {
  cpu_t* cp = curcpu();
  kthread_t* t = thread_create(nullptr, PAGESIZE, idle, nullptr, 0, &p0, ThreadState::stopped, IDLE_PRIORITY);
  VERIFY(t != nullptr);
  // The idle thread belongs to this CPU: it is kept from being preempted or moved, and uses this
  // CPU's queue whatever place_thread chose.
  t->t_preempt = 1;
  t->t_affinitycnt = 1;
  t->t_bound_cpu = cp;
  t->t_disp_queue = &cp->cpu_disp;
  cp->cpu_idle_thread = t;
  callb_add_thread(callb_generic_cpr_safe, &callb_cprinfo_safe, CallbClass::daemon, "idle", t);
}

// A zeroed record at the top of a new stack. `size` comes back as the size of the stack.
kthread_t* record_with_own_stack(size_t& size) {
  caddr_t stack;
  if (size == 0) {
    size = _defaultstksz;
    stack = segkp_cache_get(segkp_thread);
  } else {
    if (size <= RECORD_ROOM) panic("thread_create: proposed stack size too small to hold thread.");
    size = max(round_up(size, PAGESIZE), _defaultstksz);
    stack = segkp_get(segkp, size, KERNEL_STACK);
  }
  if (stack == nullptr) return nullptr;

  const caddr_t top = round_down(stack + size - RECORD_ROOM, alignof(kthread_t));
  auto* t = static_cast<kthread_t*>(memset(top, 0, sizeof(kthread_t)));
  t->t_stk = top;
  // free_record releases the stack that t_swap names. record_for_stack leaves it null, as the
  // stack there came from the caller.
  t->t_swap = t->t_stkbase = stack;
  t->t_flag = ThreadFlags::on_own_stack;
  return t;
}

kthread_t* record_for_stack(caddr_t stack, size_t size) {
  auto* t = kmem_cache_new<kthread_t>(thread_cache, AllocFlags::no_sleep);
  if (t == nullptr) return nullptr;
  memset(t, 0, sizeof *t);
  t->t_stk = stack + size;
  t->t_stkbase = stack;
  return t;
}

void free_record(kthread_t* t) {
  // Both are read first, because the record may go back to its cache before the stack is released.
  const bool on_own_stack = has(t->t_flag, ThreadFlags::on_own_stack);
  const caddr_t stack = t->t_swap;
  if (!on_own_stack) {
    if (t->t_lwp != nullptr) kmem_cache_free(lwp_cache, t->t_lwp);
    kmem_cache_free(thread_cache, t);
  }
  if (stack != nullptr) segkp_release(segkp, stack);
}

// Every thread begins in the system class and in project 0.
void set_defaults(kthread_t* t, proc_t* p, pri_t pri) {
  t->t_cred = credential_of(p).hand_over();
  t->t_procp = p;
  t->t_plockp = &p_lock(p);
  t->t_start = gethrestime_sec();
  t->t_stime = lbolt;
  t->t_cid = syscid;
  t->t_clfuncs = &sys_classfuncs.thread;
  t->t_pri = pri;
  t->t_schedflag = SchedFlags::loaded | SchedFlags::dont_swap;
  t->t_bind_cpu = NOT_BOUND;
  t->t_bind_pset = NO_PARTITION;
  t->t_copyops = &default_copyops;
  t->t_proj = project_hold(proj0p);
  lgrp_affinity_init(&t->t_lgrp_affinity);
}

// The caller holds pidlock. The new thread goes in just before curthread, which is on the ring
// already, so there are neighbours to link to.
void link_thread(kthread_t* t) {
  nthread++;
  t->t_did = next_t_id++;
  t->t_next = curthread;
  t->t_prev = curthread->t_prev;
  t->t_prev->t_next = t;
  curthread->t_prev = t;
}

// Once off the ring the thread is not found by did_to_thread, so the joiners woken here return.
// nthread goes on counting it until thread_free.
void unlink_thread(kthread_t* t) {
  MutexGuard guard{pidlock};
  t->t_next->t_prev = t->t_prev;
  t->t_prev->t_next = t->t_next;
  cv_broadcast(&t->t_joincv);
}

void place_thread(kthread_t* t) {
  NoPreempt pinned;
  cpu_t* here = curcpu();
  t->t_cpupart = &cp_default;
  lgrp_move_thread(t, lgrp_choose(t, &cp_default), true);
  // This CPU will do if it is in the default partition; otherwise disp_lowpri_cpu chooses from
  // that partition's list. Being pinned keeps the answer true until the queue is set.
  t->t_cpu = here->cpu_part == &cp_default ? here : disp_lowpri_cpu(&cp_default, cp_default.cp_cpulist, t->t_pri);
  t->t_disp_queue = &t->t_cpu->cpu_disp;
}

// Nobody else can reach the thread yet, so its lock is simply named, not taken.
void enter_state(kthread_t* t, ThreadState state) {
  switch (state) {
    case ThreadState::runnable:
      curthread->t_oldspl = splhigh();  // as thread_lock would have left it, for thread_unlock
      t->t_state = ThreadState::stopped;
      t->t_lockp = &transition_lock;
      t->t_clfuncs->cl_setrun(t);
      thread_unlock(t);
      return;
    case ThreadState::on_processor:
    case ThreadState::free:
      t->t_state = state;
      t->t_lockp = &t->t_cpu->cpu_thread_lock;
      return;
    case ThreadState::stopped:
      t->t_state = state;
      t->t_lockp = &stop_lock;
      return;
    default: panic("thread_create: invalid state %d", raw(state));
  }
}

}  // namespace

void thread_init() {
  reaper_init();
  thread_cache = kmem_cache_create("thread_cache", sizeof(kthread_t), alignof(kthread_t));
  lwp_cache = kmem_cache_create("lwp_cache", sizeof(klwp_t), 0);
  turnstile_cache =
      kmem_cache_create("turnstile_cache", sizeof(turnstile_t), 0, turnstile_constructor, turnstile_destructor);
  cred_init();
  rctl_init();
  project_init();
  task_init();
  // The running thread did not come from thread_create, so it gets its turnstile here.
  curthread->t_ts = kmem_cache_new<turnstile_t>(turnstile_cache);

  // Has to precede the LWP stack cache, whose stacks are of the settled size.
  settle_lwp_stack_size();
  segkp_lwp = segkp_cache_init(segkp, lwp_cache_sz, lwp_default_stksize, LWP_STACK);
  segkp_thread = segkp_cache_init(segkp, t_cache_sz, _defaultstksz, KERNEL_STACK | SegkpFlags::no_wait);

  // set_defaults copies syscid into each new thread, so the class is looked up before the idle
  // thread is made.
  VERIFY(getcid(sys_name, &syscid) == 0);
  curthread->t_cid = syscid;
  curthread->t_clfuncs = &sys_classfuncs.thread;

  create_first_idle_thread();
  kmem_thread_init();
}

kthread_t* thread_create(caddr_t stk, size_t stksize, void (*start)(), void* arg, size_t len, proc_t* p,
                         ThreadState state, pri_t pri) {
  // For a thread that starts on a processor, a shortage of turnstiles gives null instead of a
  // wait.
  const AllocFlags patience = state == ThreadState::on_processor ? AllocFlags::no_sleep : AllocFlags::sleep;
  auto* turnstile = kmem_cache_new<turnstile_t>(turnstile_cache, patience);
  if (turnstile == nullptr) return nullptr;
  // Covers the failures below; once dismissed, the turnstile belongs to the thread.
  ScopeExit free_turnstile{[&] { kmem_cache_free(turnstile_cache, turnstile); }};

  kthread_t* t = stk == nullptr ? record_with_own_stack(stksize) : record_for_stack(stk, stksize);
  if (t == nullptr) return nullptr;
  if (audit_active && audit_thread_create(t) != 0) {
    free_record(t);
    return nullptr;
  }
  free_turnstile.dismiss();
  t->t_ts = turnstile;
  // A request for 0 has been replaced by the real size by now. reapq_add uses the flag, together
  // with t_lwp, to choose the row from which stacks are reused.
  if (stksize == lwp_default_stksize) t->t_flag |= ThreadFlags::reusable_stack;

  set_defaults(t, p, pri);
  curcpu()->cpu_sysinfo.nthreads++;
  t->t_startpc = start;
  tnf_thread_create(t);
  if (start != nullptr) {
    t->t_stk = thread_stk_init(t->t_stk);
    thread_load(t, start, arg, len);
  }

  MutexGuard guard{pidlock};
  link_thread(t);
  place_thread(t);
  // A runnable thread may start on another CPU before this function returns, so all that it needs
  // is set up by now.
  enter_state(t, state);
  return t;
}

// Does not return. unlink_thread may block on pidlock, so it comes before the state becomes
// zombie.
void leave_for_good() {
  ASSERT(curthread->t_preempt != 0);
  unlink_thread(curthread);
  lgrp_move_thread(curthread, nullptr, true);
  curthread->t_state = ThreadState::zombie;
  swtch_from_zombie();
}

void thread_exit() {
  tsd_exit();
  door_slam();
  tnf_thread_exit();
  thread_rele(curthread);
  kpreempt_disable();
  leave_for_good();
}

kthread_t* did_to_thread(kt_did_t did) {
  ASSERT(mutex_owned(&pidlock));
  for (kthread_t& t : ring<&kthread_t::t_next>(allthreads)) {
    if (t.t_did == did) return &t;
  }
  return nullptr;
}

void thread_join(kt_did_t did) {
  // The id is looked up afresh after each wakeup, as the thread may be gone. An id that is not on
  // the ring returns at once.
  MutexGuard guard{pidlock};
  while (kthread_t* t = did_to_thread(did)) cv_wait(&t->t_joincv, &pidlock);
}

// A dead thread may wait long for the reaper, and must not keep its project alive meanwhile.
void thread_rele(kthread_t* t) {
  thread_lock(t);
  // The hold on the old project is traded for one on project 0, which thread_free gives back. A
  // thread already in project 0 keeps the hold it has.
  kproject_t* old = std::exchange(t->t_proj, proj0p);
  thread_unlock(t);
  if (old == proj0p) return;
  project_rele(old);
  project_hold(proj0p);
}

void thread_discard(kthread_t* t) {
  unlink_thread(t);
  {
    NoPreempt pinned;
    lgrp_move_thread(t, nullptr, true);
  }
  // thread_free asserts this state, which reapq_add sets for threads that end by themselves.
  t->t_state = ThreadState::free;
  thread_rele(t);
  thread_free(t);
}

void thread_free(kthread_t* t) {
  ASSERT(t != &t0 && t->t_state == ThreadState::free);

  // The clock may have found the thread on a processor just before it died. Wait until it has finished with it.
  mutex_enter(&thread_free_lock);
  mutex_exit(&thread_free_lock);

  t->t_pri = 0;
  t->t_pcb = {};
  t->t_lwpchan = {};
  if (t->t_cred != nullptr) crfree(std::exchange(t->t_cred, nullptr));
  if (audit_active) audit_thread_free(t);
  tnf_thread_free(t);
  if (t->t_cldata != nullptr) sclass[t->t_cid].cl_funcs->thread.cl_exitclass(t->t_cldata);
  if (t->t_rprof != nullptr) kmem_delete(t->t_rprof);
  t->t_lockp = nullptr;

  if (t->t_lwp != nullptr) lwp_freeregs(t->t_lwp, false);
  freectx(t, false);
  t->t_stk = nullptr;
  if (t->t_lwp != nullptr) lwp_stk_fini(t->t_lwp);
  lock_clear(&t->t_lock);

  // The turnstile is about to be open to reuse by another thread, so nobody may still be waiting
  // on it.
  if (t->t_ts->ts_waiters > 0) panic("thread_free: turnstile still active");
  kmem_cache_free(turnstile_cache, t->t_ts);
  free_afd(&t->t_activefd);
  project_rele(t->t_proj);
  lgrp_affinity_free(&t->t_lgrp_affinity);
  free_record(t);

  // The record is gone, so t must not be touched here. Dropping nthread this late means that it
  // includes dead threads still waiting for the reaper.
  MutexGuard guard{pidlock};
  nthread--;
}
