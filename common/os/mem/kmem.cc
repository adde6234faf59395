// Allocating and freeing: the magazines, the depot, and kmem_alloc's size classes in front of them.
//
// The usual call touches one processor's 64 bytes of the cache and one magazine. A processor has two magazines so that
// alternating calls at the edge of one never reach the depot. A thread may move after it has picked a processor's
// record; the record's lock makes that harmless.
#include <kplt/atomic.h>
#include <os/guards.h>

#include "kmem_impl.h"

kmem_cache_t* kmem_alloc_table[KMEM_MAXBUF / KMEM_ALIGN];

namespace {

[[gnu::always_inline]] inline kmem_cpu_cache_t* this_cpu_cache(kmem_cache_t* cp) {
  return reinterpret_cast<kmem_cpu_cache_t*>(reinterpret_cast<char*>(cp->cache_cpu) + curcpu()->cpu_cache_offset);
}

void kmem_depot_free(kmem_cache_t* cp, kmem_maglist_t* list, kmem_magazine_t* mp) {
  MutexGuard guard{cp->cache_depot_lock};
  mp->mag_next = std::exchange(list->ml_list, mp);
  list->ml_total++;
}

// Loads `mp`; the loaded magazine becomes the previous one.
void kmem_cpu_reload(kmem_cpu_cache_t* ccp, kmem_magazine_t* mp, int rounds) {
  ccp->cc_ploaded = std::exchange(ccp->cc_loaded, mp);
  ccp->cc_prounds = std::exchange(ccp->cc_rounds, rounds);
}

// Trades the previous magazine for one of the depot's `wanted` list, which holds `rounds`.
bool trade_with_depot(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, kmem_maglist_t* wanted, kmem_maglist_t* given,
                      int rounds) {
  kmem_magazine_t* mp = kmem_depot_alloc(cp, wanted);
  if (mp == nullptr) return false;
  if (ccp->cc_ploaded != nullptr) kmem_depot_free(cp, given, ccp->cc_ploaded);
  kmem_cpu_reload(ccp, mp, rounds);
  return true;
}

// Replaces a loaded magazine that has run out.
bool load_rounds(kmem_cache_t* cp, kmem_cpu_cache_t* ccp) {
  if (ccp->cc_prounds > 0) {
    kmem_cpu_reload(ccp, ccp->cc_ploaded, ccp->cc_prounds);
    return true;
  }
  return ccp->cc_magsize != 0 && trade_with_depot(cp, ccp, &cp->cache_full, &cp->cache_empty, ccp->cc_magsize);
}

// Gives the depot a new, empty magazine. Drops the processor's lock meanwhile. False if memory is short.
bool stock_depot(kmem_cache_t* cp, kmem_cpu_cache_t* ccp) {
  const kmem_magtype_t* type = cp->cache_magtype;
  kmem_magazine_t* mp;
  {
    Unlocked unlocked{ccp->cc_lock};
    mp = kmem_cache_new<kmem_magazine_t>(type->mt_cache, AllocFlags::no_sleep);
  }
  if (mp == nullptr) return false;

  if (ccp->cc_magsize == type->mt_magsize) {
    kmem_depot_free(cp, &cp->cache_empty, mp);
  } else {  // the magazines were purged or resized meanwhile
    Unlocked unlocked{ccp->cc_lock};
    kmem_cache_free(type->mt_cache, mp);
  }
  return true;
}

// Unsigned, so that the -1 of no magazine is never room.
[[gnu::always_inline]] inline bool has_room(const kmem_cpu_cache_t* ccp) {
  return static_cast<uint32_t>(ccp->cc_rounds) < static_cast<uint32_t>(ccp->cc_magsize);
}

// Replaces a loaded magazine that is full.
bool make_room(kmem_cache_t* cp, kmem_cpu_cache_t* ccp) {
  while (!has_room(ccp)) {
    if (ccp->cc_prounds == 0) {
      kmem_cpu_reload(ccp, ccp->cc_ploaded, 0);
    } else if (ccp->cc_magsize == 0) {  // NOLINT(bugprone-branch-clone): no magazines, or none to be had
      return false;
    } else if (!trade_with_depot(cp, ccp, &cp->cache_empty, &cp->cache_full, 0) && !stock_depot(cp, ccp)) {
      return false;
    }
  }
  return true;
}

// Runs the destructor of an object that has passed the checks on freeing, and gives its chunk back to the slab.
void retire(kmem_cache_t* cp, void* buf) {
  if (cp->cache_destructor != nullptr) {
    if (!has(cp->cache_flags, KmemFlags::free_pattern)) {
      cp->cache_destructor(buf, cp->cache_private);
    } else if (has(cp->cache_flags, KmemFlags::lite)) {
      // The first word was set aside to make room for the pattern. With the full pattern, the destructor has run.
      auto* first = static_cast<uint64_t*>(buf);
      *first = tag_of(cp, buf)->bt_redzone;
      cp->cache_destructor(buf, cp->cache_private);
      *first = KMEM_FREE_PATTERN;
    }
  }
  kmem_slab_free(cp, buf);
}

// A constructed object, or null when the magazines and the depot have none.
[[gnu::always_inline]] inline void* take_round(kmem_cache_t* cp) {
  kmem_cpu_cache_t* ccp = this_cpu_cache(cp);
  MutexGuard guard{ccp->cc_lock};
  if (ccp->cc_rounds <= 0 && !load_rounds(cp, ccp)) [[unlikely]]
    return nullptr;
  ccp->cc_alloc++;
  return ccp->cc_loaded->mag_round[--ccp->cc_rounds];
}

[[gnu::always_inline]] inline void put_round(kmem_cache_t* cp, void* buf) {
  kmem_cpu_cache_t* ccp = this_cpu_cache(cp);
  MutexGuard guard{ccp->cc_lock};
  if (!has_room(ccp) && !make_room(cp, ccp)) [[unlikely]] {
    guard.unlock();
    return retire(cp, buf);
  }
  ccp->cc_free++;
  ccp->cc_loaded->mag_round[ccp->cc_rounds++] = buf;
}

void* construct_from_slab(kmem_cache_t* cp, AllocFlags flags) {
  void* buf = kmem_slab_alloc(cp, flags);
  if (buf == nullptr || cp->cache_constructor == nullptr) return buf;
  if (cp->cache_constructor(buf, cp->cache_private, flags) == 0) return buf;
  atomic_add_64(&cp->cache_alloc_fail, 1);
  kmem_slab_free(cp, buf);
  return nullptr;
}

[[gnu::always_inline]] inline bool is_tagged(const kmem_cache_t* cp) { return has(cp->cache_flags, KmemFlags::tagged); }

[[gnu::always_inline]] inline void* alloc_untagged(kmem_cache_t* cp, AllocFlags flags) {
  void* buf = take_round(cp);
  return buf != nullptr ? buf : construct_from_slab(cp, flags);
}

[[gnu::noinline]] void* alloc_tagged(kmem_cache_t* cp, AllocFlags flags, caddr_t caller) {
  for (;;) {
    void* buf = take_round(cp);
    const bool from_slab = buf == nullptr;
    if (from_slab) buf = kmem_slab_alloc(cp, flags);
    if (buf == nullptr) return nullptr;

    const Verdict verdict = kmem_cache_alloc_debug(cp, buf, flags, from_slab, caller);
    if (verdict == Verdict::good) return buf;
    if (verdict == Verdict::failed || !may_sleep(flags)) return nullptr;
  }
}

[[gnu::always_inline]] inline kmem_cache_t* size_class_of(size_t size) {
  return size - 1 < KMEM_MAXBUF ? kmem_alloc_table[(size - 1) / KMEM_ALIGN] : nullptr;
}

void* alloc_oversize(size_t size, AllocFlags flags) {
  if (size == 0) return nullptr;
  void* buf = vmem_alloc(kmem_oversize_arena, size, flags & AllocFlags::inherited);
  if (buf == nullptr) kmem_log_event(kmem_failure_log, nullptr, nullptr, reinterpret_cast<void*>(size));
  return buf;
}

[[gnu::always_inline]] inline void* alloc_sized(size_t size, AllocFlags flags, caddr_t caller) {
  kmem_cache_t* cp = size_class_of(size);
  if (cp == nullptr) [[unlikely]]
    return alloc_oversize(size, flags);
  if (!is_tagged(cp)) [[likely]]
    return alloc_untagged(cp, flags);

  void* buf = alloc_tagged(cp, flags, caller);
  if (buf != nullptr) kmem_mark_size(cp, buf, size, caller);
  return buf;
}

}  // namespace

