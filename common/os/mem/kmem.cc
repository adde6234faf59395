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

// Takes the depot's lock, and counts it if that meant waiting: contention is what makes magazines grow.
void depot_enter(kmem_cache_t* cp) {
  if (!mutex_tryenter(&cp->cache_depot_lock)) {
    mutex_enter(&cp->cache_depot_lock);
    cp->cache_depot_contention++;
  }
}

// Adds one to a counter a word at a time, which takes one register where the doubleword takes four: enough to keep a
// depot trade in leaf code (see alloc_refill).
[[gnu::always_inline]] inline void count_in_words(uint64_t& counter) {
  auto* words = reinterpret_cast<uint32_t*>(&counter);  // the high word first
  if (++words[1] == 0) words[0]++;
}

// The first magazine of a list of the depot, whose lock the caller holds; null if there is none.
kmem_magazine_t* depot_take(kmem_maglist_t* list) {
  if (list->ml_list == nullptr) return nullptr;
  list->ml_min = min(list->ml_min, --list->ml_total);
  count_in_words(list->ml_alloc);
  return std::exchange(list->ml_list, list->ml_list->mag_next);
}

void depot_put(kmem_maglist_t* list, kmem_magazine_t* mp) {
  mp->mag_next = std::exchange(list->ml_list, mp);
  list->ml_total++;
}

void kmem_depot_free(kmem_cache_t* cp, kmem_maglist_t* list, kmem_magazine_t* mp) {
  MutexGuard guard{cp->cache_depot_lock};
  depot_put(list, mp);
}

// Loads `mp`; the loaded magazine becomes the previous one.
void kmem_cpu_reload(kmem_cpu_cache_t* ccp, kmem_magazine_t* mp, int rounds) {
  ccp->cc_ploaded = std::exchange(ccp->cc_loaded, mp);
  ccp->cc_prounds = std::exchange(ccp->cc_rounds, rounds);
}

// Trades the previous magazine for one of the depot's `wanted` list, which holds `rounds`, under the depot's lock,
// which the caller holds: one hold for both magazines.
[[gnu::always_inline]] inline bool trade_locked(kmem_cpu_cache_t* ccp, kmem_maglist_t* wanted, kmem_maglist_t* given,
                                                int rounds) {
  kmem_magazine_t* mp = depot_take(wanted);
  if (mp == nullptr) return false;
  if (ccp->cc_ploaded != nullptr) depot_put(given, ccp->cc_ploaded);
  kmem_cpu_reload(ccp, mp, rounds);
  return true;
}

