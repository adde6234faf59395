// The routines that compiled code relies on.
#include <kplt/bytes.h>
#include <kplt/copy.h>
#include <kplt/layout.h>
#include <os/types.h>
#include <tests/check.h>

TEST("64-bit division agrees with multiplication") {
  uint64_t state = 1;
  const auto next = [&] {
    state = state * 6364136223846793005 + 1442695040888963407;
    return (state ^ state << 29) >> (state >> 58);
  };
  for (int round = 0; round < 50000; round++) {
    const uint64_t a = next(), b = max<uint64_t>(next(), 1);
    uint64_t product;
    REQUIRE(!__builtin_mul_overflow(a / b, b, &product) && product <= a && a - product < b && a - product == a % b);
    const int64_t negative = -int64_t(a >> 1), positive = int64_t(b >> 1 | 1);
    REQUIRE(negative / positive == -int64_t((a >> 1) / positive) &&
            negative % positive == -int64_t((a >> 1) % positive));
  }
}

// memcpy and the guarded copy of kcopy, copyin and copyout differ in their turns and their ways with unlike
// alignments: sizes on each side of a word, a doubleword and a turn of either, and a few turns long.
TEST("copies and fills touch exactly their bytes, at every alignment") {
  alignas(8) static uint8_t memory[4224];
  for (const size_t size : {0,   1,   3,   4,   5,   7,   8,   9,    11,   12,   13,   15,   127, 128,
                            129, 140, 255, 256, 257, 263, 300, 1023, 1024, 1025, 1031, 2048, 2060}) {
    for (size_t offsets = 0; offsets < 5 * 64; offsets++) {
      const size_t kind = offsets / 64, from = 8 + offsets % 8, to = (kind == 1 ? 8 : 2112) + offsets / 8 % 8;
      for (size_t at = 0; at < sizeof memory; at++) memory[at] = at * 7;
      if (kind == 0) memcpy(memory + to, memory + from, size);
      if (kind == 1) memmove(memory + to, memory + from, size);
      // NOLINTNEXTLINE(bugprone-suspicious-memset-usage): only the low byte of the value may be stored
      if (kind == 2) memset(memory + to, 0x1a5, size);
      if (kind == 3) bzero(memory + to, size);
      if (kind == 4) REQUIRE_EQ(kcopy(memory + from, memory + to, size), 0);
      for (size_t at = 0; at < sizeof memory; at++) {
        const uint8_t written = kind == 2 ? 0xa5 : kind == 3 ? 0 : (at - to + from) * 7;
        REQUIRE_EQ(memory[at], at - to < size ? written : uint8_t(at * 7));
      }
    }
  }
}

// The guarded copy's turn is a page: copies of whole pages go straight into it, and longer or shorter ones enter it
// part of the way through or leave it with a tail.
TEST("copies of a page and more touch exactly their bytes") {
  alignas(8) static uint8_t memory[2 * 12304 + 16];
  constexpr size_t to_base = 12312;
  for (const size_t size : {4088, 4096, 4100, 8192, 8200, 12288}) {
    for (size_t offsets = 0; offsets < 5 * 8; offsets++) {
      const size_t from = 8 + offsets % 8, to = to_base + (offsets / 8 * 3 & 7);  // the destination at 0, 3, 6, 1, 4
      for (size_t at = 0; at < sizeof memory; at++) memory[at] = at * 7;
      if (offsets < 4 * 8) {
        REQUIRE_EQ(kcopy(memory + from, memory + to, size), 0);
      } else {
        memcpy(memory + to, memory + from, size);
      }
      for (size_t at = 0; at < sizeof memory; at++) {
        REQUIRE_EQ(memory[at], at - to < size ? uint8_t((at - to + from) * 7) : uint8_t(at * 7));
      }
    }
  }
}

// The copy of whole doublewords enters its run of moves by the size: each size must move its own bytes and no others.
TEST("a copy of whole doublewords moves exactly its bytes, at every size it takes") {
  alignas(8) static uint8_t memory[2 * GUARDED_DOUBLEWORDS_MAX + 32];
  constexpr size_t from = 8, to = GUARDED_DOUBLEWORDS_MAX + 24;
  for (size_t size = 0; size <= GUARDED_DOUBLEWORDS_MAX; size += 8) {
    for (size_t at = 0; at < sizeof memory; at++) memory[at] = at * 7;
    REQUIRE_EQ(guarded_copy_doublewords(memory + to, memory + from, size), 0);
    for (size_t at = 0; at < sizeof memory; at++) {
      REQUIRE_EQ(memory[at], at - to < size ? uint8_t((at - to + from) * 7) : uint8_t(at * 7));
    }
  }
}

TEST("a page is cleared whole, and nothing beside it") {
  alignas(PAGESIZE) static uint8_t pages[3 * PAGESIZE];
  for (size_t at = 0; at < sizeof pages; at++) pages[at] = at * 7 | 1;
  zero_page(pages + PAGESIZE);
  for (size_t at = 0; at < sizeof pages; at++) {
    REQUIRE_EQ(pages[at], at - PAGESIZE < PAGESIZE ? 0 : uint8_t(at * 7 | 1));
  }
}
