// The life of a page once it is made: released, freed or destroyed.
#include <fs/vnode.h>
#include <os/proc/cred.h>

#include "internal.h"

vnode kvp;

namespace {

// A frame cannot leave a large page without breaking it up. The other frames' holders see only a smaller page.
void leave_large_page(page_t* pp) {
  if (pp->p_szc == 0) return;
  page_t* root = group_root(pp);
  for (pgcnt_t i = 0; i < LARGE_PAGE_FRAMES; i++) root[i].p_szc = 0;
}

// All but the page's place on its vnode's ring, which a batch gives up later.
[[gnu::always_inline]] inline void strip_all_but_ring(page_t* pp) {
  ASSERT(page_is_exclusive(pp) && !page_is_free(pp));
  if (pp->p_mapping != nullptr) hat_pageunload(pp);
  if (page_is_pinned(pp)) page_pp_drop_all(pp);
  if (pp->p_vnode != nullptr) leave_chain(pp);
}

[[gnu::always_inline]] inline void strip(page_t* pp) {
  strip_all_but_ring(pp);
  if (vnode* vp = pp->p_vnode) {
    MutexGuard guard{vnode_mutex(vp), known_adaptive};
    leave_ring(pp);
  }
}

bool has_file(const page_t* pp) { return pp->p_vnode != nullptr && pp->p_vnode != &kvp; }
bool is_in_use(const page_t* pp) { return read_once(pp->p_mapping) != nullptr || page_is_pinned(pp) || pp->p_szc != 0; }

// Swap and memory files have nowhere to be written that outlives the system.
bool has_lasting_store(const page_t* pp) {
  return has_file(pp) && !has(pp->p_vnode->v_flag, VnodeFlags::swap | VnodeFlags::swap_like | VnodeFlags::swapfs);
}

// Takes a share-locked page, and unlocks it.
void start_cleaning(page_t* pp) {
  const VnodeRef vp = VnodeRef::share(pp->p_vnode);
  const u_offset_t off = pp->p_offset;
  page_unlock(pp);
  vp->v_op->vop_putpage(vp.get(), off, PAGESIZE, BufFlags::async, kcred);
}

}  // namespace

page_t* page_get_kernel(PageCreate flags) {
  page_t* pp = free_list_take(flags);
  if (pp == nullptr) return nullptr;
  charge_kernel_page();
  pp->p_vnode = &kvp;
  pp->p_offset = UNHASHED_OFFSET;
  pp->p_state = PageState::no_reloc;
  page_downgrade(pp);
  return pp;
}

void page_put_kernel(page_t* pp) {
  if (!page_tryupgrade(pp)) {
    // Still the kernel's in the meantime, so nobody who locks it will do more than look.
    page_unlock(pp);
    page_lock(pp, SE_EXCL, nullptr, false);
  }
  if (pp->p_mapping != nullptr) hat_pageunload(pp);  // a driver may have shown it to a process
  pp->p_vnode = nullptr;
  free_list_put(pp, false);
  refund_kernel_page();
}

void page_free(page_t* pp, bool dont_need) {
  if (pp->p_mapping != nullptr) hat_pageunload(pp);
  leave_large_page(pp);
  free_list_put(pp, dont_need);
}

void page_destroy(page_t* pp, bool dont_free) {
  strip(pp);
  leave_large_page(pp);
  if (!dont_free) free_list_put(pp, false);
}

void page_destroy_batched(page_t* pp, PageBatch* batch) {
  strip_all_but_ring(pp);
  leave_large_page(pp);
  pp->p_next = std::exchange(batch->pages, pp);
  if (++batch->count == PAGE_BATCH_SIZE)
    free_list_put_batch(std::exchange(batch->pages, nullptr), std::exchange(batch->count, 0));
}

void page_free_batched(page_t* pages, pgcnt_t count) { free_list_put_batch(pages, count); }

void page_destroy_free(page_t* pp) {
  free_list_reclaim(pp, PageCreate::urgent);  // the frame goes straight back, so it may be one of the last
  page_destroy(pp, false);
}

void page_destroy_pages(page_t* root) {
  ASSERT(root == group_root(root));
  for (pgcnt_t i = 0; i < LARGE_PAGE_FRAMES; i++) strip(root + i);
  free_list_put_group(root);
}

void page_dispose_free(page_t* pp, bool dont_need) {
  if (!has_file(pp)) return page_free(pp, dont_need);
  pp->p_vnode->v_op->vop_dispose(pp->p_vnode, pp, BufFlags::free, dont_need, kcred);
}

void page_dispose_destroy(page_t* pp) {
  if (!has_file(pp)) return page_destroy(pp, false);
  pp->p_vnode->v_op->vop_dispose(pp->p_vnode, pp, BufFlags::invalidate, false, kcred);
}

PageRelease page_release(page_t* pp, bool check_modified) {
  PageRelease result = PageRelease::kept;
  // Tested again once the lock is exclusive: another reader may have mapped the page just before.
  if (has_file(pp) && !is_in_use(pp) && !page_is_free(pp) && page_tryupgrade(pp) && !is_in_use(pp)) {
    if (!pp->p_modified) {
      page_dispose_free(pp, false);
      return PageRelease::freed;
    }
    if (check_modified) result = PageRelease::dirty;
  }
  page_unlock(pp);
  return result;
}

bool page_try_demote_pages(page_t* pp) {
  ASSERT(page_is_exclusive(pp));
  if (pp->p_szc == 0) return true;
  page_t* root = group_root(pp);
  if (!page_trylock_group(root, pp)) return false;
  leave_large_page(pp);
  for (page_t* other = root; other != root + LARGE_PAGE_FRAMES; other++) {
    if (other != pp) page_unlock(other);
  }
  return true;
}

void free_vp_pages(vnode* vp, u_offset_t off, size_t len) {
  for (pgcnt_t i = 0; i < btopr(len); i++) {
    if (page_t* pp = page_lookup_nowait(vp, off + ptob(i), SE_EXCL)) page_release(pp, true);
  }
}

pgcnt_t page_busy(bool clean_them) {
  pgcnt_t busy = 0;
  for (page_t* pp = page_frames; pp != page_frames + total_pages; pp++) {
    if (page_is_free(pp) || !has_file(pp) || !page_trylock(pp, SE_SHARED)) continue;
    const bool counts = !page_is_free(pp) && has_lasting_store(pp);
    const bool modified = counts && has(hat_pagesync(pp, HatSync::stop_on_modified), PageAttr::modified);
    if (modified || (counts && pp->p_io_locked)) busy++;
    if (modified && clean_them) {
      start_cleaning(pp);
    } else {
      page_unlock(pp);
    }
  }
  return busy;
}
