// What the files of the anon layer share.
#pragma once

#include <kplt/hat.h>
#include <kplt/page.h>
#include <os/guards.h>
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
// anon_decref(), but for the count of free slots, which the caller makes: true if the slot has gone.
bool anon_drop(anon* ap, PageBatch* batch = nullptr);

void anon_array_init();

// Slots come and go with every fault, so each processor counts on a cache line of its own. Only the sum means anything.
struct alignas(64) ani_free_t {
  kmutex_t ani_lock;
  pgcnt_t ani_count;
};
extern ani_free_t ani_free_pool[NCPU];

// anon_count_free(), inline for the slot that each fault makes and each unmap frees.
[[gnu::always_inline]] inline void count_free_slots(spgcnt_t slots) {
  ani_free_t& pool = ani_free_pool[curcpu()->cpu_id];
  MutexGuard guard{pool.ani_lock};
  pool.ani_count += slots;
}
