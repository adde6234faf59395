// Copies of one value in the other byte order, for the little-endian address spaces that this processor lacks.
#include <kplt/copy.h>
#include <os/copy.h>

namespace {

constexpr size_t LARGEST_VALUE = 16;

void copy_reversed(const void* from, void* to, size_t size) {
  for (size_t i = 0; i < size; i++) static_cast<char*>(to)[i] = static_cast<const char*>(from)[size - 1 - i];
}

}  // namespace

int xcopyin_little(const void* user, void* kernel, size_t size) {
  char bytes[LARGEST_VALUE];
  VERIFY(size <= sizeof bytes);
  const int error = xcopyin(user, bytes, size);
  if (error == 0) copy_reversed(bytes, kernel, size);
  return error;
}

int xcopyout_little(const void* kernel, void* user, size_t size) {
  char bytes[LARGEST_VALUE];
  VERIFY(size <= sizeof bytes);
  copy_reversed(kernel, bytes, size);
  return xcopyout(bytes, user, size);
}
