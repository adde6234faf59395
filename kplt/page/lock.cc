// A page's two locks. Both live in the page, guarded by a mutex that is shared among many pages, and wait on p_cv.
//
// A waiting writer does not hold back new readers: one thread may share-lock a page twice, as when it faults on a page
// that it has soft-locked.
#include "internal.h"

LineMutex page_lock_mutexes[PAGE_LOCK_MUTEXES];

namespace {

void wait_for_change(page_t* pp) {
  pp->p_selock |= SELOCK_WAITERS;
  cv_wait(&pp->p_cv, &page_lock_mutex(pp));
}

}  // namespace

bool reclaim_or_wait(page_t* pp, kmutex_t* lock, PageCreate flags) {
  if (free_list_reclaim(pp, flags)) return true;
  page_unlock(pp);
  if (lock == nullptr) {
    page_create_wait(1, flags);
  } else {
    Unlocked finder{*lock};
    page_create_wait(1, flags);
  }
  return false;
}

bool page_lock(page_t* pp, se_t se, kmutex_t* lock, bool reclaim) {
  MutexGuard guard{page_lock_mutex(pp)};
  while (!take_page_lock(pp, se)) {
    if (lock == nullptr) {
      wait_for_change(pp);
      continue;
    }
    Unlocked finder{*lock};
    wait_for_change(pp);
    guard.unlock();
    return false;
  }
  guard.unlock();
  return !reclaim || !page_is_free(pp) || reclaim_or_wait(pp, lock);
}

bool page_trylock(page_t* pp, se_t se) { return try_lock_page(pp, se); }

bool page_trylock_group(page_t* root, const page_t* except) {
  for (page_t* pp = root; pp != root + LARGE_PAGE_FRAMES; pp++) {
    if (pp == except || page_trylock(pp, SE_EXCL)) continue;
    while (pp-- != root) {
      if (pp != except) page_unlock(pp);
    }
    return false;
  }
  return true;
}

bool page_tryupgrade(page_t* pp) {
  MutexGuard guard{page_lock_mutex(pp)};
  if (lock_holders(pp) == 1) become_writer(pp);
  return page_is_exclusive(pp);
}

namespace {

// The ways out of page_downgrade's and page_unlock's quick ways, each reached by a tail call.

// The caller holds the page's mutex and hands it over.
[[gnu::noinline]] void downgrade_held(page_t* pp) {
  MutexGuard guard{page_lock_mutex(pp), already_held};
  ASSERT(page_is_exclusive(pp));
  stop_being_writer(pp, 1);
  announce_change(pp);
}

// The caller holds the page's mutex and hands it over: the page is not locked, or its last holder leaves with waiters.
[[gnu::noinline]] void unlock_held(page_t* pp) {
  MutexGuard guard{page_lock_mutex(pp), already_held};
  let_go_of_page(pp);
}

// The page's mutex was taken (and is marked as waited for): the quick way's whole way, once it has the mutex.
template <void (*WholeWay)(page_t*)>
[[gnu::noinline]] void after_wait(page_t* pp) {
  mutex_enter_contended(&page_lock_mutex(pp));
  WholeWay(pp);
}

}  // namespace

// The common downgrade, with the page's mutex free and nobody waiting for the page, is leaf code as page_unlock's is:
// every page that a fault zero-fills or copies comes this way. The caller's own writer tag with no waiters bit leaves
// one reader; a waiter to wake, or a writer's lock that another thread took, goes the whole way.
void page_downgrade(page_t* pp) {
  kmutex_t* const mutex = &page_lock_mutex(pp);
  if (!mutex_claim(mutex)) [[unlikely]]
    return after_wait<downgrade_held>(pp);
  if (pp->p_selock != lock_as_writer()) [[unlikely]]
    return downgrade_held(pp);  // hands it the mutex
  curthread->t_kpri_req--;
  pp->p_selock = 1;
  mutex_exit_adaptive(mutex);
}

// The common release, with the page's mutex free and nobody to wake, is leaf code: it takes the mutex with mutex_claim
// and lets go of it with mutex_release (it is adaptive), and calls nothing but in a tail call. Every look-up of a page
// ends here. A shared holder with no waiters leaves one reader fewer, and an exclusive one nothing; every other case
// (the last holder leaving with waiters, a writer letting go of a lock another thread took, a page not locked at all)
// goes the whole way.
void page_unlock(page_t* pp) {
  kmutex_t* const mutex = &page_lock_mutex(pp);
  if (!mutex_claim(mutex)) [[unlikely]]
    return after_wait<unlock_held>(pp);
  const uint32_t lock = pp->p_selock;
  if (lock - 1 < SELOCK_WAITERS - 1) {
    pp->p_selock = lock - 1;
  } else if (lock == lock_as_writer()) {
    curthread->t_kpri_req--;
    pp->p_selock = 0;
  } else [[unlikely]] {
    return unlock_held(pp);  // hands it the mutex
  }
  mutex_exit_adaptive(mutex);
}

void page_hand_over(page_t* pp) {
  MutexGuard guard{page_lock_mutex(pp)};
  if (page_is_exclusive(pp)) stop_being_writer(pp, SELOCK_WRITER);
}

void page_io_lock(page_t* pp) {
  MutexGuard guard{page_lock_mutex(pp)};
  while (pp->p_io_locked && panicstr == nullptr) wait_for_change(pp);
  pp->p_io_locked = true;
}

bool page_io_trylock(page_t* pp) {
  MutexGuard guard{page_lock_mutex(pp)};
  return !std::exchange(pp->p_io_locked, true);
}

namespace {

[[gnu::noinline]] void io_unlock_shared(page_t* pp) {
  MutexGuard guard{page_lock_mutex(pp)};
  ASSERT(pp->p_io_locked);
  pp->p_io_locked = false;
  announce_change(pp);
}

}  // namespace

// Only a holder of the page lock takes the I/O lock or waits for it. So an exclusive holder's I/O lock is its own, and
// goes without the mutex and without a register window: as it is made, every new page's is.
void page_io_unlock(page_t* pp) {
  if (lock_holders(pp) != lock_as_writer()) return io_unlock_shared(pp);
  page_io_unlock_exclusive(pp);
}

page_t* page_numtopp(pfn_t pfn, se_t se) {
  page_t* pp = page_numtopp_nolock(pfn);
  if (pp == nullptr || (se == SE_EXCL && pp->p_vnode == &kvp)) return nullptr;  // the kernel never lets go of its own
  page_lock(pp, se, nullptr, false);
  if (!page_is_free(pp)) return pp;
  page_unlock(pp);
  return nullptr;
}
