// Changing the protection and the page size of vnode segments.
//
// All base pages of one large page have the same protection, so a change that ends inside a large page first turns that
// page into a segment of base pages and asks to be called again.
#include <kplt/segkmem.h>

#include "internal.h"

namespace {

// What the address space makes of a step that had to come before the real work.
int retry_after(int error) { return error == 0 ? SEG_RETRY : error == ENOMEM ? SEG_NO_MEMORY : error; }

// Private pages need swap behind them from the moment they may be written.
bool adjust_reservation(seg* sp, caddr_t addr, size_t len, Prot prot) {
  segvn_data* svd = data_of(sp);
  if (!is_private(svd)) return true;
  if (has(prot, Prot::write)) {
    if (svd->swresv != 0 || reserves_lazily(svd)) return true;
    if (!anon_resvmem(sp->s_size, true)) return false;
    svd->swresv = sp->s_size;
  } else if (svd->swresv != 0 && is_whole(sp, addr, len) && svd->vp != nullptr && svd->amp == nullptr &&
             !svd->pageprot) {
    anon_unresv(std::exchange(svd->swresv, 0));
  }
  return true;
}

bool changes_claim(const segvn_data* svd, pgcnt_t i, Prot prot) {
  return is_private(svd) && has(svd->vpage[i].nvp_prot ^ prot, Prot::write);
}

// A locked private page that becomes writable must pay for its copy, and gets that back when it no longer is.
bool claim_page(segvn_data* svd, pgcnt_t i, Prot prot) {
  if (!is_locked(svd, i) || !changes_claim(svd, i, prot)) return true;
  page_t* pp = name_of(svd, i, slot_of(svd, i)).lookup();
  if (pp == nullptr) {
    svd->vpage[i].set_locked(false);  // the file was truncated, and the lock went with the page
    return true;
  }
  const bool done = has(prot, Prot::write) ? page_addclaim(pp) : page_subclaim(pp);
  page_unlock(pp);
  return done;
}

// The same for all the locked parts of the large page that starts at page `first`, or for none.
bool segvn_claim_pages(seg* sp, pgcnt_t first, Prot prot) {
  const segvn_data* svd = data_of(sp);
  if (!changes_claim(svd, first, prot)) return true;
  const pgcnt_t count = page_get_pagecnt(sp->s_szc);
  const auto list = KmemBuffer<page_t*>::zeroed(count + 1);
  pgcnt_t locked = 0;
  for (pgcnt_t i = first; i < first + count; i++) {
    if (!is_locked(svd, i)) continue;
    list[locked] = name_of(svd, i, slot_of(svd, i)).lookup();
    if (list[locked++] == nullptr) panic("segvn_claim_pages: no page");
  }
  if (locked == 0) return true;
  const bool done = has(prot, Prot::write) ? page_addclaim_pages(list.get()) : page_subclaim_pages(list.get());
  while (locked != 0) page_unlock(list[--locked]);
  return done;
}

// Returns how many bytes were changed; less than `len` if memory ran short.
size_t protect_pages(seg* sp, caddr_t addr, size_t len, Prot prot) {
  segvn_data* svd = data_of(sp);
  segvn_vpage(sp);
  MapReader map{svd};
  const pgcnt_t step = page_get_pagecnt(sp->s_szc);
  for (size_t done = 0; done < len; done += ptob(step)) {
    const pgcnt_t first = seg_page(sp, addr + done);
    if (!(sp->s_szc != 0 ? segvn_claim_pages(sp, first, prot) : claim_page(svd, first, prot))) return done;
    for (pgcnt_t i = first; i < first + step; i++) svd->vpage[i].nvp_prot = prot;
  }
  return len;
}

bool sameprot(const seg* sp, caddr_t addr, size_t len) {
  const segvn_data* svd = data_of(sp);
  const pgcnt_t first = seg_page(sp, addr);
  for (pgcnt_t i = first + 1; svd->pageprot && i < first + btop(len); i++) {
    if (prot_of(svd, i) != prot_of(svd, first)) return false;
  }
  return true;
}

// Slots are shared in whole groups or not at all once the page size is large, so none may be shared beforehand.
int unshare_page(seg* sp, pgcnt_t i) {
  segvn_data* svd = data_of(sp);
  anon* const old_slot = slot_of(svd, i);
  if (old_slot == nullptr || old_slot->an_refcnt == 1) return 0;

  const caddr_t addr = sp->s_base + ptob(i);
  anon* ap = old_slot;
  page_t* list[2];
  if (int error = anon_getpage(&ap, nullptr, list, PAGESIZE, sp, addr, S_READ, svd->cred)) return error;
  const PageCopyFlags flags = is_locked(svd, i) ? PageCopyFlags::keep_locked : PageCopyFlags::none;
  page_t* copy = anon_private(&ap, sp, addr, prot_of(svd, i), list[0], flags, svd->cred);
  if (copy == nullptr) return ENOMEM;
  anon_decref(old_slot);
  set_slot(svd, i, ap);
  page_unlock(copy);
  return 0;
}

// Leaves the segment with base pages that nobody shares.
int segvn_clrszc(seg* sp) {
  segvn_data* svd = data_of(sp);
  hat_unload(sp->s_as->a_hat, sp->s_base, sp->s_size, HatUnload::unmap);
  if (anon_map* amp = svd->amp) {
    WriteGuard map{amp->a_rwlock};
    for (pgcnt_t i = 0; i < seg_pages(sp); i += page_get_pagecnt(sp->s_szc)) {
      const int error = sp->s_szc == 0 ? unshare_page(sp, i)
                                       : anon_map_demotepages(amp, svd->anon_index + i, sp, sp->s_base + ptob(i),
                                                              prot_of(svd, i), vpage_of(svd, i), svd->cred);
      if (error != 0) return error;
    }
    amp->a_szc = 0;
  }
  sp->s_szc = 0;
  return 0;
}

// Makes [start, end) a segment of its own, and returns it.
seg* isolate(seg* sp, caddr_t start, caddr_t end) {
  segvn_split_seg(sp, end);
  return segvn_split_seg(sp, start);
}

int set_whole_page_size(seg* sp, uint_t szc) {
  segvn_data* svd = data_of(sp);
  const size_t page_size = page_get_pagesize(szc);
  for (caddr_t addr = sp->s_base; addr < seg_end(sp); addr += page_size) {
    if (!sameprot(sp, addr, page_size)) return EINVAL;
  }
  if (int error = segvn_clrszc(sp)) return retry_after(error);
  if (svd->amp != nullptr) {
    const bool aligned = is_aligned(svd->anon_index, btop(page_size));
    if (!aligned && !segvn_move_slots(sp, btop(svd->amp->size), 0, AnonFlags::no_sleep)) return SEG_NO_MEMORY;
    svd->amp->a_szc = szc;
  }
  sp->s_szc = szc;
  return 0;
}

}  // namespace

