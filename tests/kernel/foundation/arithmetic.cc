// The 64-bit arithmetic that the compiler may leave to a library, against models that move one bit at a time.
#include <os/lib/format.h>

#include "support.h"

extern "C" {
// Checks the compiler's support routines for 64-bit division, shifts, bit counts and byte swaps
// against slow models defined below. The routines are declared by hand and called by name, so they
// run even where the compiler would expand an operator in line. One generator feeds edge values
// and pseudo-random words to the tests, and the division test nests it to try each value against
// each other one.
uint64_t __udivmoddi4(uint64_t a, uint64_t b, uint64_t* remainder);
int64_t __divmoddi4(int64_t a, int64_t b, int64_t* remainder);
uint64_t __udivdi3(uint64_t a, uint64_t b);
uint64_t __umoddi3(uint64_t a, uint64_t b);
int64_t __divdi3(int64_t a, int64_t b);
int64_t __moddi3(int64_t a, int64_t b);
uint64_t __ashldi3(uint64_t value, int count);
uint64_t __lshrdi3(uint64_t value, int count);
int64_t __ashrdi3(int64_t value, int count);
int __clzsi2(uint32_t word);
int __ctzsi2(uint32_t word);
int __ffssi2(uint32_t word);
int __clzdi2(uint64_t value);
int __ctzdi2(uint64_t value);
int __popcountsi2(uint32_t word);
int __popcountdi2(uint64_t value);
uint32_t __bswapsi2(uint32_t word);
uint64_t __bswapdi2(uint64_t value);
}

namespace {

constexpr uint64_t TOP = uint64_t{1} << 63;

// The models shift only by constants, which the compiler does in line.
struct Quotient {
  uint64_t quotient, remainder;
};

// Brings down one bit of the dividend at a time, from the top. Before each shift the remainder is
// no larger than the bits seen so far, at most 63 of them, so the shift loses nothing even when b
// has its top bit set. For 7 / 2 the last three steps give remainders 1, 1 and 1 and set quotient
// bits 2 and 1. The divisor must not be 0.
Quotient long_division(uint64_t a, uint64_t b) {
  Quotient result{0, 0};
  for (uint64_t bit = TOP; bit != 0; bit >>= 1) {
    result.remainder = result.remainder << 1 | ((a & bit) != 0);
    if (result.remainder >= b) {
      result.remainder -= b;
      result.quotient |= bit;
    }
  }
  return result;
}

uint64_t shifted(uint64_t value, int count, bool left, bool fill) {
  // Filling with the top bit at each right shift models an arithmetic shift of a negative value.
  for (; count > 0; count--) value = left ? value << 1 : value >> 1 | (fill ? TOP : 0);
  return value;
}

// The starting bit sets the width: with 0x80000000 the value 1 has 31 leading zeros, and 0 has 32.
int leading_zeros(uint64_t value, uint64_t top) {
  int count = 0;
  for (uint64_t bit = top; bit != 0 && (value & bit) == 0; bit >>= 1) count++;
  return count;
}

int trailing_zeros(uint64_t value) {
  int count = 0;
  for (uint64_t bit = 1; bit != 0 && (value & bit) == 0; bit <<= 1) count++;
  return count;
}

int ones(uint64_t value) {
  int count = 0;
  for (uint64_t bit = 1; bit != 0; bit <<= 1) count += (value & bit) != 0;
  return count;
}

uint64_t reversed_bytes(uint64_t value, int bytes) {
  uint64_t result = 0;
  // With four bytes, 0x11223344 becomes 0x44332211, and anything above the low four bytes is
  // ignored.
  for (int i = 0; i < bytes; i++, value >>= 8) result = result << 8 | (value & 0xff);
  return result;
}

// Names the operands in a failure.
class Operands {
 public:
  Operands(uint64_t a, uint64_t b = 0) { snprintf(text_, sizeof text_, "%llx %llx", a, b); }
  operator const char*() const { return text_; }

