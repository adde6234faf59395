// Locking a shared object's pages: in memory, for an attachment of a pageable one, and as a list for raw I/O.
//
// There is one list for the whole object, which each attachment enters in the page-lock cache. A pageable object's
// lists only the large pages that have something locked in memory, and itself keeps them so.
#include <os/lib/bitmap.h>
#include <os/log/cmn_err.h>

#include "internal.h"

namespace {

constexpr uint16_t MOST_LOCKS = 0xfffe;
constexpr seg_rw ANY_ACCESS = S_OTHER;  // the one list serves for reading and writing

page_t* look_up(const spt_data* object, pgcnt_t index) {
  const anon* ap = object->slot(index);
  return ap != nullptr ? page_lookup(ap->an_vp, ap->an_off, SE_SHARED) : nullptr;
}

// ---- Locks in memory, under spt_lock

int spt_lockpages(seg* sp, PageRun run, page_t** list, uint32_t* lockmap, size_t pos) {
  shm_data* attachment = attachment_of(sp);
  for (pgcnt_t i = 0; i < run.count; i++) {
    const pgcnt_t index = run.first + i;
    uint16_t& count = object_of(sp)->spt_ppa_lckcnt[index];
    if (attachment->shm_vpage[index] || count == MOST_LOCKS) continue;
    if (!page_pp_lock(list[i], false, false)) return EAGAIN;
    if (++count == MOST_LOCKS) {
      cmn_err(Severity::warning, "DISM page lock limit reached on DISM offset 0x%lx\n", ptob(index));
    }
    attachment->shm_vpage[index] = true;
    attachment->shm_lckpgs++;
    if (lockmap != nullptr) bitmap_set(lockmap, pos + i);
  }
  return 0;
}

int lock_range(seg* sp, caddr_t addr, size_t len, uint32_t* lockmap, size_t pos) {
  spt_data* object = object_of(sp);
  const PageRun wanted{seg_page(sp, addr), btopr(len)}, whole = whole_pages_of(sp, addr, len);
  const KmemBuffer<page_t*> list{whole.count, AllocFlags::no_sleep};
  if (!list) return ENOMEM;
  if (const int error = spt_anon_getpages(attachment_of(sp)->shm_sptseg, whole, list.get())) return error;

  MutexGuard guard{object->spt_lock};
  mark_list_stale(object);
  const int error = spt_lockpages(sp, wanted, &list[wanted.first - whole.first], lockmap, pos);
  unlock_pages(list);
  return error;
}

void unlock_run(seg* sp, PageRun run) {
  shm_data* attachment = attachment_of(sp);
  spt_data* object = object_of(sp);
  MutexGuard guard{object->spt_lock};
  if (attachment->shm_lckpgs == 0) return;
  mark_list_stale(object);
  ReadGuard map{object->spt_amp->a_rwlock};
  for (pgcnt_t index = run.first; index < run.end(); index++) {
    if (!std::exchange(attachment->shm_vpage[index], false)) continue;
    page_t* pp = look_up(object, index);
    page_pp_unlock(pp, false, false);
    page_unlock(pp);
    object->spt_ppa_lckcnt[index]--;
    attachment->shm_lckpgs--;
  }
}

// ---- The list, made and freed under spt_lock

void free_list(spt_data* object, PageAttr use) {
  for (page_t* pp : KmemBuffer<page_t*>::adopt(std::exchange(object->spt_ppa, nullptr), object->npages())) {
    if (pp == nullptr) continue;
    if (object->is_pageable()) page_pp_unlock(pp, false, false);
    hat_page_setattr(pp, use);
    page_unlock(pp);
  }
  object->spt_ppa_stale = false;
}

bool list_page(spt_data* object, pgcnt_t index) {
  page_t* pp = look_up(object, index);
  if (pp != nullptr && object->is_pageable() && !page_pp_lock(pp, false, false)) {
    page_unlock(pp);
    return false;
  }
  object->spt_ppa[index] = pp;
  return true;
}

// The page, and the rest of the large page that it is part of.
bool list_whole_page(spt_data* object, pgcnt_t index) {
  if (!list_page(object, index)) return false;
  const page_t* pp = object->spt_ppa[index];
  const pgcnt_t count = pp != nullptr ? page_get_pagecnt(pp->p_szc) : 0;
  for (pgcnt_t i = 0; i < count; i++) {
    const pgcnt_t other = round_down(index, count) + i;
    if (object->spt_ppa[other] == nullptr && !list_page(object, other)) return false;
  }
  return true;
}

bool make_list(spt_data* object) {
  object->spt_ppa = kmem_new_array<page_t*>(object->npages());
  ReadGuard map{object->spt_amp->a_rwlock};
  for (pgcnt_t index = 0; index < object->npages(); index++) {
    const bool wanted = !object->is_pageable() || object->spt_ppa_lckcnt[index] != 0;
    if (!wanted || object->spt_ppa[index] != nullptr || list_whole_page(object, index)) continue;
    free_list(object, PageAttr::none);
    return false;
  }
  return true;
}

// Nobody knows any more what the transfers did, so whatever could be written has been.
void segspt_reclaim(seg* sp, caddr_t, size_t, page_t**, seg_rw) {
  spt_data* object = object_of(sp);
  {
    MutexGuard guard{object->spt_lock};
    if (--object->spt_pcachecnt == 0) {
      free_list(object, has(object->spt_prot, Prot::write) ? PageAttr::both : PageAttr::referenced);
    }
  }
  release_softlocks(sp, 1);
}

// The object's list, in use by the caller until put_list(); or null.
page_t** get_list(seg* sp) {
  spt_data* object = object_of(sp);
  const auto cached = [=] { return seg_plookup(sp, sp->s_base, object->spt_realsize, ANY_ACCESS); };
  if (page_t** list = cached()) return list;
  MutexGuard guard{object->spt_lock};
  if (page_t** list = cached()) return list;

  const PcacheFlags flags = PcacheFlags::wired | (object->is_pageable() ? PcacheFlags::reapable : PcacheFlags::none);
  if (!seg_pinsert_check(sp, object->spt_realsize, flags) || (object->spt_ppa == nullptr && !make_list(object))) {
    return nullptr;
  }
  if (!seg_pinsert(sp, sp->s_base, object->spt_realsize, object->spt_ppa, ANY_ACCESS, flags, segspt_reclaim)) {
    if (object->spt_pcachecnt == 0) free_list(object, PageAttr::none);
    return nullptr;
  }
  object->spt_pcachecnt++;
  atomic_add(&attachment_of(sp)->shm_softlockcnt, 1);
  return object->spt_ppa;
}

void put_list(seg* sp, page_t** list) {
  seg_pinactive(sp, sp->s_base, object_of(sp)->spt_realsize, list, ANY_ACCESS, segspt_reclaim);
  if (has(sp->s_as->a_flags, AsFlags::unmap_wait) && read_once(attachment_of(sp)->shm_softlockcnt) != 0) seg_ppurge(sp);
}

// A pageable object's list has holes, and goes stale when the locks in memory change.
page_t** segspt_dismpagelock(seg* sp, PageRun wanted) {
  if (read_once(object_of(sp)->spt_ppa_stale)) {
    seg_ppurge(sp);
    return nullptr;
  }
  page_t** list = get_list(sp);
  for (pgcnt_t index = wanted.first; list != nullptr && index < wanted.end(); index++) {
    if (list[index] == nullptr) put_list(sp, std::exchange(list, nullptr));
  }
  return list;
}

// Whatever is refused here is left to soft-lock faults, which also report a forbidden access.
int lock_for_transfer(seg* sp, caddr_t addr, size_t len, page_t*** result, seg_rw rw) {
  const spt_data* object = object_of(sp);
  *result = nullptr;
  if (!is_within_object(sp, addr, len) || !has(object->spt_prot, needed_prot(rw))) return ENOTSUP;
  const PageRun wanted{seg_page(sp, addr), btopr(len)};
  page_t** list = object->is_pageable() ? segspt_dismpagelock(sp, wanted) : get_list(sp);
  if (list == nullptr) return ENOTSUP;
  *result = list + wanted.first;
  return 0;
}

}  // namespace

void mark_list_stale(spt_data* object) { object->spt_ppa_stale = object->spt_ppa != nullptr; }

void unlock_attachment(seg* sp) { unlock_run(sp, {0, object_of(sp)->npages()}); }

int segspt_shmlockop(seg* sp, caddr_t addr, size_t len, MemFilter, MemCommand op, uint32_t* lockmap, size_t pos) {
  if (!object_of(sp)->is_pageable() || len == 0) return 0;
  if (!is_within_object(sp, addr, len)) return ENOMEM;
  if (op == MC_UNLOCK) unlock_run(sp, {seg_page(sp, addr), btopr(len)});
  return op == MC_LOCK ? lock_range(sp, addr, len, lockmap, pos) : 0;
}

int segspt_shmpagelock(seg* sp, caddr_t addr, size_t len, page_t*** list, lock_type type, seg_rw rw) {
  switch (type) {
    case L_PAGELOCK: return lock_for_transfer(sp, addr, len, list, rw);
    case L_PAGEUNLOCK: put_list(sp, *list - seg_page(sp, addr)); break;
    case L_PAGERECLAIM: segspt_reclaim(sp, addr, len, *list, rw); break;
  }
  return 0;
}
