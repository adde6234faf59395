// The byte operations that are not worth assembly.
#include <kplt/bytes.h>

void* memmove(void* to, const void* from, size_t size) {
  // memcpy works upwards, and reads each piece before it writes it.
  if (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from) >= size) return memcpy(to, from, size);
  while (size-- != 0) static_cast<char*>(to)[size] = static_cast<const char*>(from)[size];
  return to;
}

int memcmp(const void* a, const void* b, size_t size) {
  const auto* left = static_cast<const uchar_t*>(a);
  const auto* right = static_cast<const uchar_t*>(b);
  for (size_t i = 0; i < size; i++) {
    if (left[i] != right[i]) return left[i] - right[i];
  }
  return 0;
}
