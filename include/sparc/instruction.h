// An instruction word, for the code that finishes in software what the processor would not.
#pragma once

#include <kplt/trap.h>

// Bits 31:30.
enum class InstructionFormat : uint32_t { branch = 0, call = 1, arithmetic = 2, memory = 3 };

// The values of op3 that are told apart here.
enum Op3 : uint32_t {
  // Arithmetic.
  OP3_SLL = 0x25,
  OP3_SRL = 0x26,
  OP3_SRA = 0x27,
  OP3_RDASR = 0x28,
  OP3_MOVCC = 0x2c,
  OP3_POPC = 0x2e,
  OP3_WRASR = 0x30,
  OP3_FPOP1 = 0x34,
  OP3_FPOP2 = 0x35,
  OP3_GRAPHICS = 0x36,
  OP3_JMPL = 0x38,
  OP3_RETURN = 0x39,
  OP3_TCC = 0x3a,
  OP3_RESTORE = 0x3d,

  // Memory: three bits of it, and whole values.
  OP3_STORE = 0x04,
  OP3_ALTERNATE = 0x10,
  OP3_FLOATING = 0x20,
  OP3_LDF = 0x20,
  OP3_LDFSR = 0x21,
  OP3_LDQF = 0x22,
  OP3_STFSR = 0x25,
  OP3_STQF = 0x26,
  OP3_STDF = 0x27,
  OP3_CASA = 0x3c,
  OP3_CASXA = 0x3e,
};

constexpr uint32_t OP2_FBPFCC = 5;
constexpr uint32_t OP2_FBFCC = 6;
constexpr uint32_t ASR_GSR = 19;
constexpr uint32_t LAST_PLAIN_ASI = 0x8b;  // those above it belong to the graphics instructions

struct fp_inst_type {
  uint32_t word;

  static constexpr uint32_t mask(int high, int low) { return (~0u >> (31 - high)) & (~0u << low); }
  constexpr uint32_t bits(int high, int low) const { return (word & mask(high, low)) >> low; }
  constexpr bool bit(int n) const { return bits(n, n) != 0; }
  constexpr int32_t low_signed(int count) const { return static_cast<int32_t>(word << (32 - count)) >> (32 - count); }

  constexpr InstructionFormat hibits() const { return InstructionFormat{bits(31, 30)}; }
  constexpr uint32_t rd() const { return bits(29, 25); }
  constexpr uint32_t op2() const { return bits(24, 22); }
  constexpr uint32_t op3() const { return bits(24, 19); }
  constexpr uint32_t rs1() const { return bits(18, 14); }
  constexpr bool ibit() const { return bit(13); }
  constexpr uint32_t opf() const { return bits(13, 5); }
  constexpr uint32_t opcode() const { return bits(12, 7); }
  constexpr uint32_t prec() const { return bits(6, 5); }
  constexpr uint32_t rs2() const { return bits(4, 0); }
  constexpr int32_t simm13() const { return low_signed(13); }

  constexpr bool is_arithmetic(uint32_t op) const { return hibits() == InstructionFormat::arithmetic && op3() == op; }
  constexpr bool is_memory() const { return hibits() == InstructionFormat::memory; }
  constexpr bool is_store() const { return (op3() & OP3_STORE) != 0; }
  constexpr bool is_alternate() const { return (op3() & OP3_ALTERNATE) != 0; }
  constexpr bool is_floating() const { return (op3() & OP3_FLOATING) != 0; }

  constexpr bool is_fpop() const { return is_arithmetic(OP3_FPOP1) || is_arithmetic(OP3_FPOP2); }
  constexpr bool is_move_on_fcc() const { return is_arithmetic(OP3_MOVCC) && !bit(18); }
  constexpr bool reads_gsr() const { return is_arithmetic(OP3_RDASR) && rs1() == ASR_GSR; }
  constexpr bool writes_gsr() const { return is_arithmetic(OP3_WRASR) && rd() == ASR_GSR; }
  constexpr bool is_fp_branch() const {
    return hibits() == InstructionFormat::branch && (op2() == OP2_FBPFCC || op2() == OP2_FBFCC);
  }
  constexpr bool is_quad_access() const { return is_memory() && (op3() & ~(OP3_STORE | OP3_ALTERNATE)) == OP3_LDQF; }

  // The address space of an alternate-space access.
  uint32_t asi(const regs* rp) const {
    return ibit() ? static_cast<uint8_t>(rp->r_tstate >> TSTATE_ASI_SHIFT) : bits(12, 5);
  }
};

// In the field of a double or quad operand the lowest bit stands for 32. These give the index of its first double.
constexpr uint32_t double_index(uint32_t field) { return field >> 1 | (field & 1) << 4; }
constexpr uint32_t quad_index(uint32_t field) { return double_index(field) & ~1u; }

// Integer registers 1 to 15 are in the trap frame; the rest are in the window at the stack pointer.
constexpr uint32_t FIRST_WINDOW_REGISTER = 16;
inline auto& frame_register(auto* rp, uint32_t number) { return (&rp->r_g1)[number - 1]; }

inline caddr_t pc_of(const regs* rp) { return reinterpret_cast<caddr_t>(static_cast<uintptr_t>(rp->r_pc)); }

// Goes on to the delay slot, or the next instruction, and then to `after`.
inline void advance_pc(regs* rp, uint32_t after) { rp->r_pc = static_cast<uint32_t>(std::exchange(rp->r_npc, after)); }
inline void advance_pc(regs* rp) { advance_pc(rp, static_cast<uint32_t>(rp->r_npc) + sizeof(uint32_t)); }
