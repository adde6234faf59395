// Page-list helpers for file systems: see <vm/pvn.h>.
#include <kplt/copy.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <os/debug/tnf.h>
#include <os/mem/kmem.h>
#include <vm/pageout.h>
#include <vm/pvn.h>
#include <vm/seg_map.h>
#include <vm/stats.h>

#include "page_kind.h"

// Tunables.
int pvn_nofodklust;     // read only the page that faulted
int pvn_write_noklust;  // write only the page that was asked for
int pvn_vmodsort_disable;
int write_free = 1;                // when memory is nearly short, free pages once they are written
pgcnt_t pages_before_pager = 200;  // how far above lotsfree that is

int pvn_vmodsort_supported;

namespace {

constexpr BufFlags LEAVES_MEMORY = BufFlags::free | BufFlags::invalidate;

kmem_cache_t* marker_cache;

constinit tnf_probe_control pageout_probe =
    tnf_probe<TnfSlot::opaque, TnfSlot::number, TnfSlot::number, TnfSlot::number>(
        TNF_ATTRS("pageout", "vnode pages_pageout pages_freed pages_reclaimed ", "vm pageio io"), nullptr);

page_t* take_first(page_t** list) {
  page_t* pp = *list;
  if (pp != nullptr) page_sub(list, pp);
  return pp;
}

void give_up(page_t* pp) {
  page_io_unlock(pp);
  page_release(pp, true);
}

se_t lock_for(BufFlags flags) { return has(flags, LEAVES_MEMORY) ? SE_EXCL : SE_SHARED; }

// An asynchronous request passes over busy pages, unless it must leave none behind.
bool waits_for_pages(BufFlags flags) { return has(flags, BufFlags::invalidate) || !has(flags, BufFlags::async); }

// A push that leaves memory destroys or frees each page it finds, so it looks the page up as a freer does.
page* lookup_to_put(vnode* vp, u_offset_t offset, BufFlags flags) {
  return has(flags, LEAVES_MEMORY) ? page_lookup_to_free(vp, offset) : page_lookup(vp, offset, SE_SHARED);
}

bool take_io_lock(page_t* pp, BufFlags flags) {
  if (has(flags, BufFlags::delayed_write) || !waits_for_pages(flags)) return page_io_trylock(pp);
  page_io_lock(pp);
  return true;
}

// pvn_getdirty's steps. Inline in the walk of a vnode's pages, so that a truncation's or a removal's discard of each
// page, and the file system's dispose of it, run one register window nearer the trap.
[[gnu::always_inline]] inline bool take_if_dirty(page* pp, BufFlags flags) {
  const bool leaves = has(flags, LEAVES_MEMORY);
  const bool must_stay = leaves && page_is_pinned(pp) && !has(flags, BufFlags::force | BufFlags::truncate);
  if (must_stay || !take_io_lock(pp, flags)) {
    page_unlock(pp);
    return false;
  }

  if (leaves) {
    hat_pageunload(pp);
  } else {
    hat_pagesync(pp, HatSync::clear);
  }
  if (!has(flags, BufFlags::truncate) && any(hat_page_getattr(pp, PageAttr::modified))) {
    hat_page_clrattr(pp, PageAttr::both);
    // A page that is only to be freed may be used, and so saved, while it is being written.
    if ((flags & LEAVES_MEMORY) == BufFlags::free) page_downgrade(pp);
    return true;
  }

  page_io_unlock(pp);
  if (has(flags, BufFlags::invalidate)) {
    page_dispose_destroy(pp);
  } else if (leaves) {
    hat_page_clrattr(pp, PageAttr::modified);  // truncation discards what was written
    page_dispose_free(pp, has(flags, BufFlags::dont_need));
  } else {
    page_release(pp, true);
  }
  return false;
}

// Lets only one walk at a time put markers among a vnode's pages.
class WalkPermit : Immovable {
 public:
  WalkPermit(vnode_t* vp, bool wait) : vp_{vp} {
    MutexGuard guard{vp->v_lock};
    while (wait && has(vp->v_flag, VnodeFlags::page_walk)) cv_wait(&vp->v_cv, &vp->v_lock);
    granted_ = !has(vp->v_flag, VnodeFlags::page_walk);
    vp->v_flag |= VnodeFlags::page_walk;
  }

  ~WalkPermit() {
    if (!granted_) return;
    MutexGuard guard{vp_->v_lock};
    vp_->v_flag &= ~VnodeFlags::page_walk;
    cv_broadcast(&vp_->v_cv);
  }

