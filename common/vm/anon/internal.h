// What the files of the anon layer share.
#pragma once

#include <fs/vnode.h>
#include <kplt/hat.h>
#include <kplt/page.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <vm/anon_hash.h>
#include <vm/anon_zero.h>
#include <vm/swap.h>

// The first slot in [*index, end) that is not empty; *index is left at it, or at `end`.
anon* anon_next_before(const anon_hdr* array, pgcnt_t* index, pgcnt_t end);

// Calls visit(index, slot) for each slot of the range that is not empty.
template <typename Visit>
[[gnu::always_inline]] inline void each_slot(const anon_hdr* array, pgcnt_t index, pgcnt_t count, Visit visit) {
  for (const pgcnt_t end = index + count; anon* ap = anon_next_before(array, &index, end); index++) visit(index, ap);
}

inline void store_slot(anon_hdr* array, pgcnt_t index, anon* ap) { anon_set_ptr(array, index, ap, AnonFlags::sleep); }

// A count of 1 is stable for the slot's only holder; a higher one may fall at any moment.
inline bool is_shared(const anon* ap) { return read_once(ap->an_refcnt) > 1; }

inline void add_reference(anon* ap) {
  MutexGuard guard{anon_lock(ap)};
  ap->an_refcnt++;
}

// Frees a slot that nobody refers to. Its page has been destroyed, or is locked exclusively and is destroyed here.
void anon_retire(anon* ap, page_t* pp);
// The same, leaving the slot to be counted free by the caller; with a batch, a page destroyed goes into it.
void anon_discard(anon* ap, page_t* pp, PageBatch* batch = nullptr);

extern kmem_cache_t* anon_cache;

// The slot leaves the hash, with its swap copy. The caller has worked out its chain.
[[gnu::always_inline]] inline void anon_rmhash(anon* ap, size_t chain) {
  MutexGuard guard{anon_chain_lock(chain), known_adaptive};
  unlink_from_chain<&anon::an_hash>(anon_hash[chain], ap);
  drop_swap_copy(ap);
}

// A slot's page goes as its vnode's dispose would have it go. For a base page of the swap file system that is to be
// destroyed, with nothing on a swap area to go with it, since the slot has left the hash already: every anonymous page
// that is freed comes this way, so that is done here, in the caller's batch when it has one.
[[gnu::always_inline]] inline void destroy_slot_page(page_t* pp, PageBatch* batch) {
  if (has(pp->p_vnode->v_flag, VnodeFlags::swapfs) && pp->p_szc == 0) {
    if (batch == nullptr) return page_destroy(pp, false);
    return page_destroy_batched(pp, batch);
  }
  page_dispose_destroy(pp);
}

// anon_discard() of a slot whose chain the caller has worked out.
[[gnu::always_inline]] inline void discard_on_chain(anon* ap, size_t chain, page_t* pp, PageBatch* batch) {
  anon_rmhash(ap, chain);
  if (pp != nullptr) destroy_slot_page(pp, batch);
  kmem_cache_free(anon_cache, ap);
}

// anon_decref(), but for the count of free slots, which the caller makes: true if the slot has gone. Inline in the walk
// of anon_free(), by which every unmap and exit drops its slots: both holds of the slot's lock are on the chain that is
// found once, and a slot that goes costs no frame of its own.
[[gnu::always_inline]] inline bool anon_drop(anon* ap, PageBatch* batch = nullptr) {
  const size_t chain = anon_chain_of(ap->an_vp, ap->an_off);
  {
    MutexGuard guard{anon_chain_lock(chain), known_adaptive};
    if (ap->an_refcnt == 0) panic("anon_decref: slot count 0\n");
    if (--ap->an_refcnt != 0) return false;
  }
  // Waiting for the page also waits out a write to the swap copy that is about to be freed.
  discard_on_chain(ap, chain, page_lookup_to_free(ap->an_vp, ap->an_off), batch);
  return true;
}

void anon_array_init();

// Slots come and go with every fault, so each processor counts on a cache line of its own. Only the sum means anything.
struct alignas(64) ani_free_t {
  kmutex_t ani_lock;
  pgcnt_t ani_count;
};
extern ani_free_t ani_free_pool[NCPU];

// anon_count_free(), inline for the slot that each fault makes and each unmap frees, and for the reservations taken and
// given back here, whose callers are deep in a mapping's making and unmaking.
[[gnu::always_inline]] inline void count_free_slots(spgcnt_t slots) {
  ani_free_t& pool = ani_free_pool[curcpu()->cpu_id];
  MutexGuard guard{pool.ani_lock, known_adaptive};
  pool.ani_count += slots;
}
