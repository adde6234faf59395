// Shared-memory objects: making them, with or without their pages, and destroying them.
#include <os/proc/proc.h>
#include <vm/bad_op.h>

#include "internal.h"

// Builds and tears down the segment behind a shared-memory object, which lives in an address space
// of its own. sptcreate maps one segment from address zero with segspt_create as its constructor,
// and the result comes back through segspt_crargs. A pageable object gets only swap and lock
// counts at that point; the other kind has its pages made, locked in memory and loaded at once.
// sptdestroy undoes this through segspt_unmap and segspt_free, and the work on each page there has
// to mirror what creation did.
pgcnt_t segspt_minfree;
// Pages of the objects that were built resident. build_resident adds to it and segspt_free_pages
// subtracts, both atomically; pageable objects are not counted.
pgcnt_t spt_used;

namespace {

constexpr pgcnt_t MINFREE_SHARE = 20;

struct segspt_crargs {
  seg* seg_spt;  // the result
  anon_map* amp;
  Prot prot;
  SptFlags flags;
};

uint_t largest_szc() { return page_num_pagesizes() - 1; }

// Makes no pages. The extra swap is reserved before the map is resized, so a failure leaves its
// size and slots as they were.
int build_pageable(spt_data* object) {
  anon_map* amp = object->spt_amp;
  WriteGuard map{amp->a_rwlock};
  const size_t size = round_up(amp->size, page_get_pagesize(largest_szc()));
  // With a largest page of 4 MB, a map of 5 MB gives size 8 MB and extra 3 MB; a map of 8 MB gives
  // extra 0 and skips the block.
  if (const size_t extra = size - round_up(amp->size, PAGESIZE)) {
    if (!anon_resvmem(extra, true)) return ENOMEM;
    anon_grow(amp->ahp, btop(size), AnonFlags::sleep);
    amp->swresv += extra;
  }
  object->spt_realsize = amp->size = size;
  object->spt_ppa_lckcnt = kmem_new_array<uint16_t>(object->npages());
  return 0;
}

// The memory is paid for as swap, so the locks cost nothing more.
bool lock_in_memory(std::span<page_t*> list) {
  for (size_t i = 0; i < list.size(); i++) {
    if (page_pp_lock(list[i], false, true)) continue;
    // All or nothing: if page 3 fails, pages 0 to 2 are unlocked again.
    for (page_t* pp : list.first(i)) page_pp_unlock(pp, false, true);
    return false;
  }
  return true;
}

int build_resident(seg* sp, spt_data* object) {
  const pgcnt_t npages = btopr(object->spt_amp->size);
  if (const int error = anon_swap_adjust(npages)) return error;
  // Runs on each return until dismissed, so a failure below gives the swap back. On success the
  // adjustment stays until segspt_free_pages restores it.
  ScopeExit restore_swap{[=] { anon_swap_restore(npages); }};

  // Needed only while building; take_page later finds the pages again through their slots.
  const KmemBuffer<page_t*> list{npages, AllocFlags::no_sleep};
  if (!list) return ENOMEM;
  if (const int error =
          anon_map_createpages(object->spt_amp, 0, ptob(npages), list.get(), sp, sp->s_base, S_CREATE, curcred())) {
    return error;
  }
  if (!lock_in_memory(list)) {
    unlock_pages(list);
    return ENOMEM;
  }

  // Translations that faults can load again are not locked. Otherwise they are locked in the HAT,
  // and the page locks are kept for as long as the object lives; segspt_free_pages and take_page
  // count on both.
  const HatLoad flags = object->loads_on_fault() ? HatLoad::share : HatLoad::share | HatLoad::lock;
  hat_memload_array(sp->s_as->a_hat, sp->s_base, ptob(npages), list.get(), object->spt_prot, flags);
  if (object->loads_on_fault()) unlock_pages(list);
  restore_swap.dismiss();
  atomic_add(&spt_used, npages);
  object->spt_realsize = ptob(npages);
  return 0;
}

// The segment gets its data last: on failure there is nothing for seg_free to undo.
int segspt_create(seg* sp, void* arguments) {
  auto* args = static_cast<segspt_crargs*>(arguments);
  auto object = KmemBuffer<spt_data>::zeroed(1, AllocFlags::no_sleep);
  if (!object) return ENOMEM;
  object->spt_amp = args->amp;
  object->spt_prot = args->prot;
  object->spt_flags = args->flags;
  sp->s_ops = &segspt_ops;
  sp->s_szc = largest_szc();
  {
    WriteGuard map{args->amp->a_rwlock};
    args->amp->a_szc = sp->s_szc;
  }
  lgrp_shm_policy_set(LGRP_MEM_POLICY_DEFAULT, args->amp, 0, nullptr, 0, round_up(args->amp->size, PAGESIZE));

  if (const int error = object->is_pageable() ? build_pageable(object.get()) : build_resident(sp, object.get())) {
    return error;
  }
  sp->s_data = object.release();
  args->seg_spt = sp;
  return 0;
}

// The page, exclusively locked and no longer locked in memory; null if a pageable object's is not there.
page_t* take_page(const spt_data* object, pgcnt_t index) {
  const anon* ap = object->slot(index);
  if (object->is_pageable()) return ap != nullptr ? page_lookup_to_free(ap->an_vp, ap->an_off) : nullptr;
  if (ap == nullptr) panic("segspt_free_pages: null app");

  if (!object->loads_on_fault()) {
    // The page still has the lock that build_resident kept. It must be dropped first, or the
    // exclusive lock wanted below could not be had.
    page_t* held = page_find(ap->an_vp, ap->an_off);
    if (held == nullptr) panic("segspt_free_pages: page not locked");
    page_unlock(held);
  }
  page_t* pp = page_lookup_to_free(ap->an_vp, ap->an_off);
  if (pp == nullptr) panic("segspt_free_pages: page not in the system");
  page_pp_unlock(pp, false, true);
  return pp;
}

// Returns how many pages it made an end of.
pgcnt_t destroy_page(const spt_data* object, pgcnt_t index) {
  page_t* root = take_page(object, index);
  // A missing page still counts as one, so that the walk moves on to the next index.
  if (root == nullptr) return 1;
  if (root->p_szc == 0) {
    page_dispose_destroy(root);
    return 1;
  }
  // A large page must fill consecutive indexes and consecutive page structures. With a count of
  // 512 at index 1024, indexes 1025 to 1535 must give root + 1 to root + 511, and the caller goes
  // on at 1536.
  const pgcnt_t count = page_get_pagecnt(root->p_szc);
  for (pgcnt_t i = 1; i < count; i++) {
    if (index + i >= object->npages() || take_page(object, index + i) != root + i) {
      panic("segspt_free_pages: bad large page");
    }
  }
  page_destroy_pages(root);
  return count;
}

void segspt_free_pages(seg* sp, spt_data* object) {
  // Translations go first, because the pages under them are destroyed next.
  hat_unload(sp->s_as->a_hat, sp->s_base, object->spt_realsize,
             object->loads_on_fault() ? HatUnload::none : HatUnload::unlock);
  for (pgcnt_t index = 0; index < object->npages();) index += destroy_page(object, index);
  if (object->is_pageable()) return;
  atomic_add(&spt_used, -object->npages());
  anon_swap_restore(object->npages());
}

void segspt_free(seg* sp) {
  spt_data* object = object_data(sp);
  segspt_free_pages(sp, object);
  if (object->is_pageable()) kmem_delete_array(object->spt_ppa_lckcnt, object->npages());
  kmem_delete(object);
}

int segspt_unmap(seg* sp, caddr_t addr, size_t len) {
  // Only the whole segment can go. sptdestroy passes the map's size, which may be less than the
  // segment's, hence the rounding: with 4 MB pages, 5 MB compares as 8 MB.
  if (addr != sp->s_base || round_up(len, page_get_pagesize(sp->s_szc)) != sp->s_size) return EINVAL;
  seg_free(sp);
  return 0;
}

lgrp_mem_policy_info* segspt_getpolicy(seg* sp, caddr_t addr) {
  return lgrp_shm_policy_get(object_data(sp)->spt_amp, seg_page(sp, addr), nullptr, 0);
}

void segspt_badop() { panic("segspt_badop called"); }

}  // namespace

