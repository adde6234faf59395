// Mappings, the heap and swap.
#pragma once

#include <abi/mman.h>
#include <abi/swap.h>
#include <user/lib/syscall.h>

// The address, or an error number negated: see is_error.
inline int mmap(const void* addr, size_t len, Prot prot, MapFlags flags, int fd = -1, off_t offset = 0) {
  return syscall(SYS_mmap, addr, len, prot, flags | MapFlags::modern, fd, offset);
}

inline int munmap(const void* addr, size_t len) { return syscall(SYS_munmap, addr, len); }
inline int mprotect(const void* addr, size_t len, Prot prot) { return syscall(SYS_mprotect, addr, len, prot); }
inline int mincore(const void* addr, size_t len, Residency* vec) { return syscall(SYS_mincore, addr, len, vec); }
inline int brk(const void* end) { return syscall(SYS_brk, end); }

template <typename Argument = int>
int memcntl(const void* addr, size_t len, MemCommand command, Argument argument = 0,
            MemFilter filter = MemFilter::none) {
  return syscall(SYS_memcntl, addr, len, command, argument, filter, 0);
}

inline int set_page_size(PageSizeUse use, size_t size, const void* addr = nullptr, size_t len = 0) {
  const memcntl_mha request{use, 0, size};
  return memcntl(addr, len, MC_PAGE_SIZE, &request);
}

inline int swapctl(SwapCommand command, const void* argument = nullptr) {
  constexpr int SWAP_CONTROL = 16;
  return syscall(SYS_uadmin, SWAP_CONTROL, command, argument);
}