kmem_magazine_t* kmem_depot_alloc(kmem_cache_t* cp, kmem_maglist_t* list) {
  // Contention is what makes magazines grow.
  if (!mutex_tryenter(&cp->cache_depot_lock)) {
    mutex_enter(&cp->cache_depot_lock);
    cp->cache_depot_contention++;
  }
  MutexGuard guard{cp->cache_depot_lock, already_held};
  if (list->ml_list == nullptr) return nullptr;
  list->ml_min = min(list->ml_min, --list->ml_total);
  list->ml_alloc++;
  return std::exchange(list->ml_list, list->ml_list->mag_next);
}

void kmem_magazine_destroy(kmem_cache_t* cp, kmem_magazine_t* mp, int nrounds) {
  for (int i = 0; i < nrounds; i++) {
    void* buf = mp->mag_round[i];
    if (has(cp->cache_flags, KmemFlags::free_pattern) &&
        verify_pattern(KMEM_FREE_PATTERN, buf, cp->cache_verify) != nullptr) {
      kmem_error(KmemError::modified_after_free, cp, buf);
    } else {
      retire(cp, buf);
    }
  }
  kmem_cache_free(cp->cache_magtype->mt_cache, mp);
}

[[gnu::noinline]] void* kmem_cache_alloc(kmem_cache_t* cp, AllocFlags flags) {
  if (is_tagged(cp)) [[unlikely]]
    return alloc_tagged(cp, flags, CALLER());
  return alloc_untagged(cp, flags);
}

[[gnu::noinline]] void kmem_cache_free(kmem_cache_t* cp, void* buf) {
  if (is_tagged(cp) && !kmem_cache_free_debug(cp, buf, CALLER())) [[unlikely]]
    return;
  put_round(cp, buf);
}

[[gnu::noinline]] void* kmem_alloc(size_t size, AllocFlags flags) { return alloc_sized(size, flags, CALLER()); }

[[gnu::noinline]] void* kmem_zalloc(size_t size, AllocFlags flags) {
  void* buf = alloc_sized(size, flags, CALLER());
  if (buf != nullptr) bzero(buf, size);
  return buf;
}

[[gnu::noinline]] void kmem_free(void* buf, size_t size) {
  kmem_cache_t* cp = size_class_of(size);
  if (cp == nullptr) [[unlikely]] {
    if (buf != nullptr || size != 0) vmem_free(kmem_oversize_arena, buf, size);
  } else if (!is_tagged(cp)) [[likely]] {
    put_round(cp, buf);
  } else if (kmem_check_size(cp, buf, size, CALLER())) {
    kmem_cache_free(cp, buf);
  }
}
