// Free memory, waiting for it, and making pages of it.
//
// A free page is on one of three lists: base pages, large pages (by their first frame), or pages that still have a
// name, oldest first. They are used up in that order. free_lock guards the lists, freemem, needfree, and the free mark
// and size of every free page. Anyone may lock a free page for a moment, so a page is taken only with its lock.
//
// A new page is made by naming a frame, which is the deepest step of a fault: so the common way of it here takes no
// register window of its own.
#include <fs/vnode.h>
#include <os/proc/proc.h>
#include <os/ranges.h>
#include <vm/pageout.h>

#include "internal.h"

pgcnt_t freemem;
pgcnt_t needfree;

namespace {

kmutex_t free_lock;  // adaptive
kcondvar_t memory_freed;
page_t* base_list;
page_t* large_list;
page_t* named_list;
pfn_t next_group;  // where the search for a wholly free group goes on

// How many free pages the caller must leave. Those who free memory may take it all.
pgcnt_t floor_for(PageCreate flags) {
  if (has(flags, PageCreate::urgent) || curproc() == proc_pageout || curthread == &t0 || panicstr != nullptr) return 0;
  return has(flags, PageCreate::wait) ? throttlefree : pageout_reserve;
}

// Inline: every frame taken asks it first.
[[gnu::always_inline]] inline bool can_spare(pgcnt_t npages, PageCreate flags) {
  return freemem >= npages + throttlefree || freemem >= npages + floor_for(flags);
}

// The page daemon sees `needfree` when it plans its next scan, a quarter second at most from now; it is not woken
// here, since a scan for every waiter would keep memory free whatever the demand, and the swapper would never find it
// short. The clock also wakes the waiters every tick, to look for themselves.
void wait_for_memory(pgcnt_t npages) {
  if (panicstr != nullptr) panic("out of memory");
  needfree += npages;
  cv_wait(&memory_freed, &free_lock);
  needfree -= npages;
}

void count_freed(pgcnt_t npages) {
  freemem += npages;
  if (needfree != 0 && freemem >= throttlefree + needfree) cv_broadcast(&memory_freed);
}

page_t** list_for(const page_t* pp) { return pp->p_vnode != nullptr ? &named_list : &base_list; }

// Takes a free page off `list`, which holds it.
[[gnu::always_inline]] inline void remove_free_from(page_t** list, page_t* pp) {
  remove_page(list, pp);
  pp->p_state &= ~PageState::free;
  freemem--;
}

void remove_free(page_t* pp) { remove_free_from(list_for(pp), pp); }

void set_group_size(page_t* root, unsigned szc) {
  for (pgcnt_t i = 0; i < LARGE_PAGE_FRAMES; i++) root[i].p_szc = szc;
}

void split_group(page_t* root) {
  page_sub(&large_list, root);
  set_group_size(root, 0);
  for (pgcnt_t i = 0; i < LARGE_PAGE_FRAMES; i++) page_append(&base_list, root + i);
}

// Inline, as taking a frame is the deepest step of a fault: a call here would spill one window more.
[[gnu::always_inline]] inline page_t* lock_first(page_t* list) {
  for (page_t& candidate : ring<&page::p_next>(list)) {
    if (try_lock_page(&candidate, SE_EXCL)) return &candidate;
  }
  return nullptr;
}

page_t* lock_any_base_page() {
  page_t* pp = lock_first(base_list);
  if (pp == nullptr && large_list != nullptr) {
    split_group(large_list);
    pp = lock_first(base_list);
  }
  return pp != nullptr ? pp : lock_first(named_list);
}

bool group_is_free(const page_t* root, bool names_allowed) {
  for (const page_t* pp = root; pp != root + LARGE_PAGE_FRAMES; pp++) {
    if (!page_is_free(pp) || (pp->p_vnode != nullptr && !names_allowed)) return false;
  }
  return true;
}

// A group of free base pages, all locked. Failing a large page, any group will do whose frames happen to be free.
page_t* lock_any_group() {
  for (page_t& root : ring<&page::p_next>(large_list)) {
    if (!page_trylock_group(&root, nullptr)) continue;
    split_group(&root);
    return &root;
  }
  const pgcnt_t groups = total_pages / LARGE_PAGE_FRAMES;
  for (pgcnt_t tried = 0; tried < groups; tried++) {
    next_group = (next_group + 1) % groups;
    page_t* root = &page_frames[next_group * LARGE_PAGE_FRAMES];
    if (root->p_szc == 0 && group_is_free(root, true) && page_trylock_group(root, nullptr)) return root;
  }
  return nullptr;
}

// A base frame, exclusively locked, if one can be had without waiting or taking a cached page's name away. The caller
// may hold a chain of the hash, whose lock comes before free_lock.
[[gnu::always_inline]] inline page_t* take_unnamed_frame(PageCreate flags) {
  MutexGuard guard{free_lock, known_adaptive};
  page_t* pp = can_spare(1, flags) ? lock_first(base_list) : nullptr;
  if (pp != nullptr) remove_free_from(&base_list, pp);  // the page came from that list
  return pp;
}

enum class Naming { named, taken, no_frame };

// Looks for the name and takes a frame for it in one hold of the chain's lock.
[[gnu::always_inline]] inline Naming name_free_frame(vnode* vp, u_offset_t off, PageCreate flags, page_t** named) {
  {
    NameChain chain{vp, off};
    if (chain.find() != nullptr) return Naming::taken;
    *named = take_unnamed_frame(flags);
    if (*named == nullptr) return Naming::no_frame;
    chain.add(*named, vp);
  }
  join_vnode(*named, vp);
  return Naming::named;
}

page_t* fresh(page_t* pp, PageCreate flags, bool* is_new) {
  if (has(flags, PageCreate::no_reloc)) pp->p_state |= PageState::no_reloc;
  pp->p_io_locked = true;  // nobody else can hold it without the page lock
  *is_new = true;
  return pp;
}

// The page of that name, with both locks; null on failure.
[[gnu::always_inline]] inline page_t* create_one(vnode* vp, u_offset_t off, PageCreate flags, bool* is_new) {
  const bool must_be_new = has(flags, PageCreate::exclusive);
  for (;;) {
    if (page_t* existing = must_be_new ? nullptr : lookup_to_create(vp, off, flags)) {
      page_io_lock(existing);
      *is_new = false;
      return existing;
    }

    page_t* pp;
    const Naming naming = name_free_frame(vp, off, flags, &pp);
    if (naming == Naming::named) return fresh(pp, flags, is_new);
    if (naming == Naming::taken) {
      // One that may not wait fails as well: the look-up may have left the page free for want of memory.
      if (must_be_new || !has(flags, PageCreate::wait)) return nullptr;
      continue;
    }
    // Waiting for memory, or taking a frame that has another name still, needs the chain let go.
    pp = free_list_take(flags);
    if (pp == nullptr) return nullptr;
    if (page_hashin(pp, vp, off)) return fresh(pp, flags, is_new);
    free_list_put(pp, false);
    if (must_be_new) return nullptr;
  }
}

// Both lists are in order of offset, and so is the result.
page_t* merge(page_t* a, page_t* b) {
  page_t* merged = nullptr;
  while (a != nullptr || b != nullptr) {
    page_t** lower = b == nullptr || (a != nullptr && a->p_offset < b->p_offset) ? &a : &b;
    page_t* pp = *lower;
    page_sub(lower, pp);
    page_append(&merged, pp);
  }
  return merged;
}

template <typename Drop>
void abandon(page_t* list, Drop drop) {
  while (page_t* pp = list) {
    page_sub(&list, pp);
    page_io_unlock(pp);
    drop(pp);
  }
}

void mark_free(page_t* pp) {
  ASSERT(page_is_exclusive(pp) && !page_is_free(pp) && !pp->p_io_locked && !page_is_pinned(pp));
  pp->p_state = (pp->p_state & PageState::swap) | PageState::free;
  pp->p_modified = pp->p_referenced = false;
}

}  // namespace

