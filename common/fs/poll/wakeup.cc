// The objects' side of polling: the lists on their pollheads, and waking those who are on them.
//
// A pollhead has no lock of its own, so that it needs no setting up: its address picks one of a table's.
#include <os/lib/bitmap.h>
#include <os/ranges.h>
#include <os/thread/thread.h>

#include "cache.h"

namespace {

constexpr size_t POLLHEAD_LOCKS = 64;

struct alignas(CACHE_LINE) pplock {
  kmutex_t pp_lock;
};
pplock plocks[POLLHEAD_LOCKS];

kmutex_t& lock_of(const pollhead_t* head) {
  return plocks[(reinterpret_cast<uintptr_t>(head) >> 8) % count_of(plocks)].pp_lock;
}

// Returns, pinned, the first cache that could not be told because its lock was taken.
pollcache_t* notify_all(pollhead_t* head, PollEvents events) {
  const bool concerns_everyone = has(events, PollEvents::error | PollEvents::hangup);
  MutexGuard guard{lock_of(head)};
  for (polldat_t& entry : chain<&polldat::pd_next>(head->ph_list)) {
    if (!concerns_everyone && !has(entry.pd_events, events)) continue;
    pollcache_t* const cache = entry.pd_pcache;
    if (!mutex_tryenter(&cache->pc_lock)) {
      pcache_pin(cache);
      return cache;
    }
    pollnotify(cache, entry.pd_fd);
    mutex_exit(&cache->pc_lock);
  }
  return nullptr;
}

// The pollhead's lock is held.
void unlink(pollhead_t* head, polldat_t* entry) {
  if (unlink_from_chain<&polldat::pd_next>(head->ph_list, entry)) entry->pd_php = nullptr;
}

}  // namespace

void pcache_pin(pollcache_t* cache) {
  MutexGuard guard{cache->pc_no_exit};
  cache->pc_busy++;
}

void pcache_unpin(pollcache_t* cache) {
  MutexGuard guard{cache->pc_no_exit};
  if (--cache->pc_busy == 0) cv_signal(&cache->pc_busy_cv);
}

void pollnotify(pollcache_t* cache, int fd) {
  bitmap_set(cache->pc_bitmap, fd);
  cache->pc_woken = true;
  cv_signal(&cache->pc_cv);
}

// The holder of a cache's lock may be waiting for the pollhead's, so the waker lets go of that, waits for its turn, and
// starts again: the list may have changed.
void pollwakeup(pollhead_t* head, PollEvents events) {
  while (pollcache_t* cache = notify_all(head, events)) {
    mutex_enter(&cache->pc_lock);
    mutex_exit(&cache->pc_lock);
    pcache_unpin(cache);
  }
}

void pollhead_insert(pollhead_t* head, polldat_t* entry) {
  MutexGuard guard{lock_of(head)};
  entry->pd_php = head;
  entry->pd_next = std::exchange(head->ph_list, entry);
}

void pollhead_delete(pollhead_t* head, polldat_t* entry) {
  MutexGuard guard{lock_of(head)};
  unlink(head, entry);
}

void polldat_move(polldat_t* entry, pollhead_t* head) {
  if (entry->pd_php == head) return;
  if (entry->pd_php != nullptr) pollhead_delete(entry->pd_php, entry);
  if (head != nullptr) pollhead_insert(head, entry);
}

// An owner trusts pd_php for as long as it holds ps_lock.
void pollhead_clean(pollhead_t* head) {
  MutexGuard guard{lock_of(head)};
  while (polldat_t* entry = head->ph_list) {
    if (entry->pd_thread == nullptr) {
      unlink(head, entry);
      continue;
    }
    pollstate_t* const state = entry->pd_thread->t_pollstate;
    pcache_pin(&state->ps_pcache);
    Unlocked unlocked{lock_of(head)};
    {
      MutexGuard owner_guard{state->ps_lock};
      pollhead_delete(head, entry);
    }
    pcache_unpin(&state->ps_pcache);
  }
}

kmutex_t* poll_cache_lock() {
  if (curthread->t_pollcache != nullptr) return &curthread->t_pollcache->pc_lock;
  return curthread->t_pollstate != nullptr ? &curthread->t_pollstate->ps_pcache.pc_lock : nullptr;
}

bool pollunlock() {
  kmutex_t* const lock = poll_cache_lock();
  if (lock == nullptr || !mutex_owned(lock)) return false;
  mutex_exit(lock);
  return true;
}

void pollrelock(bool was_locked) {
  if (was_locked) mutex_enter(poll_cache_lock());
}

void polllock(pollhead_t*, kmutex_t* lock) {
  if (mutex_tryenter(lock)) return;
  const bool was_locked = pollunlock();
  mutex_enter(lock);
  pollrelock(was_locked);
}
