// Decoding floating-point operations, and what their exceptions do to the FSR. Nothing is kept between calls but
// counts.
#include <abi/signal.h>
#include <kplt/atomic.h>
#include <kplt/cpu.h>
#include <kplt/kstat.h>
#include <os/log/cmn_err.h>
#include <os/thread/lwp.h>

#include "unpacked.h"

// While this is not zero, encodings that the architecture does not define are refused as
// unimplemented: integer operands where none belong, a set immediate bit, or a widening multiply
// of the wrong format. With zero they are executed as far as the decoder can make sense of them.
int fp_notp = 1;

namespace {

// The upper six bits of opf. The lower two give the format of the operands.
enum fp_opcode : uint32_t {
  fmovs = 0,
  fnegs = 1,
  fabss = 2,
  fsqrt = 10,
  // Together with format 1, single, this makes opf 16 * 4 + 1 = 0x41, which is FADDs.
  fadd = 16,
  fsub = 17,
  fmul = 18,
  fdiv = 19,
  fcmp = 20,
  fcmpe = 21,
  fsmuld = 26,
  fdmulx = 27,
  ftoll = 32,
  flltos = 33,
  flltod = 34,
  flltox = 35,
  fitos = 49,
  fitod = 50,
  fitox = 51,
  ftoi = 52,
};

// The order has to follow that of the trap types from ftt_ieee to ftt_unimplemented, because
// fp_kstat_update uses the difference from ftt_ieee as the index.
constinit kstat_named_t fpustat[] = {{"fpu_ieee_traps"}, {"fpu_unfinished_traps"}, {"fpu_unimplemented"}};

// A counter for each format: single, double, quad.
using Counters = kstat_named_t[3];

// The struct is published as one block by fp_kstat_init, so it should hold nothing but
// kstat_named_t. Within a group, for_format relies on the order single, double, quad.
constinit struct {
  Counters move{{"fpu_sim_fmovs"}, {"fpu_sim_fmovd"}, {"fpu_sim_fmovq"}};
  Counters negate{{"fpu_sim_fnegs"}, {"fpu_sim_fnegd"}, {"fpu_sim_fnegq"}};
  Counters absolute{{"fpu_sim_fabss"}, {"fpu_sim_fabsd"}, {"fpu_sim_fabsq"}};
  Counters root{{"fpu_sim_fsqrts"}, {"fpu_sim_fsqrtd"}, {"fpu_sim_fsqrtq"}};
  Counters add{{"fpu_sim_fadds"}, {"fpu_sim_faddd"}, {"fpu_sim_faddq"}};
  Counters subtract{{"fpu_sim_fsubs"}, {"fpu_sim_fsubd"}, {"fpu_sim_fsubq"}};
  Counters multiply{{"fpu_sim_fmuls"}, {"fpu_sim_fmuld"}, {"fpu_sim_fmulq"}};
  Counters divide{{"fpu_sim_fdivs"}, {"fpu_sim_fdivd"}, {"fpu_sim_fdivq"}};
  Counters compare{{"fpu_sim_fcmps"}, {"fpu_sim_fcmpd"}, {"fpu_sim_fcmpq"}};
  Counters compare_strictly{{"fpu_sim_fcmpes"}, {"fpu_sim_fcmped"}, {"fpu_sim_fcmpeq"}};
  kstat_named_t multiply_to_double{"fpu_sim_fsmuld"};
  kstat_named_t multiply_to_quad{"fpu_sim_fdmulx"};
  Counters to_int64{{"fpu_sim_fstox"}, {"fpu_sim_fdtox"}, {"fpu_sim_fqtox"}};
  Counters from_int64{{"fpu_sim_fxtos"}, {"fpu_sim_fxtod"}, {"fpu_sim_fxtoq"}};
  Counters convert{{"fpu_sim_fitos"}, {"fpu_sim_fitod"}, {"fpu_sim_fitoq"}};
  Counters to_int32{{"fpu_sim_fstoi"}, {"fpu_sim_fdtoi"}, {"fpu_sim_fqtoi"}};
  kstat_named_t move_on_condition{"fpu_sim_fmovcc"};
  kstat_named_t move_on_register{"fpu_sim_fmovr"};
} fpuinfo;

// The counters are shared by all CPUs and have no lock, so the addition must be atomic.
void count(kstat_named_t* counter) { atomic_add_64(&counter->value.ui64, 1); }

kstat_named_t* for_format(Counters& counters, fp_op_type type) {
  // An operand type of fp_op_int32 can get this far when fp_notp is zero. It is counted as single
  // instead of indexing before the array.
  return &counters[max(type, fp_op_single) - fp_op_single];
}

// One instruction. Each way of executing it returns the counter that it was given.
struct Operation {
  fp_simd_type* fs;
  fp_inst_type inst;
  fsr_type* fsr;
  fp_op_type type = operand_type(inst);

