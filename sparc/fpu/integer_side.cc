// The instructions that join the floating-point unit to the integer one: branches, loads, stores and conditional moves.
//
// Integer registers 16 to 31 are the words of `window`, on the stack: the caller has flushed the windows there.
#include <kplt/absent/extensions.h>
#include <os/copy.h>
#include <os/thread/lwp.h>
#include <sparc/fixup.h>

#include "unpacked.h"

namespace {

// ---- Conditions. The upper eight of each kind are the opposites of the lower eight.

constexpr uint32_t CONDITION_ALWAYS = 8;

bool holds_for_fcc(uint32_t condition, fcc_type fcc) {
  constexpr uint8_t L = 1 << fcc_less, G = 1 << fcc_greater, U = 1 << fcc_unordered;
  // Each entry is the set of comparison results for which the condition holds. Condition 9 looks
  // up entry 1, less, greater or unordered, and inverts it, which leaves only equal. Condition 8
  // inverts the empty set and so holds for any result.
  constexpr uint8_t TRUE_FOR[] = {0, L | G | U, L | G, U | L, L, U | G, G, U};
  return ((TRUE_FOR[condition % 8] >> fcc & 1) != 0) != (condition >= 8);
}

bool holds_for_icc(uint32_t condition, uint32_t nzvc) {
  // Only the low four bits count, so callers may pass the shifted trap state without masking it.
  // Condition 10 is the inverse of z || n != v, which is signed greater.
  const bool n = nzvc & 8, z = nzvc & 4, v = nzvc & 2, c = nzvc & 1;
  const bool results[] = {false, z, z || n != v, n != v, c || z, c, n, v};
  return results[condition % 8] != (condition >= 8);
}

void copy_if(bool condition, fp_simd_type* fs, fp_inst_type inst) {
  // The bits are copied without being unpacked, so a signalling NaN passes through and raises
  // nothing.
  if (condition)
    fp_write_operand(fs, inst.rd(), operand_type(inst), fp_read_operand(fs, inst.rs2(), operand_type(inst)));
}

ftt_type fmovcc_icc(fp_simd_type* fs, fp_inst_type inst, int shift) {
  copy_if(holds_for_icc(inst.bits(17, 14), curlwp()->lwp_regs->r_tstate >> shift), fs, inst);
  return ftt_none;
}

ftt_type fmovcc_fcc(fp_simd_type* fs, fp_inst_type inst, fcc_type fcc) {
  copy_if(holds_for_fcc(inst.bits(17, 14), fcc), fs, inst);
  return ftt_none;
}

// ---- User memory and integer registers

template <typename Access>
ftt_type access_user(fp_simd_type* fs, const void* address, size_t size, seg_rw rw, Access access) {
  // The alignment test comes before the access, and `access` returns zero on success. A failed
  // access leaves its address and direction in `fs`, where the code that reports the fault finds
  // them.
  if (!is_aligned(address, size)) return ftt_alignment;
  if (access() == 0) return ftt_none;
  fs->fp_trapaddr = static_cast<caddr_t>(const_cast<void*>(address));
  fs->fp_traprw = rw;
  return ftt_fault;
}

ftt_type read_iureg(fp_simd_type* fs, uint32_t n, const regs* rp, const void* window, uint64_t* value) {
  // Register 0 reads as zero and has no use for the trap frame.
  if (n < FIRST_WINDOW_REGISTER) {
    *value = n == 0 ? 0 : frame_register(rp, n);
    return ftt_none;
  }
  const uint32_t* slot = static_cast<const uint32_t*>(window) + (n - FIRST_WINDOW_REGISTER);
  // The window of a user program is at a user address, so it may be touched only through the copy
  // routines, which can report a fault. For a trap from the kernel it is read directly. Slots are
  // 32 bits wide and are extended with zeros.
  uint32_t word = from_user(rp) ? 0 : *slot;
  const ftt_type ftt = from_user(rp) ? _fp_read_word(slot, &word, fs) : ftt_none;
  *value = word;
  return ftt;
}

ftt_type write_iureg(fp_simd_type* fs, uint32_t n, regs* rp, void* window, uint64_t value) {
  if (n < FIRST_WINDOW_REGISTER) {
    // Writes to register 0 are discarded. Of a value for a window register, only the lower 32 bits
    // are kept.
    if (n != 0) frame_register(rp, n) = value;
    return ftt_none;
  }
  uint32_t* slot = static_cast<uint32_t*>(window) + (n - FIRST_WINDOW_REGISTER);
  if (from_user(rp)) return _fp_write_word(slot, value, fs);
  *slot = value;
  return ftt_none;
}

// The second operand: a register, or a signed constant of so many bits.
ftt_type read_source(fp_simd_type* fs, fp_inst_type inst, int bits, const regs* rp, const void* window,
                     uint64_t* value) {
  if (!inst.ibit()) return read_iureg(fs, inst.rs2(), rp, window, value);
  *value = inst.low_signed(bits);
  return ftt_none;
}

// ---- The instructions

ftt_type fbcc(fp_inst_type inst, regs* rp, const kfpu_t* fp) {
  const bool predicted = inst.op2() == OP2_FBPFCC;
  const uint32_t condition = inst.bits(28, 25);
  // The displacement counts instructions: -2 gives r_pc - 8. The predicted form has 19 bits of it
  // and names its condition field; the older one has 22 and tests field 0.
  const uint32_t target = static_cast<uint32_t>(rp->r_pc) + inst.low_signed(predicted ? 19 : 22) * sizeof(uint32_t);
  const bool taken = holds_for_fcc(condition, fsr_type{fp->fpu_fsr}.condition(predicted ? inst.bits(21, 20) : 0));
  // The annul bit cancels the instruction in the delay slot if a conditional branch is not taken,
  // but also if an unconditional one is.
  const bool annulled = inst.bit(29) && (!taken || condition == CONDITION_ALWAYS);

  taken ? advance_pc(rp, target) : advance_pc(rp);
  // The first advance makes the delay slot the next instruction, and this one steps over it. With
  // a branch at 0x1000 taken to 0x2000, the program counter goes to 0x1004 and then to 0x2000.
  if (annulled) advance_pc(rp);
  return ftt_none;
}

size_t required_alignment(fp_inst_type inst) {
  const uint32_t kind = inst.op3() & 3;
  // The low two bits of op3 are the same for a load and its store, so comparing with STDF covers
  // both directions. Loads and stores of the FSR are 64 bits wide when rd is not 0.
  const bool is_double = kind == (OP3_STDF & 3) || (kind == (OP3_LDFSR & 3) && inst.rd() != 0);
  return is_double ? sizeof(uint64_t) : sizeof(uint32_t);
}

ftt_type fldst(fp_simd_type* fs, fp_inst_type inst, regs* rp, void* window, kfpu_t* fp) {
  if (inst.is_floating() && inst.is_alternate() && inst.asi(rp) > LAST_PLAIN_ASI) {
    return vis_fldst(fs, inst, rp, window, fp, inst.asi(rp));
  }
  uint64_t base, offset;
  if (const ftt_type ftt = read_iureg(fs, inst.rs1(), rp, window, &base)) return ftt;
  if (const ftt_type ftt = read_source(fs, inst, 13, rp, window, &offset)) return ftt;
  const auto address = reinterpret_cast<caddr_t>(static_cast<uintptr_t>(base + offset));
  // Set before the alignment test, so that a misaligned access is reported with the address of the
  // data and not that of the instruction.
  fs->fp_trapaddr = address;
  if (!is_aligned(address, required_alignment(inst))) return ftt_alignment;
  fs->fp_traprw = inst.is_store() ? S_WRITE : S_READ;

  // This carries out the whole access, and the address worked out above serves only for checks and
  // reports. do_unaligned gets the registers and not `inst`, so rp must still point at this
  // instruction. The program counter moves on only after success, which allows a faulting access
  // to be tried again.
  const Fixup result = do_unaligned(rp, &fs->fp_trapaddr);
  if (result != Fixup::done) return result == Fixup::fault ? ftt_fault : ftt_unimplemented;
  advance_pc(rp);
  return ftt_none;
}

ftt_type movcc(fp_simd_type* fs, fp_inst_type inst, regs* rp, void* window, const kfpu_t* fp) {
  // When the condition fails, the source is not even read, so no fault can come from it, but the
  // program counter still advances.
  if (holds_for_fcc(inst.bits(17, 14), fsr_type{fp->fpu_fsr}.condition(inst.bits(12, 11)))) {
    uint64_t value;
    if (const ftt_type ftt = read_source(fs, inst, 11, rp, window, &value)) return ftt;
    if (const ftt_type ftt = write_iureg(fs, inst.rd(), rp, window, value)) return ftt;
  }
  advance_pc(rp);
  return ftt_none;
}

}  // namespace

