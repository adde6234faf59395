// Faults on watched pages, and the single step that lets such an access happen.
//
// The processor cannot step, so the step is made of its two program counters: with `npc` pointing into the kernel, one
// instruction runs and the next fetch faults. Whatever that instruction did to the counters is then moved back to where
// `npc` really was. Only a branch that annuls its delay slot and is always taken never looks at `npc`.
#include <kplt/absent/procfs.h>
#include <kplt/copy.h>
#include <os/proc/proc.h>
#include <sparc/instruction.h>
#include <vm/watch.h>

#include "internal.h"

namespace {

constexpr uint32_t TRIPWIRE = 0xfffff000;
constexpr uint32_t INSTRUCTION_SIZE = 4;

bool is_tripwire(int64_t counter) { return word(counter) - TRIPWIRE <= 2 * INSTRUCTION_SIZE; }

// 0, which is no instruction, if it cannot be read.
uint32_t instruction_at_pc(const regs* rp) {
  uint32_t instruction = 0;
  default_fuiword32(reinterpret_cast<void*>(word(rp->r_pc)), &instruction);
  return instruction;
}

// Of any of the three kinds of branch.
bool is_annulling_jump(uint32_t instruction) {
  constexpr uint32_t FORM = 0xfe000000, ALWAYS_AND_ANNUL = 0x30000000;
  const uint32_t kind = fp_inst_type{instruction}.op2();
  return (instruction & FORM) == ALWAYS_AND_ANNUL && (kind == 2 || kind >= 6);
}

// Of the operand of the load or store at the pc.
size_t operand_size(const regs* rp) {
  constexpr uint32_t SWAP = 0x0f, FIRST_COPROCESSOR = 0x20;
  constexpr uint8_t BY_LOW_BITS[] = {4, 1, 2, 8};
  const uint32_t operation = fp_inst_type{instruction_at_pc(rp)}.op3();
  if (operation >= FIRST_COPROCESSOR) return operation % 4 == 3 ? 8 : 4;
  return operation == SWAP ? 4 : BY_LOW_BITS[operation % 4];
}

}  // namespace

void prstep(klwp_t* lwp) {
  pcb_t& pcb = lwp->lwp_pcb;
  if (std::exchange(pcb.pcb_step, 1) != 0) return;
  regs* rp = lwp->lwp_regs;
  if (const uint32_t instruction = instruction_at_pc(rp); is_annulling_jump(instruction)) {
    pcb.pcb_tracepc = word(rp->r_pc) + (int32_t(instruction << 10) >> 8);
    jump_to(rp, TRIPWIRE);
  } else {
    pcb.pcb_tracepc = word(rp->r_npc);
    rp->r_npc = TRIPWIRE;
  }
  lwp->lwp_thread->t_pre_sys = 1;  // the instruction may be a system call
  aston(lwp->lwp_thread);          // so that the way out of a fault leaves through the frame
}

void prnostep(klwp_t* lwp) {
  if (std::exchange(lwp->lwp_pcb.pcb_step, 0) == 0) return;
  const uint32_t shift = lwp->lwp_pcb.pcb_tracepc - TRIPWIRE;
  regs* rp = lwp->lwp_regs;
  if (is_tripwire(rp->r_pc)) rp->r_pc = word(rp->r_pc) + shift;
  if (is_tripwire(rp->r_npc)) rp->r_npc = word(rp->r_npc) + shift;
  aston(lwp->lwp_thread);  // likewise
}

// A system call may sleep, and the other LWPs must not stay held for that.
void prundostep() {
  k_siginfo_t info;
  if (undo_watch_step(&info) == WATCH_FAULT) raise_for_trap(MachineFault::watchpoint, info);
}

bool finish_step(const regs* rp) {
  if (curlwp()->lwp_pcb.pcb_step == 0 || !is_tripwire(rp->r_pc)) return false;
  prundostep();
  return true;
}

bool handle_watched_fault(const regs* rp, caddr_t address, seg_rw rw) {
  if (finish_step(rp)) return true;
  if (!pr_is_watchpage(address, rw)) return false;

  const size_t size = rw == S_EXEC ? INSTRUCTION_SIZE : operand_size(rp);
  caddr_t hit = address;
  bool trap_after;
  const int code = pr_is_watchpoint(&hit, &trap_after, size, nullptr, rw);
  if (code != WATCH_NO_HIT && !trap_after) {
    k_siginfo_t info = watch_siginfo(hit, code, false, word(rp->r_pc));
    raise_for_trap(MachineFault::watchpoint, info);
    return true;
  }
  do_watch_step(hit, size - (hit - address), rw, code, word(rp->r_pc));
  return false;  // the page is open, but has yet to be faulted in
}
