// What the files of the page layer ask of each other.
//
// Lock order: a hash lock or a vnode's page mutex (never both), the free lists' lock, the mutex behind a page's locks.
#pragma once

#include <fs/vnode.h>
#include <kplt/hat.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <os/guards.h>
#include <os/ranges.h>

#include <utility>

inline page_t* group_root(page_t* pp) { return pp - pp->p_pagenum % LARGE_PAGE_FRAMES; }

// ---- list.cc

template <auto Next, auto Previous>
[[gnu::always_inline]] inline void ring_append(page_t** list, page_t* pp) {
  page_t* head = *list;
  if (head == nullptr) {
    *list = pp->*Next = pp->*Previous = pp;
    return;
  }
  pp->*Next = head;
  pp->*Previous = head->*Previous;
  head->*Previous->*Next = pp;
  head->*Previous = pp;
}

template <auto Next, auto Previous>
[[gnu::always_inline]] inline void ring_remove(page_t** list, page_t* pp) {
  if (*list == pp) *list = pp->*Next == pp ? nullptr : pp->*Next;
  pp->*Previous->*Next = pp->*Next;
  pp->*Next->*Previous = pp->*Previous;
  pp->*Next = pp->*Previous = pp;
}

// page_append(), page_add(), page_sub(), page_vpadd() and page_vpsub(), inline for the page layer's own steps: a page
// joins or leaves a ring four times between a fault and an unmap, and a call each time costs as much as the link.
[[gnu::always_inline]] inline void append_page(page_t** list, page_t* pp) {
  ring_append<&page::p_next, &page::p_prev>(list, pp);
}
[[gnu::always_inline]] inline void add_page(page_t** list, page_t* pp) {
  append_page(list, pp);
  *list = pp;
}
// Puts the pages from `first` to `last`, linked both ways but not yet a ring, at the head of `list`.
inline void add_chain(page_t** list, page_t* first, page_t* last) {
  page_t* const head = *list;
  page_t* const tail = head != nullptr ? head->p_prev : last;
  first->p_prev = tail;
  tail->p_next = first;
  if (head != nullptr) head->p_prev = last;
  last->p_next = head != nullptr ? head : first;
  *list = first;
}

[[gnu::always_inline]] inline void remove_page(page_t** list, page_t* pp) {
  ring_remove<&page::p_next, &page::p_prev>(list, pp);
}
[[gnu::always_inline]] inline void add_vnode_page(page_t** list, page_t* pp) {
  ring_append<&page::p_vpnext, &page::p_vpprev>(list, pp);
  *list = pp;
}
[[gnu::always_inline]] inline void remove_vnode_page(page_t** list, page_t* pp) {
  ring_remove<&page::p_vpnext, &page::p_vpprev>(list, pp);
}

// ---- lock.cc

// Takes a free page that the caller has just locked off the free list, if memory can spare it to the caller as a new
// page with these flags (see free_list_reclaim). If not, the page lock is let go, and `lock` (held, or null) with it
// while the caller waits for memory; the result is false then, and the caller looks for the page again: it keeps its
// name while it is free, so a look-up finds it unless its frame was needed meanwhile.
bool reclaim_or_wait(page_t* pp, kmutex_t* lock, PageCreate flags = PageCreate::wait);

// The page lock's word and its waiters are guarded by a mutex that the page shares with others.
constexpr size_t PAGE_LOCK_MUTEXES = 256;
extern LineMutex page_lock_mutexes[PAGE_LOCK_MUTEXES];
inline kmutex_t& page_lock_mutex(const page_t* pp) {
  return page_lock_mutexes[pp->p_pagenum % PAGE_LOCK_MUTEXES].mutex;
}

inline uint32_t lock_holders(const page_t* pp) { return pp->p_selock & ~SELOCK_WAITERS; }
inline void set_lock_holders(page_t* pp, uint32_t value) { pp->p_selock = (pp->p_selock & SELOCK_WAITERS) | value; }
inline uint32_t lock_as_writer() { return SELOCK_WRITER | thread_tag(curthread); }

inline void become_writer(page_t* pp) {
  set_lock_holders(pp, lock_as_writer());
  curthread->t_kpri_req++;
}

// The caller holds the page's mutex.
[[gnu::always_inline]] inline bool take_page_lock(page_t* pp, se_t se) {
  if (se == SE_SHARED) {
    if (page_is_exclusive(pp)) return false;
    pp->p_selock++;
    return true;
  }
  if (page_is_locked(pp)) return false;
  become_writer(pp);
  return true;
}

// The caller holds the page's mutex.
inline void stop_being_writer(page_t* pp, uint32_t next_holders) {
  if (lock_holders(pp) == lock_as_writer()) curthread->t_kpri_req--;
  set_lock_holders(pp, next_holders);
}

