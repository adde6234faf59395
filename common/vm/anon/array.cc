// Arrays of anon slots, the maps that wrap them, and the locks on single slots.
//
// A slot word is a pointer with a lock bit below it. The bit changes under one of anon_array_lock; the pointer is
// changed by the bit's holder, or by a writer of the map, when nobody holds the bit. So the two never race.
#include <kplt/mem_policy.h>
#include <os/mem/kmem.h>

#include "internal.h"

namespace {

constexpr pgcnt_t CHUNK_SLOTS = PAGESIZE / sizeof(uintptr_t);
constexpr size_t GROWTH_STEP = PAGESIZE / 32;  // words by which the top level grows
constexpr size_t SLOT_LOCKS = 128;

kmem_cache_t* anonmap_cache;
kmutex_t anon_array_lock[SLOT_LOCKS];
kcondvar_t anon_array_cv[SLOT_LOCKS];

AllocFlags alloc_flags(AnonFlags flags) {
  return has(flags, AnonFlags::no_sleep) ? AllocFlags::no_sleep : AllocFlags::sleep;
}

bool is_flat(pgcnt_t slots, AnonFlags flags) { return slots <= CHUNK_SLOTS || has(flags, AnonFlags::flat); }
bool is_flat(const anon_hdr* array) { return is_flat(array->size, array->flags); }

size_t top_words(pgcnt_t slots, AnonFlags flags) {
  return is_flat(slots, flags) ? slots : div_round_up(slots, CHUNK_SLOTS);
}
size_t top_words(const anon_hdr* array) { return top_words(array->size, array->flags); }

// How many words from `index` on lie side by side.
pgcnt_t run_length(const anon_hdr* array, pgcnt_t index) {
  return is_flat(array) ? array->size - index : CHUNK_SLOTS - index % CHUNK_SLOTS;
}

// Null if its chunk has not been made.
[[gnu::always_inline]] inline uintptr_t* find_word(const anon_hdr* array, pgcnt_t index) {
  ASSERT(index < array->size);
  if (is_flat(array)) return reinterpret_cast<uintptr_t*>(array->array_chunk) + index;
  auto* chunk = static_cast<uintptr_t*>(read_once(array->array_chunk[index / CHUNK_SLOTS]));
  return chunk == nullptr ? nullptr : chunk + index % CHUNK_SLOTS;
}

[[gnu::noinline]] uintptr_t* make_chunk(anon_hdr* array, pgcnt_t index, AnonFlags flags) {
  MutexGuard guard{array->serial_lock};
  void*& chunk = array->array_chunk[index / CHUNK_SLOTS];
  if (chunk == nullptr) write_once(chunk, kmem_zalloc(PAGESIZE, alloc_flags(flags)));
  return find_word(array, index);
}

[[gnu::always_inline]] inline uintptr_t* make_word(anon_hdr* array, pgcnt_t index, AnonFlags flags) {
  uintptr_t* word = find_word(array, index);
  return word != nullptr ? word : make_chunk(array, index, flags);
}

anon* slot_in(const uintptr_t& word) { return anon_word_slot(word); }
void store_in(uintptr_t* word, anon* ap) { anon_word_store(word, ap); }

// The word of the first slot in [*index, end) that is not empty, with *index left at it; null, and *index at `end`, if
// there is none.
[[gnu::always_inline]] inline uintptr_t* next_word(const anon_hdr* array, pgcnt_t* index, pgcnt_t end) {
  for (pgcnt_t i = *index; i < end;) {
    const pgcnt_t run_end = min(end, i + run_length(array, i));
    uintptr_t* word = find_word(array, i);
    for (; word != nullptr && i < run_end; i++, word++) {
      if (slot_in(*word) != nullptr) {
        *index = i;
        return word;
      }
    }
    i = run_end;
  }
  *index = end;
  return nullptr;
}

// Calls visit(index, word) for the word of each slot in [index, end) that is not empty. The words are walked run by
// run, so a run is found once rather than once for each slot in it; visit() must leave the array's shape alone.
template <typename Visit>
[[gnu::always_inline]] inline void each_word(const anon_hdr* array, pgcnt_t index, pgcnt_t end, Visit visit) {
  for (pgcnt_t i = index; i < end;) {
    const pgcnt_t run_end = min(end, i + run_length(array, i));
    if (uintptr_t* word = find_word(array, i)) {
      for (; i < run_end; i++, word++) {
        if (slot_in(*word) != nullptr) visit(i, word);
      }
    }
    i = run_end;
  }
}

// One lock serves a whole large page.
[[gnu::always_inline]] inline void choose_lock(anon_map* amp, pgcnt_t index, anon_sync_obj_t* cookie) {
  const pgcnt_t i = round_down(index, page_get_pagecnt(amp->a_szc));
  const size_t number = ((i + (i >> 7) + (i >> 14) + (i >> 21)) ^ (uintptr_t(amp) >> 6)) % SLOT_LOCKS;
  *cookie = {&anon_array_lock[number], &anon_array_cv[number], make_word(amp->ahp, i, AnonFlags::sleep)};
}

}  // namespace

