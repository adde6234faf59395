// Taking memory, and seeing that it comes back.
#pragma once

#include <abi/mman.h>
#include <abi/swap.h>
#include <tests/check.h>
#include <user/lib/base.h>

constexpr size_t PAGE = 4096;

// Null when there is no more.
inline char* map_pages(size_t pages, MapFlags kind = MapFlags::priv) {
  const int result =
      syscall(SYS_mmap, nullptr, pages * PAGE, Prot::read_write, kind | MapFlags::anon | MapFlags::modern, -1, 0);
  return is_error(result) ? nullptr : reinterpret_cast<char*>(result);
}

struct MemoryLevel {
  int free_pages;
  int reserved_pages;
};

inline MemoryLevel memory_level() {
  constexpr int SWAP_CONTROL = 16, FREE_PAGES = 27;
  anoninfo swap{};
  CHECK_EQ(syscall(SYS_uadmin, SWAP_CONTROL, SwapCommand::totals, &swap), 0);
  return {syscall(SYS_sysconfig, FREE_PAGES), int(swap.ani_resv)};
}

// The kernel's caches keep some of what they have grown by, until memory is short.
inline void check_memory_returns(MemoryLevel before) {
  constexpr int KEPT_BY_CACHES = 4096;
  const MemoryLevel after = memory_level();
  test_note("free pages %d, then %d; reserved %d, then %d", before.free_pages, after.free_pages, before.reserved_pages,
            after.reserved_pages);
  CHECK_GE(after.free_pages, before.free_pages - KEPT_BY_CACHES);
}
