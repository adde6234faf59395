// The machine's side of an LWP: its trap frame, its buffer of register windows, and the frame of a signal handler.
//
// The windows in the buffer and those still in the processor never number more than NWINDOWS - 1 together, which is
// what lets the return to user level put them all back.
#include <kplt/fpu.h>
#include <kplt/switch.h>
#include <os/proc/proc.h>
#include <os/signal/signal.h>
#include <os/user_ptr.h>
#include <sparc/context.h>

#include "internal.h"

namespace {

// What lies at an LWP's `t_stk`.
struct StackTop {
  // Room at the stack pointer for the register window that a spill stores there.
  char frame[MIN_FRAME];
  regs registers;
  WindowBuffer buffer;
  kfpu_t fpu;
};
// The assembly reaches the buffer by this number, and lwp_windows() by stepping one `regs` past
// `lwp_regs`, so nothing may come between the two members.
static_assert(offsetof(StackTop, buffer) == BUFFER_WINDOWS);

// What a handler finds at its stack pointer. Windows that could not be stored follow it.
struct SignalFrame {
  char frame[MIN_FRAME];
  ucontext_t context;
  k_siginfo_t info;
  fq fp_queue[FP_QUEUE_MAX];
};

// Seven globals and eight outs. %g0 is always zero and has no slot.
constexpr int REGISTERS_IN_FRAME = 15;  // %g1 to %o7
// Registers are numbered as in instructions: 0 to 7 the globals, 8 to 15 the outs, 16 to 23 the
// locals, 24 to 31 the ins.
constexpr uint_t FIRST_LOCAL = 16;
constexpr uint_t FIRST_IN = 24;

// Treats the slots from `r_g1` on as an array, so they must stay in a row: %g1 is index 0 and %o0
// index 7.
int64_t* slots_of(regs* rp) { return &rp->r_g1; }

void forget_windows(klwp_t* lwp) {
  // Windows still in the processor must reach the buffer before the count is cleared, or a later
  // spill would bring them back.
  if (lwp == curlwp()) flush_user_windows();
  lwp_windows(lwp)->count = 0;
}

// The handler has set the registers: the system call's return must leave them alone.
void keep_registers(klwp_t* lwp) {
  kthread_t* t = lwp->lwp_thread;
  // Outside a system call the current thread has no call's return that could overwrite the
  // registers. For another thread the flags are set regardless.
  if (t == curthread && t->t_sysnum == 0) return;
  lwp->lwp_eosys = true;
  set_post_sys(t);
}

// An aligned address that could not be used gives SIGSEGV; a misaligned one, such as an odd
// number, gives SIGILL.
void bad_stack(uint32_t sp) {
  if (is_aligned(sp, STACK_ALIGN)) {
    post_trap_signal(MachineFault::stack, SIGSEGV, SEGV_MAPERR, sp);
  } else {
    post_trap_signal(MachineFault::stack, SIGILL, ILL_BADSTK, sp);
  }
}

// On failure the signal is posted already, so callers just give up.
bool read_window(uint32_t sp, rwindow& window) {
  if (is_aligned(sp, STACK_ALIGN) && UserPtr<rwindow>(sp).read(window) == 0) return true;
  bad_stack(sp);
  return false;
}

// Drops whatever the buffer held. The one window left is the current one, with `sp` as its stack
// pointer.
void hold_only(WindowBuffer* buffer, const rwindow& window, uint32_t sp) {
  buffer->windows[0] = window;
  buffer->stack_pointers[0] = sp;
  buffer->count = 1;
}

// Writes only the entries in use, not the whole `gwindows_t`. The count is its first member, hence
// the write at the bare address.
bool write_unstored_windows(UserPtr<gwindows_t> to, const WindowBuffer& buffer) {
  const uintptr_t base = to.address();
  return to.as<int32_t>().write(buffer.count) == 0 &&
         UserPtr<uint32_t>(base + offsetof(gwindows_t, spbuf)).write(buffer.stack_pointers, buffer.count) == 0 &&
         UserPtr<rwindow>(base + offsetof(gwindows_t, wbuf)).write(buffer.windows, buffer.count) == 0;
}

bool write_signal_frame(uintptr_t sp, ucontext_t& context, const k_siginfo_t* info) {
  klwp_t* lwp = curlwp();
  if (lwp_windows(lwp)->count != 0) {
    // sendsig() has left room here, just past the frame, whenever the flush could not store every
    // window.
    context.uc_mcontext.gwins = reinterpret_cast<gwindows_t*>(sp + sizeof(SignalFrame));
    if (!write_unstored_windows(UserPtr<gwindows_t>(context.uc_mcontext.gwins), *lwp_windows(lwp))) return false;
  }

  fpregset_t& fp = context.uc_mcontext.fpregs;
  // The context must point at the copy of the queue in the user's frame, not at the kernel's. With
  // an empty queue the pointer is null and the write below covers no entries.
  fp.fpu_q = fp.fpu_qcnt != 0 ? reinterpret_cast<fq*>(sp + offsetof(SignalFrame, fp_queue)) : nullptr;
  if (UserPtr<fq>(fp.fpu_q).write(lwp->lwp_fpu->fpu_q, fp.fpu_qcnt) != 0) return false;

  // The context goes out after its two pointers are set, as it is copied whole.
  return UserPtr<ucontext_t>(sp + offsetof(SignalFrame, context)).write(context) == 0 &&
         (info == nullptr || UserPtr<k_siginfo_t>(sp + offsetof(SignalFrame, info)).write(*info) == 0);
}

}  // namespace

