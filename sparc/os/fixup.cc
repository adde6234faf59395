// Finishing a user's misaligned access or unimplemented instruction, on the LWP's own thread.
//
// Whatever is read from the program's text or stack is read afresh and may have changed since the trap, so nothing here
// assumes that the instruction is the one that trapped, and every access checks its address.
#include <kplt/absent/extensions.h>
#include <kplt/copy.h>
#include <kplt/hat.h>
#include <kplt/page.h>
#include <kplt/switch.h>
#include <os/copy.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/proc/proc.h>
#include <sparc/fixup.h>
#include <vm/as.h>
#include <vm/seg.h>
#include <vm/watch.h>

#include <optional>

// When not zero, the fixups print the instruction, the two parts of its address and the data
// moved.
int aligndebug;

namespace {

// Where the window registers are saved at the stack pointer, one 32-bit word each:
// FIRST_WINDOW_REGISTER + 3 lies 12 bytes above it. The slot holds the current value only once the
// windows have been flushed.
uint32_t* window_slot(const regs* rp, uint32_t number) {
  return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(rp->r_o6) +
                                     (number - FIRST_WINDOW_REGISTER) * sizeof(uint32_t));
}

// Must come before any getreg or putreg of a window register, which would otherwise work on a
// stale stack slot while the value was still in the processor.
void flush_trapped_windows(const regs* rp) {
  if (from_user(rp)) {
    flush_user_windows_to_stack();
  } else {
    flush_windows();
  }
}

// ---- Loads and stores

enum class Operand { integer, integer_pair, single, fsr, quad, real_double };

// The low two bits of op3 select the floating-point kind, for loads and stores alike: 0x23 gives
// index 3, a double. For integers the mask 0xb ignores bit 2, which tells a store from a load, so
// both 3 and 7 are pairs.
Operand operand_of(fp_inst_type inst) {
  constexpr Operand FLOATING[] = {Operand::single, Operand::fsr, Operand::quad, Operand::real_double};
  if (inst.is_floating()) return FLOATING[inst.op3() & 3];
  return (inst.op3() & 0xb) == 3 ? Operand::integer_pair : Operand::integer;
}

// 0 for the one reserved encoding.
size_t access_size(fp_inst_type inst) {
  // Indexed by the low four bits of op3, so an alternate-space form shares the entry of its plain
  // one: 0x0a and 0x1a both give 2.
  constexpr uint8_t INTEGER_SIZES[] = {4, 1, 2, 8, 4, 1, 2, 8, 4, 1, 2, 8, 0, 1, 8, 4};
  if (inst.op3() == OP3_CASXA) return 8;
  switch (operand_of(inst)) {
    case Operand::single: return 4;
    // With rd 0 only the low 32 bits of the register are moved, otherwise all 64.
    case Operand::fsr: return inst.rd() == 0 ? 4 : 8;
    case Operand::real_double: return 8;
    case Operand::quad: return 16;
    default: return INTEGER_SIZES[inst.op3() & 0xf];
  }
}

// Not the atomic instructions, which cannot be done in pieces, nor prefetches and reserved encodings.
bool is_plain_access(fp_inst_type inst) {
  constexpr uint32_t LDSTUB = 0xd, SWAP = 0xf;
  const uint32_t kind = inst.op3() & 0xf;
  if (!inst.is_memory()) return false;
  return inst.is_floating() ? kind < 8 : kind != LDSTUB && kind != SWAP && access_size(inst) != 0;
}

bool read_second_operand(regs* rp, fp_inst_type inst, uint64_t* value, caddr_t* bad_address) {
  *value = inst.simm13();
  return inst.ibit() || getreg(rp, inst.rs2(), value, bad_address) == 0;
}