void free_list_seed(pfn_t first, pfn_t end) {
  for (pfn_t pfn = first; pfn < end; pfn++) {
    page_t* pp = &page_frames[pfn];
    *pp = {};
    pp->p_pagenum = pfn;
    pp->p_state = PageState::free;
    page_append(&base_list, pp);
    if ((pfn + 1) % LARGE_PAGE_FRAMES == 0) page_promote_size(group_root(pp), 0);
  }
  freemem += end - first;
}

page_t* free_list_take(PageCreate flags) {
  MutexGuard guard{free_lock};
  page_t* pp;
  while (!can_spare(1, flags) || (pp = lock_any_base_page()) == nullptr) {
    if (!has(flags, PageCreate::wait)) return nullptr;
    wait_for_memory(1);
  }
  remove_free(pp);
  guard.unlock();
  if (pp->p_vnode != nullptr) page_hashout(pp);
  return pp;
}

namespace {

// One page, which is what nearly every caller asks for: a list of one needs no second list and no merge.
[[gnu::always_inline]] inline page_t* create_alone(vnode* vp, u_offset_t off, PageCreate flags) {
  bool is_new;
  page_t* pp = create_one(vp, off, flags, &is_new);
  if (pp == nullptr) return nullptr;
  page_t* list = nullptr;
  append_page(&list, pp);
  return list;
}

// Apart, so that the frame of one page's creation does not pay for the loop's state.
[[gnu::noinline]] page_t* create_many(vnode* vp, u_offset_t off, pgcnt_t npages, PageCreate flags) {
  page_t* created = nullptr;
  page_t* found = nullptr;
  for (pgcnt_t i = 0; i < npages; i++) {
    bool is_new;
    page_t* pp = create_one(vp, off + ptob(i), flags, &is_new);
    if (pp == nullptr) {
      abandon(created, [](page_t* unfilled) { page_destroy(unfilled, false); });
      abandon(found, page_unlock);
      return nullptr;
    }
    page_append(is_new ? &created : &found, pp);
  }
  return found == nullptr ? created : merge(created, found);
}

}  // namespace

