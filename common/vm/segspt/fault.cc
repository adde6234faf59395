// Faults on an attachment. They deal in the object's whole large pages, and load the object's translations first.
#include <os/proc/cred.h>
#include <vm/pvn.h>

#include "internal.h"

namespace {

// An address in the object's own address space, not in an attachment's.
caddr_t address_in(const seg* sptseg, pgcnt_t index) { return sptseg->s_base + ptob(index); }

// One group of slots, as a large page if that can be had.
int get_group(seg* sptseg, PageRun group, page_t** list) {
  const spt_data* object = object_data(sptseg);
  const SizeFallback fallback = segvn_size_fallback();
  AnonSlotGuard slots{object->spt_amp, group.first};
  // Only a full group can be one large page. If a group is 512 pages, a run of 1100 ends in a
  // group of 76, which starts with the smallest size.
  uint_t szc = group.count == page_get_pagecnt(sptseg->s_szc) ? sptseg->s_szc : 0;
  for (pgcnt_t got = 0; got < group.count;) {
    Prot allowed;
    uint_t found_szc = ANON_NO_SIZE;
    const pgcnt_t index = group.first + got;
    const int result =
        anon_map_getpages(object->spt_amp, index, szc, sptseg, address_in(sptseg, index), object->spt_prot, &allowed,
                          list + got, &found_szc, nullptr, S_READ, false, fallback, kcred);
    if (result == 0) {
      got += page_get_pagecnt(szc);
      continue;
    }
    // When told to try smaller, the pages so far are kept and the next call goes on from the same
    // index. Any other failure drops them and starts the group afresh, so no locks are left when
    // an error is returned.
    if (result != ANON_TRY_SMALLER) unlock_pages({list, std::exchange(got, 0)});
    if (result > 0) return result;
    szc = anon_next_size(result, szc, found_szc, sptseg->s_szc, fallback);
  }
  return 0;
}

// With `lock` the pages and the object's translations stay locked.
int load_run(seg* sp, PageRun run, bool lock) {
  seg* sptseg = attachment_of(sp)->shm_sptseg;
  const spt_data* object = object_data(sptseg);
  if (lgrp_optimizations()) {
    page_migrate(sp, sp->s_base + ptob(run.first), ptob(run.count), object->spt_amp, run.first, nullptr, 0,
                 MapFlags::shared, lock);
  }
  const KmemBuffer<page_t*> list{run.count};
  // On error no page is left locked, so there is nothing to undo.
  if (const int error = spt_anon_getpages(sptseg, run, list.get())) return error;
  hat_memload_array(sptseg->s_as->a_hat, address_in(sptseg, run.first), ptob(run.count), list.get(), object->spt_prot,
                    lock ? HatLoad::share | HatLoad::lock : HatLoad::share);
  // Comes after the load, since the attachment is given what the object's translations hold by
  // then.
  if (share_translations(sp, run) != 0) panic("hat_share err in DISM fault");
  if (!lock) unlock_pages(list);
  return 0;
}

// Undoes load_run() with `lock`. The list of pages was not kept, so they are found again through
// their slots. Their share locks should have kept them there, hence the panic if one is gone.
void unlock_run(seg* sptseg, PageRun run, seg_rw rw) {
  const spt_data* object = object_data(sptseg);
  hat_unlock(sptseg->s_as->a_hat, address_in(sptseg, run.first), ptob(run.count));
  ReadGuard map{object->spt_amp->a_rwlock};
  for (pgcnt_t index = run.first; index < run.end(); index++) {
    const anon* ap = object->slot(index);
    page_t* pp = page_find(ap->an_vp, ap->an_off);
    if (pp == nullptr) {
      panic("segspt_softunlock: addr %p, ap %p, vp %p, off %llx", address_in(sptseg, index), ap, ap->an_vp,
            u_offset_t{ap->an_off});
    }
    // The access is recorded while the page is still locked.
    hat_page_setattr(pp, attributes_of(rw));
    page_unlock(pp);
  }
}

void segspt_softunlock(seg* sp, PageRun run, seg_rw rw) {
  if (object_of(sp)->loads_on_fault()) unlock_run(attachment_of(sp)->shm_sptseg, run, rw);
  // Last, because a count of zero wakes a thread waiting to unmap, which may then take the
  // attachment apart.
  release_softlocks(sp, run.count);
}

// The object allows the access.
faultcode_t resolve(seg* sp, PageRun run, fault_type type, seg_rw rw) {
  const spt_data* object = object_of(sp);
  switch (type) {
    case F_INVAL:
      if (object->loads_on_fault()) return object_fault(load_run(sp, run, false));
      // Here the object's translations are already in place, so one fault shares them all.
      if (share_translations(sp, {0, object->npages()}) != 0) panic("hat_share error in ISM fault");
      break;
    case F_SOFTLOCK:
      if (const int error = object->loads_on_fault() ? load_run(sp, run, true) : 0) return object_fault(error);
      // Counted only once the load has succeeded, so a failed soft lock has nothing to release.
      atomic_add(&attachment_of(sp)->shm_softlockcnt, run.count);
      break;
    case F_SOFTUNLOCK: segspt_softunlock(sp, run, rw); break;
    case F_PROT: break;
  }
  return Fault::none;
}

// A pageable object's memory is not paid for in advance, so its soft locks come out of availrmem.
faultcode_t segspt_dismfault(seg* sp, PageRun run, fault_type type, seg_rw rw) {
  if (type == F_SOFTLOCK) {
    MutexGuard guard{freemem_lock};
    // The pages are claimed before the load, so that concurrent lockers cannot together go below
    // the reserve. With availrmem 1000 and t_minarmem 200, a run of 512 passes and leaves 488; a
    // second would need 712 and gets ENOMEM.
    if (availrmem < tune.t_minarmem + run.count) return object_fault(ENOMEM);
    availrmem -= run.count;
  }
  const faultcode_t code = resolve(sp, run, type, rw);
  // Repaid on unlocking, or at once if locking failed. Lock and unlock must name the same range,
  // so that both round to the same count.
  if (type == F_SOFTUNLOCK || (type == F_SOFTLOCK && failed(code))) {
    MutexGuard guard{freemem_lock};
    availrmem += run.count;
  }
  return code;
}

}  // namespace