// False, with the bad address in *address, if a register cannot be read.
bool effective_address(regs* rp, fp_inst_type inst, caddr_t* address, bool base_only = false) {
  // Flushes the windows first because both operands may live in stack slots. gather and scatter
  // count on that flush too, since do_unaligned gets here before either of them. The sum is made
  // in 64 bits and then cut to the width of an address.
  uint64_t base, offset = 0;
  flush_trapped_windows(rp);
  if (getreg(rp, inst.rs1(), &base, address) != 0) return false;
  if (!base_only && !read_second_operand(rp, inst, &offset, address)) return false;
  if (aligndebug != 0) {
    printf("addr 1 = %p\n", static_cast<uintptr_t>(base));
    printf("addr 2 = %p\n", static_cast<uintptr_t>(offset));
  }
  *address = reinterpret_cast<caddr_t>(static_cast<uintptr_t>(base + offset));
  return true;
}

// The address spaces that a program may name.
struct Space {
  bool little_endian = false;
  bool no_fault = false;

  static std::optional<Space> of(uint32_t asi) {
    constexpr uint32_t PRIMARY = 0x80, SECONDARY = 0x1, NO_FAULT = 0x2, LITTLE = 0x8;
    // With the three option bits masked off, exactly 0x80 must remain. 0x8a passes as
    // little-endian and no-fault; 0x84 leaves a bit over and is refused. The secondary bit is
    // accepted but not recorded, as the access is made in the same way.
    if ((asi & ~(SECONDARY | NO_FAULT | LITTLE)) != PRIMARY) return std::nullopt;
    return Space{(asi & LITTLE) != 0, (asi & NO_FAULT) != 0};
  }
};

// A value of up to 16 bytes. A shorter one lies at the end.
struct Datum {
  uint64_t high = 0;
  uint64_t low = 0;

  // The machine is big-endian, so a short value held in `low` occupies the final bytes: one of 2
  // bytes is at offsets 14 and 15. The same expression serves every size up to 16.
  void* last_bytes(size_t size) { return reinterpret_cast<char*>(this + 1) - size; }
};

// Collects the value to be stored, right-aligned in the datum. On failure *bad_address is the
// stack slot of the register that could not be read.
bool gather(regs* rp, fp_inst_type inst, Datum* datum, caddr_t* bad_address) {
  const kfpu_t* fp = curlwp()->lwp_fpu;
  const uint32_t rd = inst.rd();
  switch (operand_of(inst)) {
    case Operand::integer: return getreg(rp, rd, &datum->low, bad_address) == 0;
    case Operand::integer_pair: {
      uint64_t even, odd;
      // An odd rd names the same pair as the even one below it: 9 gives registers 8 and 9, with 8
      // as the upper half.
      if (getreg(rp, rd & ~1u, &even, bad_address) != 0 || getreg(rp, rd | 1, &odd, bad_address) != 0) return false;
      datum->low = even << 32 | static_cast<uint32_t>(odd);
      break;
    }
    case Operand::single: datum->low = _fp_read_pfreg(fp, rd); break;
    case Operand::fsr: datum->low = _fp_read_pfsr(fp); break;
    case Operand::real_double: datum->low = _fp_read_pdreg(fp, double_index(rd)); break;
    case Operand::quad: *datum = {_fp_read_pdreg(fp, quad_index(rd)), _fp_read_pdreg(fp, quad_index(rd) + 1)}; break;
  }
  return true;
}

// Bit 3 of op3 marks sign extension. It is also set for the 8-byte load, where scatter's shift
// comes to 0 and changes nothing.
bool is_signed_load(fp_inst_type inst) { return !inst.is_floating() && (inst.op3() & 0x8) != 0; }

