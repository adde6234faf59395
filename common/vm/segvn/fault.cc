// Faults on vnode segments. Each page comes from the file, from an anon slot, from a copy of either, or is zero-filled.
//
// Faults on one segment run side by side, with its lock held as reader; the lock on a page's slot decides between them.
#include <kplt/atomic.h>
#include <kplt/memory.h>
#include <vm/anon_zero.h>
#include <vm/pageout.h>
#include <vm/pvn.h>
#include <vm/range.h>

#include "internal.h"

// Tunables.
int stealcow = 1;    // when memory is short, a copy on write may take the file's page instead of copying it
int fltadvice = 1;   // free the pages behind a sequential reader
int enable_mbit_wa;  // keep pages read-only until written, for an MMU whose modified bit cannot be trusted
int segvn_anypgsz;   // step through every page size when the one asked for cannot be had

namespace {

constexpr pgcnt_t READ_AHEAD_PAGES = 8;

// What one fault on base pages was asked for. It stays as it is while the fault runs.
struct Request {
  hat* hatp;
  seg* sp;
  segvn_data* svd;
  caddr_t addr;
  pgcnt_t first;  // page of the segment
  pgcnt_t count;
  fault_type type;
  seg_rw rw;

  caddr_t address_of(pgcnt_t i) const { return sp->s_base + ptob(i); }
  bool softlock() const { return type == F_SOFTLOCK; }
};

// What the file system returned for one fault: share-locked pages, and the protection it allows them. Each page that
// the fault maps is taken from the list; those that came along unasked stay, and are unlocked at the end.
class FilePages : Immovable {
 public:
  FilePages() { small_[0] = nullptr; }
  ~FilePages() {
    if (list_[0] != nullptr) segvn_pagelist_rele();
  }

  Prot prot = Prot::all;

  page_t** room_for(size_t bytes) {
    if (btop(bytes) > READ_AHEAD_PAGES) {
      large_ = KmemBuffer<page_t*>::zeroed(btop(bytes) + 1);
      list_ = large_.get();
    }
    return list_;
  }

  page_t* take(u_offset_t offset) {
    for (page_t** entry = list_; *entry != nullptr; entry++) {
      if (*entry != taken() && (*entry)->p_offset == offset) return std::exchange(*entry, taken());
    }
    panic("segvn_faultpage not found");
  }

  template <typename Visit>
  void each_left(Visit visit) const {
    for (page_t** entry = list_; *entry != nullptr; entry++) {
      if (*entry != taken()) visit(*entry);
    }
  }

 private:
  static page_t* taken() { return reinterpret_cast<page_t*>(-1); }
  void segvn_pagelist_rele() const { each_left(page_unlock); }

