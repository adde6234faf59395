// Routing faults to segment drivers, and locking a range of pages for I/O.
#include <kplt/hat.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/debug/tnf.h>
#include <os/ranges.h>
#include <os/thread/lwp.h>
#include <os/time/clock.h>
#include <vm/stats.h>
#include <vm/watch.h>

#include "internal.h"

clock_t deadlk_wait = 1;

namespace as_fault_detail {

constinit tnf_probe_control fault_probe = tnf_probe<TnfSlot::opaque, TnfSlot::number, TnfSlot::number>(
    TNF_ATTRS("address_fault", "address fault_type access ", "vm pagefault"), nullptr);

// Compares the size with the room left, since base + size could overflow. A range that reaches
// exactly to the segment's end does not count.
bool in_file_windows(caddr_t base, size_t size) {
  return segkmap != nullptr && seg_contains(segkmap, base) && size < size_t(seg_end(segkmap) - base);
}

}  // namespace as_fault_detail

namespace {

using as_fault_detail::outlast_deadlock;

constexpr pgcnt_t MAX_FLIP_PAGES = 4;

constinit tnf_probe_control xmmu_fault_probe = tnf_probe<TnfSlot::opaque, TnfSlot::number, TnfSlot::number>(
    TNF_ATTRS("address_fault", "address fault_type access ", "xmmu vm pagefault"), nullptr);

// The ring must be in ascending order of wp_vaddr: the first page above addr ends the search.
bool as_xmmu_is_watchpage(as* space, caddr_t addr) {
  for (const watched_page& watched : ring<&watched_page::wp_forw>(space->a_wpage)) {
    if (addr < watched.wp_vaddr) break;
    if (addr < watched.wp_vaddr + PAGESIZE) return true;
  }
  return false;
}

// Asks the driver for its own list of the pages, if one segment holds them all.
int lock_through_driver(as* space, page*** list, caddr_t addr, size_t size, seg_rw rw) {
  const PageRange range{addr, size};
  ReadGuard tree{space->a_lock};
  seg* sp = as_findseg(space, addr, false);
  if (sp == nullptr || !seg_contains(sp, addr) || size > size_t(seg_end(sp) - addr)) return ENOTSUP;
  return sp->s_ops->pagelock(sp, range.base, range.len, list, L_PAGELOCK, rw);
}

// Takes no lock: the caller holds a_lock, and the segment that supplied the list must still be
// mapped at addr.
void return_list(as* space, page** list, caddr_t addr, size_t size, lock_type type, seg_rw rw) {
  const PageRange range{addr, size};
  seg* sp = as_findseg(space, addr, false);
  sp->s_ops->pagelock(sp, range.base, range.len, &list, type, rw);
}

}  // namespace

faultcode_t as_fault(hat* hatp, as* space, caddr_t addr, size_t size, fault_type type, seg_rw rw) {
  return as_fault_inline(hatp, space, addr, size, type, rw);
}

faultcode_t as_xmmu_fault(as* space, caddr_t addr, seg_rw rw) {
  const caddr_t base = round_down(addr, PAGESIZE);
  // The lock is taken anew in each attempt, so the watch test and the segment lookup are repeated
  // with it.
  return outlast_deadlock([&] {
    tnf_fire(xmmu_fault_probe, addr, F_INVAL, rw);
    ReadGuard tree{space->a_lock};
    if (as_xmmu_is_watchpage(space, base)) return Fault::unsupported;
    seg* sp = as_segat(space, base);
    return sp == nullptr ? Fault::no_mapping : sp->s_ops->fault(space->a_hat, sp, base, PAGESIZE, F_INVAL, rw);
  });
}

faultcode_t as_faulta(as* space, caddr_t addr, size_t size) {
  return outlast_deadlock([&] {
    as_fault_detail::NoStop no_stop;
    ReadGuard tree{space->a_lock};
    return each_piece(space, PageRange{addr, size}, Fault::no_mapping, [](seg* sp, caddr_t base, size_t len) {
      faultcode_t code = Fault::none;
      // Goes page by page and stops at the first failure; pages already handed to the driver are
      // not undone.
      for (size_t done = 0; done < len && !failed(code); done += PAGESIZE) code = sp->s_ops->faulta(sp, base + done);
      return code;
    });
  });
}

int f_decode(faultcode_t code) {
  switch (fault_kind(code)) {
    case Fault::none: return 0;
    case Fault::object: return fault_errno(code);
    case Fault::protection: return EACCES;
    default: return EFAULT;
  }
}

// Tries the driver's list first. ENOTSUP goes straight to soft-locking; any other error faults the
// pages in and tries the driver once more. If that fails too, the range is soft-locked and *list
// is null, by which as_pageunlock tells how to undo it.
int as_pagelock(as* space, page*** list, caddr_t addr, size_t size, seg_rw rw) {
  const int error = lock_through_driver(space, list, addr, size, rw);
  if (error == 0) return 0;
  if (error != ENOTSUP) {
    // Drivers list only pages that are present.
    const faultcode_t code = as_fault(space->a_hat, space, addr, size, F_INVAL, rw);
    if (failed(code)) return f_decode(code);
    // a_lock is not held between the fault and this call, so the pages may be gone again; an error
    // here falls through to the soft lock.
    if (lock_through_driver(space, list, addr, size, rw) == 0) return 0;
  }
  *list = nullptr;
  return f_decode(as_fault(space->a_hat, space, addr, size, F_SOFTLOCK, rw));
}

void as_pageunlock(as* space, page** list, caddr_t addr, size_t size, seg_rw rw) {
  if (list == nullptr) {
    as_fault(space->a_hat, space, addr, size, F_SOFTUNLOCK, rw);
    return;
  }
  ReadGuard tree{space->a_lock};
  return_list(space, list, addr, size, L_PAGEUNLOCK, rw);
}

// Unlike as_pageunlock, leaves a_lock to the caller: the cache's purge already holds it as reader,
// and entering again could block behind a waiting writer.
void as_pagereclaim(as* space, page** list, caddr_t addr, size_t size, seg_rw rw) {
  return_list(space, list, addr, size, L_PAGERECLAIM, rw);
}

faultcode_t as_pageflip(as* space, caddr_t user, caddr_t kernel, size_t* len) {
  if (space->a_wpage != nullptr) return Fault::unsupported;

  page* user_pages[MAX_FLIP_PAGES];
  page* kernel_pages[MAX_FLIP_PAGES];
  const size_t asked = min(*len, ptob(MAX_FLIP_PAGES));
  size_t left = asked;
  const faultcode_t code = hat_pageflip(space->a_hat, user, kernel, &left, user_pages, kernel_pages);
  // Only the pairs that the hat finished are flipped, even if it failed part-way. With *len at 6
  // pages, asked is 4; if left comes back as 1 page, pairs 2, 1 and 0 are flipped and *len ends at
  // 3 pages.
  for (pgcnt_t i = btop(asked - left); i-- > 0;) page_flip(user_pages[i], kernel_pages[i]);
  *len -= asked - left;
  return code;
}
