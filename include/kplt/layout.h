// The shape of every address space.
//
//   0x00000000  user
//   0xc0000000  all of physical memory, in order
//   0xe0000000  pageable kernel memory: thread stacks (segkp)
//   0xec000000  file windows (segkmap)
//   0xf0000000  the kernel image
//   0xf1000000  the kernel heap
//   0xfd000000  on-board devices
#pragma once

#include <abi/types.h>

using pfn_t = uint32_t;    // a physical page number: physical addresses have 36 bits
using pgcnt_t = uint32_t;  // a number of pages
using spgcnt_t = int32_t;

constexpr uint_t PAGESHIFT = 12;
constexpr size_t PAGESIZE = size_t{1} << PAGESHIFT;
constexpr uintptr_t PAGEOFFSET = PAGESIZE - 1;
constexpr uintptr_t PAGEMASK = ~PAGEOFFSET;  // 32 bits wide: use round_down on file offsets

constexpr uintptr_t KERNELBASE = 0xc0000000;
constexpr uintptr_t USERLIMIT = KERNELBASE;
constexpr uintptr_t PHYSMAP_BASE = 0xc0000000;
constexpr size_t PHYSMAP_SIZE = 0x20000000;
constexpr uintptr_t SEGKP_BASE = 0xe0000000;
constexpr size_t SEGKP_SIZE = 0x0c000000;
constexpr uintptr_t SEGKMAP_BASE = 0xec000000;
constexpr size_t SEGKMAP_SIZE = 0x04000000;
constexpr uintptr_t IMAGE_BASE = 0xf0000000;  // physical 0
constexpr size_t IMAGE_SIZE = 0x01000000;
constexpr uintptr_t HEAP_BASE = 0xf1000000;
constexpr size_t HEAP_SIZE = 0x0c000000;
constexpr uintptr_t DEVICE_BASE = 0xfd000000;

constexpr int NCPU = 4;
constexpr size_t CACHE_LINE = 64;  // of the processors' data caches: what is written often is kept apart by this
constexpr size_t DEFAULT_STACK_SIZE = 24 * 1024;  // the thread record, and an LWP's, come out of it

constexpr pgcnt_t btop(size_t bytes) { return bytes >> PAGESHIFT; }
constexpr pgcnt_t btopr(size_t bytes) { return btop(bytes) + ((bytes & PAGEOFFSET) != 0); }
constexpr size_t ptob(pgcnt_t pages) { return pages << PAGESHIFT; }

// Whether all of [address, address + size) lies in user space.
inline bool is_user_range(const void* address, size_t size) {
  const auto start = reinterpret_cast<uintptr_t>(address);
  return start <= USERLIMIT && size <= USERLIMIT - start;
}

// The same values as data, for modules and debuggers that look them up by name.
extern "C" {
extern const size_t _pagesize;
extern const uint_t _pageshift;
extern const uintptr_t _pageoffset, _pagemask;
extern const uintptr_t _kernelbase, _userlimit, _userlimit32;
extern const size_t _defaultstksz;
}