bool trade_with_depot(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, kmem_maglist_t* wanted, kmem_maglist_t* given,
                      int rounds) {
  depot_enter(cp);
  MutexGuard guard{cp->cache_depot_lock, already_held};
  return trade_locked(ccp, wanted, given, rounds);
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

[[gnu::always_inline]] inline void* pop_round(kmem_cpu_cache_t* ccp) {
  ccp->cc_alloc++;
  return ccp->cc_loaded->mag_round[--ccp->cc_rounds];
}

[[gnu::always_inline]] inline void push_round(kmem_cpu_cache_t* ccp, void* buf) {
  ccp->cc_free++;
  ccp->cc_loaded->mag_round[ccp->cc_rounds++] = buf;
}

// A constructed object, or null when the magazines and the depot have none.
void* take_round(kmem_cache_t* cp) {
  kmem_cpu_cache_t* ccp = this_cpu_cache(cp);
  MutexGuard guard{ccp->cc_lock};
  if (ccp->cc_rounds <= 0 && !load_rounds(cp, ccp)) return nullptr;
  return pop_round(ccp);
}

void* construct_from_slab(kmem_cache_t* cp, AllocFlags flags) {
  void* buf = kmem_slab_alloc(cp, flags);
  if (buf == nullptr || cp->cache_constructor == nullptr) return buf;
  if (cp->cache_constructor(buf, cp->cache_private, flags) == 0) return buf;
  atomic_add_64(&cp->cache_alloc_fail, 1);
  kmem_slab_free(cp, buf);
  return nullptr;
}

// Clears the first `zero` bytes of an allocation, for kmem_zalloc; 0 leaves it as it is.
[[gnu::always_inline]] inline void* finish(void* buf, size_t zero) { return zero != 0 ? memset(buf, 0, zero) : buf; }

// The magazine layer's hits and refills, in leaf code.
//
// A hit on the loaded magazine is a few loads and stores under the processor's lock, and so is a refill: the previous
// magazine taking its place, or a trade of it for one of the depot's. So the functions below that make one take no
// register window of their own: a caller deep in a path spills and fills none for them. Every other case leaves in a
// tail call to one of the functions here, which carries on from the state the leaf code left: a lock not yet had,
// held, or let go with someone waiting. cc_lock and the depot's lock are adaptive mutexes (the cache record starts
// zeroed), which is what lets leaf code leave them with a bare release.

// Whether someone marked a lock while leaf code held it; `word` is what the lock's release found there.
[[gnu::always_inline]] inline bool has_waiters(uint32_t word) { return word != thread_tag(curthread); }

// Wakes whoever marked `lock`.
[[gnu::always_inline]] inline void wake_waiters(kmutex_t* lock, uint32_t word) {
  if (has_waiters(word)) [[unlikely]]
    mutex_exit_contended(lock, word);
}

// The rest of an allocation whose caller has taken `ccp`'s lock, which this lets go.
[[gnu::noinline]] void* alloc_locked(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, AllocFlags flags, size_t zero) {
  void* buf = nullptr;
  {
    MutexGuard guard{ccp->cc_lock, already_held};
    if (ccp->cc_rounds > 0 || load_rounds(cp, ccp)) buf = pop_round(ccp);
  }
  if (buf == nullptr) buf = construct_from_slab(cp, flags);
  return buf != nullptr ? finish(buf, zero) : nullptr;
}

// An allocation that found `ccp`'s lock held, and has marked it.
[[gnu::noinline]] void* alloc_after_wait(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, AllocFlags flags, size_t zero) {
  mutex_enter_contended(&ccp->cc_lock);
  return alloc_locked(cp, ccp, flags, zero);
}

// An allocation that has let go of `ccp`'s lock and found that someone waits for it.
[[gnu::noinline]] void* alloc_wake_waiters(kmem_cpu_cache_t* ccp, uint32_t word, void* buf, size_t zero) {
  mutex_exit_contended(&ccp->cc_lock, word);
  return finish(buf, zero);
}

// The end of a refill, which has given `ccp` a loaded magazine with rounds and holds its lock: the hit's own steps.
[[gnu::noinline]] void* alloc_after_refill(kmem_cpu_cache_t* ccp, size_t zero) {
  void* buf = pop_round(ccp);
  const uint32_t word = mutex_release(&ccp->cc_lock);
  if (has_waiters(word)) [[unlikely]]
    return alloc_wake_waiters(ccp, word, buf, zero);
  return finish(buf, zero);
}

// An allocation that holds `ccp`'s lock and the depot's, and found no full magazine there: it lets go of both and
// makes an object from a slab.
[[gnu::noinline]] void* alloc_from_slab(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, AllocFlags flags, size_t zero) {
  mutex_exit(&cp->cache_depot_lock);
  mutex_exit(&ccp->cc_lock);
  void* buf = construct_from_slab(cp, flags);
  return buf != nullptr ? finish(buf, zero) : nullptr;
}

// An allocation that holds `ccp`'s lock and found the depot's lock held, and has marked it.
[[gnu::noinline]] void* alloc_after_depot_wait(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, AllocFlags flags, size_t zero) {
  mutex_enter_contended(&cp->cache_depot_lock);
  cp->cache_depot_contention++;
  if (!trade_locked(ccp, &cp->cache_full, &cp->cache_empty, ccp->cc_magsize))
    return alloc_from_slab(cp, ccp, flags, zero);  // hands it both locks
  mutex_exit(&cp->cache_depot_lock);
  return alloc_after_refill(ccp, zero);
}

// An allocation that has traded with the depot, let go of its lock and found that someone waits for it.
[[gnu::noinline]] void* alloc_wake_depot(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, uint32_t word, size_t zero) {
  mutex_exit_contended(&cp->cache_depot_lock, word);
  return alloc_after_refill(ccp, zero);
}

// An allocation that holds `ccp`'s lock and found the loaded magazine empty.
[[gnu::noinline]] void* alloc_refill(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, AllocFlags flags, size_t zero) {
  if (ccp->cc_prounds > 0) {
    kmem_cpu_reload(ccp, ccp->cc_ploaded, ccp->cc_prounds);
    return alloc_after_refill(ccp, zero);
  }
  if (ccp->cc_magsize == 0) [[unlikely]]
    return alloc_locked(cp, ccp, flags, zero);
  if (!mutex_claim(&cp->cache_depot_lock)) [[unlikely]]
    return alloc_after_depot_wait(cp, ccp, flags, zero);
  if (!trade_locked(ccp, &cp->cache_full, &cp->cache_empty, ccp->cc_magsize)) [[unlikely]]
    return alloc_from_slab(cp, ccp, flags, zero);  // hands it both locks
  const uint32_t word = mutex_release(&cp->cache_depot_lock);
  if (has_waiters(word)) [[unlikely]]
    return alloc_wake_depot(cp, ccp, word, zero);
  return alloc_after_refill(ccp, zero);
}

[[gnu::always_inline]] inline void* alloc_from_magazine(kmem_cache_t* cp, AllocFlags flags, size_t zero) {
  kmem_cpu_cache_t* ccp = this_cpu_cache(cp);
  if (!mutex_claim(&ccp->cc_lock)) [[unlikely]]
    return alloc_after_wait(cp, ccp, flags, zero);
  if (ccp->cc_rounds <= 0) [[unlikely]]
    return alloc_refill(cp, ccp, flags, zero);  // hands it the lock
  void* buf = pop_round(ccp);
  const uint32_t word = mutex_release(&ccp->cc_lock);
  if (has_waiters(word)) [[unlikely]]
    return alloc_wake_waiters(ccp, word, buf, zero);
  return finish(buf, zero);
}

// The rest of a free whose caller has taken `ccp`'s lock, which this lets go.
[[gnu::noinline]] void free_locked(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, void* buf) {
  {
    MutexGuard guard{ccp->cc_lock, already_held};
    if (has_room(ccp) || make_room(cp, ccp)) return push_round(ccp, buf);
  }
  retire(cp, buf);
}

// A free that found `ccp`'s lock held, and has marked it.
[[gnu::noinline]] void free_after_wait(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, void* buf) {
  mutex_enter_contended(&ccp->cc_lock);
  free_locked(cp, ccp, buf);
}

// The end of a refill, which has given `ccp` a loaded magazine with room and holds its lock: the hit's own steps.
[[gnu::noinline]] void free_after_refill(kmem_cpu_cache_t* ccp, void* buf) {
  push_round(ccp, buf);
  wake_waiters(&ccp->cc_lock, mutex_release(&ccp->cc_lock));
}

// A free that holds `ccp`'s lock and the depot's, and found no empty magazine there: it lets go of the depot, makes
// the depot a new magazine and goes on from there.
[[gnu::noinline]] void free_to_new_magazine(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, void* buf) {
  mutex_exit(&cp->cache_depot_lock);
  {
    MutexGuard guard{ccp->cc_lock, already_held};
    if (stock_depot(cp, ccp) && make_room(cp, ccp)) return push_round(ccp, buf);
  }
  retire(cp, buf);
}

// A free that holds `ccp`'s lock and found the depot's lock held, and has marked it.
[[gnu::noinline]] void free_after_depot_wait(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, void* buf) {
  mutex_enter_contended(&cp->cache_depot_lock);
  cp->cache_depot_contention++;
  if (!trade_locked(ccp, &cp->cache_empty, &cp->cache_full, 0)) return free_to_new_magazine(cp, ccp, buf);
  mutex_exit(&cp->cache_depot_lock);
  free_after_refill(ccp, buf);
}

// A free that has traded with the depot, let go of its lock and found that someone waits for it.
[[gnu::noinline]] void free_wake_depot(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, uint32_t word, void* buf) {
  mutex_exit_contended(&cp->cache_depot_lock, word);
  free_after_refill(ccp, buf);
}

// A free that holds `ccp`'s lock and found the loaded magazine full.
[[gnu::noinline]] void free_refill(kmem_cache_t* cp, kmem_cpu_cache_t* ccp, void* buf) {
  if (ccp->cc_magsize == 0) [[unlikely]]
    return free_locked(cp, ccp, buf);
  if (ccp->cc_prounds == 0) {
    kmem_cpu_reload(ccp, ccp->cc_ploaded, 0);
    return free_after_refill(ccp, buf);
  }
  if (!mutex_claim(&cp->cache_depot_lock)) [[unlikely]]
    return free_after_depot_wait(cp, ccp, buf);
  if (!trade_locked(ccp, &cp->cache_empty, &cp->cache_full, 0)) [[unlikely]]
    return free_to_new_magazine(cp, ccp, buf);  // hands it both locks
  const uint32_t word = mutex_release(&cp->cache_depot_lock);
  if (has_waiters(word)) [[unlikely]]
    return free_wake_depot(cp, ccp, word, buf);
  free_after_refill(ccp, buf);
}

[[gnu::always_inline]] inline void free_to_magazine(kmem_cache_t* cp, void* buf) {
  kmem_cpu_cache_t* ccp = this_cpu_cache(cp);
  if (!mutex_claim(&ccp->cc_lock)) [[unlikely]]
    return free_after_wait(cp, ccp, buf);
  if (!has_room(ccp)) [[unlikely]]
    return free_refill(cp, ccp, buf);  // hands it the lock
  push_round(ccp, buf);
  wake_waiters(&ccp->cc_lock, mutex_release(&ccp->cc_lock));
}

[[gnu::always_inline]] inline bool is_tagged(const kmem_cache_t* cp) { return has(cp->cache_flags, KmemFlags::tagged); }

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

[[gnu::noinline]] void free_tagged(kmem_cache_t* cp, void* buf, caddr_t caller) {
  if (kmem_cache_free_debug(cp, buf, caller)) free_to_magazine(cp, buf);
}

[[gnu::always_inline]] inline kmem_cache_t* size_class_of(size_t size) {
  return size - 1 < KMEM_MAXBUF ? kmem_alloc_table[(size - 1) / KMEM_ALIGN] : nullptr;
}

[[gnu::noinline]] void* alloc_oversize(size_t size, AllocFlags flags, size_t zero) {
  if (size == 0) return nullptr;
  void* buf = vmem_alloc(kmem_oversize_arena, size, flags & AllocFlags::inherited);
  if (buf == nullptr) {
    kmem_log_event(kmem_failure_log, nullptr, nullptr, reinterpret_cast<void*>(size));
    return nullptr;
  }
  return finish(buf, zero);
}

[[gnu::noinline]] void* alloc_sized_tagged(kmem_cache_t* cp, size_t size, AllocFlags flags, caddr_t caller,
                                           size_t zero) {
  void* buf = alloc_tagged(cp, flags, caller);
  if (buf == nullptr) return nullptr;
  kmem_mark_size(cp, buf, size, caller);
  return finish(buf, zero);
}

[[gnu::noinline]] void free_sized_tagged(kmem_cache_t* cp, void* buf, size_t size, caddr_t caller) {
  if (kmem_check_size(cp, buf, size, caller)) free_tagged(cp, buf, caller);
}

// kmem_alloc and kmem_zalloc: `zero` is 0 or `size`.
[[gnu::always_inline]] inline void* alloc_sized(size_t size, AllocFlags flags, size_t zero, caddr_t caller) {
  kmem_cache_t* cp = size_class_of(size);
  if (cp == nullptr) [[unlikely]]
    return alloc_oversize(size, flags, zero);
  if (is_tagged(cp)) [[unlikely]]
    return alloc_sized_tagged(cp, size, flags, caller, zero);
  return alloc_from_magazine(cp, flags, zero);
}

}  // namespace

