// Finding bits, on a processor that has no instruction for it.
#include <os/lib/bitmap.h>

#include <array>

namespace {

constexpr auto HIGHBIT_OF_BYTE = [] {
  std::array<uint8_t, 256> table{};
  for (size_t i = 1; i < table.size(); i++) table[i] = table[i / 2] + 1;
  return table;
}();

// The first bit in [start, limit) that has the given value, or `limit`.
size_t find_bit(const uint32_t* map, size_t start, size_t limit, bool value) {
  for (size_t bit = start; bit < limit; bit = round_down(bit, BITS_PER_WORD) + BITS_PER_WORD) {
    const uint32_t word = map[bit / BITS_PER_WORD];
    const uint32_t matches = (value ? word : ~word) >> (bit % BITS_PER_WORD);
    if (matches != 0) return min(bit + lowbit(matches) - 1, limit);
  }
  return limit;
}

}  // namespace

int highbit(uint32_t x) {
  int shift = x >> 16 != 0 ? 16 : 0;
  if (x >> shift >> 8 != 0) shift += 8;
  return shift + HIGHBIT_OF_BYTE[x >> shift];
}

int lowbit(uint32_t x) { return highbit(x & -x); }

int ffs(uint32_t x) { return lowbit(x); }

bool odd_parity(uint32_t x) {
  for (int shift = 16; shift != 0; shift /= 2) x ^= x >> shift;
  return (x & 1) != 0;
}

int bt_availbit(const uint32_t* map, size_t nbits) {
  const size_t bit = find_bit(map, 0, nbits, false);
  return bit < nbits ? static_cast<int>(bit) : -1;
}

int bt_gethighbit(const uint32_t* map, int last_word) {
  for (int i = last_word; i >= 0; i--) {
    if (map[i] != 0) return i * BITS_PER_WORD + highbit(map[i]) - 1;
  }
  return -1;
}

int bt_getlowbit(const uint32_t* map, size_t start, size_t stop) {
  if (stop < start) return -1;
  const size_t bit = find_bit(map, start, stop + 1, true);
  return bit <= stop ? static_cast<int>(bit) : -1;
}

bool bt_range(const uint32_t* map, size_t* start, size_t* end, size_t limit) {
  const size_t first = find_bit(map, *start, limit, true);
  if (first == limit) return false;
  *start = first;
  *end = find_bit(map, first, limit, false);
  return true;
}

void bt_copy(const uint32_t* src, uint32_t* dst, size_t nwords) { memcpy(dst, src, nwords * sizeof(uint32_t)); }
