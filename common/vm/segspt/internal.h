// The record of a shared-memory object, and what its files ask of each other.
//
// Lock order: an attachment's address space, spt_lock, the anon map's lock, a slot lock. The object's own address space
// has one segment, which never changes while anything is attached, and needs no lock.
#pragma once

#include <fs/vnode.h>
#include <kplt/atomic.h>
#include <kplt/hat.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <os/guards.h>
#include <vm/as.h>
#include <vm/seg_spt.h>
#include <vm/seg_vn.h>

#include <span>

struct spt_data {
  vnode_t spt_vp;  // only an identity
  anon_map* spt_amp;
  size_t spt_realsize;
  Prot spt_prot;
  SptFlags spt_flags;

  kmutex_t spt_lock;         // guards the rest, and the attachments' locks in memory
  page_t** spt_ppa;          // the pages, share-locked, while the page-lock cache has the list; holes if pageable
  size_t spt_pcachecnt;      // the cache's entries for it, one an attachment
  bool spt_ppa_stale;        // which pages are locked has changed since it was made
  uint16_t* spt_ppa_lckcnt;  // if pageable: for each page, the attachments that have locked it

  bool is_pageable() const { return has(spt_flags, SptFlags::pageable); }
  // Otherwise its pages and translations are locked for life.
  bool loads_on_fault() const { return is_pageable() || hat_supported(HatFeature::dynamic_ism_unmap); }
  pgcnt_t npages() const { return btop(spt_realsize); }
  anon* slot(pgcnt_t index) const { return anon_get_ptr(spt_amp->ahp, index); }
};

inline shm_data* attachment_of(const seg* sp) { return static_cast<shm_data*>(sp->s_data); }
inline spt_data* object_data(const seg* sptseg) { return static_cast<spt_data*>(sptseg->s_data); }
inline spt_data* object_of(const seg* attachment) { return object_data(attachment_of(attachment)->shm_sptseg); }

inline bool is_within_object(const seg* sp, caddr_t addr, size_t len) {
  return seg_page(sp, addr) + btopr(len) <= object_of(sp)->npages();
}

// A run of an object's pages.
struct PageRun {
  pgcnt_t first;
  pgcnt_t count;

  pgcnt_t end() const { return first + count; }
};

// The large pages that a range of an attachment touches, as far as the object goes.
inline PageRun whole_pages_of(const seg* sp, caddr_t addr, size_t len) {
  const pgcnt_t group = page_get_pagecnt(attachment_of(sp)->shm_sptseg->s_szc);
  const pgcnt_t first = round_down(seg_page(sp, addr), group);
  return {first, min(round_up(seg_page(sp, addr) + btopr(len), group), object_of(sp)->npages()) - first};
}

inline void unlock_pages(std::span<page_t* const> list) {
  for (page_t* pp : list) page_unlock(pp);
}

inline void release_softlocks(seg* sp, size_t count) {
  if (atomic_add(&attachment_of(sp)->shm_softlockcnt, -count) == 0) as_wake_unmapper(sp->s_as);
}

// ---- fault.cc

faultcode_t segspt_shmfault(hat* hatp, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw);
// Makes or reads in whole large pages' worth, share-locked. 0 or an error number.
int spt_anon_getpages(seg* sptseg, PageRun run, page_t** list);
// Gives the attachment the translations that the object has in the run.
int share_translations(seg* sp, PageRun run);

// ---- lock.cc

int segspt_shmlockop(seg* sp, caddr_t addr, size_t len, MemFilter filter, MemCommand op, uint32_t* lockmap, size_t pos);
void unlock_attachment(seg* sp);
int segspt_shmpagelock(seg* sp, caddr_t addr, size_t len, page_t*** list, lock_type type, seg_rw rw);
void mark_list_stale(spt_data* object);  // under spt_lock
