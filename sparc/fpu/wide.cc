// Arithmetic on 128-bit integers, and the shifts that keep track of what they drop.
#include <os/lib/bitmap.h>

#include "unpacked.h"

namespace {

// One word of an addition, a subtraction or a negation. Each returns the carry or borrow out.
bool fpu_add3wc(uint32_t* result, uint32_t a, uint32_t b, bool carry) {
  *result = a + b + carry;
  return carry ? *result <= a : *result < a;
}

bool fpu_sub3wc(uint32_t* result, uint32_t a, uint32_t b, bool borrow) {
  *result = a - b - borrow;
  return borrow ? a <= b : a < b;
}

bool fpu_neg2wc(uint32_t* result, uint32_t a, bool borrow) { return fpu_sub3wc(result, 0, a, borrow); }

// Zero beyond either end.
uint32_t word_at(const Wide& x, int i) { return i >= 0 && i < Wide::WORDS ? x.word[i] : 0; }

// The 32 bits that begin `offset` bits after the start of word i.
uint32_t straddle(const Wide& x, int i, int offset) {
  return offset == 0 ? word_at(x, i) : word_at(x, i) << offset | word_at(x, i + 1) >> (32 - offset);
}

// To the right for a negative `n`.
Wide shift_left(const Wide& x, int n) {
  Wide result;
  for (int i = 0; i < Wide::WORDS; i++) result.word[i] = straddle(x, i + (n >> 5), n & 31);
  return result;
}

}  // namespace

Wide Wide::power_of_two(int n) {
  Wide result{};
  result.set_bit(n);
  return result;
}

int Wide::length() const {
  for (int i = 0; i < WORDS; i++) {
    if (word[i] != 0) return 32 * (WORDS - 1 - i) + highbit(word[i]);
  }
  return 0;
}

Wide Wide::low_bits(int count) const {
  Wide result;
  for (int i = WORDS - 1; i >= 0; i--, count -= 32) {
    result.word[i] = count >= 32 ? word[i] : count > 0 ? word[i] & ((1u << count) - 1) : 0;
  }
  return result;
}

Wide Wide::operator<<(int n) const { return shift_left(*this, n); }

Wide Wide::operator>>(int n) const { return shift_left(*this, -n); }

Wide Wide::operator+(const Wide& other) const {
  Wide sum;
  bool carry = false;
  for (int i = WORDS - 1; i >= 0; i--) carry = fpu_add3wc(&sum.word[i], word[i], other.word[i], carry);
  return sum;
}

bool Wide::subtract(const Wide& other) {
  bool borrow = false;
  for (int i = WORDS - 1; i >= 0; i--) borrow = fpu_sub3wc(&word[i], word[i], other.word[i], borrow);
  return borrow;
}

void Wide::negate() {
  bool borrow = false;
  for (int i = WORDS - 1; i >= 0; i--) borrow = fpu_neg2wc(&word[i], word[i], borrow);
}

int fpu_cmpli(const uint32_t* a, const uint32_t* b, int words) {
  for (int i = 0; i < words; i++) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

void fpu_rightshift(unpacked* x, int n) {
  if (n == 0) return;
  n = min(n, 32 * Wide::WORDS);  // the top bit is never in use
  x->sticky = x->sticky || x->rounded || !x->significand.low_bits(n - 1).is_zero();
  x->rounded = x->significand.bit(n - 1);
  x->significand = x->significand >> n;
}

// Only an exact value can need shifting to the left.
void fpu_normalize(unpacked* x) {
  if (x->significand.is_zero()) {
    x->fpclass = fp_zero;
    return;
  }
  const int excess = x->significand.length() - (LEADING_BIT + 1);
  x->exponent += excess;
  if (excess >= 0) return fpu_rightshift(x, excess);
  x->significand = x->significand << -excess;
}

unpacked fpu_error_nan(fp_simd_type* fs) {
  fpu_set_exception(fs, fp_invalid);
  return {.sign = false, .fpclass = fp_quiet, .significand = Wide::of(INT64_MAX, UINT64_MAX)};
}