caddr_t lwp_stk_init(klwp_t* lwp, caddr_t top) {
  auto* stack_top = reinterpret_cast<StackTop*>(round_down(top - sizeof(StackTop), STACK_ALIGN));
  bzero(&stack_top->registers, sizeof(regs));
  bzero(&stack_top->fpu, sizeof(kfpu_t));
  // The windows themselves are not cleared: only entries below the count are read.
  stack_top->buffer.count = 0;
  lwp->lwp_regs = &stack_top->registers;
  lwp->lwp_fpu = &stack_top->fpu;
  return reinterpret_cast<caddr_t>(stack_top);
}

// All of an LWP's machine state lies on its stack.
void lwp_stk_fini(klwp_t*) {}
void lwp_freeregs(klwp_t*, bool) {}

WindowBuffer* lwp_windows(klwp_t* lwp) { return reinterpret_cast<WindowBuffer*>(lwp->lwp_regs + 1); }

void lwp_forkregs(klwp_t* parent, klwp_t* child) {
  // The parent's innermost windows may still be in the processor; without the flush the child
  // would lack them.
  if (parent == curlwp()) flush_user_windows();
  *child->lwp_regs = *parent->lwp_regs;
  const WindowBuffer* from = lwp_windows(parent);
  WindowBuffer* to = lwp_windows(child);
  to->count = from->count;
  memcpy(to->windows, from->windows, from->count * sizeof(rwindow));
  memcpy(to->stack_pointers, from->stack_pointers, from->count * sizeof(uint32_t));
}

// A clear carry tells the user's code that the call succeeded. The casts keep a negative value
// from spreading into the upper half of the 64-bit slot: -1 is stored as 0xffffffff.
void lwp_setrval(klwp_t* lwp, int first, int second) {
  lwp->lwp_regs->r_tstate &= ~TSTATE_CARRY;
  lwp->lwp_regs->r_o0 = uint32_t(first);
  lwp->lwp_regs->r_o1 = uint32_t(second);
}

void getgregs(klwp_t* lwp, uint32_t* gregs) {
  regs* rp = lwp->lwp_regs;
  // Shifts the condition codes down to bit 0 and up again to their place in the PSR. Of the real
  // PSR only the FPU bit is reported.
  gregs[GREG_PSR] = (rp->r_tstate & TSTATE_ICC) >> TSTATE_ICC_SHIFT << PSR_ICC_SHIFT | (rp->r_psr & PSR_EF);
  gregs[GREG_PC] = word(rp->r_pc);
  gregs[GREG_NPC] = word(rp->r_npc);
  gregs[GREG_Y] = word(rp->r_y);
  for (int n = 0; n < REGISTERS_IN_FRAME; n++) gregs[GREG_G1 + n] = word(slots_of(rp)[n]);
}

