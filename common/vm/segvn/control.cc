// What a program or the swapper can ask of a vnode segment's pages: write them back, push them out, lock them in
// memory, or expect them to be used in some way.
#include <os/lib/bitmap.h>
#include <vm/pageout.h>

#include "internal.h"

namespace {

// Drops the filter bits that are not protections, such as the sharing one, so that the rest can be
// compared with a page's protection.
Prot prot_in(MemFilter filter) { return Prot(raw(filter)) & Prot::all; }

// An empty filter takes every segment. Otherwise a filter with the shared bit matches only shared
// segments, where the test reads true != false, and one without it matches only private segments.
bool selects_type(MemFilter filter, const segvn_data* svd) {
  return !any(filter) || has(filter, MemFilter::shared) != is_private(svd);
}

// Protections must be equal, not merely included: a filter for read passes over a page that is
// both readable and writable.
bool selects_page(MemFilter filter, const segvn_data* svd, pgcnt_t i) {
  return !any(filter) || prot_of(svd, i) == prot_in(filter);
}

// With per-page protections, true means only that some page may match, and selects_page has to
// decide for each. Without them page 0 stands for all.
bool selects_segment(MemFilter filter, const segvn_data* svd) {
  return selects_type(filter, svd) && (svd->pageprot || selects_page(filter, svd, 0));
}

// ---- Swapping out

// Null if the page is not in memory, or a fault is busy with it.
page_t* lock_if_idle(const segvn_data* svd, pgcnt_t i) {
  MapReader map{svd};
  // An empty slot needs no lock, and taking one could allocate memory.
  PageName name = name_of(svd, i, nullptr);
  if (slot_of(svd, i) != nullptr) {
    anon_sync_obj_t cookie;
    if (anon_array_try_enter(svd->amp, svd->anon_index + i, &cookie) != 0) return nullptr;
    // The slot may have changed between the first look and the lock, so the name is read again.
    name = name_of(svd, i, slot_of(svd, i));
    anon_array_exit(&cookie);
  }
  return name ? name.lookup_nowait() : nullptr;
}

// For a page whose lock could not be upgraded. If its I/O lock is taken and nothing maps it, it is
// counted as on its way out. A free I/O lock was taken only to find out, and is given back.
bool is_being_written_out(page_t* pp) {
  if (!page_io_trylock(pp)) return hat_page_getshare(pp) == 0;
  page_io_unlock(pp);
  return false;
}

// Consumes the shared lock. Returns whether the page is free now, or will be soon.
bool swap_page_out(page_t* pp) {
  const bool exclusive = page_tryupgrade(pp);
  // The order matters: pins, mappings and demotion are looked at only with the exclusive lock
  // held, and demotion comes last because it changes the page.
  if (!exclusive || page_is_pinned(pp) || hat_page_getshare(pp) != 0 ||
      (pp->p_szc != 0 && !page_try_demote_pages(pp))) {
    const bool leaving = !exclusive && is_being_written_out(pp);
    page_unlock(pp);
    return leaving;
  }
  // A modified page must be written before its memory can be reused, so it is queued; an
  // unmodified one is freed at once. Neither is unlocked here.
  if (any(hat_page_getattr(pp, PageAttr::modified))) {
    pageout_queue_page(pp);
  } else {
    page_dispose_free(pp, false);
  }
  return true;
}

// ---- Writing back

// A page that is locked in memory cannot be dropped, and a large one only in pieces.
int prepare_invalidation(PageName name) {
  page_t* pp = name.lookup();
  if (pp == nullptr) return 0;
  const bool pinned = page_is_pinned(pp);
  // Demotion needs the exclusive lock and is only an attempt: whether or not it works, sync_page
  // goes on to push the page.
  if (!pinned && pp->p_szc != 0 && page_tryupgrade(pp)) page_try_demote_pages(pp);
  page_unlock(pp);
  return pinned ? EBUSY : 0;
}

bool is_resident_base_page(PageName name) {
  page_t* pp = name.lookup_nowait();
  if (pp == nullptr) return false;
  const bool base = pp->p_szc == 0;
  page_unlock(pp);
  return base;
}

// With invalidation, a page locked in memory gives EBUSY before anything is pushed. Without it,
// shared anonymous memory is pushed only where a base page is in memory.
int sync_page(const segvn_data* svd, pgcnt_t i, BufFlags flags) {
  const PageName name = current_name(svd, i);
  if (!name) return 0;
  if (has(flags, BufFlags::invalidate)) {
    if (int error = prepare_invalidation(name)) return error;
  } else if (!is_private(svd) && svd->amp != nullptr && !is_resident_base_page(name)) {
    return 0;
  }
  return push_page(name, flags, svd->cred);
}

// ---- Locking in memory

constexpr int PAST_END_OF_FILE = -1;

// Tells a page beyond the end of the file from a real failure. In a file of 10,000 bytes mapped
// from offset 0 with 4 KB pages, page 2 starts at 8192 and gives EIO, while page 3 starts at 12288
// and gives PAST_END_OF_FILE.
int explain_missing_page(const segvn_data* svd, pgcnt_t i) {
  u_offset_t size;
  if (svd->vp == nullptr || vn_get_size(svd->vp, &size, svd->cred) != 0) return EIO;
  return offset_of(svd, i) >= size ? PAST_END_OF_FILE : EIO;
}

// Leaves the page unlocked if it has no reservation and so does not exist yet.
int lock_page(seg* sp, pgcnt_t i) {
  segvn_data* svd = data_of(sp);
  // Memory reserved in full gets its page now, so that it has a name below. The map and slot locks
  // end with this block, before the page is fetched.
  if (svd->vp == nullptr && !reserves_lazily(svd)) {
    MapReader map{svd};
    SlotGuard slot{svd, i};
    if (fill_with_zeros(sp, i) == nullptr) return ENOMEM;
  }
  const PageName name = current_name(svd, i);
  if (!name) return 0;

  page_t* list[2];
  const int error = name.vp->v_op->vop_getpage(name.vp, name.offset, PAGESIZE, nullptr, list, PAGESIZE, sp,
                                               sp->s_base + ptob(i), S_OTHER, svd->cred);
  if (error != 0) return error == EDEADLK ? error : explain_missing_page(svd, i);
  // The flag records whether the lock was obtained, so that unlock_page runs only for pages that
  // hold one. The claim passed here has to match the one passed when unlocking.
  svd->vpage[i].set_locked(page_pp_lock(list[0], needs_claim(svd, i), false));
  page_unlock(list[0]);
  return is_locked(svd, i) ? 0 : EAGAIN;
}

void unlock_page(segvn_data* svd, pgcnt_t i) {
  if (page_t* pp = current_name(svd, i).lookup()) {
    page_pp_unlock(pp, needs_claim(svd, i), false);
    page_unlock(pp);
  }
  svd->vpage[i].set_locked(false);
}

// ---- Advice

void discard_contents(seg* sp, caddr_t addr, size_t len) {
  segvn_data* svd = data_of(sp);
  ReadGuard segment{svd->lock};
  // Only anonymous memory can be discarded, and without a map there is none yet.
  if (svd->vp != nullptr || svd->amp == nullptr) return;
  if (!is_private(svd) && !has(svd->maxprot, Prot::write)) return;  // discarding is a way of writing
  MapReader map{svd};
  anon_disclaim(svd->amp, svd->anon_index + seg_page(sp, addr), len);
}

int advise_access(seg* sp, caddr_t addr, size_t len, Advice advice) {
  segvn_data* svd = data_of(sp);
  WriteGuard segment{svd->lock};
  if (advice == Advice::sequential) {
    // Large-page segments ignore this advice but report success; their recorded advice stays as it
    // was.
    if (sp->s_szc != 0) return 0;
    // Softlocked pages must keep their translations, which the unload below would drop.
    if (has_softlocks(sp)) return EAGAIN;
    hat_unload(sp->s_as->a_hat, addr, len, HatUnload::none);  // freeing behind is done by faults
  }
  if (is_whole(sp, addr, len)) {
    svd->advice = advice;
    svd->pageadvice = false;
    return 0;
  }
  segvn_vpage(sp);
  for (pgcnt_t i = seg_page(sp, addr); i < seg_page(sp, addr + len); i++) svd->vpage[i].set_advice(advice);
  svd->advice = Advice::normal;
  return 0;
}

// A private segment has one policy, so the range becomes a segment of its own, or part of a neighbour that agrees.
void place_private_range(seg* sp, PageRange range, lgrp_mem_policy_t policy) {
  // The upper cut comes first, while sp still covers both. For 0x20000 to 0x30000 in a segment of
  // 0x10000 to 0x50000, the two cuts leave three segments, and the middle one gets the policy.
  segvn_split_seg(sp, range.end());
  sp = segvn_split_seg(sp, range.base);
  lgrp_privm_policy_set(policy, &data_of(sp)->policy_info, sp->s_size);
  if (seg* next = neighbour_above(sp)) segvn_concat(sp, next, true);
  if (seg* prev = neighbour_below(sp)) segvn_concat(prev, sp, true);
}

int advise_placement(seg* sp, caddr_t addr, size_t len, Advice advice) {
  if (!lgrp_optimizations()) return 0;
  segvn_data* svd = data_of(sp);
  WriteGuard segment{svd->lock};
  if (has_softlocks(sp)) return EAGAIN;

  const PageRange range = whole_pages_of(sp, addr, len);
  const pgcnt_t first = seg_page(sp, range.base);
  const lgrp_mem_policy_t policy = lgrp_madv_to_policy(advice, range.len, svd->type);
  // For shared memory this both sets the policy and reports whether it was already in place. For
  // private memory it only compares, since setting it means splitting the segment.
  const bool already = is_private(svd) ? policy == svd->policy_info.mem_policy
                                       : lgrp_shm_policy_set(policy, svd->amp, svd->anon_index + first, svd->vp,
                                                             offset_of(svd, first), range.len);
  // A repeated request for the next user is still acted on: its pages are marked for migration
  // afresh.
  if (already && policy != LGRP_MEM_POLICY_NEXT) return 0;
  // Splitting changes the list of segments, which takes the address space lock as writer. Nothing
  // has been changed yet, so the call can simply be repeated.
  if (is_private(svd) && !rw_write_held(&sp->s_as->a_lock)) return SEG_RETRY;

  page_mark_migrate(sp, range.base, range.len, svd->amp, svd->anon_index, svd->vp, svd->offset);
  if (already || !is_private(svd)) return 0;
  // This lock is part of the segment's data, which splitting and joining may replace. The address
  // space lock, held as writer, protects the segments from here on.
  segment.unlock();
  place_private_range(sp, range, policy);
  return SEG_REPLACED;
}

}  // namespace

