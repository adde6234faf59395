// The life of a segment, apart from its driver.
#include <kplt/address.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/debug/dump.h>
#include <vm/anon.h>
#include <vm/as.h>
#include <vm/range.h>

#include "internal.h"

kmem_cache_t* seg_cache;

void seg_init() {
  seg_cache = kmem_cache_create("seg_cache", sizeof(seg), 0);
  kstat_publish("kplt", 0, "segadvstat", "vm", &segadvstat);
  seg_pinit();
}

// Returns null for a range that is not valid or that as_addseg refuses. The segment comes back
// linked but with s_ops still null, so a driver has to be set before it is used.
seg* seg_alloc(as* space, caddr_t base, size_t size) {
  PageRange range{base, size};
  if (!valid_va_range(&range.base, &range.len, range.len, false)) return nullptr;
  if (space != &kas &&
      valid_usr_range(range.base, range.len, Prot::none, space, space->a_userlimit) != RangeCheck::ok) {
    return nullptr;
  }

  seg* sp = kmem_cache_new<seg>(seg_cache);
  sp->s_ops = nullptr;
  sp->s_data = nullptr;
  sp->s_szc = 0;
  if (seg_attach(space, range.base, range.len, sp) < 0) {
    kmem_cache_free(seg_cache, sp);
    return nullptr;
  }
  return sp;
}

// Base and size must be set before as_addseg, which is given the range in no other way. On failure
// sp still belongs to the caller.
int seg_attach(as* space, caddr_t base, size_t size, seg* sp) {
  sp->s_as = space;
  sp->s_base = base;
  sp->s_size = size;
  return as_addseg(space, sp);
}

void seg_unmap(seg* sp) { sp->s_ops->unmap(sp, sp->s_base, sp->s_size); }

void seg_dump_page(seg* sp, caddr_t addr, vnode* vp, u_offset_t offset) {
  // After a panic a busy page stays busy, and is dumped as it is.
  page_t* locked = page_lookup_nowait(vp, offset, SE_SHARED);
  // A page that is not in memory is left out of the dump, and only a lock taken here is released.
  if (page_t* pp = locked != nullptr ? locked : page_exists(vp, offset)) dump_addpage(sp->s_as, addr, page_pptonum(pp));
  if (locked != nullptr) page_unlock(locked);
}
