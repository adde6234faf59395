// Rings of pages, and the walk over all of them.
#include "internal.h"

void page_append(page_t** list, page_t* pp) { append_page(list, pp); }

// In a ring the slot before the head is also the tail, so this is an append that then moves the
// head.
void page_add(page_t** list, page_t* pp) { add_page(list, pp); }

void page_sub(page_t** list, page_t* pp) { remove_page(list, pp); }

void page_vpadd(page_t** list, page_t* pp) { add_vnode_page(list, pp); }

void page_vpsub(page_t** list, page_t* pp) { remove_vnode_page(list, pp); }

page_t* page_next_scan_large(page_scan* scan, pgcnt_t* stepped) {
  page_t* pp = &page_frames[scan->next];
  // Read without the page's lock, so the size may be stale. Starting 3 frames into a large page,
  // the step is LARGE_PAGE_FRAMES - 3, which reaches the next group's first frame.
  const pgcnt_t frames = read_once(pp->p_szc) == 0 ? 1 : LARGE_PAGE_FRAMES - scan->next % LARGE_PAGE_FRAMES;
  *stepped += frames;
  // Wraps around, so the walk has no end of its own; `stepped` accumulates across calls.
  scan->next = (scan->next + frames) % total_pages;
  return pp;
}
