// The names of pages: the hash that finds a page by (vnode, offset), and each vnode's ring of its pages.
#include <fs/vnode.h>
#include <os/ranges.h>

#include <bit>

#include "internal.h"

namespace {

size_t bucket_count(pgcnt_t npages) { return std::bit_floor(npages); }

}  // namespace

page_t** page_hash_table;
unsigned page_hash_shift;
LineMutex page_hash_locks[PAGE_HASH_LOCKS];

size_t page_hash_size(pgcnt_t npages) { return bucket_count(npages) * sizeof(page_t*); }

void page_hash_init(void* table, pgcnt_t npages) {
  page_hash_table = static_cast<page_t**>(table);
  page_hash_shift = std::countl_zero(bucket_count(npages)) + 1;
}

LineMutex vnode_mutexes[VNODE_MUTEXES];

kmutex_t* page_vnode_mutex(vnode* vp) { return &vnode_mutex(vp); }

bool page_hashin(page_t* pp, vnode* vp, u_offset_t off) {
  ASSERT(page_is_exclusive(pp) && pp->p_vnode == nullptr && is_aligned(off, PAGESIZE));
  {
    NameChain chain{vp, off};
    if (chain.find() != nullptr) return false;
    chain.add(pp, vp);
  }
  join_vnode(pp, vp);
  return true;
}

void page_hashout(page_t* pp) { remove_name(pp); }

