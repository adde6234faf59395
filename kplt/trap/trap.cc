// Traps other than interrupts: system calls, faults and their signals, and the last steps before user level.
#include <abi/trap.h>
#include <kplt/atomic.h>
#include <kplt/copy.h>
#include <kplt/fpu.h>
#include <kplt/hat.h>
#include <kplt/segkmem.h>
#include <kplt/switch.h>
#include <os/guards.h>
#include <os/lib/misc.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>
#include <os/signal/signal.h>
#include <os/time/clock.h>
#include <sparc/instruction.h>
#include <vm/as.h>
#include <vm/as_fault.h>
#include <vm/syscalls.h>

#include "internal.h"

namespace {

constexpr int64_t TSTATE_PRIMARY_SPACE = int64_t{0x80} << TSTATE_ASI_SHIFT;

// What the MMU says of a fault.
struct Access {
  caddr_t address;
  seg_rw rw;
  fault_type type;
};

Access decode_fault(const regs* rp, Trap trap, uint32_t status, caddr_t address) {
  constexpr uint32_t IS_STORE = 0x80;
  constexpr uint32_t KIND = 0x1c, KIND_PROTECTION = 0x08, KIND_PRIVILEGE = 0x0c;
  const bool denied = (status & KIND) == KIND_PROTECTION || (status & KIND) == KIND_PRIVILEGE;
  const fault_type type = denied ? F_PROT : F_INVAL;
  if (trap == Trap::instruction_fault) return {reinterpret_cast<caddr_t>(word(rp->r_pc)), S_EXEC, type};
  return {address, (status & IS_STORE) != 0 ? S_WRITE : S_READ, type};
}

// Entry stores only the low words, and only what the return needs of `r_tstate`.
void widen(regs* rp) {
  const int64_t icc = (rp->r_psr & PSR_ICC) >> PSR_ICC_SHIFT;
  rp->r_tstate =
      icc << TSTATE_XCC_SHIFT | icc << TSTATE_ICC_SHIFT | TSTATE_PRIMARY_SPACE | (rp->r_tstate & TSTATE_PRIVILEGED);
  auto* halves = reinterpret_cast<uint32_t*>(rp);
#pragma GCC unroll 18
  for (size_t slot = offsetof(regs, r_g1); slot <= offsetof(regs, r_y); slot += sizeof(int64_t)) {
    halves[slot / sizeof(uint32_t)] = 0;
  }
}

// Charges a scope to a microstate, for a thread that keeps them.
class [[nodiscard]] InMicrostate : Immovable {
 public:
  explicit InMicrostate(Microstate state) : kept_(has(curthread->t_proc_flag, LwpFlags::microstates)) {
    if (kept_) previous_ = new_mstate(curthread, state);
  }
  ~InMicrostate() {
    if (kept_) new_mstate(curthread, previous_);
  }

