// The name of a file system's type, as the status records carry it: the name, cut to 15 bytes, and zeros after it.
// Every stat copies one, so it goes a word at a time where it can.
#pragma once

#include <os/types.h>

namespace type_name_detail {

// One aligned word of a string, which may go on past the string's end but never past the word's, and so never into
// another page. Through asm, as the bytes after the NUL are no part of the string.
[[gnu::always_inline]] inline uint32_t string_word(const char* at) {
  uint32_t word;
  asm("ld [%1], %0" : "=r"(word) : "r"(at), "m"(*at));
  return word;
}

// Whether a word holds a zero byte: exact as to whether, though not as to which.
[[gnu::always_inline]] inline bool has_zero_byte(uint32_t word) {
  return ((word - 0x01010101) & ~word & 0x80808080) != 0;
}

// The bytes of a word before its first zero byte, and zeros from there on. The first byte is the highest on this
// processor.
[[gnu::always_inline]] inline uint32_t before_first_zero(uint32_t word) {
  if ((word & 0xff000000) == 0) return 0;
  if ((word & 0x00ff0000) == 0) return word & 0xff000000;
  if ((word & 0x0000ff00) == 0) return word & 0xffff0000;
  return word & 0xffffff00;
}

}  // namespace type_name_detail

// Stores all of `field`, a word at a time; the field must start on a word boundary. A name that starts on one too is
// read a word at a time, up to the word that holds its NUL; any other, a byte at a time.
template <size_t size>
[[gnu::always_inline]] inline void put_type_name(char (&field)[size], const char* name) {
  using namespace type_name_detail;
  constexpr size_t WORDS = size / sizeof(uint32_t);
  static_assert(WORDS * sizeof(uint32_t) == size);
  auto* const words = reinterpret_cast<uint32_t*>(field);
#pragma GCC unroll 4
  for (size_t i = 0; i < WORDS; i++) words[i] = 0;
  if (!is_aligned(reinterpret_cast<uintptr_t>(name), sizeof(uint32_t))) [[unlikely]] {
    for (size_t n = 0; n < size - 1 && name[n] != '\0'; n++) field[n] = name[n];
    return;
  }
#pragma GCC unroll 4
  for (size_t i = 0; i < WORDS; i++) {
    uint32_t word = string_word(name + i * sizeof(uint32_t));
    if (i == WORDS - 1) word &= ~0xffu;  // a longer name is cut short, and the field still ends in a NUL
    if (has_zero_byte(word)) {
      words[i] = before_first_zero(word);
      return;
    }
    words[i] = word;
  }
}
