// The set of processors: adding them, taking them off line and back, and binding threads to them.
// Everything here needs cpu_lock held, unless it says otherwise.
#pragma once

#include <abi/processor.h>
#include <kplt/cpu.h>
#include <os/thread/thread.h>

struct kproject;
struct proc;
struct task;

enum class CpuSetup : int { configure = 0, unconfigure = 1 };

extern "C" {

using cpu_setup_func_t = int (*)(CpuSetup event, processorid_t id, void* arg);
void register_cpu_setup_func(cpu_setup_func_t func, void* arg);
void unregister_cpu_setup_func(cpu_setup_func_t func, void* arg);

// Start-up of a further processor, whose ids and idle thread are set (dispinit sees to the first). cpu_add_unit enters
// it in `cpu`, cpu_list and ncpus, sets up its run queue and runs the set-up functions, before it is started;
// cpu_add_active lets threads run on it, once it takes interrupts.
void cpu_add_unit(cpu_t* cp);
void cpu_add_active(cpu_t* cp);

cpu_t* cpu_get(processorid_t id);  // null for an id that names none

ProcessorState cpu_status(const cpu_t* cp);
void cpu_setstate(cpu_t* cp, ProcessorState state);
int cpu_online(cpu_t* cp);
int cpu_offline(cpu_t* cp);  // EBUSY while threads or cyclics are bound to it, and for the last one
int cpu_poweron(cpu_t* cp);
void cpu_intr_enable(cpu_t* cp);
void cpu_intr_disable(cpu_t* cp);  // may leave them on: ask cpu_intr_on
bool cpu_intr_on(const cpu_t* cp);

struct cpu_binding {
  processorid_t wanted;    // a processor, BIND_NONE or BIND_QUERY
  processorid_t previous;  // of the last thread looked at
  int error;               // a refusal; the other threads are still bound
};

int cpu_bind_thread(kthread_t* t, cpu_binding* binding);  // its process's lock held
// With pidlock held.
int cpu_bind_process(proc* p, cpu_binding* binding);
int cpu_bind_task(task* tk, cpu_binding* binding);
int cpu_bind_project(kproject* project, cpu_binding* binding);

// Keeps the current thread on an on-line processor, whatever its binding, until the matching clear, which needs no
// lock. Returns on that processor. Nests, for the same processor.
void affinity_set(cpu_t* cp);
void affinity_clear();

}  // extern "C"