size_t segvn_swapout(seg* sp) {
  segvn_data* svd = data_of(sp);
  pgcnt_t released = 0;
  {
    ReadGuard segment{svd->lock};
    for (pgcnt_t i = 0; i < seg_pages(sp); i++) {
      if (page_t* pp = lock_if_idle(svd, i)) released += swap_page_out(pp);
    }
  }
  // Signalled once after the walk, when all the pages have been queued.
  cv_signal_pageout();
  return ptob(released);
}

int segvn_sync(seg* sp, caddr_t addr, size_t len, MemFilter filter, MemSync how) {
  segvn_data* svd = data_of(sp);
  ReadGuard segment{svd->lock};
  if (has_softlocks(sp)) return EAGAIN;
  if (!selects_segment(filter, svd)) return 0;

  BufFlags flags = has(how, MemSync::async) ? BufFlags::async : BufFlags::none;
  const pgcnt_t first = seg_page(sp, addr);
  if (has(how, MemSync::invalidate)) {
    flags |= BufFlags::invalidate;
  } else if (!any(filter) && svd->vp != nullptr && svd->amp == nullptr) {
    // Plain file memory goes out in one call. A filter, an anonymous map or invalidation needs the
    // loop below, where pages are selected, named or checked one at a time.
    return svd->vp->v_op->vop_putpage(svd->vp, offset_of(svd, first), len, flags, svd->cred);
  }
  for (pgcnt_t i = first; i < first + btop(len); i++) {
    if (!selects_page(filter, svd, i)) continue;
    // The first failure ends the call; pages before it stay pushed.
    if (int error = sync_page(svd, i, flags)) return error;
  }
  return 0;
}