  unpacked first() const { return _fp_unpack(fs, inst.rs1(), type); }
  unpacked second() const { return _fp_unpack(fs, inst.rs2(), type); }
  void store(const unpacked& result, fp_op_type as) const { _fp_pack(fs, result, inst.rd(), as); }

  // Changes at most the sign, to (sign & keep) ^ flip, and takes no notice of the value.
  kstat_named_t* move(Counters& counters, bool keep, bool flip) const {
    const int sign_bit = fp_width(type) - 1;
    const Wide bits = fp_read_operand(fs, inst.rs2(), type);
    Wide result = bits.low_bits(sign_bit);
    // Negating a negative number has keep and flip set: (1 && 1) != 1 is false, so the sign comes
    // out clear. For the absolute value both are false, and the sign is clear whatever it was.
    if ((bits.bit(sign_bit) && keep) != flip) result.set_bit(sign_bit);
    fp_write_operand(fs, inst.rd(), type, result);
    return for_format(counters, type);
  }

  kstat_named_t* binary(Counters& counters,
                        unpacked (*operate)(fp_simd_type*, const unpacked&, const unpacked&)) const {
    // The operands may be unpacked in either order, since all that unpacking leaves in `fs` is the
    // invalid exception. It must happen before the store, as rd may name the same register as a
    // source.
    store(operate(fs, first(), second()), type);
    return for_format(counters, type);
  }

  kstat_named_t* compare(Counters& counters, bool strict) const {
    const fcc_type result = _fp_compare(fs, first(), second(), strict);
    // The condition field to set is numbered by the low two bits of the rd field. Like a
    // destination register, it keeps its old value if the comparison traps.
    if (!will_trap(fs)) fsr->set_condition(inst.bits(26, 25), result);
    return for_format(counters, type);
  }

  kstat_named_t* widening_multiply(kstat_named_t& counter, fp_op_type from, fp_op_type to) const {
    if (fp_notp != 0 && type != from) return nullptr;
    // Neither product loses bits by its own width: two singles of 24 bits give at most 48, and a
    // double holds 53; two doubles give at most 106, and a quad holds 113. Only a reduced quad
    // precision can make rounding necessary.
    store(_fp_mul(fs, first(), second()), to);
    return &counter;
  }

  kstat_named_t* to_integer(Counters& counters, fp_op_type to) const {
    // Conversion to an integer truncates, whatever the FSR or the graphics status register says.
    // Overwriting the direction is harmless, because _fp_fpu_simulator sets it afresh for each
    // instruction.
    fs->fp_direction = fp_tozero;
    store(second(), to);
    return for_format(counters, type);
  }

  // The opcode's lowest bits give the format of the result.
  kstat_named_t* convert(Counters& counters, fp_op_type from) const {
    // For example, flltod is 34, and 34 & 3 = 2 stands for double.
    const auto to = static_cast<fp_op_type>(inst.opcode() & 3);
    store(_fp_unpack(fs, inst.rs2(), from), to);
    return for_format(counters, to);
  }

