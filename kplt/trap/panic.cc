// Panics, and the orderly end of the machine.
//
// The first processor to panic stops the others. A panic within a panic goes on with the steps that are left, so that
// one broken step does not cost the dump.
#include <devices/devinfo.h>
#include <kplt/kobj.h>
#include <kplt/prom.h>
#include <kplt/spin.h>
#include <kplt/switch.h>
#include <kplt/time.h>
#include <os/debug/dump.h>
#include <os/defer/callb.h>
#include <os/defer/errorq.h>
#include <os/lib/format.h>
#include <os/log/cmn_err.h>
#include <os/log/log.h>
#include <os/proc/proc.h>
#include <os/ranges.h>
#include <os/thread/lifecycle.h>

#include "internal.h"
#include "kplt/boot/board.h"
#include "kplt/boot/internal.h"

// Panics meet in give_up, which raises the interrupt level, takes first_panic, stops the other
// processors, prints a trace through the PROM, runs LAST_STEPS and powers off. A processor that
// loses the lock halts, while the owner coming in again carries on from steps_begun. A stopped
// processor leaves its registers in stopped_in through stop_for_panic; stop_other_cpus waits for
// that entry, and the listing of threads traces from it. Origin travels with the message to say
// where the trace begins.
const char* volatile panicstr;
va_list panicargs;
kthread_t* panic_thread;
cpu_t* panic_cpu;
char panicbuf[PANICBUFSIZE];
int in_sync;
int panic_sync, panic_dump, panic_forced, panic_bootfcn;
const char* panic_bootstr;
int mdboot_invoke_cb;
volatile int watchdog_bit;

