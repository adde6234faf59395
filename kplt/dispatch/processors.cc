// The set of processors: bringing them in at start-up, and taking them off line and back.
//
// A processor off line still runs its idle and interrupt threads and answers cross-calls; it takes no other thread, no
// cyclic and no device interrupt. cpu_lock guards everything here. Records are never freed and the ring of all
// processors only grows, so the dispatcher and the clock walk that ring without a lock.
#include <kplt/atomic.h>
#include <kplt/interrupt.h>
#include <kplt/lgrp.h>
#include <kplt/processor.h>
#include <os/defer/cyclic.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/proc/proc.h>
#include <os/sched/class.h>
#include <os/thread/lifecycle.h>
#include <os/time/clock.h>

#include "queues.h"

cpu_t* cpu[NCPU];
cpu_t* cpu_list;
kmutex_t cpu_lock;
int ncpus;
int ncpus_online;

cpupart_t cp_default;
cpupart_t* cp_list_head = &cp_default;

namespace {

struct SetupHook {
  cpu_setup_func_t func;
  void* arg;
};

// A table, since some are registered before the allocator can be used.
SetupHook setup_hooks[16];

cpu_t* online_cpus;  // a ring through cpu_next_onln

constexpr CpuFlags OUT_OF_SERVICE = CpuFlags::offline | CpuFlags::quiesced;

void enter_in_tables(cpu_t* cp) {
  queue_init(cp->cpu_disp, cp);
  cp->cpu_part = &cp_default;
  cp->cpu_lpl = &cp_default.cp_lgrploads[lgrp_root->lgrp_id];
  cp->cpu_rechoose = rechoose_interval;
  cp->cpu_flags |= CpuFlags::exists | OUT_OF_SERVICE;
  cp->cpu_type_info.pi_state = ProcessorState::offline;
  strcpy(cp->cpu_type_info.pi_processor_type, "sparc");
  strcpy(cp->cpu_type_info.pi_fputypes, "sparc");

  if (cpu_list == nullptr) cpu_list = cp->cpu_prev = cp;
  cp->cpu_next = cpu_list;
  cp->cpu_prev = cpu_list->cpu_prev;
  membar_producer();
  cp->cpu_prev->cpu_next = cp;
  cpu_list->cpu_prev = cp;
  cpu[cp->cpu_id] = cp;
  ncpus++;
}

// Opens or closes the processor to unbound threads, and makes it look at its queue again.
void set_accepting(cpu_t* cp, bool accepting) {
  SpinGuard guard{cp->cpu_disp.disp_lock, DISP_LEVEL};
  write_once(accepting_cpus, accepting ? accepting_cpus | cpuset_of(cp) : accepting_cpus & ~cpuset_of(cp));
  if (ncpus > 1) request_preemption(cp, !accepting);
}

void put_in_service(cpu_t* cp) {
  ring_insert<&cpu_t::cpu_next_onln>(online_cpus, cp);
  ring_insert<&cpu_t::cpu_next_part>(cp->cpu_part->cp_cpulist, cp);
  cp->cpu_part->cp_gen++;
  lgrp_add_cpu(cp);
  ncpus_online++;
  cp->cpu_flags = (cp->cpu_flags & ~OUT_OF_SERVICE) | CpuFlags::interrupts_enabled;
  cpu_setstate(cp, ProcessorState::online);
  set_accepting(cp, true);
}

void take_out_of_service(cpu_t* cp) {
  set_accepting(cp, false);
  cp->cpu_flags |= OUT_OF_SERVICE;
  cpu_setstate(cp, ProcessorState::offline);
  ncpus_online--;
  lgrp_remove_cpu(cp);
  cp->cpu_part->cp_gen++;
  ring_remove<&cpu_t::cpu_next_part>(cp->cpu_part->cp_cpulist, cp);
  ring_remove<&cpu_t::cpu_next_onln>(online_cpus, cp);
}

// Besides those that belong to the processor itself.
bool has_bound_threads(const cpu_t* cp) {
  MutexGuard guard{pidlock};
  for (const kthread_t& t : ring<&kthread_t::t_next>(allthreads)) {
    if (&t == cp->cpu_idle_thread || has(t.t_flag, ThreadFlags::interrupt)) continue;
    if (t.t_bound_cpu == cp || t.t_bind_cpu == cp->cpu_id) return true;
  }
  return false;
}

// Sends one of the threads waiting for a closed processor elsewhere. False when none is left. The queue's lock is the
// thread lock of each thread queued there: dispdeq lets go of it, and setbackdq leaves the thread under its new
// queue's.
bool evict_one(cpu_t* cp) {
  disp_lock_enter(&cp->cpu_disp.disp_lock);
  kthread_t* t = queue_first_unbound(cp->cpu_disp);
  if (t == nullptr) {
    disp_lock_exit(&cp->cpu_disp.disp_lock);
    return false;
  }
  dispdeq(t);
  setbackdq(t);
  thread_unlock(t);
  return true;
}

// Its running thread, which may be the caller, has been asked to give way and will be queued elsewhere.
void evict_all(cpu_t* cp) {
  while (evict_one(cp)) continue;
  while (read_once(cp->cpu_dispthread) != cp->cpu_idle_thread) delay(1);
}

cpu_t* other_interrupt_taker(const cpu_t* cp) {
  for (cpu_t& other : ring<&cpu_t::cpu_next_onln>(online_cpus)) {
    if (&other != cp && cpu_intr_on(&other)) return &other;
  }
  return nullptr;
}

}  // namespace