  explicit operator bool() const { return granted_; }

 private:
  vnode_t* const vp_;
  bool granted_;
};

// A dummy page that keeps a place in a vnode's ring while the ring's mutex is dropped.
class Marker : Immovable {
 public:
  Marker(vnode_t* vp, u_offset_t offset) : page_{kmem_cache_new<page_t>(marker_cache)} {
    page_->p_vnode = vp;
    page_->p_offset = offset;
  }
  ~Marker() { kmem_cache_free(marker_cache, page_); }

  page_t* get() const { return page_; }
  void remove() { page_vpsub(&page_->p_vnode->v_pages, page_); }

  void append() {
    page_t* head = page_->p_vnode->v_pages;
    page_vpadd(&head, page_);
  }

  void step_before(page_t* pp) {
    remove();
    page_t*& head = page_->p_vnode->v_pages;
    page_vpadd(pp == head ? &head : &pp, page_);
  }

 private:
  page_t* const page_;
};

// One walk of a vnode's pages, from the oldest to the newest.
class PageWalk : Immovable {
 public:
  PageWalk(vnode_t* vp, u_offset_t from, pvn_putapage_t putapage, BufFlags flags, cred* cr)
      : vp_{vp}, mutex_{*page_vnode_mutex(vp)}, from_{from}, putapage_{putapage}, flags_{flags}, cred_{cr} {}

  int run() {
    MutexGuard guard{mutex_};
    if (vp_->v_pages == nullptr) return 0;
    scan_.append();
    end_.append();
    while (page_t* pp = next()) visit(pp);
    scan_.remove();
    end_.remove();
    return error_;
  }

 private:
  page_t* next() const {
    page_t* pp = scan_.get()->p_vpprev;
    if (pp == end_.get() || (flags_ == BufFlags::async && vp_->v_pages == scan_.get())) return nullptr;
    const bool only_dirty_ones = pvn_sorts_pages(vp_) && !has(flags_, LEAVES_MEMORY | BufFlags::truncate);
    return only_dirty_ones && pp->p_offset >= from_ && !any(hat_page_getattr(pp, PageAttr::modified)) ? nullptr : pp;
  }

  void visit(page_t* pp) {
    const bool waits = waits_for_pages(flags_);
    if (pp->p_offset < from_ || (!waits && !page_trylock(pp, lock_for(flags_)))) return scan_.step_before(pp);
    // After a wait the page may belong to somebody else: look again.
    if (waits && !page_lock(pp, lock_for(flags_), &mutex_, false)) return;
    scan_.step_before(pp);

    Unlocked unlocked{mutex_};
    if (page_is_free(pp)) return has(flags_, BufFlags::invalidate) ? page_destroy_free(pp) : page_unlock(pp);
    if (!take_if_dirty(pp, flags_)) return;
    const int error = putapage_(vp_, pp, nullptr, nullptr, flags_, cred_);
    if (error_ == 0) error_ = error;
  }

  vnode_t* const vp_;
  kmutex_t& mutex_;
  const u_offset_t from_;
  const pvn_putapage_t putapage_;
  const BufFlags flags_;
  cred* const cred_;
  Marker scan_{vp_, ~u_offset_t{0}};
  Marker end_{vp_, ~u_offset_t{0} - 1};
  int error_ = 0;
};

// What became of the pages of one write.
struct WriteTally {
  uint32_t pushed = 0;
  uint32_t freed = 0;
  uint32_t reclaimed = 0;

  // Frees a page that has been written, unless it has been used meanwhile.
  void try_to_free(page_t* pp, bool dont_need) {
    const PageKind kind = kind_of(pp);
    pushed++;
    count_vm_event(kind.pushed);
    if (!page_tryupgrade(pp) || page_is_pinned(pp)) return page_unlock(pp);

    PageAttr use = hat_pagesync(pp, HatSync::stop_on_modified);
    while (!any(use) && hat_page_getshare(pp) != 0) {
      hat_pageunload(pp);
      use = hat_page_getattr(pp, PageAttr::both);
    }
    if (any(use)) {
      reclaimed++;
      return page_unlock(pp);
    }
    freed++;
    count_vm_event(kind.freed);
    page_dispose_free(pp, dont_need);
  }

  void publish(const vnode_t* vp) const {
    count_vm_event(&cpu_vminfo_t::dfree, freed);
    count_vm_event(&cpu_vminfo_t::pgrec, reclaimed);
    count_vm_event(&cpu_vminfo_t::pgout, pushed != 0);
    count_vm_event(&cpu_vminfo_t::pgpgout, pushed);
    tnf_fire(pageout_probe, vp, pushed, freed, reclaimed);
  }
};

}  // namespace

