// The state of a trapped processor, and the machine's side of an LWP.
//
// A user program's register windows stay in the processor when it traps. Those that the kernel needs room for go to
// the LWP's window buffer, never to the user stack, and come back from there on return. So whoever wants to see or
// change them on the stack calls flush_user_windows_to_stack first.
#pragma once

#include <abi/context.h>
#include <kplt/sync_types.h>

struct _klwp;
struct k_siginfo;
struct proc;

// The trapped registers, in 64-bit slots of which the machine has the low words. Entry zero-extends them.
struct regs {
  int64_t r_tstate;
  int64_t r_g1, r_g2, r_g3, r_g4, r_g5, r_g6, r_g7;
  int64_t r_o0, r_o1, r_o2, r_o3, r_o4, r_o5, r_o6, r_o7;
  int64_t r_pc, r_npc, r_y;
  uint32_t r_psr;   // the real status word. A return to user level takes only PSR_EF from it.
  uint32_t r_trap;  // the trap type
};

constexpr uint_t TSTATE_ICC_SHIFT = 32;  // four bits, NZVC; the only part that a return takes from `r_tstate`
constexpr uint_t TSTATE_XCC_SHIFT = 36;  // a copy of them
constexpr uint_t TSTATE_ASI_SHIFT = 24;
constexpr int64_t TSTATE_CARRY = int64_t{1} << TSTATE_ICC_SHIFT;
constexpr int64_t TSTATE_ICC = int64_t{0xf} << TSTATE_ICC_SHIFT;
constexpr int64_t TSTATE_PRIVILEGED = 0x400;

constexpr uint_t PSR_ICC_SHIFT = 20;
constexpr uint32_t PSR_ICC = 0xfu << PSR_ICC_SHIFT;
constexpr uint32_t PSR_EF = 0x1000;  // floating point is enabled; in the kernel it always is

inline bool from_user(const regs* rp) { return (rp->r_tstate & TSTATE_PRIVILEGED) == 0; }

constexpr int RW_FP = 6;      // in `rw_in`: the caller's stack pointer
constexpr int RW_RETURN = 7;  // and the address of the call

constexpr size_t STACK_ALIGN = 8;
constexpr size_t MIN_FRAME = 96;        // a window, the hidden word and six argument words, aligned
constexpr size_t STACK_ARGUMENTS = 92;  // where a frame's seventh argument lies
constexpr int NWINDOWS = 8;

// User windows that are neither in the processor nor on the user stack, oldest first.
struct WindowBuffer {
  alignas(8) rwindow windows[NWINDOWS];
  uint32_t stack_pointers[NWINDOWS];  // where each belongs
  int count;
  // At user level, where every window that is not the user's is invalid: the invalid-window mask as the kernel keeps
  // it, which marks only the window above the oldest user window in the processor.
  uint32_t kernel_wim;
};

enum class ExtraWindow : int { absent = 0, present = 1, modified = 2 };
constexpr ExtraWindow XREGNONE = ExtraWindow::absent;

enum class PcbFlags : uint32_t { none = 0, no_signals = 0x4, step_pending = 0x10, watch_step_pending = 0x20 };
KIVRA_FLAG_SET(PcbFlags);

struct pcb {
  PcbFlags pcb_flags;
  uintptr_t pcb_trap0addr;
  uint32_t pcb_instr;
  ExtraWindow pcb_xregstat;
  rwindow pcb_xregs;
  int pcb_step;  // not 0 while single-stepping
  uintptr_t pcb_tracepc;

  // The last instruction that simulate_unimp was given.
  caddr_t mpcb_illexcaddr;
  uint32_t mpcb_illexcinsn;
};
using pcb_t = pcb;

// The faults that a debugger can trace.
enum class MachineFault : int {
  illegal_instruction = 1,
  privileged_instruction = 2,
  breakpoint = 3,
  trace = 4,
  access = 5,
  bounds = 6,
  integer_overflow = 7,
  integer_divide = 8,
  floating_point = 9,
  stack = 10,
  page = 11,
  watchpoint = 12,
};

extern "C" {

// Lays out the trap frame, window buffer and floating-point image below `top`, sets `lwp_regs` and `lwp_fpu`, and
// returns the initial stack pointer.
caddr_t lwp_stk_init(_klwp* lwp, caddr_t top);
void lwp_stk_fini(_klwp* lwp);

// Gives the child of a fork its parent's registers and buffered windows.
void lwp_forkregs(_klwp* parent, _klwp* child);
void lwp_freeregs(_klwp* lwp, bool is_exec);

// Sets what a new LWP's system call returns.
void lwp_setrval(_klwp* lwp, int first, int second);

// The general registers as a user context has them. setgregs takes only the condition codes of the status word, aligns
// the program counters, and keeps the system call's return from overwriting what it set.
void getgregs(_klwp* lwp, uint32_t* gregs);
void setgregs(_klwp* lwp, const uint32_t* gregs);

// Replaces all the LWP's buffered register windows with at most the newest NWINDOWS - 1 of a user context's.
void setgwins(_klwp* lwp, const gwindows_t* gwins);

// Gives a new LWP the general registers of a user context, as setgregs does.
void lwp_load(_klwp* lwp, const uint32_t* gregs);

// Resets the current LWP for a new image that starts at `entry`. The stack pointer is exec_set_sp's.
void setregs(uintptr_t entry);

// Enters user level for the first time, through post_syscall.
[[noreturn]] void lwp_rtt();

// Answers a user trap with a signal, unless a debugger that traces the fault takes it back.
void post_trap_signal(MachineFault fault, int sig, int code, uintptr_t address);

// Sends the current LWP into handler(sig, info or null, context), which must end by setting that context.
// Returns false if its stack cannot take the frame.
bool sendsig(int sig, k_siginfo* info, uintptr_t handler);

uintptr_t getuserpc();

WindowBuffer* lwp_windows(_klwp* lwp);

// Moves the current LWP's windows from the processor to its buffer.
void flush_user_windows();

// And on to the stack. Returns false if some could not be written: those stay in the buffer. With the buffer empty, the
// return to user level reads the current window from the stack at `r_o6`.
bool flush_user_windows_to_stack();

// Forgets the current LWP's windows.
void discard_user_windows();

// Processor capabilities for the auxiliary vector.
int get_hwcap_flags(bool in_kernel);

}  // extern "C"