namespace {

constexpr int MAX_FRAMES = 40;
constexpr int MAX_NESTING = 4;
// Allowed to each processor in turn, not to all together: three that never answer cost six
// seconds.
constexpr int STOP_PATIENCE_MS = 2000;

lock_t first_panic;
int nesting;
// Counts a step before it runs. If errorq_panic, at index 1, panics, the count is already 2, and
// the nested give_up goes on with the callbacks.
size_t steps_begun;
regs* volatile stopped_in[NCPU];

// Where a trace starts, when that is not in the panic's own caller.
struct Origin {
  const regs* trap = nullptr;
  uintptr_t sp = 0;
};

[[noreturn]] void halt_for_good() {
  for (;;) board::halt_processor();
}

void stop_other_cpus() {
  for (const cpu_t* cp : cpu) {
    if (cp == nullptr || cp == curcpu() || !has(cp->cpu_flags, CpuFlags::ready)) continue;
    board::post_soft_level(cp->cpu_id, MAX_LEVEL);
    for (int waited = 0; waited < STOP_PATIENCE_MS && stopped_in[cp->cpu_id] == nullptr; waited++) drv_usecwait(1000);
  }
}

void print_address(pc_t pc) {
  size_t offset = 0;
  const char* name = kobj_getsymname(pc, &offset);
  prom_printf("  %08x %s+0x%x\n", pc, name != nullptr ? name : "?", offset);
}

void print_frames(uintptr_t sp) {
  // The depth limit ends a chain that loops, and the other two tests end the walk at a frame
  // pointer that is misaligned or outside the kernel.
  for (int depth = 0; depth < MAX_FRAMES && sp >= KERNELBASE && is_aligned(sp, STACK_ALIGN); depth++) {
    rwindow window;
    if (guarded_copy(&window, reinterpret_cast<void*>(sp), sizeof window) != 0) return;
    sp = window.rw_in[RW_FP];
    // sp is already the caller's here, so the outermost kernel frame, whose caller lies below
    // KERNELBASE, prints no return address.
    if (window.rw_in[RW_RETURN] >= KERNELBASE && sp >= KERNELBASE) print_address(window.rw_in[RW_RETURN]);
  }
}

void print_trapped(const regs* rp) {
  if (from_user(rp)) return prom_printf("  in user code at %08x\n", word(rp->r_pc));
  print_address(word(rp->r_pc));
  if (word(rp->r_o7) >= KERNELBASE) print_address(word(rp->r_o7));  // the caller of a leaf, or else stale
  print_frames(word(rp->r_o6));
}

void print_registers(const regs* rp) {
  prom_printf("psr %08x  npc %08x  y %08x\ng1-7", rp->r_psr, word(rp->r_npc), word(rp->r_y));
  // Reads r_g1 to r_o7 as one array of 15 slots: 0 to 6 are g1 to g7, and 7 to 14 are o0 to o7.
  const int64_t* slots = &rp->r_g1;
  for (int n = 0; n < 15; n++) prom_printf(n == 7 ? "\no0-7 %08x" : " %08x", word(slots[n]));
  prom_printf("\n");
}

// A thread that was running when its processor stopped has moved on since its t_pcb.sp was saved,
// so its trace must start from the trap's registers. Null sends print_thread back to t_pcb.sp.
const regs* trap_that_stopped(const kthread_t* t) {
  for (const cpu_t* cp : cpu) {
    if (cp != nullptr && cp->cpu_thread == t) return stopped_in[cp->cpu_id];
  }
  return nullptr;
}

void print_thread(const kthread_t& t) {
  prom_printf("thread %p \"%s\" state 0x%x pri %d cpu %d waits on %p\n", &t, t.t_procp->p_user.u_comm, raw(t.t_state),
              t.t_pri, t.t_cpu != nullptr ? t.t_cpu->cpu_id : -1, t.t_lwpchan.lc_wchan);
  if (const regs* rp = trap_that_stopped(&t)) return print_trapped(rp);
  print_frames(t.t_pcb.sp);
}

void print_other_threads() {
  for (const kthread_t& t : ring<&kthread_t::t_next>(&t0)) {
    if (&t != curthread && t.t_state != ThreadState::free) print_thread(t);
  }
}

void report(Origin origin, const char* format, va_list args) {
  char message[256];
  vsnprintf(message, sizeof message, format, args);
  prom_printf("\npanic[cpu%d]/thread=%p: %s\n", curcpu()->cpu_id, curthread, message);

  // print_frames reads saved windows from the stack, so those still in registers must be written
  // out first.
  flush_windows();
  if (origin.trap != nullptr) {
    print_registers(origin.trap);
    print_trapped(origin.trap);
  } else {
    print_frames(origin.sp != 0 ? origin.sp : getfp());
  }
}

constexpr Initialiser LAST_STEPS[] = {
    [] {  // what was said at a high level is waiting for a soft interrupt that will never come
      if (log_intrq != nullptr) log_flushq(log_intrq);
    },
    errorq_panic,
    [] { callb_execute_class(CallbClass::panic, 0); },
    [] {
      panic_dump = 1;
      dumpsys();
    },
};

[[noreturn]] void give_up(Origin origin, const char* format, va_list args) {
  spl8();
  if (lock_try(&first_panic)) {
    panic_cpu = curcpu();
    panic_thread = curthread;
    curthread->t_preempt++;
    va_copy(panicargs, args);
    stop_other_cpus();
    panicstr = format;
    mark_stage(watchdog_bit != 0 ? "hang" : "panic");
  } else if (panic_cpu != curcpu()) {
    halt_for_good();
  }
  // Left set, these would let kernel_trap send a bad access in the steps below back into the code
  // that panicked, instead of into a nested panic.
  curthread->t_onfault = nullptr;
  curthread->t_ontrap = nullptr;
  // The first panic counts as 1, so the fifth entry powers off.
  if (++nesting > MAX_NESTING) prom_power_off();

  report(origin, format, args);
  if (watchdog_bit != 0) {
    print_other_threads();
    prom_power_off();
  }

  // The deadman's timer stays open, to end a dump that hangs.
  if (!on_high_interrupt(curcpu())) splx(XCALL_LEVEL);
  while (steps_begun < count_of(LAST_STEPS)) LAST_STEPS[steps_begun++]();
  prom_power_off();
}

[[noreturn]] void panic_from(Origin origin, const char* format, ...) {
  va_list args;
  va_start(args, format);
  give_up(origin, format, args);
}

}  // namespace

void vpanic(const char* format, va_list args) { give_up({}, format, args); }

void panic(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vpanic(format, args);
}

void panic_in_trap(regs* rp, const char* format, ...) {
  va_list args;
  va_start(args, format);
  curthread->t_panic_trap = rp;
  give_up({.trap = rp}, format, args);
}

void assertion_failed(const char* condition, const char* file, int line) {
  panic("assertion failed: %s, %s:%d", condition, file, line);
}

void kernel_stack_overflow(uintptr_t sp) {
  curthread->t_hardware_pil = MAX_LEVEL;
  panic_from({.sp = sp}, "kernel stack overflow");
}

void stop_for_panic(regs* rp) {
  flush_windows();
  board::cpu_interrupts(curcpu()->cpu_id).clear = ~0u;
  board::cpu_timer(curcpu()->cpu_id).limit = 0;
  // Set only after the flush: once it is seen, the panicking processor stops waiting and may walk
  // this stack, so the windows must be in memory by now.
  stopped_in[curcpu()->cpu_id] = rp;
  halt_for_good();
}

// There is nothing to boot into, so every way down ends the machine.
void mdboot(int, int, const char*) {
  if (mdboot_invoke_cb != 0) callb_execute_class(CallbClass::halt, 0);
  reset_leaves();
  prom_power_off();
}
