// The one's-complement sum of 16-bit words that the Internet checksum is made of.
#pragma once

#include <os/types.h>

extern "C" {

// `start` plus `count` words, folded to 16 bits.
uint32_t ip_ocsum(const uint16_t* words, size_t count, uint32_t start);

// Copy `count` words and add them to *sum in one pass. This machine gains nothing by that, and answers ENOTSUP.
int ip_ocsum_copyin(const void* user, void* kernel, size_t count, uint32_t* sum);
int ip_ocsum_copyout(const void* kernel, void* user, size_t count, uint32_t* sum);
}

// Adds the carries of a 32-bit sum back into its low 16 bits.
constexpr uint32_t ip_ocsum_fold(uint32_t sum) {
  sum = (sum & UINT16_MAX) + (sum >> 16);
  return (sum & UINT16_MAX) + (sum >> 16);
}