// The caller holds the page's mutex.
[[gnu::always_inline]] inline void announce_change(page_t* pp) {
  if ((pp->p_selock & SELOCK_WAITERS) == 0) return;
  pp->p_selock &= ~SELOCK_WAITERS;
  cv_broadcast(&pp->p_cv);
}

// The rest of page_unlock(), with the page's mutex held.
[[gnu::always_inline]] inline void let_go_of_page(page_t* pp) {
  if (!page_is_locked(pp)) panic("page_unlock: page %p is not locked", pp);
  if (page_is_exclusive(pp)) {
    stop_being_writer(pp, 0);
  } else {
    pp->p_selock--;
  }
  if (!page_is_locked(pp)) announce_change(pp);
}

// page_unlock(), inline for the free lists, which let go of each page that they take back.
[[gnu::always_inline]] inline void unlock_page(page_t* pp) {
  MutexGuard guard{page_lock_mutex(pp), known_adaptive};
  let_go_of_page(pp);
}

// page_trylock(), inline for the free lists and for looking a page up: taking a frame is the deepest step of a fault,
// and a call fewer there spills a window fewer.
[[gnu::always_inline]] inline bool try_lock_page(page_t* pp, se_t se) {
  MutexGuard guard{page_lock_mutex(pp), known_adaptive};
  return take_page_lock(pp, se);
}

// Locks all the frames of a group but `except` exclusively, or none.
bool page_trylock_group(page_t* root, const page_t* except);

// ---- names.cc

size_t page_hash_size(pgcnt_t npages);  // in bytes
void page_hash_init(void* table, pgcnt_t npages);
// Names an exclusively locked page. False if the name is taken.
bool page_hashin(page_t* pp, vnode* vp, u_offset_t off);
// page_lookup(SE_EXCL) for a creation that takes over a page of the name: a free one is taken back at the floor of the
// creation's own flags, as a new frame would be. Null if there is none, or if it is free and memory cannot spare it to
// a creation that may not wait: waiting for memory there would be the very wait that its caller declined.
page_t* lookup_to_create(vnode* vp, u_offset_t off, PageCreate flags);

// The hash of names. Each chain is guarded by one of the locks, which many chains share.
constexpr size_t PAGE_HASH_LOCKS = 256;
constexpr uint32_t GOLDEN_RATIO = 0x9e3779b1;
extern page_t** page_hash_table;
extern unsigned page_hash_shift;
extern LineMutex page_hash_locks[PAGE_HASH_LOCKS];

[[gnu::always_inline]] inline size_t name_index(const vnode* vp, u_offset_t off) {
  return (reinterpret_cast<uintptr_t>(vp) * GOLDEN_RATIO + uint32_t(off >> PAGESHIFT)) * GOLDEN_RATIO >>
         page_hash_shift;
}
[[gnu::always_inline]] inline kmutex_t& chain_lock(size_t index) {
  return page_hash_locks[index % PAGE_HASH_LOCKS].mutex;
}

// The page of that name on the chain that starts at `pp`, or null. The offset's lower word tells names apart most
// often, the vnode next, and its upper word, which few files reach, last.
[[gnu::always_inline]] inline page_t* find_on_chain(page_t* pp, const vnode* vp, u_offset_t off) {
  const auto low = uint32_t(off), high = uint32_t(off >> 32);
  while (pp != nullptr && (uint32_t(pp->p_offset) != low || pp->p_vnode != vp || uint32_t(pp->p_offset >> 32) != high))
    pp = pp->p_hash;
  return pp;
}

// The offset of a kernel page that is not in the hash. No name in the hash has it, as their offsets are aligned, so a
// locked page whose name is one the hash could hold is the page that it holds under that name.
constexpr u_offset_t UNHASHED_OFFSET = ~u_offset_t{0};

// find_on_chain() without the chain's lock, for a shared look-up that checks the name again once it holds the page.
// Pages may change their names meanwhile, which can lead the walk onto another chain or round a ring of such changes,
// so it gives up after a few pages. Whatever it follows is a page: the records are never freed, and a chain's links are
// only ever null or a page. A name read torn or stale only makes it miss, or find a page that the check then refuses.
constexpr unsigned UNLOCKED_WALK_STEPS = 8;
// It compares the offset's lower word and the vnode only: the check compares the whole name.
[[gnu::always_inline]] inline page_t* find_on_chain_unlocked(page_t* pp, const vnode* vp, u_offset_t off) {
  const auto low = uint32_t(off);
  for (unsigned steps = UNLOCKED_WALK_STEPS; pp != nullptr; pp = read_once(pp->p_hash)) {
    if (uint32_t(pp->p_offset) == low && pp->p_vnode == vp) return pp;
    if (--steps == 0) break;
  }
  return nullptr;
}

