// A new page of the swap file system, made inline where anonymous memory needs one.
#pragma once

#include <kplt/memory.h>
#include <kplt/page.h>

// How the swap file system makes its pages: a stack must lie where memory is never taken out of the machine.
inline PageCreate swap_create_flags(const seg* sp) {
  return PageCreate::exclusive | PageCreate::wait | (sp == segkp ? PageCreate::no_reloc : PageCreate::none);
}

// Makes the page of a free name, exclusively locked, as the swap file system's getpage makes it for S_CREATE: a page
// that nobody has had needs no reading. Null if the name is taken; the caller then asks getpage, which finds the page.
[[gnu::always_inline]] inline page_t* swap_create_page(vnode* vp, u_offset_t offset, seg* sp, caddr_t addr) {
  page_t* pp = page_create_va(vp, offset, PAGESIZE, swap_create_flags(sp), sp, addr);
  if (pp != nullptr) page_io_unlock_exclusive(pp);  // a new page is its maker's alone
  return pp;
}