bool scatter(regs* rp, fp_inst_type inst, const Datum& datum, caddr_t* bad_address) {
  kfpu_t* fp = curlwp()->lwp_fpu;
  const uint32_t rd = inst.rd();
  switch (operand_of(inst)) {
    case Operand::integer: {
      // Moves the value's sign bit up to bit 63, then shifts back arithmetically. For a signed
      // load of 2 bytes the shift is 48, and 0x8000 becomes 0xffffffffffff8000. An unsigned value
      // already has zeros above it.
      const int unused = is_signed_load(inst) ? 64 - 8 * access_size(inst) : 0;
      const uint64_t value = static_cast<int64_t>(datum.low << unused) >> unused;
      return putreg(&value, rp, rd, bad_address) == 0;
    }
    case Operand::integer_pair: {
      const uint64_t even = datum.low >> 32, odd = static_cast<uint32_t>(datum.low);
      return putreg(&even, rp, rd & ~1u, bad_address) == 0 && putreg(&odd, rp, rd | 1, bad_address) == 0;
    }
    case Operand::single: _fp_write_pfreg(fp, rd, datum.low); break;
    // With rd 0 the two shifts clear the low 32 bits of the saved register, so its upper half
    // survives and the loaded word fills the rest.
    case Operand::fsr: _fp_write_pfsr(fp, rd == 0 ? (fp->fpu_fsr >> 32 << 32) | datum.low : datum.low); break;
    case Operand::real_double: _fp_write_pdreg(fp, double_index(rd), datum.low); break;
    case Operand::quad:
      _fp_write_pdreg(fp, quad_index(rd), datum.high);
      _fp_write_pdreg(fp, quad_index(rd) + 1, datum.low);
      break;
  }
  return true;
}

void trace_access(const regs* rp, fp_inst_type inst) {
  printf("unaligned access at %p, instruction: 0x%x\n", pc_of(rp), inst.word);
  printf("type %s", inst.is_store() ? "st" : "ld");
  if (!inst.is_store()) printf(" %s", is_signed_load(inst) ? "signed" : "unsigned");
  printf(" asi 0x%x size %d immflg %d\n", inst.is_alternate() ? inst.asi(rp) : 0, access_size(inst), inst.ibit());
  printf("rd = %d, op3 = 0x%x, rs1 = %d, rs2 = %d, imm13=0x%x\n", inst.rd(), inst.op3(), inst.rs1(), inst.rs2(),
         inst.bits(12, 0));
}

