// The birth and death of vnode segments: creation, duplication at fork, unmapping and freeing.
#include <kplt/memory.h>
#include <kplt/segkmem.h>
#include <os/proc/cred.h>

#include "internal.h"

// Tunables.
size_t segvn_comb_thrshld = SIZE_MAX;  // the most that a segment with anonymous pages grows to by absorbing new ones
// Nonzero turns large pages off. check_page_sizes sets it when there is only one page size.
int segvn_lpg_disable;
// The largest page size code a segment may use. check_page_sizes replaces zero, or a code beyond
// the last one, by the largest there is.
uint_t segvn_maxpgszc;
int noexec_user_stack;

namespace {

kmem_cache_t* segvn_cache;

constinit segvn_crargs zfod_segvn_crargs{.type = MapFlags::priv, .prot = Prot::all, .maxprot = Prot::all};
constinit segvn_crargs kzfod_segvn_crargs{
    .type = MapFlags::priv, .prot = Prot::any_access, .maxprot = Prot::any_access};
// Starts without execute permission, while maxprot still includes it.
constinit segvn_crargs stack_noexec_crargs{
    .type = MapFlags::priv, .prot = Prot::all & ~Prot::exec, .maxprot = Prot::all};

// Memory from the cache may hold old contents, so the fields are reset here. clone_data relies on
// this for those it does not copy.
segvn_data* new_segvn_data() {
  segvn_data* svd = kmem_cache_new<segvn_data>(segvn_cache);
  *svd = {};
  return svd;
}

void check_page_sizes() {
  const uint_t largest = page_num_pagesizes() - 1;
  if (largest == 0) {
    segvn_lpg_disable = 1;
    return;
  }
  if (page_get_pagesize(0) != PAGESIZE) panic("segvn_init: bad szc 0");
  for (uint_t szc = largest; szc != 0; szc--) {
    const size_t size = page_get_pagesize(szc);
    // A power of two has a single bit set: 0x200000 & 0x1fffff is 0, while 0x180000 & 0x17ffff is
    // 0x100000 and panics.
    if (size <= PAGESIZE || (size & (size - 1)) != 0) panic("segvn_init: bad szc %d", szc);
  }
  if (segvn_maxpgszc == 0 || segvn_maxpgszc > largest) segvn_maxpgszc = largest;
}

// Only a process's own zero-filled memory, reserved in advance, gets large pages or inherits a placement.
bool is_plain_memory(const seg* sp, const segvn_crargs& args) {
  return args.vp == nullptr && args.amp == nullptr && args.type == MapFlags::priv &&
         !has(args.flags, MapFlags::no_reserve) && sp->s_as != &kas;
}

// If the base or the size does not fit the chosen page size, the segment gets base pages; no size
// in between is tried. With 4 MB pages, a base at 6 MB gives 0 even for a size of 8 MB.
uint_t usable_page_size(const seg* sp, const segvn_crargs& args) {
  if (args.szc == 0 || segvn_lpg_disable || !is_plain_memory(sp, args)) return 0;
  const uint_t szc = min(args.szc, segvn_maxpgszc);
  const size_t size = page_get_pagesize(szc);
  return is_aligned(sp->s_base, size) && is_aligned(sp->s_size, size) ? szc : 0;
}

// Swap is reserved for new zero-filled memory, and for private writable views of a file or an
// existing map, whose pages may each need a copy. Shared views of either need none.
bool needs_reservation(const segvn_crargs& args) {
  if (has(args.flags, MapFlags::no_reserve)) return false;
  return (args.vp == nullptr && args.amp == nullptr) || (args.type == MapFlags::priv && has(args.prot, Prot::write));
}

// Tries to make the new range part of a neighbour. Otherwise leaves in *policy the placement that it is to have.
bool merge(seg* sp, const segvn_crargs& args, size_t swresv, lgrp_mem_policy_t* policy) {
  // Other memory is heir to neither side, so it can join a neighbour only if its default policy
  // already equals theirs.
  const PolicyHeir heir = is_plain_memory(sp, args) ? args.lgrp_mem_policy_flags : PolicyHeir::none;
  const auto agrees_with = [&](const seg* other, PolicyHeir side) {
    const lgrp_mem_policy_t theirs = data_of(other)->policy_info.mem_policy;
    // An heir takes the neighbour's policy, so the comparison succeeds. If theirs is the default,
    // the policy is worked out anew for the joint size and may differ. Either way it stays in
    // *policy when the merge fails.
    if (heir == side) {
      *policy =
          theirs != lgrp_mem_default_policy ? theirs : lgrp_mem_policy_default(other->s_size + sp->s_size, args.type);
    }
    return *policy == theirs;
  };

  if (seg* prev = neighbour_below(sp); prev != nullptr && agrees_with(prev, PolicyHeir::below)) {
    // The limit applies only to a neighbour with an anonymous map: at a threshold of 1 MB, one of
    // 900 KB would not take in another 200 KB.
    const bool small_enough = prev->s_size + sp->s_size <= segvn_comb_thrshld || data_of(prev)->amp == nullptr;
    if (small_enough && segvn_extend_prev(prev, sp, &args, swresv)) {
      // The grown segment may now touch the one above, so joining those two is tried as well. The
      // result does not matter, as the new range already has its place.
      if (seg* next = neighbour_above(prev)) segvn_concat(prev, next, false);
      return true;
    }
  }
  seg* next = neighbour_above(sp);
  return next != nullptr && agrees_with(next, PolicyHeir::above) && segvn_extend_next(sp, next, &args, swresv);
}

// Reads vp and type, so both must be set first. segvn_free undoes both steps.
void hold_file(const segvn_data* svd) {
  if (svd->vp == nullptr) return;
  vn_hold(svd->vp);
  if (!is_private(svd)) lgrp_shm_policy_init(nullptr, svd->vp);
}

// The reference is counted under the map's lock, and leave_map gives it back.
void share_map(segvn_data* svd, anon_map* amp, pgcnt_t index) {
  WriteGuard map{amp->a_rwlock};
  amp->refcnt++;
  svd->amp = amp;
  svd->anon_index = index;
}

// A private view of existing memory is a snapshot: holes are filled, and every page becomes copy-on-write.
void snapshot_map(seg* sp, anon_map* source, pgcnt_t index) {
  segvn_data* svd = data_of(sp);
  create_anon_map(sp);
  WriteGuard map{source->a_rwlock};
  for (pgcnt_t i = 0; i < seg_pages(sp); i++) {
    if (anon_get_ptr(source->ahp, index + i) != nullptr) continue;
    const caddr_t addr = sp->s_base + ptob(i);
    anon* ap;
    page_t* pp = anon_zero(sp, addr, &ap, svd->cred);
    if (pp == nullptr) panic("segvn_create anon_zero");
    anon_set_ptr(source->ahp, index + i, ap, AnonFlags::sleep);
    // Loaded without write permission, so that the first write faults and gets a copy instead of
    // changing a page that the source also uses.
    hat_memload(sp->s_as->a_hat, addr, pp, svd->prot & ~Prot::write, HatLoad::none);
    page_unlock(pp);
  }
  anon_dup(source->ahp, index, svd->amp->ahp, 0, sp->s_size);
}

void attach_memory(seg* sp, const segvn_crargs& args, size_t swresv) {
  segvn_data* svd = data_of(sp);
  // A private segment keeps its own reservation, which trim and segvn_free give back.
  if (is_private(svd)) svd->swresv = swresv;
  if (args.amp != nullptr) {
    // The offset is checked first so that the subtraction cannot wrap. A map of 0x4000 with offset
    // 0x3000 has 0x1000 left, too little for a segment of 0x2000.
    if (args.offset > args.amp->size || args.amp->size - args.offset < sp->s_size) panic("segvn_create anon_map size");
    if (is_private(svd)) {
      snapshot_map(sp, args.amp, btopr(args.offset));
    } else {
      share_map(svd, args.amp, btopr(args.offset));
    }
  } else if (args.vp == nullptr && !is_private(svd)) {
    // Made now, so that a fork shares it; the reservation belongs to the map, which may outlive the segment.
    create_anon_map(sp);
    svd->amp->swresv = swresv;
  }
}

void build_segment(seg* sp, const segvn_crargs& args, size_t swresv, lgrp_mem_policy_t policy) {
  segvn_data* svd = new_segvn_data();
  svd->vp = args.vp;
  svd->offset = args.vp != nullptr ? args.offset : 0;
  svd->prot = args.prot;
  svd->maxprot = args.maxprot;
  svd->type = args.type;
  svd->flags = args.flags;
  svd->cred = args.cred;
  crhold(svd->cred);
  hold_file(svd);
  sp->s_ops = &segvn_ops;
  // Has to be in place before attach_memory, which reaches the data through sp.
  sp->s_data = svd;
  sp->s_szc = args.szc;

  attach_memory(sp, args, swresv);
  lgrp_privm_policy_set(policy, &svd->policy_info, sp->s_size);
  // Uses the map and index that attach_memory has just set.
  if (!is_private(svd)) lgrp_shm_policy_set(policy, svd->amp, svd->anon_index, svd->vp, svd->offset, sp->s_size);
}

void share_copy_on_write(seg* parent, seg* child) {
  const segvn_data* svd = data_of(parent);
  anon_hdr* slots = data_of(child)->amp->ahp;
  if (parent->s_szc != 0) {
    anon_dup_fill_holes(svd->amp->ahp, svd->anon_index, slots, 0, parent->s_size, parent->s_szc);
  } else {
    anon_dup(svd->amp->ahp, svd->anon_index, slots, 0, parent->s_size);
  }
  // The parent loses write permission too. Otherwise it could change, without a fault, pages that
  // the child now shares.
  hat_clrattr(parent->s_as->a_hat, parent->s_base, parent->s_size, Prot::write);
}

// Pages that a device may be writing cannot be shared, so the child gets its copies now. Each is loaded for the child
// at once: the parent's translation, which the HAT would otherwise copy, is of the page it keeps.
int copy_pages(seg* parent, seg* child) {
  const segvn_data* svd = data_of(parent);
  for (pgcnt_t i = 0; i < seg_pages(parent); i++) {
    anon* ap = slot_of(svd, i);
    if (ap == nullptr) continue;
    const caddr_t addr = parent->s_base + ptob(i);
    page_t* list[2];
    if (int error = anon_getpage(&ap, nullptr, list, PAGESIZE, parent, addr, S_READ, svd->cred)) return error;
    // ap goes in as the parent's anon and comes out as the child's, which is what the child's slot
    // then gets.
    page_t* copy = anon_private(&ap, child, addr, prot_of(svd, i), list[0], PageCopyFlags::none, svd->cred);
    if (copy == nullptr) return ENOMEM;
    set_slot(data_of(child), i, ap);
    hat_memload(child->s_as->a_hat, addr, copy, prot_of(svd, i) & ~Prot::write, HatLoad::none);
    page_unlock(copy);
  }
  return 0;
}

int inherit_memory(seg* parent, seg* child) {
  const segvn_data* svd = data_of(parent);
  if (svd->amp == nullptr) return 0;
  if (!is_private(svd)) {
    share_map(data_of(child), svd->amp, svd->anon_index);
    return 0;
  }
  create_anon_map(child);
  if (has_softlocks(parent)) return copy_pages(parent, child);
  share_copy_on_write(parent, child);
  return 0;
}

void segvn_hat_unload_callback(hat_callback_t* stretch) {
  const auto* sp = static_cast<const seg*>(stretch->hcb_data);
  const segvn_data* svd = data_of(sp);
  free_vp_pages(svd->vp, offset_of(svd, seg_page(sp, stretch->hcb_start_addr)),
                stretch->hcb_end_addr - stretch->hcb_start_addr);
}

void unload_for_unmap(seg* sp, caddr_t addr, size_t len) {
  hat_callback_t callback{nullptr, nullptr, segvn_hat_unload_callback, sp};
  // The callback frees pages through the file, so a segment without one must not pass it.
  const bool frees_pages = data_of(sp)->vp != nullptr && free_pages != 0;
  hat_unload_callback(sp->s_as->a_hat, addr, len, HatUnload::unmap, frees_pages ? &callback : nullptr);
}

// The caller holds the map as writer.
void free_slots(const seg* sp, pgcnt_t first, size_t len) {
  const segvn_data* svd = data_of(sp);
  if (sp->s_szc != 0) {
    anon_free_pages(svd->amp->ahp, svd->anon_index + first, len, sp->s_szc);
  } else {
    anon_free(svd->amp->ahp, svd->anon_index + first, len);
  }
}

// Shared memory goes only when no other segment can reach it.
void free_unmapped_slots(const seg* sp, caddr_t addr, size_t len) {
  const segvn_data* svd = data_of(sp);
  anon_map* amp = svd->amp;
  if (amp == nullptr) return;
  WriteGuard map{amp->a_rwlock};
  if (!is_private(svd) && amp->refcnt != 1) return;
  free_slots(sp, seg_page(sp, addr), len);
  // min keeps the count from wrapping below zero: with 0x2000 reserved and 0x3000 unmapped, 0x2000
  // is returned. This is the map's own reservation; the segment's is settled in trim.
  if (const size_t reserved = min(len, amp->swresv)) {
    anon_unresv(reserved);
    amp->swresv -= reserved;
  }
}

// Cuts `len` bytes, whose slots have been freed, off one end of a segment.
void trim(seg* sp, size_t len, bool front) {
  segvn_data* svd = data_of(sp);
  // s_size changes only further down, so seg_pages(sp) still gives the old count when the old
  // array is deleted.
  const pgcnt_t kept = btop(sp->s_size - len);
  if (vpage* old = svd->vpage) {
    svd->vpage = kmem_new_array<vpage>(kept);
    memcpy(svd->vpage, front ? old + btop(len) : old, kept * sizeof(vpage));
    kmem_delete_array(old, seg_pages(sp));
  }
  // When the base moves, the slot index and file offset move with it, so that each address keeps
  // its page. Cutting 0x4000 with 4 KB pages adds 4 to anon_index and 0x4000 to offset.
  if (front) {
    sp->s_base += len;
    if (svd->amp != nullptr) svd->anon_index += btop(len);
    if (svd->vp != nullptr) svd->offset += len;
  }
  sp->s_size -= len;

  if (svd->swresv == 0) return;
  // A segment that reserves lazily pays only for the slots in use among the pages kept, so
  // anon_index must be adjusted by now. Others pay for their whole size.
  const size_t needed = reserves_lazily(svd) ? ptob(anon_pages(svd->amp->ahp, svd->anon_index, kept)) : sp->s_size;
  // exchange stores the new amount and returns the old one: going from 0xa000 to 0x6000 releases
  // 0x4000.
  if (needed < svd->swresv) anon_unresv(std::exchange(svd->swresv, needed) - needed);
}

void leave_map(seg* sp) {
  const segvn_data* svd = data_of(sp);
  anon_map* amp = svd->amp;
  WriteGuard map{amp->a_rwlock};
  // Decided under the lock; once that is released, another segment may drop its reference.
  const bool last = --amp->refcnt == 0;
  // Private slots belong to this segment alone and go now, even if others still hold the map.
  // Shared slots go all at once with the last holder.
  if (is_private(svd)) {
    free_slots(sp, 0, sp->s_size);
  } else if (last) {
    anon_free(amp->ahp, 0, amp->size);
    if (amp->swresv != 0) anon_unresv(amp->swresv);
  }
  // The lock is part of the map, so it must be released before the map is freed.
  map.unlock();
  if (last) anonmap_free(amp);
}

void unlock_pages(seg* sp, caddr_t addr, size_t len) {
  // Locks are recorded in vpage, so without it there is nothing to undo.
  if (data_of(sp)->vpage != nullptr) segvn_lockop(sp, addr, len, MemFilter::none, MC_UNLOCK, nullptr, 0);
}

}  // namespace

