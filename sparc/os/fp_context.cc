// An LWP's floating-point state: its first use, the instructions that the unit hands back, and saving, copying and
// dropping it.
//
// Everything runs on the LWP's own thread, with preemption off while the unit and the image must agree: a switch copies
// one over the other.
#include <kplt/absent/extensions.h>
#include <os/guards.h>
#include <os/thread/lwp.h>
#include <sparc/fixup.h>
#include <sparc/fpu.h>

int ill_fpcalls;
int fpdispr;

namespace {

ftt_type fetch_trapped(const regs* rp, uint32_t* instruction, fp_simd_type* fs) {
  fs->fp_trapaddr = pc_of(rp);
  if (from_user(rp)) return _fp_read_inst(pc_of(rp), instruction, fs);
  *instruction = *reinterpret_cast<const uint32_t*>(pc_of(rp));
  return ftt_none;
}

bool trapped_on_call(const regs* rp) {
  fp_simd_type fs{};
  fp_inst_type inst;
  return fetch_trapped(rp, &inst.word, &fs) == ftt_none && inst.hibits() == InstructionFormat::call;
}

// Simulates the queue in order, and leaves in it the first instruction that fails and those behind it.
ftt_type run_queue(fp_simd_type* fs, kfpu_t* fp) {
  NoPreempt no_preempt;
  save_gsr(fp);
  fsr_type fsr{_fp_read_pfsr(fp)};
  ftt_type ftt = ftt_none;
  const fq* next = fp->fpu_q;
  for (; fp->fpu_qcnt != 0; fp->fpu_qcnt--, next++) {
    ftt = fpu_simulator(fs, reinterpret_cast<caddr_t>(next->fpq_addr), &fsr, get_gsr(fp), next->fpq_instr);
    if (ftt != ftt_none) break;
  }
  memmove(fp->fpu_q, next, fp->fpu_qcnt * sizeof(fq));
  fp->fpu_q_entrysize = sizeof(fq);
  _fp_write_pfsr(fp, fsr.ll);
  fp_fksave(fp);
  return ftt;
}

}  // namespace

void fp_disabled(regs* rp) {
  if (zorvane_call_bug && trapped_on_call(rp)) {
    ill_fpcalls++;
    return fpu_trap(rp, pc_of(rp), FpuTrap::illegal_instruction, 0);
  }
  if (has(_fp_read_fprs(), Fprs::enabled)) return;

  kfpu_t* fp = curlwp()->lwp_fpu;
  NoPreempt no_preempt;
  if (!has(fp->fpu_fprs, Fprs::enabled)) fp->fpu_fprs = Fprs::enabled;
  _fp_write_fprs(Fprs::enabled);
  if (std::exchange(fp->fpu_en, true)) {
    fp_restore(fp);
  } else {
    fp_enable(fp);
  }
}

// After an IEEE exception the program counter is past the instruction; after any other failure, at it. The user trap
// that brings the instruction here has already put the LWP in the system and its time in the trap state.
void fp_precise(regs* rp) {
  kfpu_t* fp = curlwp()->lwp_fpu;
  fp_simd_type fs{.fp_traprp = rp};
  uint32_t instruction;
  ftt_type ftt = fetch_trapped(rp, &instruction, &fs);
  if (ftt == ftt_none) {
    fp->fpu_q[0] = {static_cast<uint32_t>(rp->r_pc), instruction};
    fp->fpu_qcnt = 1;
    ftt = run_queue(&fs, fp);
    fp->fpu_qcnt = 0;
  }
  if (ftt == ftt_none || ftt == ftt_ieee) advance_pc(rp);
  if (ftt != ftt_none) fp_traps(&fs, ftt, rp);
}

void fp_runq(regs* rp) {
  fp_simd_type fs{.fp_traprp = rp};
  if (const ftt_type ftt = run_queue(&fs, curlwp()->lwp_fpu)) fp_traps(&fs, ftt, rp);
}

// While the unit is off for an LWP its registers are somebody else's, and the image is up to date.
void fp_prsave(kfpu_t* fp) {
  if (!fp->fpu_en) return;
  NoPreempt no_preempt;
  fp->fpu_fprs = _fp_read_fprs();
  fp_fksave(fp);
}

void fp_fork(klwp_t* parent, klwp_t* child) {
  *child->lwp_fpu = *parent->lwp_fpu;
  if (parent == curlwp()) fp_fksave(child->lwp_fpu);
  child->lwp_fpu->fpu_en = true;  // the child goes on from these registers, not from fresh ones
}

void fp_free(kfpu_t* fp, bool) {
  if (curlwp() == nullptr || fp != curlwp()->lwp_fpu) return;
  LevelGuard level{DISP_LEVEL};
  fp->fpu_en = false;
  fp->fpu_fprs = Fprs::none;
  _fp_write_fprs(Fprs::none);
}
