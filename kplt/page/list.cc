// Rings of pages, and the walk over all of them.
#include <kplt/page.h>

namespace {

template <auto Next, auto Previous>
[[gnu::always_inline]] inline void append(page_t** list, page_t* pp) {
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
[[gnu::always_inline]] inline void remove(page_t** list, page_t* pp) {
  if (*list == pp) *list = pp->*Next == pp ? nullptr : pp->*Next;
  pp->*Previous->*Next = pp->*Next;
  pp->*Next->*Previous = pp->*Previous;
  pp->*Next = pp->*Previous = pp;
}

}  // namespace

void page_append(page_t** list, page_t* pp) { append<&page::p_next, &page::p_prev>(list, pp); }

void page_add(page_t** list, page_t* pp) {
  page_append(list, pp);
  *list = pp;
}

void page_sub(page_t** list, page_t* pp) { remove<&page::p_next, &page::p_prev>(list, pp); }

void page_vpadd(page_t** list, page_t* pp) {
  append<&page::p_vpnext, &page::p_vpprev>(list, pp);
  *list = pp;
}

void page_vpsub(page_t** list, page_t* pp) { remove<&page::p_vpnext, &page::p_vpprev>(list, pp); }

page_t* page_next_scan_large(page_scan* scan, pgcnt_t* stepped) {
  page_t* pp = &page_frames[scan->next];
  const pgcnt_t frames = read_once(pp->p_szc) == 0 ? 1 : LARGE_PAGE_FRAMES - scan->next % LARGE_PAGE_FRAMES;
  *stepped += frames;
  scan->next = (scan->next + frames) % total_pages;
  return pp;
}
