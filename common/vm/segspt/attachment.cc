// Attachments of a shared-memory object: their life, and what they answer when asked.
#include <os/proc/cred.h>

#include "internal.h"

namespace {

void count_attachment(anon_map* amp, int change) {
  WriteGuard map{amp->a_rwlock};
  amp->refcnt += change;
}

// Once the segment has its data, seg_free undoes everything.
int attach(seg* sp, const shm_data& like, AllocFlags flags) {
  const spt_data* object = object_data(like.shm_sptseg);
  // The buffer owns the record until release(), so the early returns need no cleanup.
  auto attachment = KmemBuffer<shm_data>::zeroed(1, flags);
  if (!attachment) return ENOMEM;
  *attachment = {like.shm_sptas, like.shm_amp, like.shm_sptseg};
  // Only a pageable object's attachment has shm_vpage, one flag a page for what this attachment
  // has locked in memory. Elsewhere it stays null.
  if (object->is_pageable() && (attachment->shm_vpage = kmem_new_array<bool>(object->npages(), flags)) == nullptr) {
    return ENOMEM;
  }
  // Counted after the last step that can fail, so a failed attach leaves no reference behind.
  count_attachment(like.shm_amp, 1);
  sp->s_ops = &segspt_shmops;
  sp->s_data = attachment.release();
  return 0;
}

// A failure may leave part of the range shared, so the whole of it is unshared. The segment keeps
// its data, for seg_free to undo.
int share_everything(seg* sp) {
  const int error = share_translations(sp, {0, object_of(sp)->npages()});
  if (error != 0) hat_unshare(sp->s_as->a_hat, sp->s_base, sp->s_size);
  return error;
}

// The child starts with shm_vpage all false: locks in memory are not inherited. Its allocations
// wait for memory, and it shares the translations at once even if the object is pageable, unlike a
// first attachment.
int segspt_shmdup(seg* parent, seg* child) {
  attach(child, *attachment_of(parent), AllocFlags::sleep);
  return share_everything(child);
}

// An entry in the page-lock cache counts as a soft lock even while idle. The purge lets idle
// entries be reclaimed, which lowers the count, so what the second reading finds is still in use.
bool has_softlocks(seg* sp) {
  const size_t& count = attachment_of(sp)->shm_softlockcnt;
  if (read_once(count) != 0) seg_ppurge(sp);
  return read_once(count) != 0;
}

int segspt_shmunmap(seg* sp, caddr_t addr, size_t len) {
  if (has_softlocks(sp)) return EAGAIN;
  // An attachment goes as a whole or not at all.
  if (len != sp->s_size) return EINVAL;
  hat_unshare(sp->s_as->a_hat, addr, len);
  seg_free(sp);
  return 0;
}

void segspt_shmfree(seg* sp) {
  shm_data* attachment = attachment_of(sp);
  // Must come first: it finds the locked pages through shm_vpage and the object, and both are let
  // go below.
  unlock_attachment(sp);
  if (attachment->shm_vpage != nullptr) kmem_delete_array(attachment->shm_vpage, object_of(sp)->npages());
  count_attachment(attachment->shm_amp, -1);
  kmem_delete(attachment);
}

// The object has one protection for all its pages, so the address does not matter.
int segspt_shmcheckprot(seg* sp, caddr_t, size_t, Prot prot) {
  return has_all(object_of(sp)->spt_prot, prot) ? 0 : EACCES;
}

int segspt_shmgetprot(seg* sp, caddr_t addr, size_t len, Prot* protv) {
  memset(protv, raw(object_of(sp)->spt_prot), seg_page(sp, addr + len) - seg_page(sp, addr) + 1);
  return 0;
}

MapFlags segspt_shmgettype(seg* sp, caddr_t) {
  return object_of(sp)->is_pageable() ? MapFlags::shared : MapFlags::shared | MapFlags::no_reserve;
}

// The vnode lies inside the object's record, so all attachments of one object give the same
// pointer.
int segspt_shmgetvp(seg* sp, caddr_t, vnode** vpp) {
  *vpp = &object_of(sp)->spt_vp;
  return 0;
}

size_t segspt_shmincore(seg* sp, caddr_t addr, size_t len, Residency* vec) {
  constexpr Residency PRESENT = Residency::in_memory | Residency::anon_writable;
  const spt_data* object = object_of(sp);
  // Answered without looking at the slots, as such an object's pages are not paged out.
  if (!object->is_pageable()) {
    memset(vec, raw(PRESENT | Residency::locked_here), btopr(len));
    return len;
  }
  if (!is_within_object(sp, addr, len)) return 0;

  ReadGuard map{object->spt_amp->a_rwlock};
  for (pgcnt_t i = 0, index = seg_page(sp, addr); i < btopr(len); i++, index++) {
    AnonSlotGuard slot{object->spt_amp, index};
    const anon* ap = object->slot(index);
    // The page is only looked for, not locked, so the answer may be out of date once the slot is
    // let go.
    vec[i] = ap != nullptr && page_exists(ap->an_vp, ap->an_off) != nullptr ? PRESENT : Residency::none;
    // Tells of this attachment's own lock; a lock held through another attachment does not show.
    if (attachment_of(sp)->shm_vpage[index]) vec[i] |= Residency::locked_here;
  }
  return len;
}

// The id joins the slot's anon with the offset in the page, so attachments at different addresses
// give the same id for the same byte. With 4096-byte pages, an address ending in 0x1234 has offset
// 0x234.
int segspt_shmgetmemid(seg* sp, caddr_t addr, memid_t* id) {
  if (!is_within_object(sp, addr, 1)) return EFAULT;
  const spt_data* object = object_of(sp);
  const pgcnt_t index = seg_page(sp, addr);
  ReadGuard map{object->spt_amp->a_rwlock};
  AnonSlotGuard slot{object->spt_amp, index};
  anon* ap = object->slot(index);
  // An empty slot has no anon to name it by, so a zeroed page is made for it now. The slot lock is
  // held from the look to the store, or two threads could give one slot two identities.
  if (ap == nullptr) {
    seg* sptseg = attachment_of(sp)->shm_sptseg;
    page_t* pp = anon_zero(sptseg, sptseg->s_base + ptob(index), &ap, kcred);
    if (pp == nullptr) return ENOMEM;
    anon_set_ptr(object->spt_amp->ahp, index, ap, AnonFlags::sleep);
    page_unlock(pp);
  }
  *id = {{reinterpret_cast<uintptr_t>(ap), reinterpret_cast<uintptr_t>(addr) & PAGEOFFSET}};
  return 0;
}

void give_contents_away(spt_data* object, PageRun run) {
  {
    // Marked before the contents go: segspt_dismpagelock() then refuses the old list and purges
    // it, rather than handing out pages that are being given up.
    MutexGuard guard{object->spt_lock};
    mark_list_stale(object);
  }
  ReadGuard map{object->spt_amp->a_rwlock};
  anon_disclaim(object->spt_amp, run.first, ptob(run.count));
}

void place(seg* sp, PageRun run, Advice advice) {
  anon_map* amp = object_of(sp)->spt_amp;
  const lgrp_mem_policy_t policy = lgrp_madv_to_policy(advice, ptob(run.count), MapFlags::shared);
  // A nonzero answer ends the work, except for LGRP_MEM_POLICY_NEXT, whose pages are marked for
  // migration whatever the answer.
  if (lgrp_shm_policy_set(policy, amp, run.first, nullptr, 0, ptob(run.count)) && policy != LGRP_MEM_POLICY_NEXT) {
    return;
  }
  // Cached lists keep their pages share-locked, which would hold them where they are.
  seg_ppurge(sp);
  page_mark_migrate(sp, sp->s_base + ptob(run.first), ptob(run.count), amp, run.first, nullptr, 0);
}

// Whoever may not write the object may not throw its contents away either.
int segspt_shmadvise(seg* sp, caddr_t addr, size_t len, Advice advice) {
  spt_data* object = object_of(sp);
  const pgcnt_t first = seg_page(sp, addr);
  // A range that begins past the object's end is accepted and ignored, as is advice that neither
  // branch takes.
  if (first >= object->npages()) return 0;
  if (advice == Advice::free && object->is_pageable() && has(object->spt_prot, Prot::write)) {
    // Cut at the object's end: 4 pages from page 6 of an 8-page object give {6, 2}. Unlike
    // placement, this is not widened to large pages, which would drop contents outside the range.
    give_contents_away(object, {first, min(btopr(len), object->npages() - first)});
  } else if (advice >= Advice::place_default && advice <= Advice::place_spread && lgrp_optimizations()) {
    place(sp, whole_pages_of(sp, addr, len), advice);
  }
  return 0;
}

lgrp_mem_policy_info* segspt_shmgetpolicy(seg* sp, caddr_t addr) {
  return lgrp_shm_policy_get(object_of(sp)->spt_amp, seg_page(sp, addr), nullptr, 0);
}

// Protection, page size and backing are the object's, whatever one attachment may ask.
faultcode_t segspt_shmfaulta(seg*, caddr_t) { return Fault::none; }
// Reports success but changes nothing; segspt_shmgetprot() goes on giving the object's protection.
int segspt_shmsetprot(seg*, caddr_t, size_t, Prot) { return 0; }
int segspt_shmkluster(seg*, caddr_t, ssize_t) { return 0; }
size_t segspt_shmswapout(seg*) { return 0; }
int segspt_shmsync(seg*, caddr_t, size_t, MemFilter, MemSync) { return 0; }
u_offset_t segspt_shmgetoffset(seg*, caddr_t) { return 0; }
void segspt_shmdump(seg*) {}
int segspt_shmsetpgsz(seg*, caddr_t, size_t, uint_t) { return ENOTSUP; }

}  // namespace

