// The names of pages: the hash that finds a page by (vnode, offset), and each vnode's ring of its pages.
#include <fs/vnode.h>
#include <os/ranges.h>

#include <bit>

#include "internal.h"

namespace {

constexpr size_t VNODE_MUTEXES = 128;

kmutex_t vnode_mutexes[VNODE_MUTEXES];

size_t bucket_count(pgcnt_t npages) { return std::bit_floor(npages); }

}  // namespace

page_t** page_hash_table;
unsigned page_hash_shift;
kmutex_t page_hash_locks[PAGE_HASH_LOCKS];

size_t page_hash_size(pgcnt_t npages) { return bucket_count(npages) * sizeof(page_t*); }

void page_hash_init(void* table, pgcnt_t npages) {
  page_hash_table = static_cast<page_t**>(table);
  page_hash_shift = std::countl_zero(bucket_count(npages)) + 1;
}

kmutex_t* page_vnode_mutex(vnode* vp) {
  return &vnode_mutexes[(reinterpret_cast<uintptr_t>(vp) * GOLDEN_RATIO >> 16) % VNODE_MUTEXES];
}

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

// The ring comes last: a vnode may be freed as soon as its ring is empty.
void page_hashout(page_t* pp) {
  ASSERT(page_is_exclusive(pp));
  vnode* vp = pp->p_vnode;
  {
    NameChain chain{vp, pp->p_offset};
    VERIFY(unlink_from_chain<&page::p_hash>(chain.head(), pp));
  }
  pp->p_state &= ~PageState::swap;
  MutexGuard guard{*page_vnode_mutex(vp)};
  pp->p_vnode = nullptr;
  remove_vnode_page(&vp->v_pages, pp);
}

// A page that nobody holds in the way is locked inline, as page_lock() would lock it at once.
page_t* page_lookup(vnode* vp, u_offset_t off, se_t se) {
  NameChain chain{vp, off};
  for (;;) {
    page_t* pp = chain.find();
    if (pp != nullptr && try_lock_page(pp, se)) {
      if (page_is_free(pp)) free_list_reclaim(pp);
      return pp;
    }
    if (pp == nullptr || page_lock(pp, se, &chain.lock(), true)) return pp;
  }
}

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
    if (page_t* other = page_lookup(vp, off, SE_EXCL)) page_destroy(other, false);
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