namespace {

// The look-up with the chain's lock held: a page found busy is waited for, as long as the name stays the page's, and
// memory for one found free that free memory cannot spare to a taker with these flags.
page_t* lookup_on_chain(NameChain& chain, se_t se, PageCreate reclaim = PageCreate::wait) {
  for (;;) {
    page_t* pp = chain.find();
    if (pp == nullptr) return nullptr;
    if (!try_lock_page(pp, se) && !page_lock(pp, se, &chain.lock(), false)) continue;
    if (!page_is_free(pp) || reclaim_or_wait(pp, &chain.lock(), reclaim)) return pp;
    if (!has(reclaim, PageCreate::wait)) return nullptr;  // a creation's that may not wait (see lookup_to_create)
  }
}

// The ways out of page_lookup's quick ways, each reached by a tail call.

// The look-up with the chain's lock, after the quick way found a lock or a mutex taken (and marked it as waited for).
// `reclaim` is as in lookup_on_chain, here and below.
[[gnu::noinline]] page_t* lookup_locked(vnode* vp, u_offset_t off, se_t se, PageCreate reclaim = PageCreate::wait) {
  NameChain chain{vp, off};
  return lookup_on_chain(chain, se, reclaim);
}

// The page, locked with the name looked for but no other lock held, was found free: it is taken back, or, when memory
// cannot spare it, looked for again once there is memory.
page_t* reclaim_found(vnode* vp, u_offset_t off, se_t se, page_t* pp, PageCreate reclaim = PageCreate::wait) {
  return reclaim_or_wait(pp, nullptr, reclaim) ? pp : lookup_locked(vp, off, se, reclaim);
}

bool has_name(const page_t* pp, const vnode* vp, u_offset_t off) { return pp->p_vnode == vp && pp->p_offset == off; }

// The caller holds the mutex of the page it found without the chain's lock, and hands it over: the page is busy.
[[gnu::noinline]] page_t* share_busy(vnode* vp, u_offset_t off, page_t* pp) {
  mutex_exit(&page_lock_mutex(pp));
  return lookup_locked(vp, off, SE_SHARED);
}

// The page found without the chain's lock is share-locked, and its mutex let go with this word in it: someone may wait
// for the mutex, the page may have had another name by the time it was locked, or it may have to come off the free
// list.
[[gnu::noinline]] page_t* finish_share(vnode* vp, u_offset_t off, page_t* pp, uint32_t word) {
  if (word != thread_tag(curthread)) mutex_exit_contended(&page_lock_mutex(pp), word);
  if (!has_name(pp, vp, off)) {
    page_unlock(pp);
    return lookup_locked(vp, off, SE_SHARED);
  }
  if (page_is_free(pp)) return reclaim_found(vp, off, SE_SHARED, pp);
  return pp;
}

// The caller holds the chain's lock and hands it over; the page it found has its mutex taken (and marked).
[[gnu::noinline]] page_t* lookup_holding_chain(vnode* vp, u_offset_t off, se_t se, PageCreate reclaim) {
  NameChain chain{vp, off, already_held};
  return lookup_on_chain(chain, se, reclaim);
}

// The caller holds the chain's lock and the page's mutex, and hands both over: the page is busy.
[[gnu::noinline]] page_t* lookup_busy(vnode* vp, u_offset_t off, se_t se, page_t* pp, PageCreate reclaim) {
  mutex_exit(&page_lock_mutex(pp));
  return lookup_holding_chain(vp, off, se, reclaim);
}

// The chain's lock let go with someone waiting for it, and no page found.
[[gnu::noinline]] page_t* lookup_missed(kmutex_t* chain, uint32_t word) {
  mutex_exit_contended(chain, word);
  return nullptr;
}

// The page is locked and both mutexes are let go, with these words in them: one may have waiters to wake, or the page
// may have to come off the free list.
[[gnu::noinline]] page_t* finish_lookup(page_t* pp, uint32_t page_word, kmutex_t* chain, uint32_t chain_word,
                                        PageCreate reclaim) {
  const uint32_t mine = thread_tag(curthread);
  if (page_word != mine) mutex_exit_contended(&page_lock_mutex(pp), page_word);
  if (chain_word != mine) mutex_exit_contended(chain, chain_word);
  // Its name and lock are the page's own while it is locked.
  if (page_is_free(pp))
    return reclaim_found(pp->p_vnode, pp->p_offset, page_is_exclusive(pp) ? SE_EXCL : SE_SHARED, pp, reclaim);
  return pp;
}

// A shared look-up of a page that find_on_chain_unlocked() found, without the chain's lock. That is sound because a
// page's name changes only under its exclusive lock: once the page is share-locked, it has the name it has now for as
// long as the lock is held, and if that is the name looked for, the page is the one the hash holds under it (a kernel
// page outside the hash bears UNHASHED_OFFSET, which no name in it has). Every other case, a busy page or mutex, a page
// that had another name by the time it was locked, a free page to reclaim, goes on by a tail call.
[[gnu::always_inline]] inline page_t* share_unlocked_find(vnode* vp, u_offset_t off, page_t* pp) {
  kmutex_t* const mutex = &page_lock_mutex(pp);
  if (!mutex_claim(mutex)) [[unlikely]]
    return lookup_locked(vp, off, SE_SHARED);
  if (page_is_exclusive(pp)) [[unlikely]]
    return share_busy(vp, off, pp);  // hands it the mutex
  pp->p_selock++;
  const uint32_t word = mutex_release(mutex);
  if (word != thread_tag(curthread) || !has_name(pp, vp, off) || page_is_free(pp)) [[unlikely]]
    return finish_share(vp, off, pp, word);
  return pp;
}

// The common look-up, of a page on its chain whose lock is free, with nobody waiting for either mutex, is leaf code: it
// takes its mutexes with mutex_claim and lets go of them with mutex_release (all are adaptive), and calls nothing but
// in a tail call, so it needs no register window. Every read of a cached page and every fault on one comes here.
// A shared one first looks without the chain's lock, which it takes only if that finds nothing or goes wrong. Otherwise
// the page's name cannot change while the chain's lock is held, and once the page is locked nobody else can change it
// or free the page, so the chain may be let go before a free page is reclaimed.
// `reclaim` is as in lookup_on_chain.
[[gnu::always_inline]] inline page_t* lookup_quickly(vnode* vp, u_offset_t off, se_t se, PageCreate reclaim) {
  const size_t index = name_index(vp, off);
  if (se == SE_SHARED) {
    if (page_t* const pp = find_on_chain_unlocked(page_hash_table[index], vp, off))
      return share_unlocked_find(vp, off, pp);
  }
  kmutex_t* const chain = &chain_lock(index);
  if (!mutex_claim(chain)) [[unlikely]]
    return lookup_locked(vp, off, se, reclaim);
  page_t* const pp = find_on_chain(page_hash_table[index], vp, off);
  if (pp == nullptr) {
    const uint32_t word = mutex_release(chain);
    if (word != thread_tag(curthread)) [[unlikely]]
      return lookup_missed(chain, word);
    return nullptr;
  }
  kmutex_t* const mutex = &page_lock_mutex(pp);
  if (!mutex_claim(mutex)) [[unlikely]]
    return lookup_holding_chain(vp, off, se, reclaim);  // hands it the chain's lock
  if (!take_page_lock(pp, se)) [[unlikely]]
    return lookup_busy(vp, off, se, pp, reclaim);  // hands it both
  const uint32_t page_word = mutex_release(mutex);
  const uint32_t chain_word = mutex_release(chain);
  const uint32_t mine = thread_tag(curthread);
  if (page_word != mine || chain_word != mine || page_is_free(pp)) [[unlikely]]
    return finish_lookup(pp, page_word, chain, chain_word, reclaim);
  return pp;
}

}  // namespace

