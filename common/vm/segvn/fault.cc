// Faults on vnode segments. Each page comes from the file, from an anon slot, from a copy of either, or is zero-filled.
//
// Faults on one segment run side by side, with its lock held as reader; the lock on a page's slot decides between them.
#include <kplt/atomic.h>
#include <kplt/memory.h>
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

// The share-locked pages that the file system returned for one fault. Those not taken are unlocked at the end.
class FilePages : Immovable {
 public:
  FilePages() { small_[0] = nullptr; }
  ~FilePages() {
    if (list_[0] != nullptr) segvn_pagelist_rele();
  }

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

// One fault on a segment of base pages.
class SegmentFault : Immovable {
 public:
  SegmentFault(hat* hatp, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw)
      : hat_{hatp},
        seg_{sp},
        svd_{data_of(sp)},
        addr_{addr},
        first_{seg_page(sp, addr)},
        count_{btop(len)},
        type_{type},
        rw_{rw} {}

  faultcode_t resolve() {
    if (type_ == F_PROT && rw_ == S_READ && restore_protection()) return Fault::none;
    if (advice_of(svd_, first_) == Advice::sequential && fltadvice != 0) free_behind();
    if (svd_->vp != nullptr) {
      if (int error = read_file()) return object_fault(error);
    }

    pgcnt_t done = 0;
    const faultcode_t code = load_pages(&done);
    if (failed(code) && type_ == F_SOFTLOCK && done != 0) segvn_softunlock(seg_, addr_, ptob(done), S_OTHER);
    return code;
  }

 private:
  caddr_t address_of(pgcnt_t i) const { return seg_->s_base + ptob(i); }

  // Pages that are no longer shared with anybody need only their protection back.
  bool restore_protection() {
    if (!is_private(svd_) || svd_->pageprot || svd_->amp == nullptr) return false;
    MapReader map{svd_};
    for (pgcnt_t i = first_; i < first_ + count_; i++) {
      SlotGuard slot{svd_, i};
      const anon* ap = slot_of(svd_, i);
      if (ap == nullptr || ap->an_refcnt != 1) return false;
    }
    hat_chgprot(seg_->s_as->a_hat, addr_, ptob(count_), svd_->prot);
    return true;
  }

  // Stops at the first page that is gone already, as those before it will be too.
  void free_behind() {
    for (pgcnt_t i = first_; i > 1 && advice_of(svd_, i - 1) == Advice::sequential; i--) {
      const PageName name = current_name(svd_, i - 1);
      page_t* pp = name ? name.lookup_nowait() : nullptr;
      if (pp == nullptr) return;
      const bool pinned = page_is_pinned(pp);
      page_unlock(pp);
      if (!pinned) push_page(name, BufFlags::async | BufFlags::free | BufFlags::dont_need, svd_->cred);
    }
  }

  // More than was asked for, unless that is unlikely to be used or is mapped already.
  size_t read_size(size_t len) const {
    if (len > ptob(READ_AHEAD_PAGES) || (rw_ == S_WRITE && is_private(svd_)) || rw_ == S_OTHER) return len;
    if (first_ + 1 < seg_pages(seg_) && hat_probe(hat_, addr_ + PAGESIZE)) return len;
    return ptob(min(READ_AHEAD_PAGES, seg_pages(seg_) - first_));
  }

  // Fetches the file's pages, except at either end where anon slots hide them.
  int read_file() {
    u_offset_t offset = offset_of(svd_, first_);
    size_t len = ptob(count_);
    if (svd_->amp != nullptr) {
      MapReader map{svd_};
      if (!non_anon(svd_->amp->ahp, svd_->anon_index + first_, &offset, &len)) return 0;
    }
    const size_t room = read_size(len);
    const seg_rw access = rw_ == S_WRITE && is_private(svd_) ? S_READ : rw_;
    const int error =
        svd_->vp->v_op->vop_getpage(svd_->vp, offset, len, &file_prot_, file_pages_.room_for(room), room, seg_,
                                    seg_->s_base + size_t(offset - svd_->offset), access, svd_->cred);
    if (is_private(svd_)) file_prot_ &= ~Prot::write;
    return error;
  }

  faultcode_t load_pages(pgcnt_t* done) {
    MapReader map{svd_};
    for (; *done < count_; ++*done) {
      const faultcode_t code = segvn_faultpage(first_ + *done);
      if (failed(code)) return code;
    }
    file_pages_.each_left([&](page_t* pp) { load_ahead(pp); });
    return Fault::none;
  }

  faultcode_t segvn_faultpage(pgcnt_t i) {
    const Prot prot = prot_of(svd_, i);
    if (!has(prot, needed_prot(rw_))) return Fault::protection;
    if (type_ == F_SOFTLOCK && !charge_softlocks(seg_, 1)) return object_fault(ENOMEM);

    int error;
    {
      SlotGuard slot{svd_, i};
      anon* ap = slot_of(svd_, i);
      error = ap == nullptr && svd_->vp == nullptr ? load_zeros(i, prot) : load_existing(i, prot, ap);
    }
    if (error != 0 && type_ == F_SOFTLOCK) release_softlocks(seg_, 1);
    return object_fault(error);
  }

