// The memory system calls, and the growth of heap and stack.
#pragma once

#include <os/user_ptr.h>
#include <vm/types.h>

extern "C" {

int brk(caddr_t new_end);                                                                                        // 17
int getpagesizes(UserPtr<size_t> sizes, int count);                                                              // 73
int mincore(caddr_t addr, size_t len, UserPtr<Residency> vec);                                                   // 114
int smmap32(caddr_t addr, size_t len, uint32_t prot, MapFlags flags, int fd, int32_t offset);                    // 115
int mprotect(caddr_t addr, size_t len, uint32_t prot);                                                           // 116
int munmap(caddr_t addr, size_t len);                                                                            // 117
int memcntl(caddr_t addr, size_t len, MemCommand command, uintptr_t arg, MemFilter filter, int mask);            // 131
int smmaplf32(caddr_t addr, size_t len, uint32_t prot, MapFlags flags, int fd, uint32_t offhi, uint32_t offlo);  // 214

// A subcommand of the locality-group call; fails through set_errno like the others.
int meminfo(int count, UserPtr<meminfo_t> request);

// For the trap code: extends the stack down to `sp`; true if it reaches there now.
bool grow(caddr_t sp);
}