void setgregs(klwp_t* lwp, const uint32_t* gregs) {
  regs* rp = lwp->lwp_regs;
  // Only the condition codes are taken from the given PSR; its mode and interrupt level are
  // ignored. They are widened before the shift, as they belong in the upper half of `r_tstate`.
  rp->r_tstate = (rp->r_tstate & ~TSTATE_ICC) | int64_t{(gregs[GREG_PSR] & PSR_ICC) >> PSR_ICC_SHIFT}
                                                    << TSTATE_ICC_SHIFT;
  // Instructions lie at multiples of 4, so 0x10006 becomes 0x10004.
  rp->r_pc = round_down(gregs[GREG_PC], sizeof(uint32_t));
  rp->r_npc = round_down(gregs[GREG_NPC], sizeof(uint32_t));
  rp->r_y = gregs[GREG_Y];
  for (int n = 0; n < REGISTERS_IN_FRAME; n++) slots_of(rp)[n] = gregs[GREG_G1 + n];
  keep_registers(lwp);
}

void lwp_load(klwp_t* lwp, const uint32_t* gregs) { setgregs(lwp, gregs); }

void setgwins(klwp_t* lwp, const gwindows_t* gwins) {
  const int given = clamp(gwins->wbcnt, 0, GWINDOWS_MAX);
  // Keeps the last entries, which are the innermost windows. With NWINDOWS at 8 and 10 windows
  // given, entries 3 to 9 are kept and 0 to 2 dropped.
  const int count = min(given, NWINDOWS - 1);
  // Must come before the buffer is filled, since the flush in it writes there.
  forget_windows(lwp);
  WindowBuffer* buffer = lwp_windows(lwp);
  memcpy(buffer->stack_pointers, gwins->spbuf + given - count, count * sizeof(uint32_t));
  memcpy(buffer->windows, gwins->wbuf + given - count, count * sizeof(rwindow));
  buffer->count = count;
}

void setregs(uintptr_t entry) {
  klwp_t* lwp = curlwp();
  regs* rp = lwp->lwp_regs;
  // The stack pointer is the one register that outlives the clearing.
  const uint32_t sp = word(rp->r_o6);
  bzero(rp, sizeof *rp);
  bzero(lwp->lwp_fpu, sizeof(kfpu_t));
  rp->r_o6 = sp;
  jump_to(rp, round_down(entry, sizeof(uint32_t)));
  forget_windows(lwp);
  // Gives the new program a current window of zeros, in place of the old program's.
  hold_only(lwp_windows(lwp), {}, sp);
  keep_registers(lwp);
}

uintptr_t getuserpc() { return word(curlwp()->lwp_regs->r_pc); }

int get_hwcap_flags(bool) {
  constexpr int HAS_MULTIPLY = 0x1, HAS_DIVIDE = 0x2;
  return HAS_MULTIPLY | HAS_DIVIDE;
}

void flush_user_windows() {
  // Zero means that none of the user's windows is left in the processor, and there is nothing to
  // flush.
  if (read_once(curthread->t_user_window) != 0) flush_windows();
}

void discard_user_windows() { forget_windows(curlwp()); }

bool flush_user_windows_to_stack() {
  flush_user_windows();
  WindowBuffer* buffer = lwp_windows(curlwp());
  int stored = 0;
  for (int n = 0; n < buffer->count; n++) {
    const uint32_t sp = buffer->stack_pointers[n];
    const bool written = is_aligned(sp, STACK_ALIGN) && UserPtr<rwindow>(sp).write(buffer->windows[n]) == 0;
    // Counts only the unbroken run from the outermost window. If the second of three fails,
    // `stored` stays 1: the third may have reached the stack, but it stays in the buffer with the
    // second, and the count becomes 2.
    if (written && stored == n) stored++;
  }

  // The windows that go back to the processor must have no gaps, so all after a failure stay.
  buffer->count -= stored;
  memmove(buffer->windows, buffer->windows + stored, buffer->count * sizeof(rwindow));
  memmove(buffer->stack_pointers, buffer->stack_pointers + stored, buffer->count * sizeof(uint32_t));
  return buffer->count == 0;
}

bool store_user_windows() {
  if (flush_user_windows_to_stack()) return true;
  // After the move down, entry 0 is the first window that could not be stored.
  bad_stack(lwp_windows(curlwp())->stack_pointers[0]);
  return false;
}

void fetch_current_window() {
  const uint32_t sp = word(curlwp()->lwp_regs->r_o6);
  rwindow window;
  if (read_window(sp, window)) hold_only(lwp_windows(curlwp()), window, sp);
}