  page_t* small_[READ_AHEAD_PAGES + 1];
  KmemBuffer<page_t*> large_;
  page_t** list_ = small_;
};

bool tracks_writes(const page_t* pp) { return enable_mbit_wa != 0 || pvn_sorts_pages(pp->p_vnode); }

// Pages without a reservation do not exist when their mapping is locked, so they are locked as they appear.
bool locks_on_first_touch(const seg* sp) {
  return reserves_lazily(data_of(sp)) && has(sp->s_as->a_flags, AsFlags::lock_future);
}

// ---- Before the pages

// Pages that are no longer shared with anybody need only their protection back.
bool reprotect_in_place(const Request& r) {
  const segvn_data* svd = r.svd;
  if (r.type != F_PROT || r.rw != S_READ) return false;
  if (!is_private(svd) || svd->pageprot || svd->amp == nullptr) return false;
  MapReader map{svd};
  for (pgcnt_t i = r.first; i < r.first + r.count; i++) {
    SlotGuard slot{svd, i};
    const anon* ap = slot_of(svd, i);
    if (ap == nullptr || ap->an_refcnt != 1) return false;
  }
  hat_chgprot(r.sp->s_as->a_hat, r.addr, ptob(r.count), svd->prot);
  return true;
}

// A sequential reader will not come back for the pages behind it. Stops at the first page that is gone already, as
// those before it will be too.
void free_behind(const Request& r) {
  const segvn_data* svd = r.svd;
  if (advice_of(svd, r.first) != Advice::sequential || fltadvice == 0) return;
  for (pgcnt_t i = r.first; i > 1 && advice_of(svd, i - 1) == Advice::sequential; i--) {
    const PageName name = current_name(svd, i - 1);
    page_t* pp = name ? name.lookup_nowait() : nullptr;
    if (pp == nullptr) return;
    const bool pinned = page_is_pinned(pp);
    page_unlock(pp);
    if (!pinned) push_page(name, BufFlags::async | BufFlags::free | BufFlags::dont_need, svd->cred);
  }
}

// More than was asked for, unless that is unlikely to be used or is mapped already.
size_t read_size(const Request& r, size_t len) {
  if (len > ptob(READ_AHEAD_PAGES) || (r.rw == S_WRITE && is_private(r.svd)) || r.rw == S_OTHER) return len;
  if (r.first + 1 < seg_pages(r.sp) && hat_probe(r.hatp, r.addr + PAGESIZE)) return len;
  return ptob(min(READ_AHEAD_PAGES, seg_pages(r.sp) - r.first));
}

// Fetches the file's pages, except at either end where anon slots hide them. A write to a private mapping only reads
// the file, as the page is copied before it is written.
int get_file_pages(const Request& r, FilePages* file) {
  const segvn_data* svd = r.svd;
  if (svd->vp == nullptr) return 0;
  u_offset_t offset = offset_of(svd, r.first);
  size_t len = ptob(r.count);
  if (svd->amp != nullptr) {
    MapReader map{svd};
    if (!non_anon(svd->amp->ahp, svd->anon_index + r.first, &offset, &len)) return 0;
  }
  const size_t room = read_size(r, len);
  const seg_rw access = r.rw == S_WRITE && is_private(svd) ? S_READ : r.rw;
  const int error = svd->vp->v_op->vop_getpage(svd->vp, offset, len, &file->prot, file->room_for(room), room, r.sp,
                                               r.sp->s_base + size_t(offset - svd->offset), access, svd->cred);
  if (is_private(svd)) file->prot &= ~Prot::write;
  return error;
}

// ---- One page

// Maps a page that the caller has locked. A soft lock keeps the page locked. Inline, like the reservation below: every
// fault that fills a page runs both.
inline void map_page(const Request& r, pgcnt_t i, page_t* pp, Prot prot, bool track_writes) {
  if (track_writes) prot = catch_first_write(pp, prot, r.rw);
  hat_memload(r.hatp, r.address_of(i), pp, prot, r.softlock() ? HatLoad::lock : HatLoad::none);
  if (!r.softlock()) page_unlock(pp);
}

// A segment without a reservation takes swap for each page as its slot is first filled.
inline bool reserve_new_slot(segvn_data* svd) {
  if (!reserves_lazily(svd)) return true;
  if (!anon_resvmem(PAGESIZE, true)) return false;
  atomic_add(&svd->swresv, PAGESIZE);
  return true;
}

// An anonymous page that has never been touched. The caller holds its slot.
int zero_fill(const Request& r, pgcnt_t i, Prot prot, SlotGuard* slot) {
  segvn_data* svd = r.svd;
  anon* ap;
  page_t* pp = reserve_new_slot(svd) ? anon_zero_here(r.sp, r.address_of(i), &ap, svd->cred) : nullptr;
  if (pp == nullptr) return ENOMEM;
  slot->set(svd, i, ap);
  if (svd->vpage != nullptr && locks_on_first_touch(r.sp) && page_pp_lock(pp, needs_claim(svd, i), false)) {
    svd->vpage[i].set_locked(true);
  }
  map_page(r, i, pp, prot, enable_mbit_wa != 0);
  return 0;
}

// True, with the page locked exclusively, if the file can spare it: it is clean and nobody else uses it.
bool can_steal(const Request& r, pgcnt_t i, page_t* pp) {
  if (stealcow == 0 || freemem >= minfree) return false;
  hat_pagesync(pp, HatSync::stop_on_modified);
  const auto clean = [&] { return !any(hat_page_getattr(pp, PageAttr::modified)); };
  if (!page_tryupgrade(pp) || !clean()) return false;
  if (pp->p_lckcnt != 0 || pp->p_cowcnt > (is_locked(r.svd, i) ? 1 : 0)) return false;
  if (hat_page_getshare(pp) != 0) hat_unload(r.hatp, r.address_of(i), PAGESIZE, HatUnload::none);
  return clean() && hat_page_getshare(pp) == 0;
}

// Gives the page a private copy of `original`, the page of `old_slot`, or the file's if that is null. The caller holds
// the slot.
int copy_on_write(const Request& r, pgcnt_t i, Prot prot, anon* old_slot, page_t* original, SlotGuard* slot) {
  segvn_data* svd = r.svd;
  hat_page_setattr(original, PageAttr::referenced);
  if (old_slot == nullptr && !reserve_new_slot(svd)) {
    page_unlock(original);
    return ENOMEM;
  }
  PageCopyFlags flags = is_locked(svd, i) ? PageCopyFlags::keep_locked : PageCopyFlags::none;
  if (old_slot == nullptr && can_steal(r, i, original)) flags |= PageCopyFlags::steal;

  anon* ap = old_slot;
  page_t* copy = anon_private(&ap, r.sp, r.address_of(i), prot, original, flags, svd->cred);
  if (copy == nullptr) return ENOMEM;
  if (old_slot != nullptr) anon_decref(old_slot);
  slot->set(svd, i, ap);
  map_page(r, i, copy, prot, enable_mbit_wa != 0);
  return 0;
}

// The page as it is, from its anon slot or else from the file, copied first if it is to be written and may not be.
int map_current_page(const Request& r, pgcnt_t i, Prot prot, anon* ap, FilePages* file, SlotGuard* slot) {
  const segvn_data* svd = r.svd;
  page_t* list[2];
  Prot allowed = file->prot;
  if (ap == nullptr) {
    list[0] = file->take(offset_of(svd, i));
  } else {
    if (int error = anon_getpage(&ap, &allowed, list, PAGESIZE, r.sp, r.address_of(i), r.rw, svd->cred)) return error;
    if (!is_private(svd)) allowed |= Prot::write;
  }
  if (breaks_cow(svd, r.type, r.rw) && !has(allowed, Prot::write)) return copy_on_write(r, i, prot, ap, list[0], slot);
  map_page(r, i, list[0], prot & allowed, tracks_writes(list[0]));
  return 0;
}

// Page `i` of the segment. The caller holds the map's lock.
faultcode_t segvn_faultpage(const Request& r, pgcnt_t i, FilePages* file) {
  const Prot prot = prot_of(r.svd, i);
  if (!has(prot, needed_prot(r.rw))) return Fault::protection;
  if (r.softlock() && !charge_softlocks(r.sp, 1)) return object_fault(ENOMEM);

  int error;
  {
    SlotGuard slot{r.svd, i};
    anon* ap = slot.slot(r.svd, i);
    error = ap == nullptr && r.svd->vp == nullptr ? zero_fill(r, i, prot, &slot)
                                                  : map_current_page(r, i, prot, ap, file, &slot);
  }
  if (error != 0 && r.softlock()) release_softlocks(r.sp, 1);
  return object_fault(error);
}

// ---- After the pages

// A page that came along unasked saves a later fault, unless a private copy hides it. The caller holds the map's lock.
void map_read_ahead(const Request& r, const FilePages& file) {
  const segvn_data* svd = r.svd;
  file.each_left([&](page_t* pp) {
    if (pp->p_offset - svd->offset >= r.sp->s_size || has(pp->p_state, PageState::migrating)) return;
    const pgcnt_t i = btop(size_t(pp->p_offset - svd->offset));
    SlotGuard slot{svd, i};
    if (slot_of(svd, i) != nullptr) return;
    Prot prot = prot_of(svd, i) & file.prot;
    if (tracks_writes(pp)) prot = catch_first_write(pp, prot, r.rw);
    if (has(prot, Prot::read)) hat_memload(r.hatp, r.address_of(i), pp, prot, HatLoad::advisory);
  });
}

// Every page of the request, then those that came along; *done counts the pages mapped.
faultcode_t map_pages(const Request& r, FilePages* file, pgcnt_t* done) {
  MapReader map{r.svd};
  for (; *done < r.count; ++*done) {
    const faultcode_t code = segvn_faultpage(r, r.first + *done, file);
    if (failed(code)) return code;
  }
  map_read_ahead(r, *file);
  return Fault::none;
}

// One fault on a segment of base pages. The pages that the file system returned stay locked until it ends.
faultcode_t fault_base_pages(const Request& r) {
  if (reprotect_in_place(r)) return Fault::none;
  free_behind(r);
  FilePages file;
  if (int error = get_file_pages(r, &file)) return object_fault(error);

  pgcnt_t done = 0;
  const faultcode_t code = map_pages(r, &file, &done);
  if (failed(code) && r.softlock() && done != 0) segvn_softunlock(r.sp, r.addr, ptob(done), S_OTHER);
  return code;
}

// One fault on a segment of large pages. Each large page is tried whole, and in smaller pages if that fails.
class LargePageFault : Immovable {
 public:
  LargePageFault(hat* hatp, seg* sp, fault_type type, seg_rw rw)
      : hat_{hatp}, seg_{sp}, svd_{data_of(sp)}, type_{type}, rw_{rw}, list_{page_get_pagecnt(sp->s_szc)} {}