int spt_anon_getpages(seg* sptseg, PageRun run, page_t** list) {
  const pgcnt_t group = page_get_pagecnt(sptseg->s_szc);
  ReadGuard map{object_data(sptseg)->spt_amp->a_rwlock};
  for (pgcnt_t got = 0; got < run.count; got += group) {
    if (const int error = get_group(sptseg, {run.first + got, min(group, run.count - got)}, list + got)) {
      // The failing group has released its own pages; only those of the groups before it remain.
      unlock_pages({list, got});
      return error;
    }
  }
  return 0;
}

// The attachment may be shorter than the object.
int share_translations(seg* sp, PageRun run) {
  // A page has the same index in object and attachment, so one run serves for both addresses. It
  // is cut at the segment's end: {8, 8} in a 10-page segment shares 2 pages. The run must begin
  // inside the segment.
  const seg* sptseg = attachment_of(sp)->shm_sptseg;
  return hat_share(sp->s_as->a_hat, sp->s_base + ptob(run.first), sptseg->s_as->a_hat, address_in(sptseg, run.first),
                   ptob(min(run.end(), seg_pages(sp)) - run.first));
}

faultcode_t segspt_shmfault(hat*, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw) {
  if (!is_within_object(sp, addr, len)) return Fault::no_mapping;
  const spt_data* object = object_of(sp);
  // An unlock is let through whatever the access, since it only gives back what an earlier soft
  // lock took.
  if (type != F_SOFTUNLOCK && !has(object->spt_prot, needed_prot(rw))) {
    return rw == S_EXEC && type != F_PROT ? Fault::no_mapping : Fault::protection;
  }
  // Widened to whole large pages: with groups of 512, a fault on page 700 resolves {512, 512}, if
  // the object reaches that far.
  const PageRun run = whole_pages_of(sp, addr, len);
  return object->is_pageable() ? segspt_dismfault(sp, run, type, rw) : resolve(sp, run, type, rw);
}