int segvn_lockop(seg* sp, caddr_t addr, size_t len, MemFilter filter, MemCommand op, uint32_t* lockmap, size_t pos) {
  segvn_data* svd = data_of(sp);
  WriteGuard segment{svd->lock};
  if (!selects_segment(filter, svd)) return 0;
  // lock_page writes to vpage, and memory without a file needs a map to hold its pages, so both
  // are made before the loop.
  if (op == MC_LOCK) {
    segvn_vpage(sp);
    if (svd->vp == nullptr && svd->amp == nullptr) create_anon_map(sp);
  }

  // pos moves with i even past skipped pages, so each bit keeps to its page: if page 4 has bit 10,
  // page 6 has bit 12.
  for (pgcnt_t i = seg_page(sp, addr); i < seg_page(sp, addr + len); i++, pos++) {
    if (!selects_page(filter, svd, i)) continue;
    if (op == MC_UNLOCK && is_locked(svd, i)) {
      unlock_page(svd, i);
    } else if (op == MC_LOCK && !is_locked(svd, i)) {
      // Offsets only grow, so after one page past the end of the file the rest are past it too,
      // and the call ends in success. On other errors the pages locked so far stay locked.
      if (int error = lock_page(sp, i)) return error == PAST_END_OF_FILE ? 0 : error;
      // Marks only what this call locked. The second test is needed because lock_page can return 0
      // for a page that does not exist yet.
      if (lockmap != nullptr && is_locked(svd, i)) bitmap_set(lockmap, pos);
    }
  }
  return 0;
}

int segvn_advise(seg* sp, caddr_t addr, size_t len, Advice advice) {
  switch (advice) {
    case Advice::normal:
    case Advice::random:
    case Advice::sequential: return advise_access(sp, addr, len, advice);
    case Advice::will_need:
    case Advice::dont_need: return 0;  // memcntl has acted on these
    case Advice::free: discard_contents(sp, addr, len); return 0;
    case Advice::place_default:
    case Advice::place_near_next:
    case Advice::place_spread: return advise_placement(sp, addr, len, advice);
  }
  return EINVAL;
}
