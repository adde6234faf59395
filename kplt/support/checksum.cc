// The Internet checksum's inner loop.
#include <kplt/checksum.h>

uint32_t ip_ocsum(const uint16_t* words, size_t count, uint32_t start) {
  // 64 bits keep the carries until they are folded in, perhaps repeatedly: 0x1ffff gives 0x10000,
  // then 1.
  uint64_t sum = start;
  for (size_t i = 0; i < count; i++) sum += words[i];
  while (sum > UINT16_MAX) sum = (sum & UINT16_MAX) + (sum >> 16);
  // Fits 16 bits, and is not complemented.
  return sum;
}

int ip_ocsum_copyin(const void*, void*, size_t, uint32_t*) { return ENOTSUP; }
int ip_ocsum_copyout(const void*, void*, size_t, uint32_t*) { return ENOTSUP; }