// A quad is printed as four words. Anything shorter is shown as the last eight bytes, leading
// zeros included.
void trace_datum(Datum& datum, size_t size) {
  if (size == sizeof datum) {
    const auto* w = static_cast<const uint32_t*>(datum.last_bytes(size));
    // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage): both fields start at zero, which the cast hides
    return printf("data %x %x %x %x\n", w[0], w[1], w[2], w[3]);
  }
  const auto* b = static_cast<const uint8_t*>(datum.last_bytes(sizeof(uint64_t)));
  // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage): both fields start at zero, which the cast hides
  printf("data %x %x %x %x %x %x %x %x\n", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
}

// *address is the place to access, and after a failure the place that was bad.
bool store(regs* rp, fp_inst_type inst, Space space, caddr_t* address) {
  const size_t size = access_size(inst);
  Datum datum;
  if (!gather(rp, inst, &datum, address)) return false;
  if (aligndebug != 0) trace_datum(datum, size);
  return (space.little_endian ? xcopyout_little : copyout)(datum.last_bytes(size), *address, size) == 0;
}

bool load(regs* rp, fp_inst_type inst, Space space, caddr_t* address) {
  const size_t size = access_size(inst);
  Datum datum;
  if ((space.little_endian ? xcopyin_little : copyin)(*address, datum.last_bytes(size), size) != 0) {
    // A no-fault load from an unreadable place delivers zero. The datum is cleared because the
    // copy may have filled part of it before failing.
    if (!space.no_fault) return false;
    datum = {};
  }
  if (aligndebug != 0) trace_datum(datum, size);
  // The memory has been read by now, but a window register still has to be written to the stack.
  // If that fails, *address becomes the slot.
  return scatter(rp, inst, datum, address);
}

// ---- Repairing reserved fields

// The fields of an instruction that ought to be zero, for the kinds that are worth repairing.
uint32_t reserved_fields(fp_inst_type inst) {
  constexpr uint32_t RD = fp_inst_type::mask(29, 25);
  // Bits 12 to 5 are idle only when the second operand is a register. With an immediate they are
  // part of its value and must not be touched.
  const uint32_t unused_asi = inst.ibit() ? 0 : fp_inst_type::mask(12, 5);
  const uint32_t op3 = inst.op3();
  if (op3 > OP3_RESTORE) return 0;
  if (inst.is_memory()) {
    if (op3 == OP3_LDFSR || op3 == OP3_STFSR) return RD | unused_asi;
    const bool unassigned = op3 == 0x18 || op3 == 0x1b || op3 == 0x1c || op3 == 0x1e;  // and so without a space
    return !inst.is_alternate() || unassigned ? unused_asi : 0;
  }
  if (inst.hibits() != InstructionFormat::arithmetic) return 0;

  switch (op3) {
    case OP3_SLL:
    case OP3_SRL:
    case OP3_SRA: return fp_inst_type::mask(12, 5);
    case OP3_RDASR: return inst.rs1() == 1 || (inst.rs1() >= 7 && inst.rs1() <= 14) ? 0 : fp_inst_type::mask(13, 0);
    case OP3_FPOP2: return RD;
    case OP3_RETURN: return RD | unused_asi;
    // An immediate trap number takes the low seven bits, so only those from 7 to 12 are spare.
    case OP3_TCC: return inst.ibit() ? fp_inst_type::mask(12, 7) : unused_asi;
    case OP3_WRASR: return unused_asi;
    default:
      // Some are instructions of a later architecture, and some use these bits.
      const bool wide_multiply_or_divide = op3 < OP3_FLOATING && (op3 & 0xb) == 0x9;
      // The mask 0xb ignores bit 2, so 0x9 and 0xd both count as wide operations.
      return wide_multiply_or_divide || (op3 > OP3_RDASR && op3 < OP3_JMPL) ? 0 : unused_asi;
  }
}

// Changes one word of the process's text, in a copy of the page that is the process's own.
bool patch_text(caddr_t pc, uint32_t instruction) {
  as* space = curproc()->p_as;
  caddr_t page = round_down(pc, PAGESIZE);
  // Held for writing until the return, so that the mapping and its protection cannot change
  // between the checks and the store.
  WriteGuard guard{space->a_lock};
  seg* sp = as_segat(space, page);
  // In a shared mapping the store would reach other processes or the file itself.
  if (sp == nullptr || !has(sp->s_ops->gettype(sp, page), MapFlags::priv)) return false;

  Prot prot;
  if (sp->s_ops->getprot(sp, page, 0, &prot) != 0) return false;
  if (sp->s_ops->setprot(sp, page, PAGESIZE, prot | Prot::write) != 0) return false;
  // From here on, each return puts the old protection back, including the one for a failed fault.
  ScopeExit protect_again{[&] { sp->s_ops->setprot(sp, page, PAGESIZE, prot); }};
  // A write fault makes the private copy of the page, and the soft lock keeps it in memory while
  // its frame is looked up and written.
  if (failed(sp->s_ops->fault(space->a_hat, sp, page, PAGESIZE, F_SOFTLOCK, S_WRITE))) return false;

  const page_t* pp = page_numtopp_nolock(hat_getpfnum(space->a_hat, page));
  if (pp != nullptr) {
    // The store goes through a temporary kernel mapping of the frame, not through the program's
    // own address.
    caddr_t alias = ppmapin(pp);
    *reinterpret_cast<uint32_t*>(alias + (pc - page)) = instruction;
    // Without this the processor could go on running the old word from its instruction cache.
    sync_icache(alias + (pc - page), sizeof instruction);
    ppmapout(alias);
  }
  // Undoes the soft lock, and so must run even if no page was found.
  sp->s_ops->fault(space->a_hat, sp, page, PAGESIZE, F_SOFTUNLOCK, S_WRITE);
  return pp != nullptr;
}

}  // namespace

