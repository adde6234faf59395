// The one form in which the simulator computes, whatever the formats of the operands and the result.
#pragma once

#include <sparc/fpu.h>

// An integer of 128 bits, most significant word first.
struct Wide {
  static constexpr int WORDS = 4;
  uint32_t word[WORDS];

  static constexpr Wide of(uint64_t high, uint64_t low) {
    return {{uint32_t(high >> 32), uint32_t(high), uint32_t(low >> 32), uint32_t(low)}};
  }
  static constexpr Wide of(uint64_t value) { return of(0, value); }
  static Wide power_of_two(int n);

  uint64_t high() const { return uint64_t{word[0]} << 32 | word[1]; }
  uint64_t low() const { return uint64_t{word[2]} << 32 | word[3]; }
  bool is_zero() const { return (word[0] | word[1] | word[2] | word[3]) == 0; }
  bool bit(int n) const { return (word[WORDS - 1 - n / 32] >> (n % 32) & 1) != 0; }
  void set_bit(int n) { word[WORDS - 1 - n / 32] |= 1u << (n % 32); }
  int length() const;  // in bits, without leading zeros
  Wide low_bits(int count) const;

  Wide operator<<(int n) const;
  Wide operator>>(int n) const;
  Wide operator+(const Wide& other) const;

  // Subtracts, and returns the borrow.
  bool subtract(const Wide& other);
  void negate();
};

int fpu_cmpli(const uint32_t* a, const uint32_t* b, int words);  // -1, 0 or 1
inline int compare(const Wide& a, const Wide& b) { return fpu_cmpli(a.word, b.word, Wide::WORDS); }

// In order of magnitude, and then of precedence among NaNs. A subnormal number is normal once unpacked.
enum fp_class_type : int { fp_zero, fp_subnormal, fp_normal, fp_infinity, fp_quiet, fp_signaling };

enum fp_op_type : uint32_t { fp_op_int32, fp_op_single, fp_op_double, fp_op_extended, fp_op_int64 };

// Where a normalised significand has its leading one. The next bit down marks a quiet NaN.
constexpr int LEADING_BIT = 112;

// significand * 2^(exponent - LEADING_BIT)
struct unpacked {
  bool sign;
  fp_class_type fpclass;
  int exponent;
  Wide significand;
  bool rounded;  // the first bit below the significand
  bool sticky;   // whether any lower one is set

  bool is_nan() const { return fpclass >= fp_quiet; }
};

inline void fpu_set_exception(fp_simd_type* fs, fp_exception_type exception) {
  fs->fp_current_exceptions |= exception_bit(exception);
}

// An instruction that traps leaves its destination alone.
inline bool will_trap(const fp_simd_type* fs) { return (fs->fp_current_exceptions & fs->fp_fsrtem) != 0; }

// wide.cc
void fpu_normalize(unpacked* x);
void fpu_rightshift(unpacked* x, int n);  // leaves the exponent alone
unpacked fpu_error_nan(fp_simd_type* fs);

// formats.cc. A register is named by its field in the instruction.
Wide fp_read_operand(const fp_simd_type* fs, uint32_t field, fp_op_type type);
void fp_write_operand(fp_simd_type* fs, uint32_t field, fp_op_type type, const Wide& bits);
int fp_width(fp_op_type type);
unpacked _fp_unpack(fp_simd_type* fs, uint32_t field, fp_op_type type);
void _fp_pack(fp_simd_type* fs, const unpacked& x, uint32_t field, fp_op_type type);

// arithmetic.cc. The results are exact but for `rounded` and `sticky`.
unpacked _fp_add(fp_simd_type* fs, const unpacked& x, const unpacked& y);
unpacked _fp_sub(fp_simd_type* fs, const unpacked& x, const unpacked& y);
unpacked _fp_mul(fp_simd_type* fs, const unpacked& x, const unpacked& y);
unpacked _fp_div(fp_simd_type* fs, const unpacked& x, const unpacked& y);
unpacked _fp_sqrt(fp_simd_type* fs, const unpacked& x);
fcc_type _fp_compare(fp_simd_type* fs, const unpacked& x, const unpacked& y, bool strict);

// integer_side.cc
ftt_type fmovcc(fp_simd_type* fs, fp_inst_type inst, const fsr_type* fsr);
ftt_type fmovr(fp_simd_type* fs, fp_inst_type inst);

// The format that an instruction's own size field names; for a move, 0 counts as single.
inline fp_op_type operand_type(fp_inst_type inst) { return static_cast<fp_op_type>(inst.prec()); }
