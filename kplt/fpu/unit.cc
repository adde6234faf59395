// The floating-point unit and an LWP's image of it.
//
// The unit is on for an LWP exactly when its saved status word says so; then, and only then, the registers are its own.
#include "unit.h"

#include <kplt/fpu.h>
#include <kplt/trap.h>
#include <os/guards.h>
#include <os/ranges.h>
#include <os/thread/lifecycle.h>
#include <sparc/fpu.h>

extern "C" {  // in registers.S
void store_single(uint32_t* to, uint32_t n);
void load_single(const uint32_t* from, uint32_t n);
void store_registers(uint64_t* to);
void load_registers(const uint64_t* from);
void store_fsr(uint32_t* to);
void load_fsr(const uint32_t* from);
}

int fpu_emulation;

namespace {

constexpr uint32_t UNIT_SINGLES = 32;

bool unit_is_on() { return (curlwp()->lwp_regs->r_psr & PSR_EF) != 0; }

bool in_unit(uint32_t single) { return single < UNIT_SINGLES && unit_is_on(); }

// A program may not claim that the unit has trapped or has work queued.
uint64_t without_trap_state(uint64_t bits) {
  fsr_type fsr{bits};
  fsr.fields.ftt = fsr.fields.qne = 0;
  return fsr.ll;
}

uint64_t with_low_word(uint64_t fsr, uint32_t low) { return fsr >> 32 << 32 | low; }

void save_on_leaving(void* image) { fp_prsave(static_cast<kfpu_t*>(image)); }

void restore_on_arriving(void* image) { fp_restore(static_cast<kfpu_t*>(image)); }

void copy_to_child(kthread_t* parent, kthread_t* child) {
  fp_fork(parent->t_lwp, child->t_lwp);
  follow_floating_point(child->t_lwp);
}

void forget(void* image, bool is_exec) { fp_free(static_cast<kfpu_t*>(image), is_exec); }

}  // namespace

void follow_floating_point(klwp_t* lwp) {
  for (const ctxop& op : chain<&ctxop::next>(lwp->lwp_thread->t_ctx)) {
    if (op.save_op == save_on_leaving) return;
  }
  installctx(lwp->lwp_thread, lwp->lwp_fpu, save_on_leaving, restore_on_arriving, copy_to_child, nullptr, forget);
}

ftt_type reason_for_trap() {
  uint32_t low;
  store_fsr(&low);
  return static_cast<ftt_type>(fsr_type{low}.fields.ftt);
}

uint32_t _fp_read_pfreg(const kfpu_t* fp, uint32_t n) {
  uint32_t value = fp->fpu_fr.singles[n];
  if (in_unit(n)) store_single(&value, n);
  return value;
}

void _fp_write_pfreg(kfpu_t* fp, uint32_t n, uint32_t value) {
  if (in_unit(n)) return load_single(&value, n);
  fp->fpu_fr.singles[n] = value;
}

uint64_t _fp_read_pdreg(const kfpu_t* fp, uint32_t n) {
  return uint64_t{_fp_read_pfreg(fp, 2 * n)} << 32 | _fp_read_pfreg(fp, 2 * n + 1);
}

void _fp_write_pdreg(kfpu_t* fp, uint32_t n, uint64_t value) {
  _fp_write_pfreg(fp, 2 * n, value >> 32);
  _fp_write_pfreg(fp, 2 * n + 1, value);
}

uint64_t _fp_read_pfsr(const kfpu_t* fp) {
  if (!unit_is_on()) return fp->fpu_fsr;
  uint32_t low;
  store_fsr(&low);
  return without_trap_state(with_low_word(fp->fpu_fsr, low));
}

void _fp_write_pfsr(kfpu_t* fp, uint64_t fsr) {
  NoPreempt no_preempt;
  const uint32_t low = fp->fpu_fsr = without_trap_state(fsr);
  if (unit_is_on()) load_fsr(&low);
}

Fprs _fp_read_fprs() { return unit_is_on() ? Fprs::enabled : Fprs::none; }

void _fp_write_fprs(Fprs fprs) {
  uint32_t& psr = curlwp()->lwp_regs->r_psr;
  psr = has(fprs, Fprs::enabled) && fpu_emulation == 0 ? psr | PSR_EF : psr & ~PSR_EF;
}

// All ones is a NaN in every format, so a register that is used before it is set shows.
void fp_enable(kfpu_t* fp) {
  memset(&fp->fpu_fr, 0xff, sizeof fp->fpu_fr);
  fp->fpu_fsr = fp->fpu_gsr = 0;
  fp_restore(fp);
}

void fp_restore(const kfpu_t* fp) {
  if (!unit_is_on()) return;
  const uint32_t fsr = fp->fpu_fsr;
  load_registers(fp->fpu_fr.doubles);
  load_fsr(&fsr);
}

void fp_fksave(kfpu_t* fp) {
  if (!unit_is_on()) return;
  fp->fpu_fsr = _fp_read_pfsr(fp);
  store_registers(fp->fpu_fr.doubles);
}

// The queue is left for the caller to copy from the image, to wherever it is to go.
void getfpregs(klwp_t* lwp, fpregset_t* set) {
  kfpu_t* fp = lwp->lwp_fpu;
  bzero(set, sizeof *set);
  if (!fp->fpu_en) return;
  if (lwp == curlwp()) fp_prsave(fp);
  memcpy(set->fpu_fr, fp->fpu_fr.singles, sizeof set->fpu_fr);
  set->fpu_fsr = fp->fpu_fsr;
  set->fpu_qcnt = fp->fpu_qcnt;
  set->fpu_q_entrysize = sizeof(fq);
  set->fpu_en = true;
}

// If the unit is off it stays so, and loads the image when it is next used.
void setfpregs(klwp_t* lwp, const fpregset_t* set) {
  if (!set->fpu_en) return;
  follow_floating_point(lwp);
  kfpu_t* fp = lwp->lwp_fpu;
  NoPreempt no_preempt;
  fp->fpu_en = true;
  memcpy(fp->fpu_fr.singles, set->fpu_fr, sizeof set->fpu_fr);
  fp->fpu_fsr = without_trap_state(with_low_word(fp->fpu_fsr, set->fpu_fsr));
  fp->fpu_qcnt = 0;
  if (lwp == curlwp()) fp_restore(fp);
}

void run_fpq(klwp_t* lwp, const fpregset_t* set) {
  if (!set->fpu_en || set->fpu_qcnt == 0) return;
  ASSERT(lwp == curlwp() && set->fpu_qcnt <= FP_QUEUE_MAX);
  kfpu_t* fp = lwp->lwp_fpu;
  fp->fpu_qcnt = set->fpu_qcnt;
  memcpy(fp->fpu_q, set->fpu_q, set->fpu_qcnt * sizeof(fq));
  fp_runq(lwp->lwp_regs);
}
