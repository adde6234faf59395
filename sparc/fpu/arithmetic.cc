// The operations, on unpacked operands.
//
// Each works out a few bits more than a significand holds, and sets the lowest of them if anything further down was not
// zero. That is all that correct rounding needs to know, and fpu_normalize turns it into `rounded` and `sticky`.
#include "unpacked.h"

namespace {

constexpr int GUARD_BITS = 3;

// magnitude * 2^(exponent - LEADING_BIT), and a little more if `inexact`.
unpacked number(bool sign, int exponent, Wide magnitude, bool inexact) {
  if (inexact) magnitude.set_bit(0);
  unpacked result{.sign = sign, .fpclass = fp_normal, .exponent = exponent, .significand = magnitude};
  fpu_normalize(&result);
  return result;
}

unpacked special(bool sign, fp_class_type fpclass) { return {.sign = sign, .fpclass = fpclass}; }

// A signalling NaN goes before a quiet one, and otherwise the second operand before the first.
const unpacked& chosen_nan(const unpacked& x, const unpacked& y) { return x.fpclass > y.fpclass ? x : y; }

// x - x
unpacked cancelled(const fp_simd_type* fs) { return special(fs->fp_direction == fp_negative, fp_zero); }

// The significand of x, with guard bits, as it is under an exponent that is not smaller.
Wide aligned(unpacked x, int exponent) {
  x.significand = x.significand << GUARD_BITS;
  fpu_rightshift(&x, exponent - x.exponent);
  if (x.rounded || x.sticky) x.significand.set_bit(0);
  return x.significand;
}

unpacked add_numbers(const fp_simd_type* fs, const unpacked& x, const unpacked& y) {
  const int exponent = max(x.exponent, y.exponent);
  Wide magnitude = aligned(x, exponent);
  bool sign = x.sign;
  if (x.sign == y.sign) {
    magnitude = magnitude + aligned(y, exponent);
  } else if (magnitude.subtract(aligned(y, exponent))) {
    magnitude.negate();
    sign = y.sign;
  }
  return magnitude.is_zero() ? cancelled(fs) : number(sign, exponent - GUARD_BITS, magnitude, false);
}

unpacked multiply_numbers(bool sign, const unpacked& x, const unpacked& y) {
  // Placed so that the upper half of the product is the significand and its guard bits.
  constexpr int SHIFT = (32 * Wide::WORDS - LEADING_BIT + GUARD_BITS + 1) / 2;
  const Wide a = x.significand << SHIFT;
  const Wide b = y.significand << SHIFT;

  Wide halves[2] = {};
  const auto product = [&](int i) -> uint32_t& { return halves[i / Wide::WORDS].word[i % Wide::WORDS]; };
  for (int i = Wide::WORDS - 1; i >= 0; i--) {
    uint64_t carry = 0;
    for (int j = Wide::WORDS - 1; j >= 0; j--) {
      carry += uint64_t{a.word[i]} * b.word[j] + product(i + j + 1);
      product(i + j + 1) = carry;
      carry >>= 32;
    }
    product(i) = carry;
  }
  return number(sign, x.exponent + y.exponent - (GUARD_BITS + 1), halves[0], !halves[1].is_zero());
}

// Long division, a bit at a time.
unpacked divide_numbers(bool sign, const unpacked& x, const unpacked& y) {
  Wide remainder = x.significand;
  Wide quotient{};
  for (int bit = LEADING_BIT + GUARD_BITS; bit >= 0; bit--) {
    if (compare(remainder, y.significand) >= 0) {
      remainder.subtract(y.significand);
      quotient.set_bit(bit);
    }
    remainder = remainder + remainder;
  }
  return number(sign, x.exponent - y.exponent - GUARD_BITS, quotient, !remainder.is_zero());
}

// Also a bit at a time: setting bit b in the root q adds b * (2q + b) to its square.
unpacked root_of_number(const unpacked& x) {
  const int odd = x.exponent & 1;
  Wide remainder = x.significand << (GUARD_BITS + odd);
  Wide twice_root{};
  for (int bit = LEADING_BIT + GUARD_BITS; bit >= 0; bit--) {
    Wide step = twice_root;
    step.set_bit(bit);
    if (compare(remainder, step) >= 0) {
      remainder.subtract(step);
      twice_root.set_bit(bit + 1);
    }
    remainder = remainder + remainder;
  }
  return number(false, (x.exponent - odd) / 2 - (GUARD_BITS + 1), twice_root, !remainder.is_zero());
}

int compare_magnitudes(const unpacked& x, const unpacked& y) {
  if (x.fpclass != y.fpclass) return x.fpclass - y.fpclass;
  if (x.fpclass != fp_normal) return 0;
  return x.exponent != y.exponent ? x.exponent - y.exponent : compare(x.significand, y.significand);
}

}  // namespace

