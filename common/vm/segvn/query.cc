// The vnode segment driver's table of operations, and those of them that only answer questions.
#include <os/debug/dump.h>

#include "internal.h"

namespace {

// Without page-by-page protections one comparison answers for the whole range. Otherwise the page
// that holds addr + len is left out, so two whole pages from the base check pages 0 and 1, and the
// first page lacking a wanted right ends the search.
int segvn_checkprot(seg* sp, caddr_t addr, size_t len, Prot prot) {
  segvn_data* svd = data_of(sp);
  ReadGuard segment{svd->lock};
  if (!svd->pageprot) return has_all(svd->prot, prot) ? 0 : EACCES;
  for (pgcnt_t i = seg_page(sp, addr); i < seg_page(sp, addr + len); i++) {
    if (!has_all(prot_of(svd, i), prot)) return EACCES;
  }
  return 0;
}

// The page of addr + len is answered too, unlike in segvn_checkprot, so protv needs room for it:
// from a page boundary, a len of 0 fills one entry and a len of one page fills two.
int segvn_getprot(seg* sp, caddr_t addr, size_t len, Prot* protv) {
  segvn_data* svd = data_of(sp);
  ReadGuard segment{svd->lock};
  // The last page asked about may be the first one past the segment.
  for (pgcnt_t i = seg_page(sp, addr); i <= seg_page(sp, addr + len); i++) {
    *protv++ = i < seg_pages(sp) ? prot_of(svd, i) : svd->prot;
  }
  return 0;
}

// The place within the page is kept: an address 0x1234 above s_base gives offset + 0x1234.
u_offset_t segvn_getoffset(seg* sp, caddr_t addr) { return data_of(sp)->offset + size_t(addr - sp->s_base); }

MapFlags segvn_gettype(seg* sp, caddr_t) { return data_of(sp)->type | data_of(sp)->flags; }

// Succeeds for a segment without a vnode as well, so a caller has to test *vpp and not the result.
int segvn_getvp(seg* sp, caddr_t, vnode** vpp) {
  *vpp = data_of(sp)->vp;
  return 0;
}

// Random advice on either page rules out reading them together. Going backwards, sequential advice
// on the farther page does too, since a sequential reader has already passed it: from page 5 to 4
// is refused, from 4 to 5 is allowed.
bool advice_allows_kluster(const segvn_data* svd, pgcnt_t here, pgcnt_t there) {
  if (advice_of(svd, here) == Advice::random || advice_of(svd, there) == Advice::random) return false;
  return there >= here || advice_of(svd, there) != Advice::sequential;
}

// Called by a file system from inside a fault, which holds the segment's lock.
int segvn_kluster(seg* sp, caddr_t addr, ssize_t delta) {
  const segvn_data* svd = data_of(sp);
  // delta may be negative, so both addresses are checked before either is turned into a page
  // index.
  if (!seg_contains(sp, addr) || !seg_contains(sp, addr + delta)) return -1;
  const pgcnt_t here = seg_page(sp, addr);
  const pgcnt_t there = seg_page(sp, addr + delta);
  if (!advice_allows_kluster(svd, here, there)) return -1;
  // With no anon map, a private segment's pages all still lie at their file offsets, so neighbours
  // in memory are neighbours in the file.
  if (!is_private(svd) || svd->amp == nullptr) return 0;

  const PageName a = current_name(svd, here);
  const PageName b = current_name(svd, there);
  // Once private pages have been copied, neighbours in memory may lie on different vnodes or far
  // apart on one, and then one transfer cannot serve both.
  return vn_same(a.vp, b.vp) && a.offset + delta == b.offset ? 0 : -1;
}

// None if the page is not in memory.
Residency residency_of(PageName name) {
  page_t* pp = name.lookup_nowait();
  // A page that is there but cannot be locked at once counts as in memory and no more, because its
  // lock counts are read only with the page locked.
  if (pp == nullptr) return page_exists(name.vp, name.offset) != nullptr ? Residency::in_memory : Residency::none;
  Residency bits = Residency::in_memory;
  if (pp->p_lckcnt != 0) bits |= Residency::locked;
  if (pp->p_cowcnt != 0) bits |= Residency::claimed;
  page_unlock(pp);
  return bits;
}

Residency page_residency(const seg* sp, pgcnt_t i) {
  const segvn_data* svd = data_of(sp);
  Residency bits = is_locked(svd, i) ? Residency::locked_here : Residency::none;
  // A name on a vnode other than the segment's own means that an anon slot supplies the page.
  if (const PageName name = current_name(svd, i); name.vp != svd->vp) {
    bits |= residency_of(name);
    Prot mapped;
    // At this point in_memory can only have come from the anon page, which is why the file's bits
    // are merged later. Write permission is taken from the translation in place now, not from the
    // segment's protections.
    if (has(bits, Residency::in_memory) && hat_getattr(sp->s_as->a_hat, sp->s_base + ptob(i), &mapped) &&
        has(mapped, Prot::write)) {
      bits |= Residency::anon_writable;
    }
  }
  if (svd->vp != nullptr) {
    // The file's page is looked up even where a private copy hides it, so the result can describe
    // two pages at once.
    const Residency file = residency_of(name_of(svd, i, nullptr));
    bits |= Residency::file_backed | (any(file) ? file | Residency::file_page : Residency::none);
  }
  return bits;
}

// Needs an entry in vec for every page begun: a len of one page and one byte fills two. The len
// returned is not rounded.
size_t segvn_incore(seg* sp, caddr_t addr, size_t len, Residency* vec) {
  ReadGuard segment{data_of(sp)->lock};
  for (pgcnt_t n = 0; n < btopr(len); n++) vec[n] = page_residency(sp, seg_page(sp, addr) + n);
  return len;
}

void segvn_dump(seg* sp) {
  const segvn_data* svd = data_of(sp);
  MapReader map{svd};
  for (pgcnt_t i = 0; i < seg_pages(sp); i++) {
    const PageName name = name_of(svd, i, slot_of(svd, i));
    if (name) seg_dump_page(sp, sp->s_base + ptob(i), name.vp, name.offset);
    // The time allowed starts afresh with every page, skipped ones included, so that a large
    // segment does not use it up.
    dump_timeleft = dump_timeout;
  }
}

// Gives equal ids to mappings of the same shared memory: vnode and offset for a file, slot and
// place in the page for anonymous memory. Private memory is known by its address space and
// address.
int segvn_getmemid(seg* sp, caddr_t addr, memid_t* id) {
  const segvn_data* svd = data_of(sp);
  if (is_private(svd)) {
    *id = {uintptr_t(sp->s_as), uintptr_t(addr)};
  } else if (svd->vp != nullptr) {
    *id = {uintptr_t(svd->vp), segvn_getoffset(sp, addr)};
  } else {
    MapReader map{svd};
    SlotGuard slot{svd, seg_page(sp, addr)};
    // The slot's address is the id, so an untouched page has to be given a slot first. The slot
    // guard makes a second caller find the first one's slot instead of filling another.
    const anon* ap = fill_with_zeros(sp, seg_page(sp, addr));
    if (ap == nullptr) return ENOMEM;
    *id = {uintptr_t(ap), uintptr_t(addr) & PAGEOFFSET};
  }
  return 0;
}

lgrp_mem_policy_info_t* segvn_getpolicy(seg* sp, caddr_t addr) {
  segvn_data* svd = data_of(sp);
  if (svd == nullptr) return nullptr;
  // The pointer leads into the segment's own data, so it is good only as long as the segment is.
  if (is_private(svd)) return &svd->policy_info;
  const pgcnt_t i = seg_page(sp, addr);
  return lgrp_shm_policy_get(svd->amp, svd->anon_index + i, svd->vp, offset_of(svd, i));
}

}  // namespace