// An unreadable address gives NO_INSTRUCTION and no separate error. simulate_unimp and instr_size
// test for it before they decode the word.
uint32_t fetch_user_instr(caddr_t address) {
  const OpenedPages opened{address, sizeof(uint32_t), S_READ};
  uint32_t instruction;
  return default_fuiword32(address, &instruction) == 0 ? instruction : NO_INSTRUCTION;
}

// Returns 0, or -1 with the failing slot in *bad_address. Registers below the window come from the
// trap frame, register 0 reading as zero; the others come from the stack, as 32 bits extended with
// zeros. The caller must have flushed the windows.
int getreg(regs* rp, uint32_t number, uint64_t* value, caddr_t* bad_address) {
  if (number < FIRST_WINDOW_REGISTER) {
    *value = number == 0 ? 0 : frame_register(rp, number);
    return 0;
  }
  uint32_t* slot = window_slot(rp, number);
  uint32_t word;
  if (!from_user(rp)) {
    word = *slot;
  } else if (const OpenedPages opened{slot, sizeof word, S_READ}; default_fuword32(slot, &word) != 0) {
    *bad_address = reinterpret_cast<caddr_t>(slot);
    return -1;
  }
  *value = word;
  return 0;
}

int putreg(const uint64_t* value, regs* rp, uint32_t number, caddr_t* bad_address) {
  if (number < FIRST_WINDOW_REGISTER) {
    // A write to register 0 is dropped, and still succeeds.
    if (number != 0) frame_register(rp, number) = *value;
    return 0;
  }
  // The slot takes the low 32 bits. The processor picks up the new value when it next fills the
  // window from the stack.
  uint32_t* slot = window_slot(rp, number);
  if (!from_user(rp)) {
    *slot = *value;
  } else if (const OpenedPages opened{slot, sizeof(uint32_t), S_WRITE}; default_suword32(slot, *value) != 0) {
    *bad_address = reinterpret_cast<caddr_t>(slot);
    return -1;
  }
  return 0;
}

// Carries out the access by copying bytes, so alignment does not matter. The pc is not advanced
// here. *bad_address first receives the address of the access, and after a fault may hold a
// register's stack slot instead.
Fixup do_unaligned(regs* rp, caddr_t* bad_address) {
  const fp_inst_type inst{fetch_user_instr(pc_of(rp))};
  if (!is_plain_access(inst)) return Fixup::unhandled;
  // An instruction without an address space gets the defaults: big-endian, and faults are
  // reported.
  const std::optional<Space> space = inst.is_alternate() ? Space::of(inst.asi(rp)) : Space{};
  if (!space) return Fixup::unhandled;
  if (space->no_fault && inst.is_store()) return Fixup::illegal;
  if (aligndebug != 0) trace_access(rp, inst);

  // Refuses an address at or beyond the end of user space before any data is moved.
  if (!effective_address(rp, inst, bad_address) || *bad_address >= curproc()->p_as->a_userlimit) return Fixup::fault;
  return (inst.is_store() ? store : load)(rp, inst, *space, bad_address) ? Fixup::done : Fixup::fault;
}

Fixup simulate_popc(regs* rp, caddr_t* bad_address, uint32_t instruction) {
  const fp_inst_type inst{instruction};
  uint64_t unused, bits;
  flush_trapped_windows(rp);
  // The value of rs1 plays no part in the count, but a failure to read it is still reported.
  if (getreg(rp, inst.rs1(), &unused, bad_address) != 0 || !read_second_operand(rp, inst, &bits, bad_address)) {
    return Fixup::fault;
  }
  uint64_t ones = 0;
  // Each pass clears the lowest set bit, so the loop runs once per one: 1100 becomes 1000, then 0,
  // for a count of 2.
  for (; bits != 0; bits &= bits - 1) ones++;
  return putreg(&ones, rp, inst.rd(), bad_address) == 0 ? Fixup::done : Fixup::fault;
}

