// Keeping the protections of watched pages in step with their mappings.
//
// While a page's watch is applied, wp_oprot remembers the mapping's own protection and the segment holds wp_prot. An
// operation that reads or changes protections lifts the watches first and applies them again afterwards.
#include <os/ranges.h>
#include <vm/watch.h>

#include "internal.h"

namespace {

auto watched_pages(as* space) { return ring<&watched_page::wp_forw>(space->a_wpage); }

bool is_applied(const watched_page& watched) { return any(watched.wp_oprot); }

// The machine cannot allow writing without reading, so a read or execute watch takes everything away.
Prot watched_prot(const watched_page& watched, Prot own) {
  if (watched.wp_read != 0 || watched.wp_exec != 0) return own & ~Prot::any_access;
  return watched.wp_write != 0 ? own & ~Prot::write : own;
}

void apply(as* space, watched_page& watched, Prot own) {
  watched.wp_oprot = own;
  watched.wp_prot = watched_prot(watched, own);
  if (watched.wp_prot == own || has(watched.wp_flags, WatchPageFlags::open)) return;
  if (!as_protect_page(space, watched.wp_vaddr, watched.wp_prot)) panic("as_setwatchprot: no seg");
}

void lift(as* space, watched_page& watched) {
  if (!is_applied(watched)) return;
  if (watched.wp_prot != watched.wp_oprot) as_protect_page(space, watched.wp_vaddr, watched.wp_oprot);
  watched.wp_prot = watched.wp_oprot = Prot::none;
}

}  // namespace

bool as_protect_page(as* space, caddr_t addr, Prot prot) {
  for (;;) {
    seg* sp = as_segat(space, addr);
    if (sp == nullptr) return false;
    if (sp->s_ops->setprot(sp, addr, PAGESIZE, prot) != SEG_RETRY) return true;
  }
}

void as_setwatch(as* space) {
  for (watched_page& watched : watched_pages(space)) {
    if (is_applied(watched)) continue;
    seg* sp = as_segat(space, watched.wp_vaddr);
    Prot own;
    if (sp != nullptr && sp->s_ops->getprot(sp, watched.wp_vaddr, 0, &own) == 0) apply(space, watched, own);
  }
}

void as_clearwatch(as* space) {
  for (watched_page& watched : watched_pages(space)) lift(space, watched);
}

void as_setwatchprot(as* space, caddr_t addr, size_t size, Prot prot) {
  const PageRange range{addr, size};
  for (watched_page& watched : watched_pages(space)) {
    if (range.contains(watched.wp_vaddr)) apply(space, watched, prot);
  }
}

void as_clearwatchprot(as* space, caddr_t addr, size_t size) {
  const PageRange range{addr, size};
  for (watched_page& watched : watched_pages(space)) {
    if (range.contains(watched.wp_vaddr)) lift(space, watched);
  }
}
