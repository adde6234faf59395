// Running a program's floating-point instructions without the unit, on the LWP's image. To spare traps, it goes on for
// as long as they follow one another.
#include <kplt/absent/extensions.h>
#include <os/thread/lwp.h>

#include "unpacked.h"

namespace {

// The graphics operations up to this one use integer registers only.
constexpr uint32_t LAST_INTEGER_GRAPHICS_OPF = 0x14;

uint32_t _fp_read_vfreg(const kfpu_t* fp, uint32_t n) { return fp->fpu_fr.singles[n]; }
void _fp_write_vfreg(kfpu_t* fp, uint32_t n, uint32_t value) { fp->fpu_fr.singles[n] = value; }
uint64_t _fp_read_vdreg(const kfpu_t* fp, uint32_t n) { return fp->fpu_fr.doubles[n]; }
void _fp_write_vdreg(kfpu_t* fp, uint32_t n, uint64_t value) { fp->fpu_fr.doubles[n] = value; }

bool is_floating_graphics(fp_inst_type inst) {
  return inst.is_arithmetic(OP3_GRAPHICS) && inst.opf() > LAST_INTEGER_GRAPHICS_OPF;
}

bool needs_unit(fp_inst_type inst) {
  return inst.is_fpop() || is_floating_graphics(inst) || inst.reads_gsr() || inst.writes_gsr() ||
         inst.is_move_on_fcc() || inst.is_fp_branch() ||
         (inst.is_memory() && inst.op3() >= OP3_LDF && inst.op3() <= OP3_STDF);
}

// An operation that fails is left in the queue, and the program counter beyond it, as the unit would leave them.
ftt_type emulate_operation(fp_simd_type* fs, fp_inst_type inst, caddr_t pc, regs* rp, kfpu_t* fp) {
  fsr_type fsr{fp->fpu_fsr};
  const ftt_type ftt = _fp_fpu_simulator(fs, inst, &fsr, get_gsr(fp));
  fp->fpu_fsr = fsr.ll;
  advance_pc(rp);
  if (ftt != ftt_none) {
    fp->fpu_q[0] = {reinterpret_cast<uintptr_t>(pc), inst.word};
    fp->fpu_qcnt = 1;
    fp->fpu_q_entrysize = sizeof(fq);
  }
  return ftt;
}

ftt_type emulate(fp_simd_type* fs, fp_inst_type inst, caddr_t pc, regs* rp, void* window, kfpu_t* fp) {
  if (inst.is_fpop()) return emulate_operation(fs, inst, pc, rp, fp);
  if (!inst.is_arithmetic(OP3_GRAPHICS)) return _fp_iu_simulator(fs, inst, rp, window, fp);
  return is_floating_graphics(inst) ? vis_fpu_simulator(fs, inst, rp, window, fp) : ftt_none;
}

// A loop may consist of such instructions alone, so signals and preemption have to be able to end the run.
bool may_go_on() { return curlwp()->lwp_pcb.pcb_step == 0 && read_once(curthread->_tu._t_astflag) == 0; }

}  // namespace

void fp_use_image(fp_simd_type* fs, kfpu_t* fp) {
  fs->fp_current_pfregs = fp;
  fs->fp_current_read_freg = _fp_read_vfreg;
  fs->fp_current_write_freg = _fp_write_vfreg;
  fs->fp_current_read_dreg = _fp_read_vdreg;
  fs->fp_current_write_dreg = _fp_write_vdreg;
}

ftt_type fp_emulator(fp_simd_type* fs, caddr_t pc, regs* rp, void* window, kfpu_t* fp) {
  fp_use_image(fs, fp);
  fs->fp_traprp = rp;
  for (bool first = true; first || may_go_on(); first = false, pc = pc_of(rp)) {
    fp_inst_type inst;
    fs->fp_trapaddr = pc;
    if (const ftt_type ftt = _fp_read_inst(pc, &inst.word, fs)) return ftt;
    if (!first && !needs_unit(inst)) break;
    if (const ftt_type ftt = emulate(fs, inst, pc, rp, window, fp)) return ftt;
  }
  return ftt_none;
}
