// Bits in words, and in arrays of words: bit i of a bitmap is bit i % 32 of word i / 32. No locking.
#pragma once

#include <os/types.h>

constexpr size_t BITS_PER_WORD = 32;

constexpr size_t bitmap_words(size_t nbits) { return div_round_up(nbits, BITS_PER_WORD); }
constexpr uint32_t bitmap_mask(size_t bit) { return 1u << (bit % BITS_PER_WORD); }
inline bool bitmap_test(const uint32_t* map, size_t bit) { return (map[bit / BITS_PER_WORD] & bitmap_mask(bit)) != 0; }
inline void bitmap_set(uint32_t* map, size_t bit) { map[bit / BITS_PER_WORD] |= bitmap_mask(bit); }
inline void bitmap_clear(uint32_t* map, size_t bit) { map[bit / BITS_PER_WORD] &= ~bitmap_mask(bit); }

extern "C" {

// Positions count from 1; 0 means that no bit is set.
int highbit(uint32_t x);
int lowbit(uint32_t x);
int ffs(uint32_t x);
bool odd_parity(uint32_t x);

// Bit numbers count from 0; -1 means that there is none.
int bt_availbit(const uint32_t* map, size_t nbits);                // the lowest clear bit
int bt_gethighbit(const uint32_t* map, int last_word);             // the highest set bit
int bt_getlowbit(const uint32_t* map, size_t start, size_t stop);  // the lowest set bit in [start, stop]

// Finds the first run of set bits in [*start, limit) and stores it as [*start, *end).
bool bt_range(const uint32_t* map, size_t* start, size_t* end, size_t limit);
void bt_copy(const uint32_t* src, uint32_t* dst, size_t nwords);

}  // extern "C"