// After an underflow the current window is the only one.
void fetch_caller_window() {
  // Brings the current window into entry 0, where its frame pointer gives the caller's stack
  // pointer.
  flush_user_windows();
  WindowBuffer* buffer = lwp_windows(curlwp());
  const uint32_t sp = buffer->windows[0].rw_in[RW_FP];
  rwindow caller;
  if (!read_window(sp, caller) || buffer->count != 1) return;
  // The buffer runs from the outermost window to the innermost, so the caller takes entry 0 and
  // the current window moves to entry 1.
  buffer->windows[1] = std::exchange(buffer->windows[0], caller);
  buffer->stack_pointers[1] = std::exchange(buffer->stack_pointers[0], sp);
  buffer->count = 2;
}

uint32_t user_register(uint_t number) {
  klwp_t* lwp = curlwp();
  // The slots start at %g1, hence the 1 less: %o0 is number 8 and index 7.
  if (number < FIRST_LOCAL) return number == 0 ? 0 : word(slots_of(lwp->lwp_regs)[number - 1]);

  flush_user_windows();
  const WindowBuffer* buffer = lwp_windows(lwp);
  rwindow window{};
  if (buffer->count != 0) {
    // The last entry is the current window. With an empty buffer it has been stored on the user's
    // stack, at %o6; if it can't be read there the answer is 0, and no signal is posted.
    window = buffer->windows[buffer->count - 1];
  } else if (UserPtr<rwindow>(word(lwp->lwp_regs->r_o6)).read(window) != 0) {
    return 0;
  }
  return number < FIRST_IN ? window.rw_local[number - FIRST_LOCAL] : window.rw_in[number - FIRST_IN];
}

bool sendsig(int sig, k_siginfo_t* info, uintptr_t handler) {
  klwp_t* lwp = curlwp();
  regs* rp = lwp->lwp_regs;
  stack_t& alternate = lwp->lwp_sigaltstack;
  // A handler that interrupts another on the alternate stack goes on below it, from %o6, and does
  // not start at the top again.
  const bool changes_stack = curproc()->p_user.u_sigonstack.contains(sig) &&
                             !has(alternate.ss_flags, StackFlags::on_stack | StackFlags::disabled);

  ucontext_t context;
  // Has to precede the choice of `sp`, since windows left in the buffer need room for a
  // `gwindows_t` past the frame.
  const bool all_stored = flush_user_windows_to_stack();
  savecontext(&context, &lwp->lwp_sigoldmask);
  const uintptr_t top =
      changes_stack ? reinterpret_cast<uintptr_t>(alternate.ss_sp) + alternate.ss_size : word(rp->r_o6);
  const uintptr_t sp = round_down(top - sizeof(SignalFrame) - (all_stored ? 0 : sizeof(gwindows_t)), STACK_ALIGN);
  // Nothing in the trap frame has changed yet, nor is the alternate stack marked as in use.
  if (!write_signal_frame(sp, context, info)) return false;

  if (changes_stack) {
    alternate.ss_flags |= StackFlags::on_stack;
    // A failure only leaves the user's copy of the stack's state out of date, so it is ignored.
    if (lwp->lwp_ustack != 0) (void)UserPtr<stack_t>(lwp->lwp_ustack).write(alternate);
  }
  // The queue now lies in the signal frame, and the handler starts with an empty one.
  lwp->lwp_fpu->fpu_qcnt = 0;
  lwp->lwp_oldcontext = sp + offsetof(SignalFrame, context);

  // Makes the interrupted code look like the handler's caller, so that a walk up the stack
  // continues into it. It needs the old %o6 and pc, so it must come before they are replaced
  // below.
  rwindow window{};
  window.rw_in[RW_FP] = word(rp->r_o6);
  window.rw_in[RW_RETURN] = word(rp->r_pc);
  hold_only(lwp_windows(lwp), window, sp);
  // The handler's three arguments: the signal, the address of its information or 0, and the
  // address of the saved context.
  rp->r_o0 = sig;
  rp->r_o1 = info != nullptr ? sp + offsetof(SignalFrame, info) : 0;
  rp->r_o2 = lwp->lwp_oldcontext;
  rp->r_o6 = sp;
  jump_to(rp, round_down(handler, sizeof(uint32_t)));
  return true;
}