  // Null if there is no such operation.
  kstat_named_t* execute() const {
    switch (inst.opcode()) {
      case fmovs: return move(fpuinfo.move, true, false);
      case fnegs: return move(fpuinfo.negate, true, true);
      case fabss: return move(fpuinfo.absolute, false, false);
      case fsqrt: store(_fp_sqrt(fs, second()), type); return for_format(fpuinfo.root, type);
      case fadd: return binary(fpuinfo.add, _fp_add);
      case fsub: return binary(fpuinfo.subtract, _fp_sub);
      case fmul: return binary(fpuinfo.multiply, _fp_mul);
      case fdiv: return binary(fpuinfo.divide, _fp_div);
      case fcmp: return compare(fpuinfo.compare, false);
      case fcmpe: return compare(fpuinfo.compare_strictly, true);
      case fsmuld: return widening_multiply(fpuinfo.multiply_to_double, fp_op_single, fp_op_double);
      case fdmulx: return widening_multiply(fpuinfo.multiply_to_quad, fp_op_double, fp_op_extended);
      case ftoll: return to_integer(fpuinfo.to_int64, fp_op_int64);
      case ftoi: return to_integer(fpuinfo.to_int32, fp_op_int32);
      case flltos:
      case flltod:
      case flltox: return convert(fpuinfo.from_int64, fp_op_int64);
      case fitos:
      case fitod:
      // These opcodes also convert between floating-point formats, since the source is whatever
      // the instruction's format says. An opf of 0xc6 is opcode 49 with format 2, from double to
      // single, and is counted with the conversions to single.
      case fitox: return convert(fpuinfo.convert, type);
      default: return nullptr;
    }
  }
};

bool is_undefined(fp_inst_type inst) {
  const uint32_t opcode = inst.opcode();
  // In these instructions the format bits may be zero, which elsewhere would mean a misplaced
  // integer operand. An opf of 0x84 is opcode 33 with format 0: a 64-bit integer to single,
  // although operand_type calls it fp_op_int32.
  const bool from_integer = (opcode >= flltos && opcode <= flltox) || (opcode >= fitos && opcode <= fitox);
  return inst.ibit() || (operand_type(inst) == fp_op_int32 && !from_integer);
}

// The graphics status register can override the FSR's direction, for interval arithmetic.
fp_direction_type rounding_direction(const fsr_type* fsr, uint64_t gsr) {
  constexpr uint64_t GSR_INTERVAL_MODE = 1 << 27;
  constexpr int GSR_DIRECTION_SHIFT = 25;
  // A gsr of 0x0c000000 has the mode bit, 27, and bit 26 set, so the direction is 6 & 3 = 2 and
  // the FSR's is ignored.
  return static_cast<fp_direction_type>((gsr & GSR_INTERVAL_MODE) != 0 ? gsr >> GSR_DIRECTION_SHIFT & 3
                                                                       : fsr->fields.rnd);
}

}  // namespace

// A trap reports the gravest enabled exception alone, and does not add to the accrued ones.
ftt_type fp_record_exceptions(fp_simd_type* fs, fsr_type* fsr) {
  constexpr std::pair<fp_exception_type, int> GRAVEST_FIRST[] = {
      {fp_invalid, FPE_FLTINV},  {fp_overflow, FPE_FLTOVF}, {fp_underflow, FPE_FLTUND},
      {fp_division, FPE_FLTDIV}, {fp_inexact, FPE_FLTRES},
  };
  for (const auto& [exception, code] : GRAVEST_FIRST) {
    // An exception has to be both raised and enabled to trap. After an overflow that also raised
    // inexact, with only inexact enabled, the loop passes over overflow and traps with FPE_FLTRES,
    // and cexc shows inexact alone.
    if ((fs->fp_current_exceptions & fs->fp_fsrtem & exception_bit(exception)) == 0) continue;
    fs->fp_trapcode = code;
    fsr->fields.cexc = exception_bit(exception);
    return ftt_ieee;
  }
  // The current exceptions are replaced by each operation, even by none, while the accrued ones
  // only gather.
  fsr->fields.cexc = fs->fp_current_exceptions;
  fsr->fields.aexc |= fs->fp_current_exceptions;
  return ftt_none;
}

