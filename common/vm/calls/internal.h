// What the memory system calls share.
#pragma once

#include <kplt/address.h>
#include <kplt/page.h>
#include <os/guards.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>
#include <vm/as.h>
#include <vm/syscalls.h>

inline bool is_valid_range(caddr_t addr, size_t len) {
  as* space = curproc()->p_as;
  return valid_usr_range(addr, len, Prot::none, space, space->a_userlimit) == RangeCheck::ok;
}

extern "C" {

// Both return an error number, and need the range lock.
int brk_internal(caddr_t new_end);
int grow_internal(caddr_t lowest);
}