kmem_magazine_t* kmem_depot_alloc(kmem_cache_t* cp, kmem_maglist_t* list) {
  depot_enter(cp);
  MutexGuard guard{cp->cache_depot_lock, already_held};
  return depot_take(list);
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

// The public calls are leaf code on a hit (see alloc_from_magazine); each is its own function so that CALLER() names
// whoever called it.
[[gnu::noinline]] void* kmem_cache_alloc(kmem_cache_t* cp, AllocFlags flags) {
  if (is_tagged(cp)) [[unlikely]]
    return alloc_tagged(cp, flags, CALLER());
  return alloc_from_magazine(cp, flags, 0);
}

[[gnu::noinline]] void kmem_cache_free(kmem_cache_t* cp, void* buf) {
  if (is_tagged(cp)) [[unlikely]]
    return free_tagged(cp, buf, CALLER());
  free_to_magazine(cp, buf);
}

[[gnu::noinline]] void* kmem_alloc(size_t size, AllocFlags flags) { return alloc_sized(size, flags, 0, CALLER()); }

[[gnu::noinline]] void* kmem_zalloc(size_t size, AllocFlags flags) { return alloc_sized(size, flags, size, CALLER()); }

[[gnu::noinline]] void kmem_free(void* buf, size_t size) {
  kmem_cache_t* cp = size_class_of(size);
  if (cp == nullptr) [[unlikely]] {
    if (buf != nullptr || size != 0) vmem_free(kmem_oversize_arena, buf, size);
  } else if (is_tagged(cp)) [[unlikely]] {
    free_sized_tagged(cp, buf, size, CALLER());
  } else {
    free_to_magazine(cp, buf);
  }
}
