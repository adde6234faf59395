// Anonymous memory in large pages.
//
// In a map with a_szc set, slots go in aligned groups, one for each large page. A group is shared as a whole, with no
// slot empty, or not at all; but in memory it may be one large page or any mixture of base pages. Counts change slot by
// slot, so whoever shares, copies or frees a group holds its lock in anonpages_hash_lock and lets the first slot speak
// for all.
#include <fs/vnode.h>
#include <kplt/memory.h>
#include <os/mem/kmem.h>
#include <vm/as.h>
#include <vm/seg_vn.h>
#include <vm/stats.h>

#include "internal.h"

namespace {

kmutex_t anonpages_hash_lock[ANON_HASH_LOCKS];

kmutex_t& group_lock(const anon* first) {
  return anonpages_hash_lock[anon_chain_of(first->an_vp, first->an_off) % ANON_HASH_LOCKS];
}

// Calls visit(index) with the first index of each group that has a slot in the range.
template <typename Visit>
void each_group(const anon_hdr* array, pgcnt_t index, size_t size, pgcnt_t group, Visit visit) {
  for (const pgcnt_t end = index + btopr(size); anon_next_before(array, &index, end) != nullptr; index += group) {
    index = round_down(index, group);
    visit(index);
  }
}

void unlock_pages(page_t** list, pgcnt_t count) {
  for (pgcnt_t i = 0; i < count; i++) page_unlock(list[i]);
}

void downgrade_pages(page_t** list, pgcnt_t count) {
  for (pgcnt_t i = 0; i < count; i++) page_downgrade(list[i]);
}

// Gives up frames from anon_map_pagesetup. Those that have been filled live on as base pages.
void break_up(page_t** frames, pgcnt_t count) {
  for (pgcnt_t i = 0; i < count; i++) frames[i]->p_szc = 0;
  for (pgcnt_t i = 0; i < count; i++) {
    if (frames[i]->p_vnode != nullptr) {
      page_unlock(frames[i]);
    } else {
      page_free(frames[i], false);
    }
  }
}

// Must the file system behind the slot's swap copy see each page go?
bool has_own_dispose(anon* ap) {
  MutexGuard guard{anon_lock(ap)};
  return ap->an_pvp != nullptr && ap->an_pvp->v_op->vop_dispose != fs_dispose;
}

// Frees the slots of a private large page, whose first frame is locked. Returns how many there were.
pgcnt_t free_large_page(anon_hdr* array, pgcnt_t index, page_t* root) {
  const pgcnt_t count = page_get_pagecnt(root->p_szc);
  bool one_by_one = false;
  for (pgcnt_t i = 0; i < count; i++) {
    anon* ap = anon_get_ptr(array, index + i);
    if (i != 0) {
      if (page_lookup_to_free(ap->an_vp, ap->an_off) != root + i) panic("anon_decref_pages: no page");
      hat_pageunload(root + i);
    }
    one_by_one |= has_own_dispose(ap);
  }

  if (one_by_one) {
    for (pgcnt_t i = 0; i < count; i++) root[i].p_szc = 0;
  } else {
    page_destroy_pages(root);
  }
  each_slot(array, index, count, [&](pgcnt_t i, anon* ap) {
    store_slot(array, i, nullptr);
    anon_retire(ap, one_by_one ? root + (i - index) : nullptr);
  });
  return count;
}

bool leave_shared_group(anon_hdr* array, pgcnt_t index, pgcnt_t count) {
  const anon* first = anon_get_ptr(array, index);
  if (first == nullptr) return false;
  MutexGuard group{group_lock(first)};
  if (!is_shared(first)) return false;
  anon_free(array, index, ptob(count));
  return true;
}

void anon_decref_pages(anon_hdr* array, pgcnt_t index, pgcnt_t count) {
  if (leave_shared_group(array, index, count)) return;
  for (const pgcnt_t end = index + count; anon* ap = anon_next_before(array, &index, end);) {
    page_t* pp = page_lookup_to_free(ap->an_vp, ap->an_off);
    if (pp != nullptr && pp->p_szc != 0) {
      index += free_large_page(array, index, pp);
    } else {
      store_slot(array, index++, nullptr);
      anon_retire(ap, pp);
    }
  }
}

// One group of a map, on its way into or out of memory for a segment.
struct Group {
  anon_hdr* array;
  pgcnt_t index;
  uint_t szc;
  seg* sp;
  caddr_t addr;
  page_t** list;  // its pages
  cred* cr;
  pgcnt_t count = page_get_pagecnt(szc);

  anon* slot(pgcnt_t i) const { return anon_get_ptr(array, index + i); }
  bool shared() const { return anon_share(array, index, count); }

