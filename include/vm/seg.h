// A segment: one page-aligned range of an address space, served by one driver through `seg_ops`.
//
// A segment's place and size change only with its address space's lock held as writer; every operation is called with
// that lock held at least as reader.
#pragma once

#include <os/lib/avl.h>
#include <vm/types.h>

struct lgrp_mem_policy_info;

// What a driver may answer besides 0 and an error number. EAGAIN from unmap, setprot or setpagesize means that pages
// are held for I/O: the address space waits for as_wake_unmapper() and tries again.
constexpr int SEG_NO_MEMORY = -1;  // reported to the caller as EAGAIN
constexpr int SEG_RETRY = -2;      // start again, with the address space locked as writer
constexpr int SEG_REPLACED = -3;   // done, but the segment is gone: look the address up again

enum class PcacheFlags : uint32_t {
  none = 0,
  reapable = 0x1,  // the page-lock cache's reaper may take the list when it is idle
  wired = 0x2,     // the list does not count against the cache's window
};
KIVRA_FLAG_SET(PcacheFlags);

extern "C" {

struct seg_ops {
  int (*dup)(seg* parent, seg* child);
  int (*unmap)(seg* sp, caddr_t addr, size_t len);
  void (*free)(seg* sp);
  faultcode_t (*fault)(hat* hatp, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw);
  faultcode_t (*faulta)(seg* sp, caddr_t addr);
  int (*setprot)(seg* sp, caddr_t addr, size_t len, Prot prot);
  int (*checkprot)(seg* sp, caddr_t addr, size_t len, Prot prot);
  int (*kluster)(seg* sp, caddr_t addr, ssize_t delta);  // 0: the page `delta` bytes away may share an I/O
  size_t (*swapout)(seg* sp);                            // bytes released; may be null
  int (*sync)(seg* sp, caddr_t addr, size_t len, MemFilter filter, MemSync flags);
  size_t (*incore)(seg* sp, caddr_t addr, size_t len, Residency* vec);  // bytes examined
  // MC_LOCK sets bit `pos` + n of `lockmap`, if given, for each page n that this very call locked.
  int (*lockop)(seg* sp, caddr_t addr, size_t len, MemFilter filter, MemCommand op, uint32_t* lockmap, size_t pos);
  int (*getprot)(seg* sp, caddr_t addr, size_t len, Prot* protv);  // the pages of addr to addr + len, both included
  u_offset_t (*getoffset)(seg* sp, caddr_t addr);
  MapFlags (*gettype)(seg* sp, caddr_t addr);
  int (*getvp)(seg* sp, caddr_t addr, vnode** vpp);
  int (*advise)(seg* sp, caddr_t addr, size_t len, Advice advice);
  void (*dump)(seg* sp);
  int (*pagelock)(seg* sp, caddr_t addr, size_t len, page*** list, lock_type type, seg_rw rw);
  int (*setpagesize)(seg* sp, caddr_t addr, size_t len, uint_t szc);
  int (*getmemid)(seg* sp, caddr_t addr, memid_t* id);  // may be null
  lgrp_mem_policy_info* (*getpolicy)(seg* sp, caddr_t addr);
};

struct seg {
  caddr_t s_base;
  size_t s_size;
  uint_t s_szc;  // page-size code; 0 is the base page
  as* s_as;
  avl_node_t s_tree;
  const seg_ops* s_ops;  // null, like s_data, until the driver's create function has run
  void* s_data;
};
using seg_t = seg;

inline caddr_t seg_end(const seg* sp) { return sp->s_base + sp->s_size; }
inline bool seg_contains(const seg* sp, const void* addr) {
  return uintptr_t(addr) - uintptr_t(sp->s_base) < sp->s_size;
}
inline pgcnt_t seg_pages(const seg* sp) { return btop(sp->s_size); }
inline pgcnt_t seg_page(const seg* sp, const void* addr) { return btop(uintptr_t(addr) - uintptr_t(sp->s_base)); }

// Needs the kernel allocator, the kstat layer and `physmem`.
void seg_init();

// A new, driverless segment in the space's tree; null if the range is invalid or taken. These three, and seg_free (in
// <vm/as.h>), need the space locked as writer.
seg* seg_alloc(as* space, caddr_t base, size_t size);
int seg_attach(as* space, caddr_t base, size_t size, seg* sp);
void seg_unmap(seg* sp);

// For a driver's dump operation: adds the page of that name, if it is in memory, as the one at `addr`.
void seg_dump_page(seg* sp, caddr_t addr, vnode* vp, u_offset_t offset);

// The page-lock cache keeps a driver's lists of locked pages after raw I/O, so that locking the same range again is a
// lookup. A list handed in stays locked until the cache passes it to the driver's reclaim function.
using seg_reclaim_t = void (*)(seg* sp, caddr_t addr, size_t len, page** list, seg_rw rw);

page** seg_plookup(seg* sp, caddr_t addr, size_t len, seg_rw rw);
bool seg_pinsert_check(seg* sp, size_t len, PcacheFlags flags);  // true: an insert would be accepted
// True: cached, and in use by the caller. Either way the caller ends its use with seg_pinactive.
bool seg_pinsert(seg* sp, caddr_t addr, size_t len, page** list, seg_rw rw, PcacheFlags flags, seg_reclaim_t reclaim);
void seg_pinactive(seg* sp, caddr_t addr, size_t len, page** list, seg_rw rw, seg_reclaim_t reclaim);
void seg_ppurge(seg* sp);
void seg_preap();
[[noreturn]] void seg_pasync_thread();

extern pgcnt_t seg_plocked;     // pages held by all cached lists
extern pgcnt_t seg_preapahead;  // pages above lotsfree at which reaping starts
}
