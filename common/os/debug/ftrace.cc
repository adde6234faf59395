// Function tracing.
//
// `ftd_mutex` guards a processor's ring. `ftrace_lock` guards the states, and the making of rings, which are never
// freed.
#include <kplt/atomic.h>
#include <kplt/processor.h>
#include <kplt/time.h>
#include <os/debug/ftrace.h>
#include <os/guards.h>
#include <os/mem/kmem.h>

int ftrace_nent = 1024;
int ftrace_atboot;

namespace {

FtraceState ftrace_state;
kmutex_t ftrace_lock;

// Drops ftrace_lock to allocate.
void make_ring(ftrace_data_t& ftd) {
  KmemBuffer<ftrace_record_t> records;
  {
    Unlocked unlocked{ftrace_lock};
    records = KmemBuffer<ftrace_record_t>::zeroed(ftrace_nent);
  }
  if (!records || ftd.ftd_first != nullptr) return;
  ftd.ftd_last = records.end() - 1;
  ftd.ftd_cur = ftd.ftd_first = records.release();
  membar_producer();
}

void start_processor(ftrace_data_t& ftd) {
  if (!has(ftd.ftd_state, FtraceState::ready)) return;
  if (ftd.ftd_first == nullptr) make_ring(ftd);
  if (ftd.ftd_first != nullptr && has(ftrace_state, FtraceState::enabled)) ftd.ftd_state |= FtraceState::enabled;
}

int ftrace_cpu_setup(CpuSetup event, processorid_t id, void*) {
  if (event != CpuSetup::configure && event != CpuSetup::unconfigure) return ENOTSUP;
  MutexGuard guard{ftrace_lock};
  ftrace_data_t& ftd = cpu[id]->cpu_ftrace;
  ftd.ftd_state = event == CpuSetup::configure ? FtraceState::ready : FtraceState::none;
  if (has(ftrace_state, FtraceState::enabled)) start_processor(ftd);
  return 0;
}

// Staying put keeps other processors off the mutex: a high-level handler could not wake them.
void write_record(const ftrace_record_t& record) {
  NoPreempt no_preempt;
  ftrace_data_t& ftd = curcpu()->cpu_ftrace;
  if (!mutex_tryenter(&ftd.ftd_mutex)) {
    if (getpil() > LOCK_LEVEL) return;  // it cannot wait
    mutex_enter(&ftd.ftd_mutex);
  }
  MutexGuard guard{ftd.ftd_mutex, already_held};
  if (ftd.ftd_cur == nullptr) return;  // the caller has moved since it saw tracing enabled
  *ftd.ftd_cur = record;
  ftd.ftd_cur = ftd.ftd_cur == ftd.ftd_last ? ftd.ftd_first : ftd.ftd_cur + 1;
}

void trace(const char* event, caddr_t caller, uintptr_t d1 = 0, uintptr_t d2 = 0, uintptr_t d3 = 0) {
  write_record({event, curthread, static_cast<uint64_t>(gethrtime()), caller, d1, d2, d3});
}

}  // namespace

void ftrace_init() {
  if (ftrace_nent < 1) return;
  {
    MutexGuard guard{cpu_lock};
    for (cpu_t* cp : cpu) {
      if (cp != nullptr) cp->cpu_ftrace.ftd_state = FtraceState::ready;
    }
    ftrace_state = FtraceState::ready;
    register_cpu_setup_func(ftrace_cpu_setup, nullptr);
  }
  if (ftrace_atboot != 0) ftrace_start();
}

bool ftrace_start() {
  MutexGuard guard{ftrace_lock};
  if (!has(ftrace_state, FtraceState::ready)) return false;
  const bool was_enabled = has(ftrace_state, FtraceState::enabled);
  ftrace_state |= FtraceState::enabled;
  for (cpu_t* cp : cpu) {
    if (cp != nullptr) start_processor(cp->cpu_ftrace);
  }
  return was_enabled;
}

bool ftrace_stop() {
  MutexGuard guard{ftrace_lock};
  const bool was_enabled = has(ftrace_state, FtraceState::enabled);
  ftrace_state &= ~FtraceState::enabled;
  for (cpu_t* cp : cpu) {
    if (cp != nullptr) cp->cpu_ftrace.ftd_state &= ~FtraceState::enabled;
  }
  return was_enabled;
}

bool ftrace_enabled() { return has(curcpu()->cpu_ftrace.ftd_state, FtraceState::enabled); }

[[gnu::noinline]] void ftrace_0(const char* event) { trace(event, CALLER()); }

[[gnu::noinline]] void ftrace_1(const char* event, uintptr_t d1) { trace(event, CALLER(), d1); }

[[gnu::noinline]] void ftrace_2(const char* event, uintptr_t d1, uintptr_t d2) { trace(event, CALLER(), d1, d2); }

[[gnu::noinline]] void ftrace_3(const char* event, uintptr_t d1, uintptr_t d2, uintptr_t d3) {
  trace(event, CALLER(), d1, d2, d3);
}

[[gnu::noinline]] void ftrace_3_notick(const char* event, uintptr_t d1, uintptr_t d2, uintptr_t d3) {
  write_record({event, curthread, 0, CALLER(), d1, d2, d3});
}
