// The whole pages that a range of addresses touches.
#pragma once

#include <os/types.h>

struct PageRange {
  caddr_t base;
  size_t len;
  bool wraps;  // it runs off the top of the address space

  PageRange(const void* addr, size_t size) {
    const auto first = reinterpret_cast<uintptr_t>(addr);
    const uintptr_t start = round_down(first, PAGESIZE);
    const uintptr_t stop = round_up(first + size, PAGESIZE);
    base = reinterpret_cast<caddr_t>(start);
    len = stop - start;
    wraps = first + size < first || stop < first + size;
  }

  caddr_t end() const { return reinterpret_cast<caddr_t>(reinterpret_cast<uintptr_t>(base) + len); }
  pgcnt_t pages() const { return btop(len); }
  bool contains(const void* addr) const { return uintptr_t(addr) - uintptr_t(base) < len; }
};