segvn_crargs* const zfod_argsp = &zfod_segvn_crargs;
segvn_crargs* const kzfod_argsp = &kzfod_segvn_crargs;
segvn_crargs* const stack_exec_argsp = &zfod_segvn_crargs;
segvn_crargs* const stack_noexec_argsp = &stack_noexec_crargs;

void segvn_init() {
  segvn_cache = kmem_cache_create("segvn_cache", sizeof(segvn_data), 0);
  if (!segvn_lpg_disable) check_page_sizes();
}

// The map, the reservation, vpage and its two flags are left empty for the caller to fill in. The
// copy takes its own references to the credentials and the file, so either segment can be freed
// first.
segvn_data* clone_data(const segvn_data* svd) {
  segvn_data* copy = new_segvn_data();
  copy->prot = svd->prot;
  copy->maxprot = svd->maxprot;
  copy->type = svd->type;
  copy->offset = svd->offset;
  copy->vp = svd->vp;
  copy->cred = svd->cred;
  copy->advice = svd->advice;
  copy->flags = svd->flags;
  copy->policy_info = svd->policy_info;
  crhold(copy->cred);
  hold_file(copy);
  return copy;
}

// Overwrites amp without looking at it, so the segment must not have a map yet. Slot 0 of the new
// map is the segment's first page.
void create_anon_map(seg* sp) {
  segvn_data* svd = data_of(sp);
  svd->amp = anonmap_alloc(sp->s_size, 0);
  svd->amp->a_szc = sp->s_szc;
  svd->anon_index = 0;
}

