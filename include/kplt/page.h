// Physical pages. Every frame of memory has a `struct page`; a page that caches something bears a name, the pair
// (vnode, offset), under which it can be looked up.
//
// A page has two locks, and any thread may release either:
//   - the page lock, shared or exclusive. Any hold keeps the page's name and size; changing them takes the exclusive
//   one.
//   - the I/O lock, held on top of the page lock while the contents travel to or from backing store.
// A freed page keeps its name until its frame is needed, so page_lookup() can still reclaim it.
//
// A large page is an aligned group of frames, each with its own record, name and locks, and p_szc set in all of them.
#pragma once

#include <kplt/bytes.h>
#include <kplt/mutex.h>
#include <kplt/panic.h>
#include <os/sync/condvar.h>
#include <os/types.h>

struct seg;
struct vnode;
struct TranslationLink;

enum se_t : int { SE_SHARED = 0, SE_EXCL = 1 };

enum class PageState : uint8_t {
  none = 0,
  swap = 0x10,       // named by the swap file system
  migrating = 0x20,  // never set: all memory is equally near
  no_reloc = 0x40,   // created with PageCreate::no_reloc
  free = 0x80,
};
KIVRA_FLAG_SET(PageState);

enum class PageCreate : uint32_t {
  none = 0,
  exclusive = 0x1,  // fail if a page of that name exists
  wait = 0x2,       // sleep for memory
  urgent = 0x4,     // may take the last free pages
  no_reloc = 0x10,  // the frame must never move
};
KIVRA_FLAG_SET(PageCreate);

enum class PageRelease : int { kept = 1, freed = 2, dirty = 3 };

struct page {
  u_offset_t p_offset;
  vnode* p_vnode;
  page* p_hash;                // next on the name's hash chain
  page *p_vpnext, *p_vpprev;   // the vnode's ring, under page_vnode_mutex()
  page *p_next, *p_prev;       // an I/O list or a free list
  uint32_t p_selock;           // the page lock: see page_is_locked()
  TranslationLink* p_mapping;  // the HAT's list of this page's translations
  uint32_t p_share;            // and its length
  pfn_t p_pagenum;
  uint16_t p_lckcnt;  // locks in memory
  uint16_t p_cowcnt;  // locks that have also paid for a future copy on write
  kcondvar_t p_cv;    // waiters for either lock
  uint8_t p_szc;      // page-size code
  PageState p_state;
  bool p_io_locked;
  bool p_lock_charged;  // p_lckcnt holds a unit of availrmem
  bool p_modified;      // these two belong to the HAT: see hat_page_getattr()
  bool p_referenced;
  uint8_t p_fsdata;  // for the file system that names it, which sets it when it creates the page
};
using page_t = page;

// p_selock: a count of readers, or the writer bit and the writer; either may come with the waiters bit.
constexpr uint32_t SELOCK_WRITER = 0x80000000;
constexpr uint32_t SELOCK_WAITERS = 0x40000000;

constexpr unsigned LARGE_PAGE_SZC = 1;
constexpr pgcnt_t LARGE_PAGE_FRAMES = 16;

// The cursor of a walk with page_next_scan_large().
struct page_scan {
  pfn_t next;
};