void anon_array_init() {
  const auto construct = [](void* buf, void*, AllocFlags) {
    rw_init(&static_cast<anon_map*>(buf)->a_rwlock);
    return 0;
  };
  const auto destroy = [](void* buf, void*) { rw_destroy(&static_cast<anon_map*>(buf)->a_rwlock); };
  anonmap_cache = kmem_cache_create("anonmap_cache", sizeof(anon_map), 0, construct, destroy);
}

anon_hdr* anon_create(pgcnt_t slots, AnonFlags flags) {
  auto* array = kmem_new<anon_hdr>(alloc_flags(flags));
  if (array == nullptr) return nullptr;
  array->size = slots;
  array->flags = flags & AnonFlags::flat;
  array->array_chunk = kmem_new_array<void*>(top_words(array), alloc_flags(flags));
  if (array->array_chunk == nullptr && slots != 0) {
    kmem_delete(array);
    return nullptr;
  }
  return array;
}

namespace {

// Inline in anonmap_free(), as every unmap and exit that frees a map runs it at the bottom of the teardown.
[[gnu::always_inline]] inline void release_array(anon_hdr* array) {
  if (!is_flat(array)) {
    for (size_t i = 0; i < top_words(array); i++) {
      if (array->array_chunk[i] != nullptr) kmem_free(array->array_chunk[i], PAGESIZE);
    }
  }
  kmem_delete_array(array->array_chunk, top_words(array));
  mutex_destroy(&array->serial_lock);
  kmem_delete(array);
}

}  // namespace

void anon_release(anon_hdr* array) { release_array(array); }

pgcnt_t anon_grow(anon_hdr* array, pgcnt_t slots, AnonFlags flags) {
  if (slots <= array->size) return array->size;
  const bool stays_flat = is_flat(slots, array->flags);
  slots = round_up(slots, stays_flat ? GROWTH_STEP : GROWTH_STEP * CHUNK_SLOTS);

  auto top = KmemBuffer<void*>::zeroed(top_words(slots, array->flags), alloc_flags(flags));
  if (!top) return 0;
  const size_t old_bytes = top_words(array) * sizeof(void*);
  const bool gains_level = is_flat(array) && !stays_flat;
  if (gains_level && old_bytes == PAGESIZE) {
    top[0] = array->array_chunk;
  } else {
    void* home = top.get();
    if (gains_level) home = top[0] = kmem_zalloc(PAGESIZE, alloc_flags(flags));
    if (home == nullptr) return 0;
    memcpy(home, array->array_chunk, old_bytes);
    kmem_free(array->array_chunk, old_bytes);
  }
  array->array_chunk = top.release();
  array->size = slots;
  return slots;
}

anon* anon_get_ptr(const anon_hdr* array, pgcnt_t index) {
  const uintptr_t* word = find_word(array, index);
  return word == nullptr ? nullptr : slot_in(*word);
}

anon* anon_next_before(const anon_hdr* array, pgcnt_t* index, pgcnt_t end) {
  const uintptr_t* word = next_word(array, index, end);
  return word == nullptr ? nullptr : slot_in(*word);
}

anon* anon_get_next_ptr(const anon_hdr* array, pgcnt_t* index) { return anon_next_before(array, index, array->size); }

namespace {

[[gnu::noinline]] int set_in_new_chunk(anon_hdr* array, pgcnt_t index, anon* ap, AnonFlags flags) {
  uintptr_t* word = make_chunk(array, index, flags);
  if (word == nullptr) return ENOMEM;
  store_in(word, ap);
  return 0;
}

}  // namespace

// Every fault that fills a slot and every unmap that empties one comes here: a slot whose chunk exists is stored by
// leaf code, with no register window.
int anon_set_ptr(anon_hdr* array, pgcnt_t index, anon* ap, AnonFlags flags) {
  uintptr_t* word = find_word(array, index);
  if (word == nullptr) return set_in_new_chunk(array, index, ap, flags);
  store_in(word, ap);
  return 0;
}