const seg_ops segspt_ops = {
    .dup = bad_op<segspt_badop>,
    .unmap = segspt_unmap,
    .free = segspt_free,
    .fault = bad_op<segspt_badop>,
    .faulta = bad_op<segspt_badop>,
    .setprot = bad_op<segspt_badop>,
    .checkprot = bad_op<segspt_badop>,
    .kluster = bad_op<segspt_badop>,
    .swapout = bad_op<segspt_badop>,
    .sync = bad_op<segspt_badop>,
    .incore = bad_op<segspt_badop>,
    .lockop = bad_op<segspt_badop>,
    .getprot = bad_op<segspt_badop>,
    .getoffset = bad_op<segspt_badop>,
    .gettype = bad_op<segspt_badop>,
    .getvp = bad_op<segspt_badop>,
    .advise = bad_op<segspt_badop>,
    .dump = bad_op<segspt_badop>,
    .pagelock = bad_op<segspt_badop>,
    .setpagesize = bad_op<segspt_badop>,
    .getmemid = bad_op<segspt_badop>,
    .getpolicy = segspt_getpolicy,
};

int sptcreate(size_t size, seg** sptseg, anon_map* amp, Prot prot, SptFlags flags) {
  // Worked out once, unless it already has a value: 1,000,000 available pages give 50,000.
  if (segspt_minfree == 0) segspt_minfree = availrmem / MINFREE_SHARE;
  size = round_up(size, page_get_pagesize(largest_szc()));
  if (!hat_supported(HatFeature::shared_page_tables) || amp->size == 0 || size < amp->size) return EINVAL;

  as* space = as_alloc();
  segspt_crargs args{nullptr, amp, prot, flags};
  if (const int error = as_map(space, nullptr, size, segspt_create, &args)) {
    as_free(space);
    return error;
  }
  *sptseg = args.seg_spt;
  return 0;
}

void sptdestroy(as* space, anon_map* amp) {
  as_unmap(space, nullptr, amp->size);
  as_free(space);
}