  // Moves *addr up to `end`, or to where the fault failed.
  faultcode_t resolve(caddr_t* addr, caddr_t end) {
    MapReader map{svd_};
    uint_t szc = seg_->s_szc;
    while (*addr < end) {
      const caddr_t base = round_down(*addr, page_get_pagesize(szc));
      if (!has(prot_of(svd_, seg_page(seg_, base)), needed_prot(rw_))) return Fault::protection;

      uint_t found_szc = ANON_NO_SIZE;
      const int result = load(base, szc, &found_szc);
      if (result > 0) return object_fault(result);
      if (result < 0) {
        szc = anon_next_size(result, szc, found_szc, seg_->s_szc, segvn_size_fallback());
        continue;
      }
      *addr = base + page_get_pagesize(szc);
      // The next large page may be shared, and can then be copied only as a whole.
      if (is_aligned(*addr, page_size_of(seg_))) szc = seg_->s_szc;
    }
    return Fault::none;
  }

 private:
  int load(caddr_t base, uint_t szc, uint_t* found_szc) {
    const pgcnt_t i = seg_page(seg_, base);
    const pgcnt_t count = page_get_pagecnt(szc);
    const bool softlock = type_ == F_SOFTLOCK;
    if (softlock && !charge_softlocks(seg_, count)) return ENOMEM;

    SlotGuard slot{svd_, i};
    const Prot prot = prot_of(svd_, i);
    Prot allowed;
    const int result =
        anon_map_getpages(svd_->amp, svd_->anon_index + i, szc, seg_, base, prot, &allowed, list_.get(), found_szc,
                          vpage_of(svd_, i), rw_, breaks_cow(svd_, type_, rw_), segvn_size_fallback(), svd_->cred);
    if (result != 0) {
      if (softlock) release_softlocks(seg_, count);
      return result;
    }
    hat_memload_array(hat_, base, ptob(count), list_.get(), prot & allowed, softlock ? HatLoad::lock : HatLoad::none);
    for (pgcnt_t n = 0; n < count && !softlock; n++) page_unlock(list_[n]);
    return 0;
  }