ftt_type _fp_fpu_simulator(fp_simd_type* fs, fp_inst_type inst, fsr_type* fsr, uint64_t gsr) {
  // Everything about one instruction starts here: exceptions of the previous one must not be seen
  // by will_trap, and the enabled traps, direction and precision come from the FSR as it is now.
  // The register accessors must already be installed.
  fs->fp_current_exceptions = 0;
  fs->fp_fsrtem = fsr->fields.tem;
  fs->fp_direction = rounding_direction(fsr, gsr);
  fs->fp_precision = static_cast<fp_precision_type>(fsr->fields.rnp);

  const bool on_condition = inst.bits(10, 7) == 0;
  // Bit 10 is left out because it is part of the condition that fmovr reads from bits 12 to 10.
  // For the moves on condition codes it has to be zero.
  const bool on_register = inst.bits(9, 7) == 1;
  if (inst.op3() == OP3_FPOP2 && (on_condition || on_register)) {
    if (fp_notp != 0 && operand_type(inst) == fp_op_int32) return ftt_unimplemented;
    count(on_condition ? &fpuinfo.move_on_condition : &fpuinfo.move_on_register);
    // A conditional move returns without fp_record_exceptions, so the exception fields of the FSR
    // stay as they were.
    return on_condition ? fmovcc(fs, inst, fsr) : fmovr(fs, inst);
  }

  if (fp_notp != 0 && is_undefined(inst)) return ftt_unimplemented;
  // If exceptions are going to trap, execute has already withheld the result, and
  // fp_record_exceptions turns the same exceptions into the trap.
  kstat_named_t* counter = Operation{fs, inst, fsr}.execute();
  if (counter == nullptr) return ftt_unimplemented;
  count(counter);
  return fp_record_exceptions(fs, fsr);
}

ftt_type fpu_simulator(fp_simd_type* fs, caddr_t pc, fsr_type* fsr, uint64_t gsr, uint32_t instruction) {
  fs->fp_trapaddr = pc;
  fs->fp_current_pfregs = curlwp()->lwp_fpu;
  // These accessors take the place of the ones that fp_use_image installs for a saved image. The
  // program counter is not advanced here, and the new FSR is left in `fsr` for the caller.
  fs->fp_current_read_freg = _fp_read_pfreg;
  fs->fp_current_write_freg = _fp_write_pfreg;
  fs->fp_current_read_dreg = _fp_read_pdreg;
  fs->fp_current_write_dreg = _fp_write_pdreg;
  return _fp_fpu_simulator(fs, {instruction}, fsr, gsr);
}

void fp_kstat_init() {
  // Failing to publish costs only visibility: the counters are static and go on counting.
  if (kstat_publish("kplt", 0, "fpu_traps", "misc", &fpustat) == nullptr) {
    cmn_err(Severity::warning, "CPU%d: kstat_create for fpu_traps failed", curcpu()->cpu_id);
  }
  if (kstat_publish("kplt", 0, "fpu_info", "misc", &fpuinfo) == nullptr) {
    cmn_err(Severity::warning, "CPU%d: kstat_create for fpu_info failed", curcpu()->cpu_id);
  }
}

void fp_kstat_update(ftt_type ftt) {
  // Trap types outside this range, such as alignment and fault, have no counter and are ignored.
  if (ftt >= ftt_ieee && ftt <= ftt_unimplemented) count(&fpustat[ftt - ftt_ieee]);
}

void fp_traps(fp_simd_type* fs, ftt_type ftt, regs* rp) {
  // To be called only with a failure: ftt_none is not among the cases and ends in the panic.
  // fp_trapcode is passed on only for ftt_ieee, for which fp_record_exceptions has set it; the
  // others need just the address.
  switch (ftt) {
    case ftt_ieee: return fpu_trap(rp, fs->fp_trapaddr, FpuTrap::ieee, fs->fp_trapcode);
    case ftt_unimplemented: return fpu_trap(rp, fs->fp_trapaddr, FpuTrap::illegal_instruction, 0);
    case ftt_alignment: return fpu_trap(rp, fs->fp_trapaddr, FpuTrap::misaligned, 0);
    case ftt_fault: return fpu_trap(rp, fs->fp_trapaddr, FpuTrap::data_fault, 0);
    default: panic("fp_traps: bad ftt");
  }
}
