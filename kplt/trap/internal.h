// What the trap code's C++ and its assembly know of each other.
#pragma once

#include <kplt/copy.h>
#include <kplt/trap.h>
#include <os/proc/syscall.h>
#include <vm/types.h>

#include "asm.h"

enum class Trap : uint32_t {
  instruction_fault = TRAP_TEXT_FAULT,
  illegal_instruction = 0x02,
  privileged_instruction = 0x03,
  fp_disabled = 0x04,
  window_overflow = TRAP_WINDOW_OVERFLOW,
  window_underflow = TRAP_WINDOW_UNDERFLOW,
  misaligned = 0x07,
  fp_exception = 0x08,
  data_fault = TRAP_DATA_FAULT,
  tag_overflow = 0x0a,
  instruction_bus_error = 0x21,
  coprocessor_disabled = 0x24,
  data_bus_error = 0x29,
  divide_by_zero = 0x2a,
  store_bus_error = 0x2b,
};

constexpr Trap soft_trap(uint32_t number) { return Trap(TRAP_SOFTWARE + number); }

// The part of a register's slot that the machine has.
inline uint32_t word(int64_t slot) { return static_cast<uint32_t>(slot); }
inline void set_word(int64_t& slot, uint32_t value) { reinterpret_cast<uint32_t*>(&slot)[1] = value; }

inline void jump_to(regs* rp, uint32_t pc) {
  rp->r_pc = pc;
  rp->r_npc = pc + 4;
}

inline void step_over(regs* rp) {
  set_word(rp->r_pc, word(rp->r_npc));
  set_word(rp->r_npc, word(rp->r_npc) + 4);
}

extern "C" {

// Called from table.S. The trap code calls a system call's handler from the window of the trap, so that it runs one
// window nearer the trap than it would below a function of the kernel's, and its deepest calls spill and fill a window
// fewer. It enters and ends the usual call itself. syscall_enter enters any other (a number out of range, or any call
// of a thread that pre_syscall must see) and returns the handler, unless the call is over already; post_syscall ends
// a call whose thread asks for it. The trap code has stored the six argument registers in `lwp_arg` already, and
// passes the handler the first six words of `lwp_arg`: so they are the argument registers still when syscall_enter
// returns, also after a stop at which a debugger changed them.
syscall_direct_t* syscall_enter(regs* rp);
void user_fault(regs* rp, uint32_t fault_status, caddr_t fault_address, Trap trap);
void user_trap(regs* rp, uint32_t fault_status, caddr_t fault_address);
void kernel_trap(regs* rp, uint32_t fault_status, caddr_t fault_address);
void interrupt_trap(regs* rp, int level);
void user_attention(regs* rp);
void user_window_wanted(regs* rp);
void user_first_return(regs* rp);
[[noreturn]] void kernel_stack_overflow(uintptr_t sp);

// Called from windows.S.
void finish_switch(kthread_t* previous);
[[noreturn]] void interrupt_thread();

// In windows.S.
kthread_t* switch_stacks(kthread_t* next);
void interrupt_thread_start();
void call_on_stack(void (*function)(int), int argument, caddr_t top);

// In guarded.S, with guarded_copy().
extern const char guarded_start[], guarded_end[];
int guarded_zero(void* to, size_t size);
int guarded_move8(void* to, const void* from);
int guarded_move16(void* to, const void* from);
int guarded_move32(void* to, const void* from);
int guarded_move64(void* to, const void* from);
int guarded_move_lock(void* to, void* lock);

}  // extern "C"

// The long way for a window that the fast paths could not move. Each posts a signal when the stack is bad.
bool store_user_windows();
void fetch_current_window();
void fetch_caller_window();

// Stops for the debugger if it traces the fault, and sends the signal unless it says otherwise.
void raise_for_trap(MachineFault fault, k_siginfo& info);

// Watchpoints. The first says whether the fault needs nothing more; the second ends a step whose instruction has run.
bool handle_watched_fault(const regs* rp, caddr_t address, seg_rw rw);
bool finish_step(const regs* rp);

// One of the 32 registers that the current LWP's code sees.
uint32_t user_register(uint_t number);

// Panics with the registers and the stack of the code that trapped.
[[noreturn]] void panic_in_trap(regs* rp, const char* format, ...);

// Level 15: another processor has panicked.
[[noreturn]] void stop_for_panic(regs* rp);

// The launcher sets this from outside when the machine seems hung; the next interrupt then panics, showing all threads.
extern "C" volatile int watchdog_bit;