// A fork runs this over every private segment: the walk and anon_set_ptr() are inline, so that no slot costs a call of
// either.
void anon_dup(const anon_hdr* from, pgcnt_t from_index, anon_hdr* to, pgcnt_t to_index, size_t size) {
  each_word(from, from_index, from_index + btopr(size), [&](pgcnt_t i, const uintptr_t* word) {
    anon* ap = slot_in(*word);
    store_in(make_word(to, to_index + (i - from_index), AnonFlags::sleep), ap);
    add_reference(ap);
  });
}

// Every unmap and every exit empties its slots here: the walk is inline, the pages destroyed go to the free lists in
// batches, and the slots that go are counted free once for the range. Each slot's lock bit stays as it is.
void anon_free(anon_hdr* array, pgcnt_t index, size_t size) {
  spgcnt_t freed = 0;
  PageBatch pages;
  each_word(array, index, index + btopr(size), [&](pgcnt_t, uintptr_t* word) {
    anon* ap = slot_in(*word);
    store_in(word, nullptr);
    if (anon_drop(ap, &pages)) freed++;
  });
  page_free_batch(&pages);
  if (freed != 0) count_free_slots(freed);
}

uintptr_t* anon_get_slot(anon_hdr* array, pgcnt_t index) { return make_word(array, index, AnonFlags::sleep); }

int anon_copy_ptr(const anon_hdr* from, pgcnt_t from_index, anon_hdr* to, pgcnt_t to_index, pgcnt_t count,
                  AnonFlags flags) {
  while (count != 0) {
    const pgcnt_t run = min(count, min(run_length(from, from_index), run_length(to, to_index)));
    if (const uintptr_t* source = find_word(from, from_index)) {
      uintptr_t* target = make_word(to, to_index, flags);
      if (target == nullptr) return ENOMEM;
      memcpy(target, source, run * sizeof(uintptr_t));
    }
    from_index += run;
    to_index += run;
    count -= run;
  }
  return 0;
}

bool anon_share(const anon_hdr* array, pgcnt_t index, pgcnt_t count) {
  bool shared = false;
  each_slot(array, index, count, [&](pgcnt_t, const anon* ap) { shared |= is_shared(ap); });
  return shared;
}

pgcnt_t anon_pages(const anon_hdr* array, pgcnt_t index, pgcnt_t count) {
  pgcnt_t filled = 0;
  each_slot(array, index, count, [&](pgcnt_t, const anon*) { filled++; });
  return filled;
}

bool non_anon(const anon_hdr* array, pgcnt_t index, u_offset_t* offset, size_t* len) {
  pgcnt_t first = 0;
  pgcnt_t end = btopr(*len);
  while (first < end && anon_get_ptr(array, index + first) != nullptr) first++;
  if (first == end) return false;
  while (end - 1 > first && anon_get_ptr(array, index + end - 1) != nullptr) end--;
  *offset += ptob(first);
  *len = ptob(end - first);
  return true;
}

void anon_array_enter(anon_map* amp, pgcnt_t index, anon_sync_obj_t* cookie) {
  choose_lock(amp, index, cookie);
  kmutex_t* const mutex = cookie->sync_mutex;
  uintptr_t* const word = cookie->sync_data;
  MutexGuard guard{*mutex, known_adaptive};
  while (*word & ANON_SLOT_LOCKED) cv_wait(cookie->sync_cv, mutex);
  *word |= ANON_SLOT_LOCKED;
}

int anon_array_try_enter(anon_map* amp, pgcnt_t index, anon_sync_obj_t* cookie) {
  choose_lock(amp, index, cookie);
  if (!mutex_tryenter(cookie->sync_mutex)) return EAGAIN;
  MutexGuard guard{*cookie->sync_mutex, already_held};
  if (*cookie->sync_data & ANON_SLOT_LOCKED) return EAGAIN;
  *cookie->sync_data |= ANON_SLOT_LOCKED;
  return 0;
}

void anon_array_exit(anon_sync_obj_t* cookie) {
  MutexGuard guard{*cookie->sync_mutex, known_adaptive};
  *cookie->sync_data &= ~ANON_SLOT_LOCKED;
  if (cv_has_waiters(cookie->sync_cv)) cv_broadcast(cookie->sync_cv);
}

anon_map* anonmap_alloc(size_t size, size_t swresv) {
  anon_map* amp = kmem_cache_new<anon_map>(anonmap_cache);
  amp->size = size;
  amp->ahp = anon_create(btopr(size), AnonFlags::sleep);
  amp->swresv = swresv;
  amp->refcnt = 1;
  amp->locality = nullptr;
  amp->a_szc = 0;
  return amp;
}

void anonmap_free(anon_map* amp) {
  lgrp_shm_policy_fini(amp, nullptr);
  release_array(amp->ahp);
  kmem_cache_free(anonmap_cache, amp);
}
