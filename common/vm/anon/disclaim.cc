// Throwing away anonymous pages whose contents their owner no longer wants. The slots stay, and read as zeros once the
// frames have been reused. Nothing here waits for a page: what is busy is left alone.
#include <kplt/atomic.h>

#include "internal.h"

constinit FreeAdviceCounts segadvstat = {.hit = {"MADV_FREE_hit"}, .miss = {"MADV_FREE_miss"}};

namespace {

// False if somebody else still wants the contents.
bool forget_contents(anon* ap) {
  MutexGuard guard{anon_lock(ap)};
  if (ap->an_refcnt > 1) return false;
  drop_swap_copy(ap);
  return true;
}

bool free_base_page(anon* ap, page_t* pp) {
  if (!forget_contents(ap)) return false;
  hat_pageunload(pp);
  hat_page_clrattr(pp, PageAttr::both);
  page_dispose_free(pp, false);
  return true;
}

// `root` is locked. On failure it stays so, alone.
bool destroy_large_page(anon_hdr* array, pgcnt_t index, page_t* root) {
  const pgcnt_t count = page_get_pagecnt(root->p_szc);
  pgcnt_t locked = 1;
  bool unused = true;
  while (unused && locked < count && page_trylock(root + locked, SE_EXCL)) unused = !page_is_pinned(root + locked++);

  bool gone = unused && locked == count;
  for (pgcnt_t i = 0; gone && i < count; i++) gone = forget_contents(anon_get_ptr(array, index + i));
  if (gone) {
    page_destroy_pages(root);
  } else {
    for (pgcnt_t i = 1; i < locked; i++) page_unlock(root + i);
  }
  return gone;
}

// Deals with the page of one slot, or with the whole large page that begins there. Returns how many pages that was.
pgcnt_t disclaim(anon_hdr* array, pgcnt_t index, pgcnt_t end, anon* ap, bool* freed) {
  *freed = false;
  page_t* pp = page_lookup_nowait(ap->an_vp, ap->an_off, SE_EXCL);
  if (pp == nullptr) return 1;

  pgcnt_t count = 1;
  if (!page_is_pinned(pp) && !is_shared(ap)) {
    const pgcnt_t group = page_get_pagecnt(pp->p_szc);
    if (group > 1 && is_aligned(index, group) && group <= end - index) {
      count = group;
      *freed = destroy_large_page(array, index, pp);
    } else {
      // The part of a large page that lies outside the range keeps its contents.
      *freed = (group == 1 || page_try_demote_pages(pp)) && free_base_page(ap, pp);
    }
  }
  if (!*freed) page_unlock(pp);
  return count;
}

}  // namespace

void anon_disclaim(anon_map* amp, pgcnt_t index, size_t size) {
  const pgcnt_t end = index + btopr(size);
  while (anon_next_before(amp->ahp, &index, end) != nullptr) {
    AnonSlotGuard slot{amp, index};
    bool freed;
    const pgcnt_t count = disclaim(amp->ahp, index, end, anon_get_ptr(amp->ahp, index), &freed);
    atomic_add_64(&(freed ? segadvstat.hit : segadvstat.miss).value.ui64, count);
    index += count;
  }
}