int segvn_create(seg* sp, void* argsp) {
  // Works on a copy, because the fields are adjusted below and the caller's object may be one of
  // the shared argument sets.
  segvn_crargs args = *static_cast<const segvn_crargs*>(argsp);
  if (args.type != MapFlags::shared && args.type != MapFlags::priv) panic("segvn_create type");
  if (args.amp != nullptr && args.vp != nullptr) panic("segvn_create anon_map");
  // Comes before the page size and reservation are decided, as both read the flags. Shared memory
  // loses no_reserve here, so zero-filled shared memory is reserved in full.
  args.flags &= args.type == MapFlags::priv ? MapFlags::no_reserve : MapFlags::none;
  args.szc = usable_page_size(sp, args);
  if (args.cred == nullptr) args.cred = curcred();
  if (args.vp != nullptr) args.offset = round_down(args.offset, PAGESIZE);

  const size_t swresv = needs_reservation(args) ? sp->s_size : 0;
  // Nothing has been set up yet, so this failure needs no undoing.
  if (swresv != 0 && !anon_resvmem(swresv, true)) return EAGAIN;
  hat_map(sp->s_as->a_hat, sp->s_base, sp->s_size);

  if (vnode_t* vp = args.vp) {
    if (int error = vp->v_op->vop_addmap(vp, args.offset, sp->s_as, sp->s_base, sp->s_size, args.prot, args.maxprot,
                                         args.type, args.cred)) {
      // No segment data owns the reservation yet, so it has to be returned here.
      if (swresv != 0) anon_unresv(swresv);
      hat_unload(sp->s_as->a_hat, sp->s_base, sp->s_size, HatUnload::unmap);
      return error;
    }
  }

  lgrp_mem_policy_t policy = lgrp_mem_policy_default(sp->s_size, args.type);
  // After a merge the neighbour covers the range, and nothing is left to build. A segment on an
  // existing map is not merged.
  if (args.amp != nullptr || !merge(sp, args, swresv, &policy)) build_segment(sp, args, swresv, policy);
  return 0;
}