// The address of this table also marks a segment as belonging to this driver: if_vnode_segment
// compares s_ops with it.
const seg_ops segvn_ops = {
    .dup = segvn_dup,
    .unmap = segvn_unmap,
    .free = segvn_free,
    .fault = segvn_fault,
    .faulta = segvn_faulta,
    .setprot = segvn_setprot,
    .checkprot = segvn_checkprot,
    .kluster = segvn_kluster,
    .swapout = segvn_swapout,
    .sync = segvn_sync,
    .incore = segvn_incore,
    .lockop = segvn_lockop,
    .getprot = segvn_getprot,
    .getoffset = segvn_getoffset,
    .gettype = segvn_gettype,
    .getvp = segvn_getvp,
    .advise = segvn_advise,
    .dump = segvn_dump,
    .pagelock = segvn_pagelock,
    .setpagesize = segvn_setpagesize,
    .getmemid = segvn_getmemid,
    .getpolicy = segvn_getpolicy,
};

PageName current_name(const segvn_data* svd, pgcnt_t i) {
  MapReader map{svd};
  // Locking an empty slot would protect nothing, and might have to allocate its chunk.
  if (slot_of(svd, i) == nullptr) return name_of(svd, i, nullptr);
  // The slot is read again below, since the first look was made without its guard. Both guards are
  // gone on return, so the name may go stale.
  SlotGuard slot{svd, i};
  return name_of(svd, i, slot_of(svd, i));
}

// The caller holds the map and the slot's guard, as segvn_getmemid does. A slot already filled is
// returned untouched; null means that no page could be had.
anon* fill_with_zeros(seg* sp, pgcnt_t i) {
  const segvn_data* svd = data_of(sp);
  anon* ap = slot_of(svd, i);
  if (ap != nullptr) return ap;
  page_t* pp = anon_zero(sp, sp->s_base + ptob(i), &ap, svd->cred);
  if (pp == nullptr) return nullptr;
  set_slot(svd, i, ap);
  // The page stays locked until its slot is in the map.
  page_unlock(pp);
  return ap;
}