// Population counts and quad accesses are simulated at once. Any other word is repaired only if
// the same pc and the same word trapped last time as well; the first trap merely records them and
// tries again.
Fixup simulate_unimp(regs* rp, caddr_t* bad_address) {
  pcb_t& last = curlwp()->lwp_pcb;
  const fp_inst_type inst{fetch_user_instr(pc_of(rp))};
  // Has to be worked out before the two assignments below overwrite the previous trap's record.
  const bool repeated = last.mpcb_illexcaddr == pc_of(rp) && last.mpcb_illexcinsn == inst.word;
  last.mpcb_illexcaddr = pc_of(rp);
  last.mpcb_illexcinsn = inst.word;

  if (inst.word == NO_INSTRUCTION) return Fixup::illegal;
  if (inst.is_arithmetic(OP3_POPC)) return simulate_popc(rp, bad_address, inst.word);
  if (inst.is_quad_access()) return do_unaligned(rp, bad_address);

  // The processor may have run a word that has been replaced since: change nothing until it traps on this one.
  if (!repeated) return Fixup::retry;
  const uint32_t repaired = inst.word & ~reserved_fields(inst);
  // After a successful patch the instruction runs again from the same pc. If there was nothing to
  // clear, or the text could not be changed, it is illegal.
  return repaired != inst.word && patch_text(pc_of(rp), repaired) ? Fixup::retry : Fixup::illegal;
}

// Works out the address without making the access. The address is left in *address for both done
// and misaligned.
Fixup calc_memaddr(regs* rp, caddr_t* address) {
  const fp_inst_type inst{from_user(rp) ? fetch_user_instr(pc_of(rp)) : *reinterpret_cast<uint32_t*>(pc_of(rp))};
  // Accesses to the floating-point state register are given size 0 here and so end as unhandled,
  // though access_size knows them.
  const size_t size = operand_of(inst) == Operand::fsr ? 0 : access_size(inst);
  if (size == 0) return Fixup::unhandled;
  if (!effective_address(rp, inst, address)) return Fixup::fault;
  return is_aligned(*address, size) ? Fixup::done : Fixup::misaligned;
}

// Returns the number of bytes accessed and sets *address, or returns 0 if either cannot be
// determined. For S_EXEC the access is the instruction fetch itself, so nothing needs decoding.
size_t instr_size(regs* rp, caddr_t* address, seg_rw rw) {
  if (rw == S_EXEC) {
    *address = pc_of(rp);
    return sizeof(uint32_t);
  }
  const fp_inst_type inst{fetch_user_instr(pc_of(rp))};
  if (inst.word == NO_INSTRUCTION || !inst.is_memory()) return 0;

  constexpr uint32_t PARTIAL_STORE_ASIS = 0xc0;  // sixteen of them
  const bool extended = inst.is_floating() && inst.is_alternate() && inst.asi(rp) > LAST_PLAIN_ASI;
  // Beyond LAST_PLAIN_ASI the address space and not the opcode determines how much a
  // floating-point access moves.
  const size_t size = extended ? extended_asi_size(inst.asi(rp)) : access_size(inst);
  // These instructions use rs2 for something other than an offset: a compare-and-swap for the
  // value to compare, a partial store for its mask. Adding it would give a wrong address. An ASI
  // of 0xc8 masks to 0xc0 and so counts as a partial store.
  const bool base_only =
      inst.op3() == OP3_CASA || inst.op3() == OP3_CASXA || (extended && (inst.asi(rp) & ~0xfu) == PARTIAL_STORE_ASIS);
  return size != 0 && effective_address(rp, inst, address, base_only) ? size : 0;
}