void dispinit() {
  cpu_t* cp = curcpu();
  cp_default.cp_next = &cp_default;
  queue_init(cp_default.cp_kp_queue, nullptr);
  lgrp_init();
  enter_in_tables(cp);

  kthread_t* t = curthread;
  t->t_pri = maxclsyspri - 3;
  t->t_schedflag |= SchedFlags::loaded | SchedFlags::dont_swap;
  t->t_clfuncs = &sys_classfuncs.thread;
  t->t_bind_cpu = BIND_NONE;
  t->t_bind_pset = NO_PARTITION;
  t->t_cpupart = &cp_default;
  t->t_lpl = cp->cpu_lpl;
  t->t_disp_queue = &cp->cpu_disp;
  thread_onproc(t, cp);
  cp->cpu_dispthread = t;
  cp->cpu_dispatch_pri = t->t_pri;
  put_in_service(cp);
}

void register_cpu_setup_func(cpu_setup_func_t func, void* arg) {
  for (SetupHook& hook : setup_hooks) {
    if (hook.func != nullptr) continue;
    hook = {func, arg};
    return;
  }
  panic("too many processor set-up functions");
}

void unregister_cpu_setup_func(cpu_setup_func_t func, void* arg) {
  for (SetupHook& hook : setup_hooks) {
    if (hook.func == func && hook.arg == arg) hook = {};
  }
}

void cpu_add_unit(cpu_t* cp) {
  ASSERT(mutex_owned(&cpu_lock));
  cp->cpu_dispthread = cp->cpu_idle_thread;
  cp->cpu_dispatch_pri = IDLE_PRIORITY;
  enter_in_tables(cp);
  for (const SetupHook& hook : setup_hooks) {
    if (hook.func != nullptr) hook.func(CpuSetup::configure, cp->cpu_id, hook.arg);
  }
}

void cpu_add_active(cpu_t* cp) {
  ASSERT(mutex_owned(&cpu_lock));
  put_in_service(cp);
}

cpu_t* cpu_get(processorid_t id) { return id >= 0 && id < static_cast<processorid_t>(NCPU) ? cpu[id] : nullptr; }

ProcessorState cpu_status(const cpu_t* cp) { return cp->cpu_type_info.pi_state; }

void cpu_setstate(cpu_t* cp, ProcessorState state) { cp->cpu_type_info.pi_state = state; }

int cpu_online(cpu_t* cp) {
  ASSERT(mutex_owned(&cpu_lock));
  if (!has(cp->cpu_flags, CpuFlags::offline)) return 0;
  put_in_service(cp);
  cyclic_online(cp);
  return 0;
}

int cpu_offline(cpu_t* cp) {
  ASSERT(mutex_owned(&cpu_lock));
  if (has(cp->cpu_flags, CpuFlags::offline)) return 0;
  // A new binding needs cpu_lock, or a thread that is bound already.
  if (other_interrupt_taker(cp) == nullptr || has_bound_threads(cp)) return EBUSY;

  const bool took_interrupts = cpu_intr_on(cp);
  cpu_intr_disable(cp);
  if (!cyclic_offline(cp)) {
    if (took_interrupts) cpu_intr_enable(cp);
    return EBUSY;
  }
  take_out_of_service(cp);
  evict_all(cp);
  return 0;
}

// The machine cannot switch a processor off, so none is ever waiting to be switched on.
int cpu_poweron(cpu_t*) { return ENOTSUP; }

bool cpu_intr_on(const cpu_t* cp) { return has(cp->cpu_flags, CpuFlags::interrupts_enabled); }

void cpu_intr_enable(cpu_t* cp) { cp->cpu_flags |= CpuFlags::interrupts_enabled; }

void cpu_intr_disable(cpu_t* cp) {
  ASSERT(mutex_owned(&cpu_lock));
  const cpu_t* heir = other_interrupt_taker(cp);
  if (heir == nullptr || !cpu_intr_on(cp)) return;
  cp->cpu_flags &= ~CpuFlags::interrupts_enabled;
  if (device_interrupt_cpu() == cp->cpu_id) route_device_interrupts(heir->cpu_id);
  cyclic_juggle(cp);  // those bound here stay
}