 private:
  bool kept_;
  Microstate previous_ = Microstate::user;
};

// A scope spent in the kernel on behalf of user code, outside a system call.
class AwayFromUser : InMicrostate {
 public:
  explicit AwayFromUser(Microstate state) : InMicrostate(state) { curlwp()->lwp_state = LwpState::system; }
  ~AwayFromUser() { curlwp()->lwp_state = LwpState::user; }
};

// An address just below the stack, which grows to take it in: rare, so out of the way of every other fault.
[[gnu::noinline]] faultcode_t fault_after_growing(as* space, caddr_t addr, fault_type type, seg_rw rw) {
  if (addr >= curproc()->p_usrstack || !grow(addr)) return Fault::no_mapping;
  return as_fault(space->a_hat, space, addr, 1, type, rw);
}

// Resolves a fault of the current thread. A kernel address goes to `kas`, and only if `from_kernel`; any other goes to
// the process's address space, growing its stack if that is what the address needs.
//
// Inlined, with resolve and as_fault's routing, into both callers, so that the trap's own frame calls the segment's
// driver: every frame above the deepest point of a fault costs a window overflow on the way down, and one of the
// program's windows put back on the way out.
[[gnu::always_inline]] inline faultcode_t pagefault(caddr_t addr, fault_type type, seg_rw rw, bool from_kernel) {
  const auto address = reinterpret_cast<uintptr_t>(addr);
  const bool kernel_address = address >= KERNELBASE;
  as* space = kernel_address ? &kas : curproc()->p_as;
  if (kernel_address ? !from_kernel : space == &kas) return Fault::no_mapping;

  if (type == F_PROT && rw == S_WRITE) {
    switch (examine_denied_write(space->a_hat, address, from_kernel)) {
      case DeniedWrite::allowed: return Fault::none;
      case DeniedWrite::unmapped: type = F_INVAL; break;
      case DeniedWrite::forbidden: break;
    }
  }

  const faultcode_t result = as_fault_inline(space->a_hat, space, addr, 1, type, rw);
  if (result == Fault::no_mapping && !kernel_address) [[unlikely]]
    return fault_after_growing(space, addr, type, rw);
  return result;
}

// Counts a minor fault for the LWP, if there is one: a fault that read nothing.
[[gnu::always_inline]] inline faultcode_t resolve(const Access& access, bool from_kernel) {
  klwp_t* lwp = curlwp();
  const uint64_t reads = lwp != nullptr ? lwp->lwp_ru.inblock : 0;
  const faultcode_t result = pagefault(access.address, access.type, access.rw, from_kernel);
  if (lwp != nullptr && !failed(result) && lwp->lwp_ru.inblock == reads) lwp->lwp_ru.minflt++;
  return result;
}

// The address that the load, store or jump at the pc computes.
uintptr_t effective_address(const regs* rp) {
  fp_inst_type instruction;
  if (default_fuiword32(reinterpret_cast<void*>(word(rp->r_pc)), &instruction.word) != 0) return word(rp->r_pc);
  const uint32_t offset = instruction.ibit() ? instruction.simm13() : user_register(instruction.rs2());
  return user_register(instruction.rs1()) + offset;
}

// The MMU may tell only the page.
caddr_t exact_address(const regs* rp, const Access& access) {
  if (access.rw == S_EXEC) return access.address;
  const auto computed = reinterpret_cast<caddr_t>(effective_address(rp));
  return round_down(computed, PAGESIZE) == round_down(access.address, PAGESIZE) ? computed : access.address;
}

void user_page_fault(const regs* rp, const Access& access) {
  const faultcode_t result = resolve(access, false);
  if (!failed(result)) [[likely]] {
    klwp_t* lwp = curlwp();
    lwp->lwp_lastfault = raw(MachineFault::page);
    lwp->lwp_lastfaddr = access.address;
    return;
  }

  k_siginfo_t info{};
  info.fault.addr = exact_address(rp, access);
  if (fault_kind(result) == Fault::object) {
    if (fault_errno(result) == EINTR) return aston(curthread);  // the access is made again after the signal
    info.si_signo = SIGBUS;
    info.si_code = BUS_OBJERR;
    info.si_errno = fault_errno(result);
    return raise_for_trap(MachineFault::access, info);
  }
  const bool forbidden = fault_kind(result) == Fault::protection;
  if (forbidden && access.rw == S_EXEC) report_stack_exec(curproc(), access.address);
  info.si_signo = SIGSEGV;
  info.si_code = forbidden ? SEGV_ACCERR : SEGV_MAPERR;
  raise_for_trap(MachineFault::bounds, info);
}

void signal_for_trap(regs* rp, caddr_t fault_address) {
  const uintptr_t pc = word(rp->r_pc);
  switch (uint32_t(rp->r_trap)) {
    case raw(Trap::illegal_instruction):
    case raw(Trap::fp_disabled):
    case raw(Trap::fp_exception): return post_trap_signal(MachineFault::illegal_instruction, SIGILL, ILL_ILLOPC, pc);
    case raw(Trap::privileged_instruction):
      return post_trap_signal(MachineFault::privileged_instruction, SIGILL, ILL_PRVOPC, pc);
    case raw(Trap::coprocessor_disabled):
      return post_trap_signal(MachineFault::illegal_instruction, SIGILL, ILL_COPROC, pc);
    case raw(Trap::misaligned):
      return post_trap_signal(MachineFault::access, SIGBUS, BUS_ADRALN, effective_address(rp));
    case raw(Trap::instruction_bus_error): return post_trap_signal(MachineFault::access, SIGBUS, BUS_ADRERR, pc);
    case raw(Trap::data_bus_error):
    case raw(Trap::store_bus_error):
      return post_trap_signal(MachineFault::access, SIGBUS, BUS_ADRERR, reinterpret_cast<uintptr_t>(fault_address));
    case raw(Trap::tag_overflow): return post_trap_signal(MachineFault::access, SIGEMT, EMT_TAGOVF, pc);
    case raw(Trap::divide_by_zero):
    case raw(soft_trap(SOFT_TRAP_DIVIDE_BY_ZERO)):
      return post_trap_signal(MachineFault::integer_divide, SIGFPE, FPE_INTDIV, pc);
    case raw(soft_trap(SOFT_TRAP_BREAKPOINT)):
      return post_trap_signal(MachineFault::breakpoint, SIGTRAP, TRAP_BRKPT, pc);
    default: return post_trap_signal(MachineFault::illegal_instruction, SIGILL, ILL_ILLTRP, pc);
  }
}

// Makes the interrupted kernel code call longjmp.
void recover_at(regs* rp, label_t* label) {
  rp->r_o0 = reinterpret_cast<uintptr_t>(label);
  jump_to(rp, reinterpret_cast<uintptr_t>(longjmp));
}

bool in_guarded_access(const regs* rp) {
  const auto* pc = reinterpret_cast<const char*>(word(rp->r_pc));
  return pc >= guarded_start && pc < guarded_end;
}

// Returns 0 if the access may be made again, or else its error number.
int kernel_page_fault(const Access& access, bool is_expected) {
  kthread_t* t = curthread;
  const bool may_block = panicstr == nullptr && t->t_pil <= LOCK_LEVEL && !on_high_interrupt(t->t_cpu);
  if (!may_block || (is_user_range(access.address, 1) && !is_expected)) return EFAULT;

  // The access is made again on the address space that this processor has loaded. Were that not the process's own,
  // the fault would be resolved in the wrong one, and come back for ever.
  ASSERT(!is_user_range(access.address, 1) || hat_is_loaded(curproc()->p_as->a_hat));

  InMicrostate state{Microstate::kernel_fault};
  label_t* recovery = std::exchange(t->t_onfault, nullptr);
  const faultcode_t result = resolve(access, true);
  t->t_onfault = recovery;
  if (!failed(result)) return 0;
  return fault_kind(result) == Fault::object ? fault_errno(result) : EFAULT;
}

const char* name_of(Trap trap) {
  switch (trap) {
    case Trap::instruction_fault: return "instruction fault";
    case Trap::illegal_instruction: return "illegal instruction";
    case Trap::misaligned: return "misaligned address";
    case Trap::data_fault: return "data fault";
    case Trap::data_bus_error: return "bus error";
    case Trap::divide_by_zero: return "division by zero";
    default: return trap == soft_trap(SOFT_TRAP_CHECK_FAILED) ? "undefined behaviour" : "unexpected trap";
  }
}

void load_arguments(klwp_t* lwp, const regs* rp) {
  lwp->lwp_arg[0] = word(rp->r_o0);
  lwp->lwp_arg[1] = word(rp->r_o1);
  lwp->lwp_arg[2] = word(rp->r_o2);
  lwp->lwp_arg[3] = word(rp->r_o3);
  lwp->lwp_arg[4] = word(rp->r_o4);
  lwp->lwp_arg[5] = word(rp->r_o5);
}

// The way in when `t_pre_sys` asks for it, apart so that the usual way needs no window of its own. A debugger that
// stops the call may change its argument registers, and the handler takes its arguments from `lwp_arg`.
[[gnu::noinline]] syscall_direct_t* enter_traced(const regs* rp, uint32_t entry, uint32_t number) {
  if (pre_syscall(number) != 0) {
    post_syscall(0, 0);
    return nullptr;
  }
  load_arguments(curlwp(), rp);
  return sysent[entry].sy_callc;
}

}  // namespace

