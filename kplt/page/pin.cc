// Locking pages in memory, and what that costs of availrmem. freemem_lock guards everything here.
//
// However many plain locks a page has, they cost one unit together. Each copy-on-write lock costs one of its own, for
// the copy that its holder may come to need.
#include <os/log/cmn_err.h>

#include "internal.h"

kmutex_t freemem_lock;
pgcnt_t availrmem;
pgcnt_t availrmem_initial;
pgcnt_t pages_pp_maximum;

namespace {

// The kernel's own pages cannot wait for reservations to be given up, and most reservations are never used. So it takes
// what it needs, and owes what availrmem could not cover.
pgcnt_t kernel_debt;

bool can_charge(pgcnt_t units) { return units == 0 || availrmem >= pages_pp_maximum + units; }

bool has_room(const page_t* pp, uint16_t count) {
  if (count != UINT16_MAX) return true;
  cmn_err(Severity::warning, "Page lock limit reached on pfn 0x%x", pp->p_pagenum);
  return false;
}

void add_plain_lock(page_t* pp, bool charge) {
  pp->p_lckcnt++;
  if (charge && !std::exchange(pp->p_lock_charged, true)) availrmem--;
}

void add_cow_lock(page_t* pp) {
  pp->p_cowcnt++;
  availrmem--;
}

void drop_lock(page_t* pp, bool cow) {
  if (cow && pp->p_cowcnt != 0) {
    pp->p_cowcnt--;
    availrmem++;
  } else if (!cow && pp->p_lckcnt != 0 && --pp->p_lckcnt == 0 && std::exchange(pp->p_lock_charged, false)) {
    availrmem++;
  }
}

// Turns one lock of each page into the other kind, or changes nothing.
bool convert_locks(page_t** list, bool to_cow) {
  MutexGuard guard{freemem_lock};
  pgcnt_t cost = 0;
  for (page_t** at = list; *at != nullptr; at++) {
    const page_t* pp = *at;
    if (!has_room(pp, to_cow ? pp->p_cowcnt : pp->p_lckcnt)) return false;
    if (to_cow && !(pp->p_lckcnt == 1 && pp->p_lock_charged)) cost++;
  }
  if (!can_charge(cost)) return false;

  for (page_t** at = list; *at != nullptr; at++) {
    page_t* pp = *at;
    if ((to_cow ? pp->p_lckcnt : pp->p_cowcnt) == 0) continue;  // the page that was locked has since been destroyed
    drop_lock(pp, !to_cow);
    to_cow ? add_cow_lock(pp) : add_plain_lock(pp, true);
  }
  return true;
}

bool convert_lock(page_t* pp, bool to_cow) {
  page_t* list[] = {pp, nullptr};
  return convert_locks(list, to_cow);
}

}  // namespace

bool page_pp_lock(page_t* pp, bool cow, bool kernel) {
  MutexGuard guard{freemem_lock};
  const bool costs = cow || (!kernel && !pp->p_lock_charged);
  if (!has_room(pp, cow ? pp->p_cowcnt : pp->p_lckcnt) || !can_charge(costs)) return false;
  cow ? add_cow_lock(pp) : add_plain_lock(pp, !kernel);
  return true;
}

void page_pp_unlock(page_t* pp, bool cow, bool /*kernel: the page knows whether it was charged*/) {
  MutexGuard guard{freemem_lock};
  drop_lock(pp, cow);
}

void page_pp_useclaim(page_t* old_page, page_t* new_page, bool cow) {
  MutexGuard guard{freemem_lock};
  availrmem++;  // the caller's unit, which pays for the new lock
  cow ? add_cow_lock(new_page) : add_plain_lock(new_page, true);
  drop_lock(old_page, cow);
}

bool page_addclaim(page_t* pp) { return convert_lock(pp, true); }
bool page_subclaim(page_t* pp) { return convert_lock(pp, false); }
bool page_addclaim_pages(page_t** list) { return convert_locks(list, true); }
bool page_subclaim_pages(page_t** list) { return convert_locks(list, false); }

void page_pp_drop_all(page_t* pp) {
  MutexGuard guard{freemem_lock};
  availrmem += pp->p_cowcnt + pp->p_lock_charged;
  pp->p_lckcnt = pp->p_cowcnt = 0;
  pp->p_lock_charged = false;
}

void charge_kernel_page() {
  MutexGuard guard{freemem_lock};
  availrmem != 0 ? availrmem-- : kernel_debt++;
}

void refund_kernel_page() {
  MutexGuard guard{freemem_lock};
  kernel_debt != 0 ? kernel_debt-- : availrmem++;
}
