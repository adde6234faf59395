// Tells the assembly code where the members of the kernel's records lie, as absolute symbols.
#include <kplt/copy.h>
#include <kplt/cpu.h>
#include <kplt/mutex.h>
#include <kplt/trap.h>
#include <os/proc/syscall.h>
#include <os/thread/lwp.h>

#include "asm.h"
#include "kplt/mmu/entry.h"

// Each offset reaches the assembler as a compile-time constant: the "i" operand prints its value
// into a .set directive, so an offset of 8 for t_stk would give ".set T_STK, 8". The function
// below exists only to hold those directives. The static_asserts work the other way, checking
// separately written constants against the C++ definitions, so that a changed layout stops the
// build instead of misplacing a load or store.
#define EXPORT(name, value) asm(".globl " #name "\n.set " #name ", %0" : : "i"(value))

// Nothing calls this, so without gnu::used the compiler would drop the function, and the symbols
// with it.
[[gnu::used]] static void export_offsets() {
  EXPORT(T_STK, offsetof(kthread_t, t_stk));
  EXPORT(T_STKBASE, offsetof(kthread_t, t_stkbase));
  EXPORT(T_PC, offsetof(kthread_t, t_pcb.pc));
  EXPORT(T_SP, offsetof(kthread_t, t_pcb.sp));
  EXPORT(T_SAVED_PSR, offsetof(kthread_t, t_saved_psr));
  EXPORT(T_CPU, offsetof(kthread_t, t_cpu));
  EXPORT(T_PIL, offsetof(kthread_t, t_pil));
  EXPORT(T_HARDWARE_PIL, offsetof(kthread_t, t_hardware_pil));
  EXPORT(T_USER_WINDOW, offsetof(kthread_t, t_user_window));
  EXPORT(T_ASTFLAG, offsetof(kthread_t, _tu._t_astflag));
  EXPORT(T_POST_SYS_AST, offsetof(kthread_t, _tu._t_post_sys_ast));
  EXPORT(T_SYSNUM, offsetof(kthread_t, t_sysnum));
  EXPORT(T_PRE_SYS, offsetof(kthread_t, t_pre_sys));
  EXPORT(T_ONFAULT, offsetof(kthread_t, t_onfault));
  EXPORT(T_ONTRAP, offsetof(kthread_t, t_ontrap));
  EXPORT(T_LWP, offsetof(kthread_t, t_lwp));
  EXPORT(LWP_ARG, offsetof(klwp_t, lwp_arg));
  EXPORT(LWP_STATE, offsetof(klwp_t, lwp_state));
  // Not an offset but the enumerator's own value, to go with the byte at LWP_STATE.
  EXPORT(LWP_USER, raw(LwpState::user));
  EXPORT(LWP_SYSCALLS, offsetof(klwp_t, lwp_ru.sysc));
  EXPORT(OT_PREV, offsetof(on_trap_data, ot_prev));
  EXPORT(CPU_ID, offsetof(cpu_t, cpu_id));
  EXPORT(CPU_THREAD, offsetof(cpu_t, cpu_thread));
  EXPORT(CPU_RUNRUN, offsetof(cpu_t, cpu_runrun));
  EXPORT(CPU_BASE_SPL, offsetof(cpu_t, cpu_base_spl));
  EXPORT(CPU_SYSCALLS, offsetof(cpu_t, cpu_sysinfo.syscall));
  EXPORT(CPU_TRAPS, offsetof(cpu_t, cpu_sysinfo.trap));
}

static_assert(WINDOWS == NWINDOWS && FRAME == MIN_FRAME && USER_LIMIT == USERLIMIT && TAG_SHIFT == THREAD_TAG_SHIFT);
static_assert(PSR_ICC_AT == PSR_ICC_SHIFT && PSR_ICC_NZV == (PSR_ICC & ~(1u << PSR_ICC_SHIFT)) && PSR_FPU == PSR_EF);
static_assert(ASI_MMU_FLUSH == ASI_TLB_FLUSH && ASI_MMU_REGISTERS == ASI_MMU_CONTROL &&
              MMU_CONTEXT == MMU_CONTEXT_REGISTER && MMU_FLUSH_ALL == TLB_FLUSH_EVERYTHING);
// The slots of regs are 64 bits wide and the machine is big-endian, so + 4 picks the low word.
// r_psr is itself a word and takes no + 4.
static_assert(SAVED_G(1) == FRAME + offsetof(regs, r_g1) + 4 && SAVED_O(0) == FRAME + offsetof(regs, r_o0) + 4);
static_assert(SAVED_PC == FRAME + offsetof(regs, r_pc) + 4 && SAVED_Y == FRAME + offsetof(regs, r_y) + 4);
static_assert(SAVED_PSR == FRAME + offsetof(regs, r_psr) && TRAP_FRAME == FRAME + sizeof(regs));
static_assert(BUFFER_POINTERS == TRAP_FRAME + offsetof(WindowBuffer, stack_pointers));
static_assert(BUFFER_COUNT == TRAP_FRAME + offsetof(WindowBuffer, count));
static_assert(BUFFER_KERNEL_WIM == TRAP_FRAME + offsetof(WindowBuffer, kernel_wim));
static_assert(offsetof(on_trap_data, ot_jmpbuf) == 0);
// The sizes decide which loads and stores fit: a halfword, a byte, a byte, and one word for the
// whole of _tu. With system equal to 0, that state can be stored from %g0.
static_assert(sizeof(kthread_t::t_sysnum) == 2 && sizeof(kthread_t::t_pre_sys) == 1 && sizeof(LwpState) == 1 &&
              raw(LwpState::system) == 0 && sizeof(kthread_t::_tu) == 4);
// A table index becomes a byte offset by a shift alone, which works only while an entry's size is
// a power of two.
static_assert(sizeof(sysent_t) == 1 << SYSENT_SHIFT && offsetof(sysent_t, sy_callc) == SY_CALLC &&
              NSYSCALL == 1 << SYSCALL_NUMBER_BITS);
static_assert(sizeof(lrusage::sysc) == 8 && offsetof(klwp_t, lwp_ru.sysc) % 8 == 0);
static_assert(sizeof(cpu_sysinfo_t::syscall) == 4);
static_assert(offsetof(klwp_t, lwp_arg) % 8 == 0 && alignof(klwp_t) >= 8, "the trap code stores pairs of arguments");
