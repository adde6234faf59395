// Interrupts: deciding whether one may run yet, finding it a thread or a stack, and the lists of handlers.
//
// A level's list is read without a lock. `vectors_lock` serialises its writers, and a removed vector is freed only when
// every processor has been seen outside that level.
#include <kplt/dispatch.h>
#include <kplt/interrupt.h>
#include <kplt/switch.h>
#include <os/defer/softcall.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <os/time/clock.h>

#include "internal.h"
#include "kplt/boot/board.h"
#include "kplt/boot/internal.h"

// A device's vector is the same, but runs whenever its level does.
struct SoftInterrupt {
  SoftInterrupt* next;
  InterruptHandler handler;
  caddr_t argument;
  kmutex_t* mutex;
  int level;
  bool is_device;
  bool pending[NCPU];
};

namespace {

using Vector = SoftInterrupt;

constexpr int HIGHEST_DEVICE_LEVEL = 12;

// The interrupt controller's sources at each level: the expansion slots and the on-board devices.
constexpr uint32_t SOURCES_AT[HIGHEST_DEVICE_LEVEL + 1] = {
    0, 0, 1 << 7, 1 << 8, 1 << 18, 1 << 9, 1 << 16, 1 << 10, 1 << 20, 1 << 11, 0, 1 << 12 | 1 << 22, 1 << 15,
};

kmutex_t vectors_lock;
Vector* vectors[HIGHEST_DEVICE_LEVEL + 1];
Vector* softcall_vector;
processorid_t device_cpu;

// Counts the handlers finished at each level, so that a level that is never idle can still be waited for.
uint32_t finished[NCPU][MAX_LEVEL + 1];

void run_vectors(int level) {
  const processorid_t id = curcpu()->cpu_id;
  for (Vector& vector : chain<&Vector::next>(vectors[level])) {
    if (!vector.is_device) {
      if (!read_once(vector.pending[id])) continue;
      write_once(vector.pending[id], false);
    }
    if (vector.mutex != nullptr) mutex_enter(vector.mutex);
    vector.handler(vector.argument);
    if (vector.mutex != nullptr) mutex_exit(vector.mutex);
  }
}

// Both run with every interrupt masked.
void begin_level(cpu_t* cp, int level) {
  cp->cpu_intr_actv |= 1u << level;
  cp->cpu_base_spl = level;
}

void end_level(cpu_t* cp, int level) {
  cp->cpu_intr_actv &= ~(1u << level);
  finished[cp->cpu_id][level]++;
  int highest = 0;
  for (uint32_t above = cp->cpu_intr_actv >> 1; above != 0; above >>= 1) highest++;
  cp->cpu_base_spl = highest;
}

// Where the timer interrupted a level that a cross-call may interrupt, the cross-calls that wait for this processor are
// answered before its cyclics fire. Both come due together whenever the processor has been kept from running (halted,
// or stalled by the host), and the timer's level is taken first: a cyclic's removal, which must find no calls owing,
// would otherwise find the expiry that came due meanwhile every time, and be tried again for good; and a timer that
// falls due again before its handler is back would keep the answer waiting as long as that lasts.
void timer_handler(cpu_t* cp) {
  if (cp->cpu_profile_pil < XCALL_LEVEL) serve_cross_calls();
  timer_interrupt();
}

void high_handler(int level) {
  splx(level);
  if (level == TIMER_LEVEL) {
    timer_handler(curcpu());
  } else if (level == XCALL_LEVEL) {
    serve_cross_calls();
  } else {
    run_vectors(level);
  }
  spl8();
}

void run_on_interrupt_stack(cpu_t* cp, int level) {
  const bool already_there = on_high_interrupt(cp);
  label_t* on_fault = std::exchange(curthread->t_onfault, nullptr);
  on_trap_data* on_trap = std::exchange(curthread->t_ontrap, nullptr);
  begin_level(cp, level);
  if (already_there) {
    high_handler(level);
  } else {
    call_on_stack(high_handler, level, cp->cpu_intr_stack + INTERRUPT_STACK_SIZE);
  }
  end_level(cp, level);
  curthread->t_onfault = on_fault;
  curthread->t_ontrap = on_trap;
}

// Pins the current thread under an interrupt thread. Returns when that finishes or blocks.
void run_as_thread(cpu_t* cp, int level) {
  kthread_t* it = cp->cpu_intr_thread;
  cp->cpu_intr_thread = std::exchange(it->t_link, nullptr);
  it->t_intr = curthread;
  it->t_pri = interrupt_priority(level);
  it->t_state = ThreadState::on_processor;
  it->t_pcb = {reinterpret_cast<pc_t>(interrupt_thread_start) - 8, reinterpret_cast<uintptr_t>(it->t_stk)};
  begin_level(cp, level);
  cp->cpu_sysinfo.intrthread++;
  write_once(cp->cpu_thread, it);
  switch_stacks(it);
}

// Only for code that ran at level 0. This opens the high levels, and one of those must not come here in its turn: a
// busy device would pile trap upon trap until the stack ran out.
void preempt_interrupted() {
  splx(DISP_LEVEL);
  kpreempt(0);
  spl8();
}

Vector* add_vector(const Vector& wanted) {
  Vector* vector = kmem_new<Vector>();
  *vector = wanted;
  MutexGuard guard{vectors_lock};
  vector->next = vectors[vector->level];
  compiler_barrier();
  vectors[vector->level] = vector;
  return vector;
}

// Waits until no handler that may have seen the unlinked vector is still running.
void retire(Vector* vector) {
  const int level = vector->level;
  for (const cpu_t* cp : cpu) {
    if (cp == nullptr) continue;
    const uint32_t& count = finished[cp->cpu_id][level];
    const uint32_t before = read_once(count);
    while ((read_once(cp->cpu_intr_actv) & 1u << level) != 0 && read_once(count) == before) delay(1);
  }
  kmem_delete(vector);
}

uint_t run_soft_calls(caddr_t) {
  softint();
  return INTERRUPT_CLAIMED;
}

}  // namespace