int segvn_dup(seg* parent, seg* child) {
  const segvn_data* svd = data_of(parent);
  // The child may come to need its own copy of each page, so it reserves as much as the parent.
  // This is done before the copy exists, when there is nothing to free.
  if (svd->swresv != 0 && !anon_resvmem(svd->swresv, true)) return ENOMEM;

  // From here on, segvn_free undoes a failure.
  segvn_data* copy = clone_data(svd);
  copy->swresv = svd->swresv;
  child->s_ops = &segvn_ops;
  child->s_data = copy;
  child->s_szc = parent->s_szc;
  if (int error = inherit_memory(parent, child)) return error;

  if (svd->vpage != nullptr) {
    copy->pageprot = svd->pageprot;
    copy->pageadvice = svd->pageadvice;
    copy->vpage = kmem_new_array<vpage>(seg_pages(child));
    for (pgcnt_t i = 0; i < seg_pages(child); i++) {
      copy->vpage[i] = svd->vpage[i];
      // Locks in memory are not inherited. A copied flag would make segvn_free unlock pages that
      // the child never locked.
      copy->vpage[i].set_locked(false);
    }
  }

  vnode_t* vp = copy->vp;
  if (vp == nullptr) return 0;
  return vp->v_op->vop_addmap(vp, copy->offset, child->s_as, child->s_base, child->s_size, copy->prot, copy->maxprot,
                              copy->type, copy->cred);
}

