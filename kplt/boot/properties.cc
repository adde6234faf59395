// The boot properties, and the machine's constants as data.
#include <os/lib/string.h>

#include "internal.h"

// Gives the machine's constants a place in memory and answers queries about a fixed table of boot
// properties. Both query functions share one lookup by name. The first property points at a buffer
// that set_boot_arguments fills, so until then it reads as an empty string rather than as missing.
const size_t _pagesize = PAGESIZE;
const uint_t _pageshift = PAGESHIFT;
const uintptr_t _pageoffset = PAGEOFFSET;
const uintptr_t _pagemask = PAGEMASK;
const uintptr_t _kernelbase = KERNELBASE;
const uintptr_t _userlimit = USERLIMIT;
const uintptr_t _userlimit32 = USERLIMIT;
const size_t _defaultstksz = DEFAULT_STACK_SIZE;

BootFlags boothowto;

struct BootOps {
  struct {
    const char* name;
    const char* value;
  } properties[3];
};

namespace {

char boot_arguments[1024];

BootOps operations = {{
    {"boot-args", boot_arguments},
    {"mfg-name", "workstation"},
    {"impl-arch-name", "sparc-mp"},
}};

const char* find(const BootOps* ops, const char* name) {
  for (const auto& property : ops->properties) {
    if (strcmp(property.name, name) == 0) return property.value;
  }
  return nullptr;
}

}  // namespace

BootOps* bootops = &operations;

void set_boot_arguments(const char* arguments) {
  // The last byte is never written and stays zero, so longer arguments are cut to 1023 characters
  // and still end properly.
  if (arguments != nullptr) strncpy(boot_arguments, arguments, sizeof boot_arguments - 1);
}

int bop_getproplen(BootOps* ops, const char* name) {
  const char* value = find(ops, name);
  // Counts the terminator, which makes it the room that bop_getprop needs.
  return value != nullptr ? int(strlen(value) + 1) : -1;
}

int bop_getprop(BootOps* ops, const char* name, void* value) {
  const char* found = find(ops, name);
  if (found == nullptr) return -1;
  strcpy(static_cast<char*>(value), found);
  return 0;
}

// Nothing but the heap's own allocator hands out its addresses, so any range of it can be had.
void* bop_alloc_virt(BootOps*, void* address, size_t size) {
  const uintptr_t offset = reinterpret_cast<uintptr_t>(address) - HEAP_BASE;
  // An address below the heap wraps to a huge offset and fails the first test. The second
  // subtracts instead of adding, so a huge size cannot overflow it.
  return offset <= HEAP_SIZE && size <= HEAP_SIZE - offset ? address : nullptr;
}