const seg_ops segspt_shmops = {
    .dup = segspt_shmdup,
    .unmap = segspt_shmunmap,
    .free = segspt_shmfree,
    .fault = segspt_shmfault,
    .faulta = segspt_shmfaulta,
    .setprot = segspt_shmsetprot,
    .checkprot = segspt_shmcheckprot,
    .kluster = segspt_shmkluster,
    .swapout = segspt_shmswapout,
    .sync = segspt_shmsync,
    .incore = segspt_shmincore,
    .lockop = segspt_shmlockop,
    .getprot = segspt_shmgetprot,
    .getoffset = segspt_shmgetoffset,
    .gettype = segspt_shmgettype,
    .getvp = segspt_shmgetvp,
    .advise = segspt_shmadvise,
    .dump = segspt_shmdump,
    .pagelock = segspt_shmpagelock,
    .setpagesize = segspt_shmsetpgsz,
    .getmemid = segspt_shmgetmemid,
    .getpolicy = segspt_shmgetpolicy,
};

// The arguments are a model attachment, whose fields are copied into a new record. Allocation does
// not wait here, so ENOMEM can come back.
int segspt_shmattach(seg* sp, void* args) {
  const auto& like = *static_cast<shm_data*>(args);
  lgrp_shm_policy_set(LGRP_MEM_POLICY_DEFAULT, like.shm_amp, 0, nullptr, 0, sp->s_size);
  if (const int error = attach(sp, like, AllocFlags::no_sleep)) return error;
  // A pageable object's attachment starts without translations; faults bring them in run by run.
  return object_of(sp)->is_pageable() ? 0 : share_everything(sp);
}

// The segment may be longer or shorter than the object: 12 MB of object in a 16 MB segment gives
// 12 MB.
size_t segspt_real_size(seg* attachment) { return min(object_of(attachment)->spt_realsize, attachment->s_size); }