void pvn_init() {
  if (!pvn_vmodsort_disable) pvn_vmodsort_supported = hat_supported(HatFeature::vmodsort);
  marker_cache = kmem_cache_create("marker_cache", sizeof(page_t), 0, [](void* buf, void*, AllocFlags) {
    memset(buf, 0, sizeof(page_t));
    return 0;
  });
}

page* pvn_read_kluster(vnode* vp, u_offset_t offset, seg* sp, caddr_t addr, u_offset_t* offp, size_t* lenp,
                       u_offset_t vp_off, size_t vp_len, bool read_ahead) {
  const spgcnt_t spare = freemem - minfree;
  if (read_ahead && (spare <= 0 || sp->s_ops->kluster(sp, addr, 0) != 0)) return nullptr;
  u_offset_t end = vp_off + vp_len;
  if (const pgcnt_t affordable = max(spare, 1); btopr(vp_len) > affordable) {
    vp_off = offset;
    end = min(end, offset + ptob(affordable));
  }

  page_t* list = page_create_va(vp, offset, PAGESIZE, PageCreate::exclusive | PageCreate::wait, sp, addr);
  if (list == nullptr) return nullptr;

  // Neighbours are a bonus: nobody waits for them.
  const auto create_neighbour = [&](u_offset_t at) -> page_t* {
    const auto delta = ssize_t(at - offset);
    if (pvn_nofodklust || sp->s_ops->kluster(sp, addr, delta) != 0) return nullptr;
    return page_create_va(vp, at, PAGESIZE, PageCreate::exclusive, sp, addr + delta);
  };
  u_offset_t low = offset;
  for (page_t* pp; low >= vp_off + PAGESIZE && (pp = create_neighbour(low - PAGESIZE)) != nullptr; low -= PAGESIZE) {
    page_add(&list, pp);
  }
  u_offset_t high = offset + PAGESIZE;
  for (page_t* pp; high < end && (pp = create_neighbour(high)) != nullptr; high += PAGESIZE) page_append(&list, pp);

  *offp = low;
  *lenp = min(high, max(end, offset)) - low;
  return list;
}

page* pvn_write_kluster(vnode* vp, page* pp, u_offset_t* offp, size_t* lenp, u_offset_t vp_off, size_t vp_len,
                        BufFlags flags) {
  const bool alone = pvn_write_noklust ||
                     (has(flags, BufFlags::invalidate) && has(vp->v_flag, VnodeFlags::swap | VnodeFlags::swap_like));
  const auto dirty_neighbour = [&](u_offset_t at) -> page_t* {
    page_t* other = alone ? nullptr : page_lookup_nowait(vp, at, lock_for(flags));
    return other != nullptr && pvn_getdirty(other, flags | BufFlags::delayed_write) ? other : nullptr;
  };

  page_t* list = pp;
  u_offset_t low = pp->p_offset;
  u_offset_t high = low + PAGESIZE;
  for (; low >= vp_off + PAGESIZE && (pp = dirty_neighbour(low - PAGESIZE)) != nullptr; low -= PAGESIZE) {
    page_add(&list, pp);
  }
  for (; high < vp_off + vp_len && (pp = dirty_neighbour(high)) != nullptr; high += PAGESIZE) page_append(&list, pp);
  *offp = low;
  *lenp = high - low;
  return list;
}

int pvn_putpages(vnode* vp, u_offset_t offset, size_t len, pvn_putapage_t putapage, BufFlags flags, cred* cr) {
  if (len == 0) return pvn_vplist_dirty(vp, offset, putapage, flags, cr);

  const se_t lock = lock_for(flags);
  int first_error = 0;
  for (u_offset_t at = round_down(offset, PAGESIZE); at < offset + len; at += PAGESIZE) {
    page* pp = waits_for_pages(flags) ? lookup_to_put(vp, at, flags) : page_lookup_nowait(vp, at, lock);
    if (pp == nullptr || !pvn_getdirty(pp, flags)) continue;
    const int error = putapage(vp, pp, nullptr, nullptr, flags, cr);
    if (first_error == 0) first_error = error;
  }
  return first_error;
}

bool pvn_getdirty(page* pp, BufFlags flags) { return take_if_dirty(pp, flags); }