 private:
  // Two numbers of 16 digits, a space and the terminator need 34 characters.
  char text_[40];
};

// Converting before negating avoids signed overflow, so INT64_MIN gives 1 << 63.
uint64_t magnitude(int64_t value) { return value < 0 ? -static_cast<uint64_t>(value) : value; }

// Edges, and words of every shape from the generator.
template <typename Each>
void for_values(Each each) {
  constexpr uint64_t EDGES[] = {0,
                                1,
                                2,
                                3,
                                7,
                                0x7fffffff,
                                0x80000000,
                                0xffffffff,
                                0x100000000,
                                0x100000001,
                                0x123456789abcdef0,
                                0x7fffffffffffffff,
                                TOP,
                                TOP + 1,
                                ~uint64_t{0} - 1,
                                ~uint64_t{0}};
  for (const uint64_t value : EDGES) each(value);
  // The fixed seed gives each call the same sequence, nested calls included, so a failure can be
  // repeated.
  Random random{7};
  for (int i = 0; i < 100; i++) {
    const uint64_t wide = uint64_t{random.next()} << 32 | random.next();
    // Shifting right by 0 to 63 places yields short words as well as long ones, which uniformly
    // random words would rarely do.
    each(shifted(wide, random.below(64), false, false));
  }
}

}  // namespace

TEST("64-bit division and remainders agree with long division, and truncate toward zero") {
  for_values([](uint64_t a) {
    for_values([a](uint64_t b) {
      if (b == 0) return;
      const Quotient expected = long_division(a, b);
      // Starts out wrong on purpose, so that a routine that fails to store the remainder is
      // caught.
      uint64_t remainder = ~expected.remainder;
      CHECK(__udivmoddi4(a, b, &remainder) == expected.quotient && remainder == expected.remainder, Operands{a, b});
      CHECK(__udivdi3(a, b) == expected.quotient && __umoddi3(a, b) == expected.remainder, Operands{a, b});

      const int64_t x = a, y = b;
      // The quotient, 1 << 63, does not fit in a signed result.
      if (x == INT64_MIN && y == -1) return;
      const Quotient unsigned_part = long_division(magnitude(x), magnitude(y));
      // The quotient is negative when the signs differ, and the remainder takes the dividend's
      // sign: -7 / 2 is -3, with -1 left over.
      const int64_t quotient = (x < 0) != (y < 0) ? -unsigned_part.quotient : unsigned_part.quotient;
      const int64_t rest = x < 0 ? -unsigned_part.remainder : unsigned_part.remainder;
      int64_t signed_remainder = ~rest;
      CHECK(__divmoddi4(x, y, &signed_remainder) == quotient && signed_remainder == rest, Operands{a, b});
      CHECK(__divdi3(x, y) == quotient && __moddi3(x, y) == rest, Operands{a, b});
    });
  });
}

TEST("64-bit shifts, bit counts and byte swaps agree with doing them one step at a time") {
  for_values([](uint64_t value) {
    // Counts stop at 63 because a shift by the full width has no defined result.
    for (int count = 0; count < 64; count++) {
      CHECK_EQ(__ashldi3(value, count), shifted(value, count, true, false), Operands(value, count));
      CHECK_EQ(__lshrdi3(value, count), shifted(value, count, false, false), Operands(value, count));
      CHECK_EQ(static_cast<uint64_t>(__ashrdi3(value, count)), shifted(value, count, false, (value & TOP) != 0),
               Operands(value, count));
    }
    const uint32_t word = value;
    // Counting the leading or trailing zeros of 0 has no defined result, so 0 is left out here and
    // for the wide forms below.
    if (word != 0) {
      CHECK(__clzsi2(word) == leading_zeros(word, 0x80000000) && __ctzsi2(word) == trailing_zeros(word),
            Operands{value});
    }
    if (value != 0)
      CHECK(__clzdi2(value) == leading_zeros(value, TOP) && __ctzdi2(value) == trailing_zeros(value), Operands{value});
    // Positions count from 1, which leaves 0 free to mean that no bit is set.
    CHECK_EQ(__ffssi2(word), word == 0 ? 0 : trailing_zeros(word) + 1, Operands{value});
    CHECK(__popcountsi2(word) == ones(word) && __popcountdi2(value) == ones(value), Operands{value});
    CHECK(__bswapsi2(word) == reversed_bytes(word, 4) && __bswapdi2(value) == reversed_bytes(value, 8),
          Operands{value});
  });
}