  int get_page(const anon* ap, pgcnt_t i, page_t* frame, seg_rw rw, page_t** result, spgcnt_t* placed) const {
    return swap_getconpage(ap->an_vp, ap->an_off, result, frame, placed, sp, addr + ptob(i), rw, cr);
  }

  // Fills an empty slot with a page of zeros, in `frame`.
  int create_page(pgcnt_t i, page_t* frame) const {
    anon* ap = anon_alloc(nullptr, 0);
    page_t* pp;
    spgcnt_t placed;
    if (int error = get_page(ap, i, frame, S_CREATE, &pp, &placed)) {
      anon_decref(ap);
      return error;
    }
    anon_zero_fill(pp);
    store_slot(array, index + i, ap);
    return 0;
  }

  // Share-locks the pages of a shared group, whatever their size.
  int read_all(const char* if_empty) const {
    for (pgcnt_t i = 0; i < count; i++) {
      anon* ap = slot(i);
      if (ap == nullptr) panic("%s", if_empty);
      page_t* one[2];
      if (int error = anon_getpage(&ap, nullptr, one, PAGESIZE, sp, addr + ptob(i), S_READ, cr)) {
        unlock_pages(list, i);
        return error;
      }
      list[i] = one[0];
    }
    return 0;
  }

  // Share-locks a large page that is in memory, from its page `i` on; those before are locked already.
  int lock_resident(pgcnt_t i, seg_rw rw) const {
    for (; i < count; i++) {
      const anon* ap = slot(i);
      if (ap == nullptr) panic("anon_map_getpages: prealloc = 0");
      spgcnt_t placed;
      int error = get_page(ap, i, nullptr, rw, &list[i], &placed);
      if (error == 0 && list[i]->p_szc != szc) {
        error = list[i]->p_szc > szc ? ANON_TRY_LARGER : ANON_TRY_SMALLER;
        page_unlock(list[i]);
      }
      if (error != 0) {
        unlock_pages(list, i);
        return error;
      }
      if (list[i] != list[0] + i) panic("anon_map_getpages: unexpected page");
    }
    return 0;
  }

  // Brings the group into a new large page, share-locked.
  int assemble(seg_rw rw) const {
    if (anon_map_pagesetup(sp, addr, list, szc, SizeFallback::exact) != 0) return ANON_TRY_SMALLER;
    for (pgcnt_t i = 0; i < count;) {
      const anon* ap = slot(i);
      page_t* pp = list[i];
      spgcnt_t placed = 1;
      const int error = ap == nullptr ? create_page(i, pp) : get_page(ap, i, list[i], rw, &pp, &placed);
      if (error != 0) {
        break_up(list, count);
        return error;
      }
      if (pp != list[i]) {
        // Another process that shares the group was quicker.
        if (i != 0) panic("anon_map_getpages: unexpected page");
        page_destroy_pages(std::exchange(list[0], pp));
        return lock_resident(1, rw);
      }
      i += placed;
    }
    downgrade_pages(list, count);
    return 0;
  }

  int get_large_page(uint_t* found_szc, seg_rw rw) const {
    const anon* first = slot(0);
    uint_t resident_szc;
    if (first != nullptr && page_exists_forreal(first->an_vp, first->an_off, &resident_szc) && resident_szc >= szc) {
      if (resident_szc > szc) {
        *found_szc = resident_szc;
        return ANON_TRY_LARGER;
      }
      // It may have been broken up since that glance.
      if (int result = lock_resident(0, rw); result != ANON_TRY_SMALLER) return result;
    }
    return assemble(rw);
  }

  int get_base_page(Prot* protp, uint_t* found_szc, seg_rw rw, bool break_cow) const {
    anon* ap = slot(0);
    if (ap == nullptr) {
      list[0] = anon_zero(sp, addr, &ap, cr);
      if (list[0] == nullptr) return ENOMEM;
      store_slot(array, index, ap);
      return 0;
    }
    page_t* one[2];
    if (int error = anon_getpage(&ap, protp, one, PAGESIZE, sp, addr, rw, cr)) return error;
    if (break_cow && !has(*protp, Prot::write)) panic("anon_map_getpages: cowfault for szc 0");
    list[0] = one[0];
    if (list[0]->p_szc == 0) return 0;
    *found_szc = list[0]->p_szc;
    page_unlock(list[0]);
    return ANON_TRY_LARGER;
  }

