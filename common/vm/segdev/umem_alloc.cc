// Kernel memory that drivers export, and the frames behind a cookie of any kind.
#include <kplt/memory.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/log/cmn_err.h>
#include <vm/seg_kp.h>

#include "internal.h"

namespace {

kmutex_t segdev_lock;  // guards the making of the trash page
page_t* trashpp;       // share-locked for ever

// True once the one page behind all trash cookies exists. The lock stays held until the page is
// zeroed, so no second caller here can make another or go on with an unzeroed one.
bool make_trash_page(bool may_wait) {
  MutexGuard guard{segdev_lock};
  if (trashpp != nullptr) return true;
  trashpp = page_get_kernel(may_wait ? PageCreate::wait : PageCreate::none);
  if (trashpp == nullptr) return false;
  pagezero(trashpp, 0, PAGESIZE);
  return true;
}

bool is_pageable(const ddi_umem_cookie* cookie) { return cookie != nullptr && cookie->type == UmemKind::pageable; }

}  // namespace

// A null return does not by itself mean failure: a trash cookie has no address, so a caller tells
// success by *result, which stays null on failure.
void* ddi_umem_alloc(size_t size, UmemAlloc flags, ddi_umem_cookie_t* result) {
  *result = nullptr;
  size = round_up(size, PAGESIZE);
  if (size == 0) return nullptr;
  const bool may_wait = !has(flags, UmemAlloc::no_sleep);
  const AllocFlags alloc = may_wait ? AllocFlags::sleep : AllocFlags::no_sleep;
  auto cookie = KmemBuffer<ddi_umem_cookie>::zeroed(1, alloc);
  if (!cookie) return nullptr;

  cookie->size = size;
  // Pageable is tested first and wins if trash is asked for too.
  if (has(flags, UmemAlloc::pageable)) {
    cookie->type = UmemKind::pageable;
    cookie->cvaddr = segkp_get(segkp, size, SegkpFlags::zero | (may_wait ? SegkpFlags::none : SegkpFlags::no_wait));
  } else if (has(flags, UmemAlloc::trash)) {
    cookie->type = UmemKind::trash;
  } else {
    cookie->type = UmemKind::resident;
    cookie->cvaddr = static_cast<caddr_t>(kmem_zalloc(size, alloc));
  }
  // For trash, success is having the shared page, not an address. On failure the buffer still owns
  // the cookie and frees it.
  if (cookie->type == UmemKind::trash ? !make_trash_page(may_wait) : cookie->cvaddr == nullptr) return nullptr;
  *result = cookie.release();
  return (*result)->cvaddr;
}

void ddi_umem_free(ddi_umem_cookie_t cookie) {
  if (cookie == nullptr) return;
  switch (cookie->type) {
    // Returns at once, so the cookie is not deleted a second time below.
    case UmemKind::user: return ddi_umem_unlock(cookie);
    case UmemKind::pageable: segkp_release(segkp, cookie->cvaddr); break;
    case UmemKind::resident: kmem_free(cookie->cvaddr, cookie->size); break;
    // The page stays, as other trash cookies share it.
    case UmemKind::trash: break;
    default: cmn_err(Severity::warning, "ddi_umem_free: Illegal cookie type 0x%x\n", raw(cookie->type));
  }
  kmem_delete(cookie);
}

pfn_t umem_frame(const ddi_umem_cookie* cookie, size_t offset) {
  switch (cookie->type) {
    case UmemKind::pageable:
    case UmemKind::resident: return hat_getkpfnum(cookie->cvaddr + offset);
    case UmemKind::user:
      // With 4096-byte pages, offset 8192 takes pparray[2].
      if (cookie->pparray != nullptr) return page_pptonum(cookie->pparray[btop(offset)]);
      return hat_getpfnum(cookie->asp->a_hat, cookie->cvaddr + offset);
    // The offset plays no part: each page of a trash mapping shows the same frame.
    case UmemKind::trash: return page_pptonum(trashpp);
  }
  return PFN_INVALID;
}

// Pageable kernel memory can be soft-locked only whole, and only once; so the first holder locks it for all.
faultcode_t umem_hold_resident(ddi_umem_cookie_t cookie, pgcnt_t npages, seg_rw rw) {
  if (!is_pageable(cookie)) return Fault::none;
  MutexGuard guard{cookie->lock};
  // The mutex is held across the fault, so a second holder cannot go on before the memory is
  // resident.
  const faultcode_t code =
      cookie->locked == 0 ? as_fault(kas.a_hat, &kas, cookie->cvaddr, cookie->size, F_SOFTLOCK, rw) : Fault::none;
  if (!failed(code)) cookie->locked += npages;
  return code;
}

faultcode_t umem_release_resident(ddi_umem_cookie_t cookie, pgcnt_t npages, seg_rw rw) {
  if (!is_pageable(cookie)) return Fault::none;
  MutexGuard guard{cookie->lock};
  // The count is in pages, not holders, so a release must pass the npages of its hold. After holds
  // of 2 and 3 pages it is 5; releasing 3 leaves 2, and only the last 2 unlock the memory.
  cookie->locked -= npages;
  return cookie->locked == 0 ? as_fault(kas.a_hat, &kas, cookie->cvaddr, cookie->size, F_SOFTUNLOCK, rw) : Fault::none;
}
