// Routing the user traps that software may finish.
//
// This processor refuses quad precision and the later architecture's instructions under four different traps, so it is
// the instruction that decides where a trap goes:
//
//   floating-point operations                  fp_precise, also for an enabled IEEE exception
//   branches and moves on a floating condition _fp_iu_simulator
//   POPC, quad loads and stores                simulate_unimp
#include <kplt/copy.h>
#include <kplt/fpu.h>
#include <kplt/trap/internal.h>
#include <os/copy.h>
#include <os/proc/proc.h>
#include <sparc/context.h>
#include <sparc/fixup.h>
#include <sparc/fpu.h>

#include "unit.h"

namespace {

void* user_window(const regs* rp) { return reinterpret_cast<void*>(word(rp->r_o6)); }

// Enters the process's own handler for the trap, if it has one, in a new window.
bool enter_user_handler(regs* rp, UserTrap type) {
  const uintptr_t* table = read_once(curproc()->p_utraps);
  const uintptr_t handler = table != nullptr ? read_once(table[raw(type)]) : 0;
  if (handler == 0) return false;
  if (!store_user_windows()) return true;  // that has posted a signal

  constexpr uint32_t FIRST_OUT = 8;
  WindowBuffer* buffer = lwp_windows(curlwp());
  rwindow& window = buffer->windows[0] = {};
  for (uint32_t i = 0; i < count_of(window.rw_in); i++) window.rw_in[i] = frame_register(rp, FIRST_OUT + i);
  window.rw_local[6] = word(rp->r_pc);
  window.rw_local[7] = word(rp->r_npc);
  rp->r_o6 = buffer->stack_pointers[0] = word(rp->r_o6) - MIN_FRAME;
  buffer->count = 1;
  jump_to(rp, handler);
  return true;
}

// Gives the LWP floating-point registers, if it has none yet.
void start_using_unit(regs* rp) {
  follow_floating_point(curlwp());
  fp_disabled(rp);
}

bool fix_up(regs* rp, Fixup (*finish)(regs*, caddr_t*)) {
  caddr_t bad_address = nullptr;
  const Fixup result = finish(rp, &bad_address);
  if (result == Fixup::done) advance_pc(rp);
  if (result == Fixup::fault) fpu_trap(rp, bad_address, FpuTrap::data_fault, 0);
  return result == Fixup::done || result == Fixup::fault || result == Fixup::retry;
}

bool handle_misaligned(regs* rp) {
  return enter_user_handler(rp, UserTrap::misaligned) || (curproc()->p_fixalignment && fix_up(rp, do_unaligned));
}

// A failure is made to look as it would with the unit on: nothing queued, and the pc past the instruction only for an
// IEEE exception.
void emulate(regs* rp) {
  kfpu_t* fp = curlwp()->lwp_fpu;
  fp_simd_type fs{};
  flush_user_windows_to_stack();
  const ftt_type ftt = fp_emulator(&fs, pc_of(rp), rp, user_window(rp), fp);
  if (std::exchange(fp->fpu_qcnt, 0) != 0 && ftt == ftt_unimplemented) {
    rp->r_npc = std::exchange(rp->r_pc, fp->fpu_q[0].fpq_addr);
  }
  if (ftt == ftt_none || (ftt == ftt_alignment && handle_misaligned(rp))) return;
  fp_traps(&fs, ftt, rp);
}

// The processor stores a double result even when it traps. That may have been an operand, so such an instruction cannot
// be done again in software.
bool stores_before_trapping(fp_inst_type inst) {
  constexpr uint32_t FSQRTD = 0x2a, FADDD = 0x42, FSUBD = 0x46, FMULD = 0x4a, FDIVD = 0x4e, FSMULD = 0x69, FSTOD = 0xc9;
  for (const uint32_t opf : {FSQRTD, FADDD, FSUBD, FMULD, FDIVD, FSMULD, FSTOD}) {
    if (inst.opf() == opf) return true;
  }
  return false;
}

// Reports the exception that the unit itself found. False if it shows none that is enabled.
bool report_from_unit(regs* rp) {
  kfpu_t* fp = curlwp()->lwp_fpu;
  fsr_type fsr{_fp_read_pfsr(fp)};
  fp_simd_type fs{.fp_trapaddr = pc_of(rp)};
  fs.fp_fsrtem = fsr.fields.tem;
  fs.fp_current_exceptions = fsr.fields.cexc;
  if (fp_record_exceptions(&fs, &fsr) != ftt_ieee) return false;
  _fp_write_pfsr(fp, fsr.ll);
  advance_pc(rp);
  fp_traps(&fs, ftt_ieee, rp);
  return true;
}

void simulate_operation(regs* rp, Trap trap, fp_inst_type inst) {
  const bool from_unit = trap == Trap::fp_exception;
  fp_kstat_update(from_unit ? reason_for_trap() : ftt_unimplemented);
  if (!(from_unit && stores_before_trapping(inst) && report_from_unit(rp))) fp_precise(rp);
}

void simulate_on_condition(regs* rp, fp_inst_type inst) {
  kfpu_t* fp = curlwp()->lwp_fpu;
  fp_simd_type fs{.fp_trapaddr = pc_of(rp)};
  fp->fpu_fsr = _fp_read_pfsr(fp);
  if (inst.is_move_on_fcc()) flush_user_windows_to_stack();
  if (const ftt_type ftt = _fp_iu_simulator(&fs, inst, rp, user_window(rp), fp)) fp_traps(&fs, ftt, rp);
}

// A quad needs only the alignment of a word, but that it does need.
bool simulate_quad_access(regs* rp) {
  caddr_t address;
  if (!curproc()->p_fixalignment && instr_size(rp, &address, S_READ) != 0 && !is_aligned(address, sizeof(uint32_t))) {
    fpu_trap(rp, address, FpuTrap::misaligned, 0);
    return true;
  }
  return fix_up(rp, simulate_unimp);
}

bool simulate_refused(regs* rp, Trap trap) {
  const fp_inst_type inst{fetch_user_instr(pc_of(rp))};
  if (inst.is_arithmetic(OP3_POPC)) return fix_up(rp, simulate_unimp);
  if (!inst.is_fpop() && !inst.is_fp_branch() && !inst.is_move_on_fcc() && !inst.is_quad_access()) return false;

  start_using_unit(rp);
  if (inst.is_quad_access()) return simulate_quad_access(rp);
  if (inst.is_fpop()) {
    simulate_operation(rp, trap, inst);
  } else {
    simulate_on_condition(rp, inst);
  }
  return true;
}

}  // namespace

bool simulate_user_trap(regs* rp, uint32_t type) {
  switch (const Trap trap{type}) {
    case Trap::fp_disabled:
      if (enter_user_handler(rp, UserTrap::fp_disabled)) return true;
      start_using_unit(rp);
      if (fpu_emulation != 0) emulate(rp);
      return true;
    case Trap::misaligned: return handle_misaligned(rp);
    case Trap::illegal_instruction:
    case Trap::privileged_instruction:
    case Trap::fp_exception:
    case Trap::coprocessor_disabled: return simulate_refused(rp, trap);
    default: return false;
  }
}

void fpu_trap(regs*, caddr_t address, FpuTrap type, int code) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  switch (type) {
    case FpuTrap::ieee: return post_trap_signal(MachineFault::floating_point, SIGFPE, code, at);
    case FpuTrap::illegal_instruction:
      return post_trap_signal(MachineFault::illegal_instruction, SIGILL, ILL_ILLOPC, at);
    case FpuTrap::misaligned: return post_trap_signal(MachineFault::access, SIGBUS, BUS_ADRALN, at);
    case FpuTrap::data_fault: return post_trap_signal(MachineFault::bounds, SIGSEGV, SEGV_MAPERR, at);
  }
}