// Entered with every interrupt masked in the processor. The return from the trap sets the mask to `t_hardware_pil`.
void interrupt_trap(regs* rp, int level) {
  kthread_t* t = curthread;
  cpu_t* cp = t->t_cpu;
  const int old_level = t->t_pil;
  t->t_hardware_pil = MAX_LEVEL;
  if (level == MAX_LEVEL) stop_for_panic(rp);
  if (watchdog_bit != 0 && panicstr == nullptr) panic_in_trap(rp, "stopped by the launcher's watchdog");

  if (const int masked = max(old_level, cp->cpu_base_spl); level <= masked) {
    t->t_hardware_pil = masked;
    return;
  }

  t->t_pil = MAX_LEVEL;
  cp->cpu_sysinfo.intr++;
  board::cpu_interrupts(cp->cpu_id).clear = board::soft_level(level);
  compiler_barrier();
  if (level == TIMER_LEVEL) note_interrupted_pc(cp, from_user(rp) ? 0 : word(rp->r_pc), old_level);
  if (level > LOCK_LEVEL) {
    run_on_interrupt_stack(cp, level);
  } else {
    run_as_thread(cp, level);
  }

  // The thread may be past its last look for signals, on the way to user level.
  if (t->_tu._t_sig_check != 0) aston(t);
  if (!from_user(rp) && old_level == 0 && t->t_preempt == 0 && read_once(cp->cpu_kprunrun)) preempt_interrupted();
  compiler_barrier();
  write_once(t->t_pil, old_level);
  write_once(t->t_hardware_pil, 0);
}

void interrupt_thread() {
  kthread_t* it = curthread;
  cpu_t* cp = it->t_cpu;
  const int level = it->t_pri - interrupt_priority(0);
  splx(level);
  run_vectors(level);

  spl8();
  end_level(cp, level);
  it->t_state = ThreadState::free;
  it->t_link = cp->cpu_intr_thread;
  cp->cpu_intr_thread = it;
  if (kthread_t* pinned = std::exchange(it->t_intr, nullptr)) {
    write_once(cp->cpu_thread, pinned);
    switch_stacks(pinned);
  } else {
    splx(DISP_LEVEL);
    swtch();
  }
  panic("a free interrupt thread was resumed");
}

bool add_interrupt(int level, InterruptHandler handler, caddr_t argument, kmutex_t* mutex) {
  if (level < 1 || level > HIGHEST_DEVICE_LEVEL) return false;
  add_vector({.handler = handler, .argument = argument, .mutex = mutex, .level = level, .is_device = true});
  board::system_interrupts().unmask_sources = SOURCES_AT[level];
  return true;
}

void remove_interrupt(int level, InterruptHandler handler, caddr_t argument) {
  if (level < 1 || level > HIGHEST_DEVICE_LEVEL) return;
  MutexGuard guard{vectors_lock};
  Vector* found = nullptr;
  bool others = false;
  for (Vector& vector : chain<&Vector::next>(vectors[level])) {
    if (!vector.is_device) continue;
    if (found == nullptr && vector.handler == handler && vector.argument == argument) {
      found = &vector;
    } else {
      others = true;
    }
  }
  if (found == nullptr) return;
  if (!others) board::system_interrupts().mask_sources = SOURCES_AT[level];
  unlink_from_chain<&Vector::next>(vectors[level], found);
  guard.unlock();
  retire(found);
}

SoftInterrupt* add_soft_interrupt(int level, InterruptHandler handler, caddr_t argument, kmutex_t* mutex) {
  VERIFY(level >= 1 && level <= LOCK_LEVEL);
  return add_vector({.handler = handler, .argument = argument, .mutex = mutex, .level = level});
}

void remove_soft_interrupt(SoftInterrupt* soft) {
  MutexGuard guard{vectors_lock};
  unlink_from_chain<&Vector::next>(vectors[soft->level], soft);
  guard.unlock();
  retire(soft);
}

void trigger_soft_interrupt(SoftInterrupt* soft) {
  LevelGuard stay{DISP_LEVEL};
  const processorid_t id = curcpu()->cpu_id;
  soft->pending[id] = true;
  board::post_soft_level(id, soft->level);
}

void siron() {
  if (softcall_vector != nullptr) trigger_soft_interrupt(softcall_vector);
}

void route_device_interrupts(processorid_t id) {
  device_cpu = id;
  board::system_interrupts().target = id;
}

processorid_t device_interrupt_cpu() { return device_cpu; }

void interrupts_init() {
  board::system_interrupts().mask_sources = ~board::ALL_SOURCES;
  board::system_interrupts().unmask_sources = board::ALL_SOURCES;
  route_device_interrupts(0);
  softcall_vector = add_soft_interrupt(SOFTCALL_LEVEL, run_soft_calls, nullptr);
  siron();  // for the soft calls made before now
}