ftt_type _fp_read_inst(const void* address, uint32_t* value, fp_simd_type* fs) {
  return access_user(fs, address, sizeof *value, S_READ, [&] { return fuiword32(address, value); });
}

ftt_type _fp_read_word(const void* address, uint32_t* value, fp_simd_type* fs) {
  return access_user(fs, address, sizeof *value, S_READ, [&] { return fuword32(address, value); });
}

ftt_type _fp_read_extword(const void* address, uint64_t* value, fp_simd_type* fs) {
  return access_user(fs, address, sizeof *value, S_READ, [&] { return fuword64(address, value); });
}

ftt_type _fp_write_word(void* address, uint32_t value, fp_simd_type* fs) {
  return access_user(fs, address, sizeof value, S_WRITE, [&] { return suword32(address, value); });
}

ftt_type _fp_write_extword(void* address, uint64_t value, fp_simd_type* fs) {
  return access_user(fs, address, sizeof value, S_WRITE, [&] { return suword64(address, value); });
}

ftt_type fmovcc(fp_simd_type* fs, fp_inst_type inst, const fsr_type* fsr) {
  constexpr uint32_t ICC = 4, XCC = 6;
  const uint32_t codes = inst.bits(13, 11);
  // Values 0 to 3 choose one of the four floating-point condition fields, 4 and 6 the integer
  // codes for 32 and 64 bits; 5 and 7 mean nothing.
  if (codes < ICC) return fmovcc_fcc(fs, inst, fsr->condition(codes));
  if (codes != ICC && codes != XCC) return ftt_unimplemented;
  return fmovcc_icc(fs, inst, codes == ICC ? TSTATE_ICC_SHIFT : TSTATE_XCC_SHIFT);
}

