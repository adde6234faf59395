// Copying, filling and comparing kernel memory. The compiler emits calls to the first four by itself.
#pragma once

#include <abi/types.h>

extern "C" {
void* memcpy(void* to, const void* from, size_t size);
void* memmove(void* to, const void* from, size_t size);
void* memset(void* to, int byte, size_t size);
int memcmp(const void* a, const void* b, size_t size);
void bzero(void* to, size_t size);
// Clears the 4 KB at a page-aligned address.
void zero_page(void* page);
}

inline void bcopy(const void* from, void* to, size_t size) { memcpy(to, from, size); }