// One chain, locked for a scope. Here rather than in names.cc so that making a page can take a frame and name it in one
// hold of the lock.
class NameChain : Immovable {
 public:
  [[gnu::always_inline]] NameChain(const vnode* vp, u_offset_t off)
      : vp_{vp}, off_{off}, index_{name_index(vp, off)}, guard_{lock(), known_adaptive} {}
  // For a caller that has taken the chain's lock, and hands it over.
  [[gnu::always_inline]] NameChain(const vnode* vp, u_offset_t off, AlreadyHeld)
      : vp_{vp}, off_{off}, index_{name_index(vp, off)}, guard_{lock(), already_held} {}

  kmutex_t& lock() const { return chain_lock(index_); }
  page_t*& head() const { return page_hash_table[index_]; }

  [[gnu::always_inline]] page_t* find() const { return find_on_chain(head(), vp_, off_); }

  // The caller has found that the name is free, and holds the page exclusively. The page joins the chain only once it
  // has its name and link, for the look-ups that walk the chain without its lock.
  [[gnu::always_inline]] void add(page_t* pp, vnode* vp) const {
    pp->p_vnode = vp;
    pp->p_offset = off_;
    pp->p_hash = head();
    asm volatile("" ::: "memory");
    write_once(head(), pp);
  }

 private:
  const vnode* vp_;
  u_offset_t off_;
  size_t index_;
  MutexGuard guard_;
};

// page_vnode_mutex(), inline.
constexpr size_t VNODE_MUTEXES = 128;
extern LineMutex vnode_mutexes[VNODE_MUTEXES];
[[gnu::always_inline]] inline kmutex_t& vnode_mutex(const vnode* vp) {
  return vnode_mutexes[(reinterpret_cast<uintptr_t>(vp) * GOLDEN_RATIO >> 16) % VNODE_MUTEXES].mutex;
}

// The rest of naming a page that has just joined its chain: its vnode's ring.
[[gnu::always_inline]] inline void join_vnode(page_t* pp, vnode* vp) {
  if (has(vp->v_flag, VnodeFlags::swapfs)) pp->p_state |= PageState::swap;
  MutexGuard guard{vnode_mutex(vp), known_adaptive};
  add_vnode_page(&vp->v_pages, pp);
}

// The first half of page_hashout(): the page leaves its chain, and can no longer be found by its name. It keeps the
// name and its place on the vnode's ring until leave_ring().
[[gnu::always_inline]] inline void leave_chain(page_t* pp) {
  ASSERT(page_is_exclusive(pp));
  NameChain chain{pp->p_vnode, pp->p_offset};
  VERIFY(unlink_from_chain<&page::p_hash>(chain.head(), pp));
  pp->p_state &= ~PageState::swap;
}

// The second half, with the vnode's page mutex held.
[[gnu::always_inline]] inline void leave_ring(page_t* pp) {
  vnode* vp = pp->p_vnode;
  pp->p_vnode = nullptr;
  remove_vnode_page(&vp->v_pages, pp);
}

// page_hashout(), inline where a page is destroyed. The ring comes last: a vnode may be freed as soon as its ring is
// empty.
[[gnu::always_inline]] inline void remove_name(page_t* pp) {
  leave_chain(pp);
  MutexGuard guard{vnode_mutex(pp->p_vnode), known_adaptive};
  leave_ring(pp);
}

// ---- free_list.cc

// At start-up: frees the frames [first, end).
void free_list_seed(pfn_t first, pfn_t end);
// A base page, exclusively locked and without a name. Null if the caller may not wait.
page_t* free_list_take(PageCreate flags);
// These free an exclusively locked base page, or a whole large one without names, and release the locks.
void free_list_put(page_t* pp, bool dont_need);
void free_list_put_group(page_t* root);
// Frees a chain of `count` exclusively locked base pages, linked through p_next and ended by null, and releases their
// locks. Those that have a name have left the hash, and leave their vnodes' rings here.
void free_list_put_batch(page_t* pages, pgcnt_t count);
// A batch is let go when it holds this many pages: enough to make one hold of the free lists' lock cheap, few enough
// that a long walk gives memory back as it goes.
constexpr pgcnt_t PAGE_BATCH_SIZE = 64;
// Takes a locked page off the free list, if it is still there. False, with the page left on it, if free memory cannot
// spare it to a caller with these flags: only those who free memory may take the last pages.
bool free_list_reclaim(page_t* pp, PageCreate flags);

// ---- pin.cc

// Drops all of the page's locks in memory, and returns what they cost.
void page_pp_drop_all(page_t* pp);
// The kernel's own pages come out of availrmem.
void charge_kernel_page();
void refund_kernel_page();
