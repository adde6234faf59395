// Sorting the entries of access-control lists.
#pragma once

#include <os/types.h>

extern "C" {
// By type, then id, then permissions: -1, 0 or 1.
int cmp2acls(const void* first, const void* second);
// `size` is a multiple of the word's, and `order` returns exactly 1 for a pair that is the wrong way round.
void ksort(void* base, int count, size_t size, int (*order)(const void*, const void*));
}