int segvn_demote_range_ends(seg* sp, caddr_t addr, size_t len) {
  const size_t page_size = page_size_of(sp);
  const PageRange outer = whole_pages_of(sp, addr, len);
  const bool ragged_start = addr != outer.base;
  const bool ragged_end = addr + len != outer.end();
  if (ragged_start && ragged_end && outer.len <= 2 * page_size) {
    return segvn_clrszc(isolate(sp, outer.base, outer.end()));
  }

  // From the top, so that `sp` still holds the start.
  if (ragged_end) {
    if (int error = segvn_clrszc(isolate(sp, outer.end() - page_size, outer.end()))) return error;
  }
  return ragged_start ? segvn_clrszc(isolate(sp, outer.base, outer.base + page_size)) : 0;
}

int segvn_setprot(seg* sp, caddr_t addr, size_t len, Prot prot) {
  segvn_data* svd = data_of(sp);
  if (!has_all(svd->maxprot, prot)) return EACCES;
  WriteGuard segment{svd->lock};
  if (has_softlocks(sp)) return EAGAIN;
  if (!fits_page_size(sp, addr, len)) {
    segment.unlock();
    return rw_write_held(&sp->s_as->a_lock) ? retry_after(segvn_demote_range_ends(sp, addr, len)) : SEG_RETRY;
  }
  if (!adjust_reservation(sp, addr, len, prot)) return SEG_NO_MEMORY;

  hat* hatp = sp->s_as->a_hat;
  if (is_whole(sp, addr, len) && !svd->pageprot) {
    if (std::exchange(svd->prot, prot) == prot) return 0;
  } else if (const size_t done = protect_pages(sp, addr, len, prot); done < len) {
    hat_unload(hatp, addr, done, HatUnload::none);
    return SEG_NO_MEMORY;
  }

  // Only a fault can tell which pages may really be written.
  if (has(prot, Prot::write) || !has(prot, Prot::any_access)) {
    hat_unload(hatp, addr, len, HatUnload::none);
  } else {
    hat_chgattr(hatp, addr, len, prot);
  }
  return 0;
}

int segvn_setpagesize(seg* sp, caddr_t addr, size_t len, uint_t szc) {
  const segvn_data* svd = data_of(sp);
  if (szc == sp->s_szc || segvn_lpg_disable) return 0;
  if (svd->vp != nullptr || !is_private(svd) || reserves_lazily(svd) || sp->s_as == &kas || szc > segvn_maxpgszc) {
    return EINVAL;
  }
  if (has_softlocks(sp)) return EAGAIN;
  if (is_whole(sp, addr, len)) return set_whole_page_size(sp, szc);
  if (!fits_page_size(sp, addr, len)) return retry_after(segvn_demote_range_ends(sp, addr, len));
  isolate(sp, addr, addr + len);
  return SEG_RETRY;
}
