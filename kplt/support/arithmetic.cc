// The arithmetic that the compiler leaves to a library. Its own library uses instructions that this processor lacks.
#include <abi/types.h>

namespace {

// The processor divides 64 bits by 32, as long as the quotient fits 32.
inline uint32_t divide_narrow(uint32_t high, uint32_t low, uint32_t divisor) {
  uint32_t quotient;
  // The high word goes into %y, and the nops are there because a write to %y may take up to three
  // instructions to take effect. The caller must ensure high < divisor.
  asm("wr %1, %%y; nop; nop; nop; udiv %2, %3, %0" : "=r"(quotient) : "r"(high), "r"(low), "r"(divisor));
  return quotient;
}

inline int leading_zeros(uint32_t word) {
  // The loop below can count no further than 16 + 8 + 4 + 2 + 1 = 31.
  if (word == 0) return 32;
  int count = 0;
  for (int step = 16; step != 0; step /= 2) {
    if (word >> (32 - step) != 0) continue;
    count += step;
    word <<= step;
  }
  return count;
}

inline uint64_t divide(uint64_t dividend, uint64_t divisor) {
  const uint32_t high = dividend >> 32;
  if (divisor >> 32 == 0) {
    const uint32_t narrow = divisor;
    if (high < narrow) return divide_narrow(high, dividend, narrow);
    // Long division with 32-bit digits: the remainder of the first is below the divisor, so the
    // second quotient fits. For 0x500000000 / 2 the digits are 2 and 0x80000000.
    return uint64_t{high / narrow} << 32 | divide_narrow(high % narrow, dividend, narrow);
  }

  // Half the dividend over the divisor's top 32 significant bits gives the quotient, or one more.
  const int shift = leading_zeros(divisor >> 32);
  // Halving keeps the high word below the normalised divisor, whose top bit is set, so the
  // quotient fits 32 bits.
  uint32_t quotient = divide_narrow(high >> 1, dividend >> 1, (divisor << shift) >> 32) >> (31 - shift);
  // Now it is exact or one too small, so the subtraction below cannot wrap, and the comparison
  // adds the one back.
  if (quotient != 0) quotient--;
  return uint64_t{quotient} + (dividend - quotient * divisor >= divisor);
}

// Negating as unsigned makes the most negative value 2^63 without signed overflow.
inline uint64_t magnitude(int64_t value) { return value < 0 ? -uint64_t(value) : value; }

}  // namespace

extern "C" {

uint64_t __udivdi3(uint64_t a, uint64_t b) { return divide(a, b); }
uint64_t __umoddi3(uint64_t a, uint64_t b) { return a - divide(a, b) * b; }

int64_t __divdi3(int64_t a, int64_t b) {
  const uint64_t quotient = divide(magnitude(a), magnitude(b));
  return (a < 0) != (b < 0) ? -quotient : quotient;
}

int64_t __moddi3(int64_t a, int64_t b) {
  const uint64_t remainder = __umoddi3(magnitude(a), magnitude(b));
  // The remainder takes the dividend's sign: -7 by 2 gives -1, matching a quotient of -3.
  return a < 0 ? -remainder : remainder;
}

uint64_t __udivmoddi4(uint64_t a, uint64_t b, uint64_t* remainder) {
  const uint64_t quotient = divide(a, b);
  if (remainder != nullptr) *remainder = a - quotient * b;
  return quotient;
}

// Unlike __udivmoddi4, this stores the remainder unconditionally, so the pointer must not be null.
int64_t __divmoddi4(int64_t a, int64_t b, int64_t* remainder) {
  const int64_t quotient = __divdi3(a, b);
  *remainder = uint64_t(a) - uint64_t(quotient) * uint64_t(b);
  return quotient;
}

// The compiler shifts inline except where it optimises for size, so these are written a word at a time.
uint64_t __ashldi3(uint64_t value, int count) {
  const uint32_t high = value >> 32, low = value;
  if (count >= 32) return uint64_t{low << (count - 32)} << 32;
  // Zero is set apart because shifting a 32-bit word by 32 - 0 is undefined.
  return count == 0 ? value : uint64_t{high << count | low >> (32 - count)} << 32 | low << count;
}

uint64_t __lshrdi3(uint64_t value, int count) {
  const uint32_t high = value >> 32, low = value;
  if (count >= 32) return high >> (count - 32);
  return count == 0 ? value : uint64_t{high >> count} << 32 | low >> count | high << (32 - count);
}

// Complementing a negative value makes the zeros shifted in come out as ones: -8 by 1 goes through
// 7 and 3 to -4.
int64_t __ashrdi3(int64_t value, int count) { return value < 0 ? ~__lshrdi3(~value, count) : __lshrdi3(value, count); }

int __clzsi2(uint32_t word) { return leading_zeros(word); }
// word & -word keeps only the lowest set bit: 8 has 28 leading zeros, giving 3.
int __ctzsi2(uint32_t word) { return 31 - leading_zeros(word & -word); }
// Counts from one, so 8 gives 4, and zero gives 0.
int __ffssi2(uint32_t word) { return 32 - leading_zeros(word & -word); }
int __clzdi2(uint64_t value) { return value >> 32 != 0 ? __clzsi2(value >> 32) : 32 + __clzsi2(value); }
int __ctzdi2(uint64_t value) { return uint32_t(value) != 0 ? __ctzsi2(value) : 32 + __ctzsi2(value >> 32); }

// Sums bits in pairs, then in fours, then in bytes; the multiplication adds the four bytes up in
// the top one. For 0xff the low byte goes 0xaa, 0x44, 8.
int __popcountsi2(uint32_t word) {
  word -= word >> 1 & 0x55555555;
  word = (word & 0x33333333) + (word >> 2 & 0x33333333);
  return ((word + (word >> 4)) & 0x0f0f0f0f) * 0x01010101 >> 24;
}

int __popcountdi2(uint64_t value) { return __popcountsi2(value >> 32) + __popcountsi2(value); }

uint32_t __bswapsi2(uint32_t word) { return word << 24 | (word & 0xff00) << 8 | (word >> 8 & 0xff00) | word >> 24; }
// Each half is reversed and the halves change places.
uint64_t __bswapdi2(uint64_t value) { return uint64_t{__bswapsi2(value)} << 32 | __bswapsi2(value >> 32); }

}  // extern "C"