syscall_direct_t* syscall_enter(regs* rp) {
  kthread_t* t = curthread;
  klwp_t* lwp = t->t_lwp;
  lwp->lwp_state = LwpState::system;
  lwp->lwp_ru.sysc++;

  uint32_t entry = word(rp->r_g1);
  uint32_t number = entry;
  if (number - 1 >= NSYSCALL - 1) [[unlikely]] {
    if (entry == SYS_indir) number = word(rp->r_o0);
    if (number - 1 >= NSYSCALL - 1) entry = number = SYS_NONE;
  }
  t->t_sysnum = number;
  if (t->t_pre_sys) [[unlikely]]
    return enter_traced(rp, entry, number);
  return sysent[entry].sy_callc;
}

void user_fault(regs* rp, uint32_t fault_status, caddr_t fault_address, Trap trap) {
  AwayFromUser away{trap == Trap::data_fault ? Microstate::data_fault : Microstate::text_fault};
  const Access access = decode_fault(rp, trap, fault_status, fault_address);
  const bool watched = curproc()->p_warea != nullptr || curlwp()->lwp_watchtrap;
  if (watched && handle_watched_fault(rp, exact_address(rp, access), access.rw)) return;
  user_page_fault(rp, access);
}

void user_trap(regs* rp, uint32_t, caddr_t fault_address) {
  const Trap trap{rp->r_trap};
  AwayFromUser away{Microstate::trap};
  widen(rp);
  if (trap == Trap::window_overflow) {
    store_user_windows();
  } else if (trap == Trap::window_underflow) {
    fetch_caller_window();
  } else if (trap == soft_trap(SOFT_TRAP_FLUSH_WINDOWS)) {
    if (store_user_windows()) step_over(rp);
  } else if (trap == soft_trap(SOFT_TRAP_FIX_ALIGNMENT)) {
    curproc()->p_fixalignment = true;
    step_over(rp);
  } else if (!simulate_user_trap(rp, raw(trap))) {
    signal_for_trap(rp, fault_address);
  }
}