unpacked _fp_add(fp_simd_type* fs, const unpacked& x, const unpacked& y) {
  if (x.is_nan() || y.is_nan()) return chosen_nan(x, y);
  if (x.fpclass != y.fpclass) return x.fpclass > y.fpclass ? x : y;  // an infinity prevails, and a zero gives way
  if (x.fpclass == fp_normal) return add_numbers(fs, x, y);
  if (x.sign == y.sign) return x;
  return x.fpclass == fp_infinity ? fpu_error_nan(fs) : cancelled(fs);
}

unpacked _fp_sub(fp_simd_type* fs, const unpacked& x, const unpacked& y) {
  unpacked opposite = y;
  if (!y.is_nan()) opposite.sign = !y.sign;
  return _fp_add(fs, x, opposite);
}

unpacked _fp_mul(fp_simd_type* fs, const unpacked& x, const unpacked& y) {
  if (x.is_nan() || y.is_nan()) return chosen_nan(x, y);
  const bool sign = x.sign != y.sign;
  const bool has_zero = x.fpclass == fp_zero || y.fpclass == fp_zero;
  if (x.fpclass == fp_infinity || y.fpclass == fp_infinity) {
    return has_zero ? fpu_error_nan(fs) : special(sign, fp_infinity);
  }
  return has_zero ? special(sign, fp_zero) : multiply_numbers(sign, x, y);
}

unpacked _fp_div(fp_simd_type* fs, const unpacked& x, const unpacked& y) {
  if (x.is_nan() || y.is_nan()) return chosen_nan(x, y);
  const bool sign = x.sign != y.sign;
  if (x.fpclass != fp_normal) return x.fpclass == y.fpclass ? fpu_error_nan(fs) : special(sign, x.fpclass);
  if (y.fpclass == fp_normal) return divide_numbers(sign, x, y);
  if (y.fpclass == fp_infinity) return special(sign, fp_zero);
  fpu_set_exception(fs, fp_division);
  return special(sign, fp_infinity);
}

unpacked _fp_sqrt(fp_simd_type* fs, const unpacked& x) {
  if (x.is_nan() || x.fpclass == fp_zero) return x;
  if (x.sign) return fpu_error_nan(fs);
  return x.fpclass == fp_infinity ? x : root_of_number(x);
}

// A strict comparison objects to quiet NaNs too; a signalling one has raised its exception on being unpacked.
fcc_type _fp_compare(fp_simd_type* fs, const unpacked& x, const unpacked& y, bool strict) {
  if (x.is_nan() || y.is_nan()) {
    if (strict) fpu_set_exception(fs, fp_invalid);
    return fcc_unordered;
  }
  if (x.fpclass == fp_zero && y.fpclass == fp_zero) return fcc_equal;
  const int order = x.sign != y.sign ? 1 : compare_magnitudes(x, y);
  if (order == 0) return fcc_equal;
  return (order > 0) != x.sign ? fcc_greater : fcc_less;
}