// Only registers of the trap frame can be tested: preemption is off, so the stack may not be touched.
ftt_type fmovr(fp_simd_type* fs, fp_inst_type inst) {
  const uint32_t condition = inst.bits(12, 10);
  // Conditions 0 and 4 are not defined. Turning down window registers here is also what makes the
  // null window below acceptable, and why the result of read_iureg can be ignored.
  if (inst.rs1() >= FIRST_WINDOW_REGISTER || inst.ibit() || condition % 4 == 0) return ftt_unimplemented;
  uint64_t bits;
  read_iureg(fs, inst.rs1(), curlwp()->lwp_regs, nullptr, &bits);
  const auto value = static_cast<int64_t>(bits);
  // Conditions 5 to 7 are the opposites of 1 to 3: not zero, greater than zero, and not less than
  // zero.
  const bool results[] = {false, value == 0, value <= 0, value < 0};
  copy_if(results[condition % 4] != (condition >= 4), fs, inst);
  return ftt_none;
}

// Here fbcc, fldst and movcc advance the program counter themselves, and leave it alone when they
// fail. emulate_operation, in contrast, advances it even for an operation that fails.
ftt_type _fp_iu_simulator(fp_simd_type* fs, fp_inst_type inst, regs* rp, void* window, kfpu_t* fp) {
  if (inst.hibits() == InstructionFormat::branch) return fbcc(inst, rp, fp);
  if (inst.is_memory()) return fldst(fs, inst, rp, window, fp);
  if (inst.is_arithmetic(OP3_MOVCC)) return movcc(fs, inst, rp, window, fp);
  if (inst.reads_gsr()) return vis_rdgsr(fs, inst, rp, window, fp);
  if (inst.writes_gsr()) return vis_wrgsr(fs, inst, rp, window, fp);
  return ftt_unimplemented;
}
