// What the files of the page layer ask of each other.
//
// Lock order: a hash lock or a vnode's page mutex (never both), the free lists' lock, the mutex behind a page's locks.
#pragma once

#include <kplt/hat.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <os/guards.h>

inline page_t* group_root(page_t* pp) { return pp - pp->p_pagenum % LARGE_PAGE_FRAMES; }

// ---- lock.cc

// Locks all the frames of a group but `except` exclusively, or none.
bool page_trylock_group(page_t* root, const page_t* except);

// ---- names.cc

size_t page_hash_size(pgcnt_t npages);  // in bytes
void page_hash_init(void* table, pgcnt_t npages);
// Names an exclusively locked page. False if the name is taken.
bool page_hashin(page_t* pp, vnode* vp, u_offset_t off);

// ---- free_list.cc

// At start-up: frees the frames [first, end).
void free_list_seed(pfn_t first, pfn_t end);
// A base page, exclusively locked and without a name. Null if the caller may not wait.
page_t* free_list_take(PageCreate flags);
// These free an exclusively locked base page, or a whole large one without names, and release the locks.
void free_list_put(page_t* pp, bool dont_need);
void free_list_put_group(page_t* root);
// Takes a locked page off the free list, if it is still there.
void free_list_reclaim(page_t* pp);

// ---- pin.cc

// Drops all of the page's locks in memory, and returns what they cost.
void page_pp_drop_all(page_t* pp);
// The kernel's own pages come out of availrmem.
void charge_kernel_page();
void refund_kernel_page();