  // Replaces page `i` and its slot with private copies, in `frame` if that is given.
  void copy_page(pgcnt_t i, page_t* frame, Prot prot, bool locked_in_memory) const {
    anon* ap = anon_alloc(nullptr, 0);
    page_t* copy;
    spgcnt_t placed;
    if (get_page(ap, i, frame, S_CREATE, &copy, &placed) != 0) panic("anon_map_privatepages: VOP_GETPAGE failed");
    if (locked_in_memory) page_pp_useclaim(list[i], copy, has(prot, Prot::write));
    ppcopy(list[i], copy);
    hat_page_setattr(copy, PageAttr::both);
    page_unlock(std::exchange(list[i], copy));
    if (frame == nullptr) page_downgrade(copy);
    anon_decref(slot(i));
    store_slot(array, index + i, ap);
  }

  // Turns a private group's large page, if it has one, into base pages.
  void demote() const {
    const anon* first = slot(0);
    if (first == nullptr) return;
    MutexGuard group{group_lock(first)};
    for (pgcnt_t i = 0; i < count; i++) {
      const anon* ap = slot(i);
      list[i] = ap == nullptr ? nullptr : page_lookup(ap->an_vp, ap->an_off, SE_EXCL);
      if (list[i] != nullptr) hat_pageunload(list[i]);
    }
    for (pgcnt_t i = 0; i < count; i++) {
      if (list[i] == nullptr || list[i]->p_szc == 0) continue;
      const pgcnt_t root = round_down(i, page_get_pagecnt(list[i]->p_szc));
      if (list[root] != list[i] - (i - root)) panic("anon_map_demotepages: bad large page");
    }
    for (pgcnt_t i = 0; i < count; i++) {
      if (list[i] != nullptr) list[i]->p_szc = 0;
    }
    for (pgcnt_t i = 0; i < count; i++) {
      if (list[i] != nullptr) page_unlock(list[i]);
    }
  }
};

// A lock that moves to a copy is paid for before the old page's unit comes back.
bool charge_for_locked_copies(const vpage* vpages, pgcnt_t count) {
  pgcnt_t locked = 0;
  for (pgcnt_t i = 0; vpages != nullptr && i < count; i++) locked += vpages[i].locked();
  if (locked == 0) return true;
  MutexGuard guard{freemem_lock};
  if (availrmem < pages_pp_maximum + locked) return false;
  availrmem -= locked;
  return true;
}

// The largest size, no larger than *limit, in which the empty slots at `index` can be made. Lowers *limit past each
// size of which no page is left.
uint_t pick_frames(const anon_hdr* array, pgcnt_t index, pgcnt_t left, seg* sp, caddr_t addr, page_t** list,
                   uint_t* limit) {
  for (uint_t szc = *limit; szc != 0; szc--) {
    const pgcnt_t count = page_get_pagecnt(szc);
    if (!is_aligned(addr, ptob(count)) || count > left || anon_pages(array, index, count) != 0) continue;
    if (anon_map_pagesetup(sp, addr, list, szc, SizeFallback::exact) == 0) return szc;
    *limit = szc - 1;
  }
  return 0;
}

}  // namespace

void anon_dup_fill_holes(anon_hdr* from, pgcnt_t from_index, anon_hdr* to, pgcnt_t to_index, size_t size, uint_t szc) {
  const pgcnt_t count = page_get_pagecnt(szc);
  each_group(from, from_index, size, count, [&](pgcnt_t index) {
    for (pgcnt_t i = index; i < index + count; i++) {
      if (anon_get_ptr(from, i) == nullptr) store_slot(from, i, anon_alloc(nullptr, 0));
    }
    MutexGuard group{group_lock(anon_get_ptr(from, index))};
    anon_dup(from, index, to, to_index + (index - from_index), ptob(count));
  });
}

void anon_free_pages(anon_hdr* array, pgcnt_t index, size_t size, uint_t szc) {
  const pgcnt_t count = page_get_pagecnt(szc);
  each_group(array, index, size, count, [&](pgcnt_t first) { anon_decref_pages(array, first, count); });
}

int anon_map_pagesetup(seg* /*sp*/, caddr_t /*addr*/, page** list, uint_t szc, SizeFallback fallback) {
  const pgcnt_t wanted = page_get_pagecnt(szc);
  page_create_wait(wanted, PageCreate::wait);
  for (pgcnt_t got = 0; got < wanted;) {
    if (page_t* root = page_get_freelist(szc)) {
      for (pgcnt_t i = 0; i < page_get_pagecnt(szc); i++) list[got++] = root + i;
    } else if (fallback != SizeFallback::any || --szc == 0) {
      break_up(list, got);
      return ENOMEM;
    }
  }
  return 0;
}

