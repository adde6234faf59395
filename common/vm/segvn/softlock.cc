// Holding a vnode segment's pages for I/O, by soft-lock faults or through the page-lock cache.
//
// Either way each page stays share-locked, costs a unit of availrmem and counts in softlockcnt, and while that is not
// zero the segment cannot be unmapped, split or reprotected.
#include <kplt/memory.h>
#include <vm/hat_stat.h>
#include <vm/pvn.h>

#include "internal.h"

namespace {

void record_statistics(const seg* sp, caddr_t addr, size_t len, PageAttr attributes) {
  if (sp->s_as->a_vbits == 0 || !any(attributes)) return;
  for (size_t done = 0; done < len; done += PAGESIZE) hat_setstat(sp->s_as, addr + done, PAGESIZE, attributes);
}

// Anything but a write counts as a reference only.
PageAttr attributes_of_list(seg_rw rw) { return rw == S_WRITE ? PageAttr::both : PageAttr::referenced; }

// Takes over the list and frees it, so `list` must be its true start, not the shifted pointer that
// a caller of segvn_pagelock sees. Pages are unlocked before the count drops, since reaching zero
// wakes a waiting unmapper.
void segvn_reclaim(seg* sp, caddr_t addr, size_t len, page_t** list, seg_rw rw) {
  if (!fits_page_size(sp, addr, len)) panic("segvn_reclaim: unaligned addr or len");
  for (page_t* pp : KmemBuffer<page_t*>::adopt(list, btop(len))) {
    hat_page_setattr(pp, attributes_of_list(rw));
    page_unlock(pp);
  }
  release_softlocks(sp, btop(len));
}

// Succeeds only if every page is present and the segment's own, so that no fault can replace one.
bool lock_resident_pages(const segvn_data* svd, pgcnt_t first, KmemBuffer<page_t*>& list) {
  MapReader map{svd};
  for (pgcnt_t n = 0; n < list.count(); n++) {
    SlotGuard slot{svd, first + n};
    const anon* ap = slot_of(svd, first + n);
    // A slot with more than one reference is refused because a write would give this segment a
    // copy in place of the page. One miss unlocks all the pages taken so far.
    list[n] = ap != nullptr && ap->an_refcnt == 1 ? name_of(svd, first + n, ap).lookup_nowait() : nullptr;
    if (list[n] != nullptr) continue;
    while (n != 0) page_unlock(list[--n]);
    return false;
  }
  return true;
}

int build_list(seg* sp, PageRange range, page_t*** result, seg_rw rw) {
  const segvn_data* svd = data_of(sp);
  const pgcnt_t first = seg_page(sp, range.base);
  for (pgcnt_t i = first; i < first + range.pages(); i++) {
    if (!has(prot_of(svd, i), rw == S_READ ? Prot::read : Prot::write)) return EFAULT;
  }
  if (range.len == 0) return EFAULT;
  // The charge comes before any page is locked, and is returned in full if the pages cannot all be
  // had.
  if (!charge_softlocks(sp, range.pages())) return ENOMEM;

  KmemBuffer<page_t*> list{range.pages()};
  if (!lock_resident_pages(svd, first, list)) {
    release_softlocks(sp, range.pages());
    return EFAULT;
  }
  *result = list.release();
  // The cache gets segvn_reclaim along with the list, as the way to undo the locks and the charge
  // later.
  seg_pinsert(sp, range.base, range.len, *result, rw, PcacheFlags::reapable, segvn_reclaim);
  return 0;
}

int lock_list(seg* sp, PageRange range, page_t*** result, seg_rw rw) {
  segvn_data* svd = data_of(sp);
  *result = nullptr;
  if (svd->vp != nullptr) return ENOTSUP;
  if (svd->amp == nullptr) return EFAULT;
  // Held across both lookup and building, so that two threads wanting the same range do not each
  // build a list.
  MutexGuard one_builder{svd->segp_slock};
  *result = seg_plookup(sp, range.base, range.len, rw);
  return *result != nullptr ? 0 : build_list(sp, range, result, rw);
}

}  // namespace

bool charge_softlocks(seg* sp, pgcnt_t count) {
  MutexGuard guard{freemem_lock};
  // Keeps availrmem from falling below t_minarmem: with 100 available and a floor of 25, a request
  // for 80 is refused and changes nothing.
  if (availrmem < tune.t_minarmem + count) return false;
  availrmem -= count;
  data_of(sp)->softlockcnt += count;
  return true;
}

void release_softlocks(seg* sp, pgcnt_t count) {
  MutexGuard guard{freemem_lock};
  availrmem += count;
  // The remainder is noted under the lock, as others may change the count once it is dropped; the
  // wakeup is done without the lock.
  const ssize_t left = data_of(sp)->softlockcnt -= count;
  guard.unlock();
  if (left == 0) as_wake_unmapper(sp->s_as);
}

void segvn_purge(seg* sp) { seg_ppurge(sp); }

// Idle lists in the page-lock cache still count, so they are purged before the second look. What
// then remains is really in use.
bool has_softlocks(seg* sp) {
  const segvn_data* svd = data_of(sp);
  if (svd->softlockcnt == 0) return false;
  segvn_purge(sp);
  return svd->softlockcnt > 0;
}

void segvn_softunlock(seg* sp, caddr_t addr, size_t len, seg_rw rw) {
  const segvn_data* svd = data_of(sp);
  hat_unlock(sp->s_as->a_hat, addr, len);
  {
    MapReader map{svd};
    for (pgcnt_t i = seg_page(sp, addr); i < seg_page(sp, addr + len); i++) {
      const anon* ap = slot_of(svd, i);
      const PageName name = name_of(svd, i, ap);
      page_t* pp = page_find(name.vp, name.offset);
      // The soft-lock fault left the page locked in memory, so it must be found under its present
      // name.
      if (pp == nullptr) {
        panic("segvn_softunlock: addr %p, ap %p, vp %p, off %llx", sp->s_base + ptob(i), ap, name.vp, name.offset);
      }
      hat_page_setattr(pp, attributes_of(rw));
      page_unlock(pp);
    }
  }
  record_statistics(sp, addr, len, attributes_of(rw));
  release_softlocks(sp, btop(len));
}

int segvn_pagelock(seg* sp, caddr_t addr, size_t len, page*** list, lock_type type, seg_rw rw) {
  segvn_data* svd = data_of(sp);
  ReadGuard segment{svd->lock};
  if (type == L_PAGERECLAIM) {
    // Here the list is taken as the true start, with no lead to subtract.
    segvn_reclaim(sp, addr, len, *list, rw);
    return 0;
  }

  // A list covers whole large pages; the caller sees it from its own first page on.
  const PageRange range = whole_pages_of(sp, addr, len);
  // If large pages span 16 small ones and addr is 5 into one, the list begins 5 entries before the
  // caller's. Locking adds the 5, and unlocking subtracts it again to find the cached list.
  const pgcnt_t lead = btop(addr - range.base);
  if (type == L_PAGELOCK) {
    const int error = lock_list(sp, range, list, rw);
    if (error == 0) *list += lead;
    return error;
  }

  record_statistics(sp, range.base, range.len, attributes_of_list(rw));
  seg_pinactive(sp, range.base, range.len, *list - lead, rw, segvn_reclaim);
  // The list just made inactive may stay in the cache and keep softlockcnt above zero, so it is
  // purged if someone is waiting to unmap.
  if (has(sp->s_as->a_flags, AsFlags::unmap_wait) && svd->softlockcnt > 0) segvn_purge(sp);
  return 0;
}
