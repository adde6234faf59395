// Pageable kernel memory, above all stacks: ranges of `segkp`, each with an optional unmapped guard page below it.
#pragma once

#include <vm/seg.h>

struct anon_map;

enum class SegkpFlags : uint32_t {
  none = 0,
  zero = 0x01,
  locked = 0x02,    // resident until soft-unlocked
  no_anon = 0x04,   // no swap behind it; only with `locked`
  red_zone = 0x08,  // a guard page lies below the address returned
  no_wait = 0x10,
  callers_map = 0x40,  // internal: the slots belong to the caller's anon map
};
KIVRA_FLAG_SET(SegkpFlags);

constexpr int SEGKP_NO_CACHE = -1;

extern "C" {

extern const seg_ops segkp_ops;
extern pgcnt_t anon_segkp_pages_locked;

// The caches of default-sized stacks, made by the thread code.
extern int segkp_thread;
extern int segkp_lwp;

// `sp` is already in the kernel's address space. Needs anon_init; memory with swap behind it needs swapinit too.
int segkp_create(seg* sp);

// `len` is whole pages. Null on failure.
caddr_t segkp_get(seg* sp, size_t len, SegkpFlags flags);
caddr_t segkp_get_withanonmap(seg* sp, size_t len, SegkpFlags flags, anon_map* amp);
void segkp_release(seg* sp, caddr_t addr);

// A cache keeps up to `max` released allocations of one kind ready. Returns its number, or SEGKP_NO_CACHE.
int segkp_cache_init(seg* sp, int max, size_t len, SegkpFlags flags);
caddr_t segkp_cache_get(int cache);
void segkp_cache_free();

// The usable length of the allocation that holds `addr`, or 0.
size_t swapsize(caddr_t addr);

// F_SOFTLOCK and F_SOFTUNLOCK take a whole allocation in and out of memory.
faultcode_t segkp_fault(hat* hatp, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw);

// Lends the current thread its guard page if its stack is nearly used up. Whoever gets `true` calls segkp_unmap_red.
bool segkp_map_red();
void segkp_unmap_red();
}
