// The default lock-statistics hooks, and the profiling interrupt.
//
// A driver may put the default hooks back and unload only once no thread is inside its own: `t_lockstat` tells.
#include <kplt/time.h>
#include <os/debug/lockstat.h>
#include <os/defer/cyclic.h>
#include <os/guards.h>
#include <os/proc/proc.h>
#include <os/thread/lifecycle.h>

namespace {

hrtime_t lockstat_intr_interval;

struct InsideHook : Immovable {
  InsideHook() {
    curthread->t_lockstat++;
    compiler_barrier();
  }
  ~InsideHook() {
    compiler_barrier();
    curthread->t_lockstat--;
  }
};

// Reports where the processor was, as if that place had waited for a lock as long as the interrupt was late.
void lockstat_intr(void* arg) {
  auto* cp = static_cast<cpu_t*>(arg);
  const hrtime_t lateness = cp->cpu_profile_ilate != 0 ? cp->cpu_profile_ilate : gethrtime() - cp->cpu_profile_when;
  cp->cpu_profile_when += lockstat_intr_interval;
  cp->cpu_profile_ilate = 0;
  if (lockstat_wants(LockEvent::profile, LockProbes::record)) {
    lockstat_record(reinterpret_cast<char*>(cp) + cp->cpu_profile_pil, reinterpret_cast<void*>(cp->cpu_profile_pc),
                    LockEvent::profile, 1, lateness);
  }
  cp->cpu_profile_pc = 0;
}

}  // namespace

void lockstat_enter_nop(const void*, const void*, kthread_t*) {}
void lockstat_exit_nop(const void*, const void*, LockEvent, uintptr_t, kthread_t*) {}
void lockstat_record_nop(const void*, const void*, LockEvent, uintptr_t, hrtime_t) {}

LockProbes lockstat_event[LOCKSTAT_EVENTS];
LockEnterHook* lockstat_enter_op = lockstat_enter_nop;
LockExitHook* lockstat_exit_op = lockstat_exit_nop;
LockRecordHook* lockstat_record_op = lockstat_record_nop;

void lockstat_enter(const void* lock, const void* caller) {
  InsideHook inside;
  lockstat_enter_op(lock, caller, curthread);
}

void lockstat_exit(const void* lock, const void* caller, LockEvent event, uintptr_t count) {
  InsideHook inside;
  lockstat_exit_op(lock, caller, event, count, curthread);
}

void lockstat_record(const void* lock, const void* caller, LockEvent event, uintptr_t count, hrtime_t duration) {
  InsideHook inside;
  lockstat_record_op(lock, caller, event, count, duration);
}

int lockstat_depth() { return curthread->t_lockstat; }

int lockstat_active_threads() {
  MutexGuard guard{pidlock};
  int active = 0;
  for (const kthread_t& t : ring<&kthread_t::t_next>(allthreads)) active += t.t_lockstat != 0;
  return active;
}

void lockstat_interrupt_on(hrtime_t interval) {
  if (interval == 0) return;
  MutexGuard guard{cpu_lock};
  lockstat_intr_interval = interval;
  const hrtime_t now = gethrtime();
  int index = 0;
  for (cpu_t& processor : ring<&cpu_t::cpu_next>(cpu_list)) {
    if (has(processor.cpu_flags, CpuFlags::offline)) continue;
    // Staggered, so that the processors do not see only each other in the profile.
    const cyc_time_t when{now - interval * ++index / ncpus_online, interval};
    const cyc_handler_t handler{lockstat_intr, &processor, cyc_level_t::high};
    processor.cpu_profile_when = when.cyt_when;
    processor.cpu_profile_cyclic_id = cyclic_add(&handler, &when);
    cyclic_bind(processor.cpu_profile_cyclic_id, &processor, nullptr);
  }
}

void lockstat_interrupt_off() {
  MutexGuard guard{cpu_lock};
  for (cpu_t& processor : ring<&cpu_t::cpu_next>(cpu_list)) {
    if (cyclic_id_t id = std::exchange(processor.cpu_profile_cyclic_id, nullptr)) cyclic_remove(id);
  }
}