int pvn_vplist_dirty(vnode* vp, u_offset_t offset, pvn_putapage_t putapage, BufFlags flags, cred* cr) {
  if (vp->v_pages == nullptr) return 0;
  const WalkPermit permit{vp, !has(flags, BufFlags::async)};
  return permit ? PageWalk{vp, offset, putapage, flags, cr}.run() : EAGAIN;
}

void pvn_read_done(page* list, BufFlags flags) {
  while (page_t* pp = take_first(&list)) {
    page_io_unlock(pp);
    if (has(flags, BufFlags::error)) {
      page_dispose_destroy(pp);
    } else {
      page_release(pp, false);
    }
  }
}

void pvn_write_done(page* list, BufFlags flags) {
  const bool failure = has(flags, BufFlags::error);
  const bool destroys = has(flags, BufFlags::invalidate) && (!failure || has(flags, BufFlags::force));
  const bool frees = has(flags, BufFlags::free) || (write_free && freemem < lotsfree + pages_before_pager);
  const vnode_t* vp = list != nullptr ? list->p_vnode : nullptr;

  WriteTally tally;
  while (page_t* pp = take_first(&list)) {
    if (failure && !destroys) hat_page_setattr(pp, PageAttr::modified);
    page_io_unlock(pp);
    if (destroys) {
      page_dispose_destroy(pp);
    } else if (!failure && (frees || hat_page_getshare(pp) == 0)) {
      tally.try_to_free(pp, has(flags, BufFlags::dont_need));
    } else {
      page_unlock(pp);
    }
  }
  tally.publish(vp);
}

void pvn_io_done(page* list) {
  while (page_t* pp = take_first(&list)) {
    page_io_unlock(pp);
    page_unlock(pp);
  }
}

namespace {

[[gnu::noinline]] void hand_over(page* list, page** pl, size_t plsz, u_offset_t offset, size_t io_len, seg_rw rw) {
  if (plsz < io_len) {
    while (list->p_offset < round_down(offset, PAGESIZE)) give_up(take_first(&list));
  }
  for (pgcnt_t room = btopr(min(plsz, io_len)); room != 0 && list != nullptr; room--) {
    page_t* pp = *pl++ = take_first(&list);
    page_io_unlock(pp);
    if (rw != S_CREATE) page_downgrade(pp);
  }
  *pl = nullptr;
  while (page_t* pp = take_first(&list)) give_up(pp);
}

}  // namespace

// One page just made for a caller with room for it, as every new anonymous page is, is handed over in a tail call: at
// the deepest point of a fault, this then takes no register window. Its ring holds it alone, as take_first() leaves it.
void pvn_plist_init(page* list, page** pl, size_t plsz, u_offset_t offset, size_t io_len, seg_rw rw) {
  if (rw == S_CREATE && io_len != 0 && plsz >= io_len && list->p_next == list) {
    pl[0] = list;
    pl[1] = nullptr;
    return page_io_unlock(list);
  }
  return hand_over(list, pl, plsz, offset, io_len, rw);
}

int pvn_getpages(pvn_getapage_t getapage, vnode* vp, u_offset_t offset, size_t len, Prot* protp, page** pl, size_t plsz,
                 seg* sp, caddr_t addr, seg_rw rw, cred* cr) {
  for (size_t done = 0; done < len; done += PAGESIZE) {
    // Only the last page may bring its neighbours along.
    const size_t room = len - done > PAGESIZE || plsz < done ? PAGESIZE : plsz - done;
    page_t** cursor = pl != nullptr ? pl + btop(done) : nullptr;
    const int error = getapage(vp, offset + done, len - done, protp, cursor, room, sp, addr + done, rw, cr);
    if (error == 0) continue;
    if (pl != nullptr) {
      *cursor = nullptr;
      for (; *pl != nullptr; pl++) page_release(std::exchange(*pl, nullptr), true);
    }
    return error;
  }
  return 0;
}

void pvn_vpzero(vnode* vp, u_offset_t vplen, size_t zbytes) {
  if (vp->v_pages == nullptr) return;
  const size_t in_window = vplen & MAXBOFFSET;
  if (in_window + zbytes > MAXBSIZE) panic("pvn_vptrunc zbytes");
  const size_t len = max(zbytes, PAGESIZE - (in_window & PAGEOFFSET));
  const caddr_t window = segmap_getmapflt(segkmap, vp, vplen, len, true, S_WRITE);
  kzero(window + in_window, len);
  segmap_release(segkmap, window, SegmapFlags::write | SegmapFlags::async);
}