page_t* page_create_va(vnode* vp, u_offset_t off, size_t len, PageCreate flags, seg*, caddr_t) {
  if (btopr(len) != 1) return create_many(vp, off, btopr(len), flags);
  return create_alone(vp, off, flags);
}

void free_list_put(page_t* pp, bool dont_need) {
  MutexGuard guard{free_lock};
  mark_free(pp);
  if (pp->p_vnode == nullptr || dont_need) {
    add_page(list_for(pp), pp);
  } else {
    append_page(&named_list, pp);
  }
  unlock_page(pp);
  count_freed(1);
}

void free_list_put_group(page_t* root) {
  MutexGuard guard{free_lock};
  set_group_size(root, LARGE_PAGE_SZC);
  for (page_t* pp = root; pp != root + LARGE_PAGE_FRAMES; pp++) {
    mark_free(pp);
    page_unlock(pp);
  }
  page_add(&large_list, root);
  count_freed(LARGE_PAGE_FRAMES);
}

namespace {

// page_unlock() of a page that the caller holds exclusively, as it holds every page of its batch, but for its count of
// exclusive holds, which goes down once for the batch.
[[gnu::always_inline]] inline void unlock_own_page(page_t* pp) {
  MutexGuard guard{page_lock_mutex(pp), known_adaptive};
  ASSERT(lock_holders(pp) == lock_as_writer());
  set_lock_holders(pp, 0);
  announce_change(pp);
}

// The named pages of a batch leave their vnodes' rings, each run of pages of one vnode in one hold of its page mutex:
// an unmap's pages are all named on the swap vnode of their slots' region, whose mutex every processor that faults or
// unmaps anonymous memory takes.
[[gnu::always_inline]] inline void leave_rings(page_t* pp) {
  while (pp != nullptr) {
    vnode* const vp = pp->p_vnode;
    if (vp == nullptr) {
      pp = pp->p_next;
      continue;
    }
    MutexGuard guard{vnode_mutex(vp), known_adaptive};
    for (; pp != nullptr && pp->p_vnode == vp; pp = pp->p_next) leave_ring(pp);
  }
}

}  // namespace

// The chain joins the base list at its head, in its own order. Its pages, marked free and unlocked, may be taken only
// with free_lock, which is held until they are on the list.
void free_list_put_batch(page_t* pages, pgcnt_t count) {
  leave_rings(pages);
  MutexGuard guard{free_lock};
  page_t* last = nullptr;
  for (page_t* pp = pages; pp != nullptr; last = pp, pp = pp->p_next) {
    ASSERT(pp->p_vnode == nullptr && pp->p_szc == 0);
    pp->p_prev = last;
    mark_free(pp);
    unlock_own_page(pp);
  }
  curthread->t_kpri_req -= count;
  add_chain(&base_list, pages, last);
  count_freed(count);
}

// A page taken back uses a free frame as a new one does, so it leaves the same floor: else look-ups of cached pages
// could take the pages kept for the page daemon, which needs them to free any.
bool free_list_reclaim(page_t* pp, PageCreate flags) {
  MutexGuard guard{free_lock};
  if (!page_is_free(pp)) return true;  // another reader was first
  if (!can_spare(1, flags)) return false;
  if (pp->p_szc != 0) split_group(group_root(pp));
  remove_free(pp);
  curcpu()->cpu_vminfo.pgrec++;
  curcpu()->cpu_vminfo.pgfrec++;
  return true;
}

bool page_create_wait(pgcnt_t npages, PageCreate flags) {
  MutexGuard guard{free_lock};
  while (!can_spare(npages, flags)) {
    if (!has(flags, PageCreate::wait)) return false;
    wait_for_memory(npages);
  }
  return true;
}

page_t* page_get_freelist(unsigned szc) {
  if (szc == 0) return free_list_take(PageCreate::none);

  MutexGuard guard{free_lock};
  page_t* root = can_spare(LARGE_PAGE_FRAMES, PageCreate::none) ? lock_any_group() : nullptr;
  if (root == nullptr) return nullptr;
  for (pgcnt_t i = 0; i < LARGE_PAGE_FRAMES; i++) remove_free(root + i);
  guard.unlock();

  for (page_t* pp = root; pp != root + LARGE_PAGE_FRAMES; pp++) {
    if (pp->p_vnode != nullptr) page_hashout(pp);
  }
  set_group_size(root, LARGE_PAGE_SZC);
  return root;
}

void page_promote_size(page_t* root, unsigned szc) {
  if (szc != 0 || root != group_root(root) || root->p_pagenum + LARGE_PAGE_FRAMES > total_pages) return;
  MutexGuard guard{free_lock};
  if (root->p_szc != 0 || !group_is_free(root, false)) return;
  for (pgcnt_t i = 0; i < LARGE_PAGE_FRAMES; i++) page_sub(&base_list, root + i);
  set_group_size(root, LARGE_PAGE_SZC);
  page_append(&large_list, root);
}

// Waiters differ in what they need and may take, so each tick lets them all look for themselves.
void set_freemem() {
  if (read_once(needfree) == 0) return;
  MutexGuard guard{free_lock};
  if (freemem != 0) cv_broadcast(&memory_freed);
}