int segvn_unmap(seg* sp, caddr_t addr, size_t len) {
  const segvn_data* svd = data_of(sp);
  if (has_softlocks(sp)) return EAGAIN;
  // The length is compared with the room left above addr, because adding the two could wrap.
  if (!seg_contains(sp, addr) || len > size_t(seg_end(sp) - addr) || !is_aligned(uintptr_t(addr) | len, PAGESIZE)) {
    panic("segvn_unmap");
  }
  if (!fits_page_size(sp, addr, len)) {
    // The range cuts through a large page, so its ends are demoted first. The caller then starts
    // over, since the segments may have changed.
    const int error = segvn_demote_range_ends(sp, addr, len);
    return error != 0 ? error : SEG_RETRY;
  }

  if (vnode_t* vp = svd->vp) {
    vp->v_op->vop_delmap(vp, offset_of(svd, seg_page(sp, addr)), sp->s_as, addr, len, svd->prot, svd->maxprot,
                         svd->type, svd->cred);
  }
  // Comes while the range still has its vpage entries, which trim or segvn_free will drop.
  unlock_pages(sp, addr, len);
  unload_for_unmap(sp, addr, len);
  if (is_whole(sp, addr, len)) {
    seg_free(sp);
    return 0;
  }

  // Slots are counted from the present base, so they are freed before the split and the trim.
  free_unmapped_slots(sp, addr, len);
  const bool front = addr == sp->s_base;
  // To unmap 0x20000 to 0x30000 of a segment from 0x10000 to 0x50000, the split leaves sp ending
  // at 0x30000, and trim then cuts its last 0x10000 bytes.
  if (!front) segvn_split_seg(sp, addr + len);  // a hole becomes the tail of the lower part
  trim(sp, len, front);
  return 0;
}

void segvn_free(seg* sp) {
  segvn_data* svd = data_of(sp);
  // Unlocking uses vpage, the map and the file, so it precedes letting go of any of them.
  unlock_pages(sp, sp->s_base, sp->s_size);
  if (svd->vpage != nullptr) kmem_delete_array(svd->vpage, seg_pages(sp));
  if (svd->amp != nullptr) leave_map(sp);
  if (svd->swresv != 0) anon_unresv(svd->swresv);
  if (svd->vp != nullptr) {
    if (!is_private(svd)) lgrp_shm_policy_fini(nullptr, svd->vp);
    vn_rele(svd->vp);
  }
  crfree(svd->cred);
  sp->s_data = nullptr;
  kmem_cache_free(segvn_cache, svd);
}