int anon_map_getpages(anon_map* amp, pgcnt_t index, uint_t szc, seg* sp, caddr_t addr, Prot prot, Prot* protp,
                      page** list, uint_t* found_szc, vpage* vpages, seg_rw rw, bool break_cow, SizeFallback fallback,
                      cred* cr) {
  const Group group{amp->ahp, index, szc, sp, addr, list, cr};
  *protp = Prot::all;
  if (szc == 0) return group.get_base_page(protp, found_szc, rw, break_cow);

  const int result = group.get_large_page(found_szc, rw);
  if ((result != 0 && result != ANON_TRY_SMALLER) || !group.shared()) return result;
  if (!break_cow) {
    *protp &= ~Prot::write;
    return result;
  }

  // A shared group is copied whole, even when it is not in one large page.
  if (sp->s_szc != szc) panic("anon_map_getpages: cowfault for szc %d", szc);
  if (result != 0) {
    if (int error = group.read_all("anon_map_getpages: cowfault but anon slot is empty")) return error;
  }
  return anon_map_privatepages(amp, index, szc, sp, addr, prot, list, vpages, fallback, cr);
}

int anon_map_privatepages(anon_map* amp, pgcnt_t index, uint_t szc, seg* sp, caddr_t addr, Prot prot, page** list,
                          vpage* vpages, SizeFallback fallback, cred* cr) {
  const Group group{amp->ahp, index, szc, sp, addr, list, cr};
  KmemBuffer<page_t*> frames{group.count};
  const bool large =
      fallback != SizeFallback::base_only && anon_map_pagesetup(sp, addr, frames.get(), szc, fallback) == 0;
  ScopeExit give_back{[&] { break_up(frames.get(), large ? group.count : 0); }};

  MutexGuard guard{group_lock(group.slot(0))};
  if (!is_shared(group.slot(0))) {
    // The other holders have left meanwhile.
    if (list[0]->p_szc == szc) return 0;
    unlock_pages(list, group.count);
    return ANON_TRY_SMALLER;
  }
  if (!charge_for_locked_copies(vpages, group.count)) {
    unlock_pages(list, group.count);
    return ENOMEM;
  }
  give_back.dismiss();

  count_vm_event(&cpu_vminfo_t::cow_fault, group.count);
  // First, since the last holder may write to each old page as soon as its count drops.
  hat_unload(sp->s_as->a_hat, addr, ptob(group.count), HatUnload::none);
  for (pgcnt_t i = 0; i < group.count; i++) {
    group.copy_page(i, large ? frames[i] : nullptr, prot, vpages != nullptr && vpages[i].locked());
  }
  if (large) downgrade_pages(list, group.count);
  return 0;
}

int anon_map_demotepages(anon_map* amp, pgcnt_t index, seg* sp, caddr_t addr, Prot prot, vpage* vpages, cred* cr) {
  KmemBuffer<page_t*> list{page_get_pagecnt(sp->s_szc)};
  const Group group{amp->ahp, index, sp->s_szc, sp, addr, list.get(), cr};
  if (group.shared()) {
    if (int error = group.read_all("anon_map_demotepages: no anon slot")) return error;
    const int result =
        anon_map_privatepages(amp, index, group.szc, sp, addr, prot, list.get(), vpages, SizeFallback::base_only, cr);
    if (result > 0) return result;
    if (result == 0) unlock_pages(list.get(), group.count);
  }
  // Private by now, though still large if it was the others who left.
  group.demote();
  return 0;
}

int anon_map_createpages(anon_map* amp, pgcnt_t index, size_t len, page** list, seg* sp, caddr_t addr, seg_rw rw,
                         cred* cr) {
  WriteGuard map{amp->a_rwlock};
  uint_t size_limit = page_num_pagesizes() - 1;
  const pgcnt_t total = btopr(len);
  for (pgcnt_t i = 0; i < total;) {
    const caddr_t at = addr + ptob(i);
    const uint_t szc = pick_frames(amp->ahp, index + i, total - i, sp, at, &list[i], &size_limit);
    const Group group{amp->ahp, index + i, szc, sp, at, &list[i], cr};
    if (anon* ap = group.slot(0)) {
      page_t* one[2];
      // The page is to be read, whatever the caller means to do with the new ones.
      if (anon_getpage(&ap, nullptr, one, PAGESIZE, sp, at, rw == S_CREATE ? S_READ : rw, cr) != 0) {
        panic("anon_map_createpages: anon_getpage");
      }
      list[i] = one[0];
    } else if (szc == 0) {
      list[i] = anon_zero(sp, at, &ap, cr);
      if (list[i] == nullptr) panic("anon_map_createpages: anon_zero");
      store_slot(amp->ahp, index + i, ap);
    } else {
      for (pgcnt_t j = 0; j < group.count; j++) {
        if (group.create_page(j, group.list[j]) != 0) panic("anon_map_createpages: S_CREATE");
      }
      downgrade_pages(group.list, group.count);
    }
    i += group.count;
  }
  return 0;
}
