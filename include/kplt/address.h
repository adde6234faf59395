// Which addresses a mapping may have on this machine, and where new ones go.
#pragma once

#include <vm/types.h>

struct proc;

enum class RangeCheck : int { ok = 0, bad_address = 1, bad_prot = 2 };

extern "C" {

// Is there room for `min_len` bytes in the range? May trim it, keeping its top if `downward`, else its bottom.
bool valid_va_range(caddr_t* base, size_t* len, size_t min_len, bool downward);

// May a user mapping cover the range?
RangeCheck valid_usr_range(caddr_t addr, size_t len, Prot prot, as* space, caddr_t userlimit);

// Picks a free range in the current process, whose range lock the caller holds; *addrp is null if there is none. With
// MapFlags::align, *addrp comes in as the alignment.
void map_addr(caddr_t* addrp, size_t len, offset_t offset, bool cache_align, MapFlags flags);

// The page size that suits a range, or the heap or stack of `p`.
size_t map_pgsz(PageSizeUse use, proc* p, caddr_t addr, size_t len);
}