void kernel_trap(regs* rp, uint32_t fault_status, caddr_t fault_address) {
  kthread_t* t = curthread;
  const Trap trap{rp->r_trap};
  const bool is_bad_access = trap == Trap::data_fault || trap == Trap::misaligned || trap == Trap::data_bus_error ||
                             trap == Trap::store_bus_error;
  if (is_bad_access && t->t_ontrap != nullptr) return recover_at(rp, &t->t_ontrap->ot_jmpbuf);

  const bool is_expected = in_guarded_access(rp) || t->t_onfault != nullptr;
  int error = EFAULT;
  if (trap == Trap::data_fault)
    error = kernel_page_fault(decode_fault(rp, trap, fault_status, fault_address), is_expected);
  if (error == 0) return;

  if (!is_bad_access || !is_expected) {
    panic_in_trap(rp, "%s (trap 0x%x) at pc 0x%x, address %p", name_of(trap), rp->r_trap, word(rp->r_pc),
                  is_bad_access ? fault_address : nullptr);
  }
  if (in_guarded_access(rp)) {
    rp->r_o0 = error;
    jump_to(rp, word(rp->r_o7) + 8);
  } else {
    t->t_lofault = error;
    recover_at(rp, t->t_onfault);
  }
}

void raise_for_trap(MachineFault fault, k_siginfo_t& info) {
  klwp_t* lwp = curlwp();
  lwp->lwp_lastfault = raw(fault);
  lwp->lwp_lastfaddr = static_cast<caddr_t>(info.fault.addr);
  if (info.fault.pc == nullptr) info.fault.pc = reinterpret_cast<caddr_t>(getuserpc());
  const bool traced = curproc()->p_fltmask.contains(raw(fault));
  if (traced && stop_on_fault(raw(fault), &info) == 0) return;
  trapsig(&info, true);
  aston(curthread);
}

void post_trap_signal(MachineFault fault, int sig, int code, uintptr_t address) {
  k_siginfo_t info{};
  info.si_signo = sig;
  info.si_code = code;
  info.fault.addr = reinterpret_cast<void*>(address);
  info.fault.trapno = curlwp()->lwp_regs->r_trap;
  raise_for_trap(fault, info);
}

// The return to user level comes back here for as long as the thread has an AST or its processor wants it preempted.
void user_attention(regs* rp) {
  kthread_t* t = curthread;
  AwayFromUser away{Microstate::system};
  ASSERT(getpil() == 0 && t->t_preempt == 0);
  finish_step(rp);

  if (t->_tu._t_astflag != 0) {
    t->_tu._t_astflag = 0;
    t->_tu._t_sig_check = 0;
    membar_sync();
    if (act_on_requests()) set_sig_check(t);
    if (t->t_lwp->lwp_oweupc != 0) profil_tick(word(rp->r_pc));
    if (t->t_rprof != nullptr) realsigprof(0, 0);
  }
  give_way();
}

void user_window_wanted(regs*) {
  AwayFromUser away{Microstate::trap};
  fetch_current_window();
}

void user_first_return(regs* rp) { post_syscall(word(rp->r_o0), word(rp->r_o1)); }