extern "C" {

extern page_t* page_frames;  // indexed by frame number
extern pgcnt_t total_pages;  // its length
extern vnode kvp;            // names the kernel's own pages

// Builds the records and free lists from phys_avail: the first step of startup_memory().
void page_init();

// ---- Sizes and frame numbers

inline unsigned page_num_pagesizes() { return LARGE_PAGE_SZC + 1; }
inline pgcnt_t page_get_pagecnt(unsigned szc) { return szc == 0 ? 1 : LARGE_PAGE_FRAMES; }
inline size_t page_get_pagesize(unsigned szc) { return page_get_pagecnt(szc) << PAGESHIFT; }

inline pfn_t page_pptonum(const page_t* pp) { return pp->p_pagenum; }
inline bool pf_is_memory(pfn_t pfn) { return pfn < total_pages; }
inline page_t* page_numtopp_nolock(pfn_t pfn) { return pf_is_memory(pfn) ? &page_frames[pfn] : nullptr; }
// The page of that frame, locked; null if the frame is no memory, or is free.
page_t* page_numtopp(pfn_t pfn, se_t se);

// ---- Locks

inline bool page_is_free(const page_t* pp) { return has(pp->p_state, PageState::free); }
inline bool page_is_locked(const page_t* pp) { return (pp->p_selock & ~SELOCK_WAITERS) != 0; }
inline bool page_is_exclusive(const page_t* pp) { return (pp->p_selock & SELOCK_WRITER) != 0; }
// Locked in memory by page_pp_lock().
inline bool page_is_pinned(const page_t* pp) { return pp->p_lckcnt != 0 || pp->p_cowcnt != 0; }

// Locks the page and, with `reclaim`, takes it off the free list. `lock` is null, or the held mutex under which the
// page was found: if the page is busy, or free when memory is too short to take it back, that mutex is dropped for one
// wait, and the result is false with no page lock taken, since the page may have changed its name meanwhile.
bool page_lock(page_t* pp, se_t se, kmutex_t* lock, bool reclaim);
// Leaves a free page on its free list.
bool page_trylock(page_t* pp, se_t se);
// True if the caller was the only reader, or is the writer already.
bool page_tryupgrade(page_t* pp);
void page_downgrade(page_t* pp);
void page_unlock(page_t* pp);
// An exclusive lock raises its taker's t_kpri_req until that thread releases it. Call this on each page of a transfer
// that another thread may finish: it lowers the count now. Does nothing for a lock that is not the caller's.
void page_hand_over(page_t* pp);

void page_io_lock(page_t* pp);
bool page_io_trylock(page_t* pp);
void page_io_unlock(page_t* pp);
// page_io_unlock() for a page that the caller holds exclusively, as whoever makes one does: only a holder of the page
// lock takes the I/O lock or waits for it, so nobody else can, and a store lets go of it.
inline void page_io_unlock_exclusive(page_t* pp) {
  ASSERT(page_is_exclusive(pp) && pp->p_io_locked);
  pp->p_io_locked = false;
}

// ---- Looking up

// The page, locked and reclaimed if it was free, for a caller that keeps it. Waits for the lock, and for memory if a
// free page cannot be spared: a page taken back uses a frame as a new one does.
page_t* page_lookup(vnode* vp, u_offset_t off, se_t se);
// page_lookup(SE_EXCL) for a caller that finds the page only to destroy or free it, or to push it out and then do so:
// the freeing of a slot or of a shared object's pages, a renamed page's old holder, and a push that leaves memory. Such
// a look-up is a freer's. A free page is taken back even from the last of free memory, since the caller gives it back
// with no wait between: waiting for memory here would wait for the very freeing that gives memory back.
page_t* page_lookup_to_free(vnode* vp, u_offset_t off);
// Null also if the page is busy or free. Uses `vp` only as a key.
page_t* page_lookup_nowait(vnode* vp, u_offset_t off, se_t se);
// The page, which the caller has locked already.
page_t* page_find(vnode* vp, u_offset_t off);
// The page, not locked: only a hint.
page_t* page_exists(vnode* vp, u_offset_t off);
// Whether the page exists and is in use; stores its page-size code.
bool page_exists_forreal(vnode* vp, u_offset_t off, unsigned* szc);
// As page_lookup(), but if there is no such page `newpp` (exclusively locked, without a name) takes the name and is
// returned, I/O-locked. *nreloc is the number of existing pages moved into it: always 0 on this platform.
page_t* page_lookup_create(vnode* vp, u_offset_t off, se_t se, page_t* newpp, spgcnt_t* nreloc);

// ---- Creating

// Pages for [off, off + len) as a list: exclusively locked, I/O-locked and not zeroed. A page that exists already fails
// the call with PageCreate::exclusive, and otherwise joins the list as it is. Null also when memory is short and the
// caller may not wait.
page_t* page_create_va(vnode* vp, u_offset_t off, size_t len, PageCreate flags, seg* segment, caddr_t addr);
// Waits (or, without PageCreate::wait, fails) while taking that many pages would leave too little memory free. It sets
// nothing aside, so there is nothing to give back.
bool page_create_wait(pgcnt_t npages, PageCreate flags);
// The first frame of a page of that size, or null; never waits. Every frame (pp, pp + 1, ...) comes exclusively locked,
// without a name, no longer marked free, and as a list of its own. Give back with page_destroy_pages() or page_free().
page_t* page_get_freelist(unsigned szc);

// A page for the kernel's own use: charged to availrmem, share-locked and in no hash. Null if the caller may not wait.
page_t* page_get_kernel(PageCreate flags);
void page_put_kernel(page_t* pp);

// ---- Names and the end of a page. All take the page exclusively locked; freeing and destroying release that lock.

void page_hashout(page_t* pp);
// Any other page of the new name is destroyed.
void page_rename(page_t* pp, vnode* vp, u_offset_t off);
// Exchanges the names of two pages.
void page_flip(page_t* a, page_t* b);

// The page keeps its name and must be clean; with `dont_need` its frame is the next to be reused.
void page_free(page_t* pp, bool dont_need);
// The page loses its name, translations and locks in memory. With `dont_free` it stays with the caller, locked.
void page_destroy(page_t* pp, bool dont_free);
// For a named page that was found on the free list.
void page_destroy_free(page_t* pp);
// Destroys the large page whose first frame this is; the caller has locked them all.
void page_destroy_pages(page_t* root);
// Base pages destroyed many at a time, as an unmap or an exit empties a range. Each page leaves the hash, so that its
// name finds it no more, and loses its translations and locks in memory at once, as with page_destroy(), and stays
// locked in the batch, where only a walk of its vnode's pages or of the frames can come upon it, and finds it locked.
// When the batch is full and at page_free_batch(), its pages leave their vnodes' rings, each run of one vnode in one
// hold of its page mutex, and the frames go to the free lists together, in one hold of their lock. A batch is its
// thread's own, and so is the exclusive lock of each page in it.
struct PageBatch {
  page_t* pages = nullptr;  // a chain through p_next, the last destroyed first
  pgcnt_t count = 0;
};
void page_destroy_batched(page_t* pp, PageBatch* batch);
// The frames of `count` pages destroyed in a batch, chained through p_next.
void page_free_batched(page_t* pages, pgcnt_t count);
// Inline, as most walks that end a batch, such as an exit's over slots that its parent still shares, destroyed nothing.
// The batch is not to be used again.
inline void page_free_batch(PageBatch* batch) {
  if (batch->pages != nullptr) page_free_batched(batch->pages, batch->count);
}
// page_free() and page_destroy(), through the vnode's dispose operation unless the page has none or is the kernel's.
void page_dispose_free(page_t* pp, bool dont_need);
void page_dispose_destroy(page_t* pp);
// Takes either kind of lock. Frees the page if it is clean and otherwise unused, else only unlocks it.
// Without `check_modified` a modified page is reported as kept, not as dirty.
PageRelease page_release(page_t* pp, bool check_modified);

// Turns the large page that `pp` belongs to into base pages, if its other frames can be locked without waiting.
bool page_try_demote_pages(page_t* pp);
// Joins the free pages of size `szc` that begin at `pp` into one of the next size, if they are all still free. No lock.
void page_promote_size(page_t* pp, unsigned szc);

// ---- Locking in memory. The caller holds the page lock; false means that availrmem is short or a count is full.

// With `cow` the lock also pays for a future copy. With `kernel` the caller has charged availrmem itself.
bool page_pp_lock(page_t* pp, bool cow, bool kernel);
// Does nothing at count 0.
void page_pp_unlock(page_t* pp, bool cow, bool kernel);
// Moves a lock to the page's copy, for which the caller has charged one unit; the old page's unit is returned.
void page_pp_useclaim(page_t* old_page, page_t* new_page, bool cow);
// Turn a plain lock into a `cow` one, and back. The _pages forms take a null-terminated array, and do all or none.
bool page_addclaim(page_t* pp);
bool page_subclaim(page_t* pp);
bool page_addclaim_pages(page_t** list);
bool page_subclaim_pages(page_t** list);

// ---- Lists: rings through p_next, and a vnode's ring through p_vpnext

// Makes `pp` the head.
void page_add(page_t** list, page_t* pp);
void page_append(page_t** list, page_t* pp);
// Leaves `pp` a list of its own.
void page_sub(page_t** list, page_t* pp);
// A ring: after the last page comes the first.
inline page_t* page_list_next(page_t* pp) { return pp->p_next; }

// Puts `pp` before *list, and stores it there.
void page_vpadd(page_t** list, page_t* pp);
void page_vpsub(page_t** list, page_t* pp);
// Guards v_pages. Pages are added at the head.
kmutex_t* page_vnode_mutex(vnode* vp);

// ---- Walking all pages, in a circle

inline page_t* page_first() { return page_frames; }
inline page_t* page_next(page_t* pp) { return pp->p_pagenum + 1 == total_pages ? page_frames : pp + 1; }
inline page_t* page_nextn(page_t* pp, pgcnt_t n) { return &page_frames[(pp->p_pagenum + n) % total_pages]; }
inline void page_next_scan_init(page_scan* scan) { scan->next = 0; }
// The next base page or first frame of a large page. Adds the frames it covers to *stepped.
page_t* page_next_scan_large(page_scan* scan, pgcnt_t* stepped);
inline void prefetch_machpage_r(const page_t*) {}
// The number of file pages that are modified or being written. With `clean_them` it starts writing the former.
pgcnt_t page_busy(bool clean_them);

// ---- Contents

void pagezero(page_t* pp, size_t off, size_t len);
void ppcopy(page_t* from, page_t* to);
// A kernel address for the page, readable and writable, until ppmapout().
inline caddr_t ppmapin(const page_t* pp) { return reinterpret_cast<caddr_t>(PHYSMAP_BASE + ptob(pp->p_pagenum)); }
inline void ppmapout(caddr_t) {}
// pagezero(pp, 0, PAGESIZE), inline: every fresh anonymous page is cleared so, straight from the fault.
[[gnu::always_inline]] inline void pagezero_whole(page_t* pp) { zero_page(ppmapin(pp)); }

}  // extern "C"