// A keeper's: a free page found is taken back only above the floor of a new page that may wait.
page_t* page_lookup(vnode* vp, u_offset_t off, se_t se) { return lookup_quickly(vp, off, se, PageCreate::wait); }

// The same quick way: every unmap and exit frees its slots' pages through here. Its reclaim may take the last free
// frames, as those who free memory may (see the declaration).
page_t* page_lookup_to_free(vnode* vp, u_offset_t off) { return lookup_quickly(vp, off, SE_EXCL, PageCreate::urgent); }

// Not on the quick way: every creation in the kernel makes its page exclusively, and so looks nothing up first.
page_t* lookup_to_create(vnode* vp, u_offset_t off, PageCreate flags) { return lookup_locked(vp, off, SE_EXCL, flags); }

page_t* page_lookup_nowait(vnode* vp, u_offset_t off, se_t se) {
  NameChain chain{vp, off};
  page_t* pp = chain.find();
  if (pp == nullptr || page_is_free(pp) || !page_trylock(pp, se)) return nullptr;
  if (!page_is_free(pp)) return pp;
  page_unlock(pp);
  return nullptr;
}

page_t* page_exists(vnode* vp, u_offset_t off) { return NameChain{vp, off}.find(); }

page_t* page_find(vnode* vp, u_offset_t off) {
  page_t* pp = page_exists(vp, off);
  ASSERT(pp == nullptr || page_is_locked(pp));
  return pp;
}

bool page_exists_forreal(vnode* vp, u_offset_t off, unsigned* szc) {
  NameChain chain{vp, off};
  const page_t* pp = chain.find();
  if (pp == nullptr || page_is_free(pp)) return false;
  *szc = pp->p_szc;
  return true;
}

page_t* page_lookup_create(vnode* vp, u_offset_t off, se_t se, page_t* newpp, spgcnt_t* nreloc) {
  *nreloc = 0;
  while (!page_hashin(newpp, vp, off)) {
    if (page_t* pp = page_lookup(vp, off, se)) return pp;
  }
  page_io_lock(newpp);
  return newpp;
}

void page_rename(page_t* pp, vnode* vp, u_offset_t off) {
  page_hashout(pp);
  while (!page_hashin(pp, vp, off)) {
    if (page_t* other = page_lookup_to_free(vp, off)) page_destroy(other, false);
  }
}

void page_flip(page_t* a, page_t* b) {
  vnode* const a_vp = a->p_vnode;
  const u_offset_t a_off = a->p_offset;
  vnode* const b_vp = b->p_vnode;
  const u_offset_t b_off = b->p_offset;
  page_hashout(a);
  page_hashout(b);
  VERIFY(page_hashin(a, b_vp, b_off));
  VERIFY(page_hashin(b, a_vp, a_off));
}