  hat* const hat_;
  seg* const seg_;
  segvn_data* const svd_;
  const fault_type type_;
  const seg_rw rw_;
  KmemBuffer<page_t*> list_;
};

// What a fault will need, and can make only with the segment held as writer.
bool lacks_map(const segvn_data* svd, fault_type type, seg_rw rw) {
  return svd->amp == nullptr && (svd->vp == nullptr || breaks_cow(svd, type, rw));
}

bool lacks_vpage(const seg* sp) { return locks_on_first_touch(sp) && data_of(sp)->vpage == nullptr; }

faultcode_t segvn_fault_anonpages(hat* hatp, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw) {
  if (data_of(sp)->softlockcnt != 0) segvn_purge(sp);
  const PageRange range = type == F_SOFTLOCK ? whole_pages_of(sp, addr, len) : PageRange{addr, len};
  caddr_t reached = range.base;
  const faultcode_t code = LargePageFault{hatp, sp, type, rw}.resolve(&reached, range.end());
  if (failed(code) && type == F_SOFTLOCK && reached != range.base) {
    segvn_softunlock(sp, range.base, reached - range.base, S_OTHER);
  }
  return code;
}

}  // namespace

faultcode_t segvn_fault(hat* hatp, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw) {
  segvn_data* svd = data_of(sp);
  ReadGuard segment{svd->lock};
  if (type == F_SOFTUNLOCK) {
    const PageRange range = whole_pages_of(sp, addr, len);
    segvn_softunlock(sp, range.base, range.len, rw);
    return Fault::none;
  }
  if (!svd->pageprot && !has(svd->prot, needed_prot(rw))) return Fault::protection;

  if (lacks_map(svd, type, rw) || lacks_vpage(sp)) {
    segment.unlock();
    segment.lock(RwMode::writer);
    if (lacks_map(svd, type, rw)) create_anon_map(sp);
    if (lacks_vpage(sp)) segvn_vpage(sp);
    rw_downgrade(&svd->lock);
  }
  if (lgrp_optimizations()) {
    page_migrate(sp, addr, len, svd->amp, svd->anon_index, svd->vp, svd->offset, svd->type, svd->softlockcnt != 0);
  }
  if (sp->s_szc != 0) return segvn_fault_anonpages(hatp, sp, addr, len, type, rw);
  return fault_base_pages({hatp, sp, svd, addr, seg_page(sp, addr), btop(len), type, rw});
}

faultcode_t segvn_faulta(seg* sp, caddr_t addr) {
  segvn_data* svd = data_of(sp);
  const pgcnt_t i = seg_page(sp, addr);
  ReadGuard segment{svd->lock};
  {
    MapReader map{svd};
    SlotGuard slot{svd, i};
    if (anon* ap = slot_of(svd, i)) {
      return object_fault(anon_getpage(&ap, nullptr, nullptr, 0, sp, addr, S_READ, svd->cred));
    }
  }
  vnode_t* vp = svd->vp;
  if (vp == nullptr) return Fault::none;
  return object_fault(
      vp->v_op->vop_getpage(vp, offset_of(svd, i), PAGESIZE, nullptr, nullptr, 0, sp, addr, S_OTHER, svd->cred));
}