  // A soft lock keeps the page locked.
  void load(pgcnt_t i, page_t* pp, Prot prot, bool track_writes) {
    if (track_writes) prot = catch_first_write(pp, prot, rw_);
    hat_memload(hat_, address_of(i), pp, prot, type_ == F_SOFTLOCK ? HatLoad::lock : HatLoad::none);
    if (type_ != F_SOFTLOCK) page_unlock(pp);
  }

  bool reserve_new_slot() {
    if (!reserves_lazily(svd_)) return true;
    if (!anon_resvmem(PAGESIZE, true)) return false;
    atomic_add(&svd_->swresv, PAGESIZE);
    return true;
  }

  int load_zeros(pgcnt_t i, Prot prot) {
    anon* ap;
    page_t* pp = reserve_new_slot() ? anon_zero(seg_, address_of(i), &ap, svd_->cred) : nullptr;
    if (pp == nullptr) return ENOMEM;
    set_slot(svd_, i, ap);
    if (svd_->vpage != nullptr && locks_on_first_touch(seg_) && page_pp_lock(pp, needs_claim(svd_, i), false)) {
      svd_->vpage[i].set_locked(true);
    }
    load(i, pp, prot, enable_mbit_wa != 0);
    return 0;
  }

  int load_existing(pgcnt_t i, Prot prot, anon* ap) {
    page_t* list[2];
    Prot allowed = file_prot_;
    if (ap == nullptr) {
      list[0] = file_pages_.take(offset_of(svd_, i));
    } else {
      if (int error = anon_getpage(&ap, &allowed, list, PAGESIZE, seg_, address_of(i), rw_, svd_->cred)) return error;
      if (!is_private(svd_)) allowed |= Prot::write;
    }
    if (breaks_cow(svd_, type_, rw_) && !has(allowed, Prot::write)) return load_copy(i, prot, ap, list[0]);
    load(i, list[0], prot & allowed, tracks_writes(list[0]));
    return 0;
  }

  // True, with the page locked exclusively, if the file can spare it: it is clean and nobody else uses it.
  bool can_steal(pgcnt_t i, page_t* pp) {
    if (stealcow == 0 || freemem >= minfree) return false;
    hat_pagesync(pp, HatSync::stop_on_modified);
    const auto clean = [&] { return !any(hat_page_getattr(pp, PageAttr::modified)); };
    if (!page_tryupgrade(pp) || !clean()) return false;
    if (pp->p_lckcnt != 0 || pp->p_cowcnt > (is_locked(svd_, i) ? 1 : 0)) return false;
    if (hat_page_getshare(pp) != 0) hat_unload(hat_, address_of(i), PAGESIZE, HatUnload::none);
    return clean() && hat_page_getshare(pp) == 0;
  }

  // `original` is the page of `old_slot`, or the file's if that is null.
  int load_copy(pgcnt_t i, Prot prot, anon* old_slot, page_t* original) {
    hat_page_setattr(original, PageAttr::referenced);
    if (old_slot == nullptr && !reserve_new_slot()) {
      page_unlock(original);
      return ENOMEM;
    }
    PageCopyFlags flags = is_locked(svd_, i) ? PageCopyFlags::keep_locked : PageCopyFlags::none;
    if (old_slot == nullptr && can_steal(i, original)) flags |= PageCopyFlags::steal;

    anon* ap = old_slot;
    page_t* copy = anon_private(&ap, seg_, address_of(i), prot, original, flags, svd_->cred);
    if (copy == nullptr) return ENOMEM;
    if (old_slot != nullptr) anon_decref(old_slot);
    set_slot(svd_, i, ap);
    load(i, copy, prot, enable_mbit_wa != 0);
    return 0;
  }

  // A page that came along unasked saves a later fault, unless a private copy hides it.
  void load_ahead(page_t* pp) {
    if (pp->p_offset - svd_->offset >= seg_->s_size || has(pp->p_state, PageState::migrating)) return;
    const pgcnt_t i = btop(size_t(pp->p_offset - svd_->offset));
    SlotGuard slot{svd_, i};
    if (slot_of(svd_, i) != nullptr) return;
    Prot prot = prot_of(svd_, i) & file_prot_;
    if (tracks_writes(pp)) prot = catch_first_write(pp, prot, rw_);
    if (has(prot, Prot::read)) hat_memload(hat_, address_of(i), pp, prot, HatLoad::advisory);
  }

  hat* const hat_;
  seg* const seg_;
  segvn_data* const svd_;
  const caddr_t addr_;
  const pgcnt_t first_;
  const pgcnt_t count_;
  const fault_type type_;
  const seg_rw rw_;
  Prot file_prot_ = Prot::all;  // what the file system allows
  FilePages file_pages_;
};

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
  return SegmentFault{hatp, sp, addr, len, type, rw}.resolve();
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
