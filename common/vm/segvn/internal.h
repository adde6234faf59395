// What the files of the vnode segment driver share.
//
// Creation, duplication, unmapping, merging and splitting run with the address space locked as writer, and so need no
// segment lock. Everything else takes it: inside a_lock, and outside the anon map's lock.
//
// Without MapFlags::no_reserve, a private segment has swap reserved for all of its pages or for none.
#pragma once

#include <fs/vnode.h>
#include <kplt/hat.h>
#include <kplt/page.h>
#include <os/guards.h>
#include <vm/as.h>
#include <vm/range.h>
#include <vm/seg_vn.h>

// Under what a page is found in the page cache.
struct PageName {
  vnode_t* vp;  // null: the page is anonymous and has never been touched
  u_offset_t offset;

  explicit operator bool() const { return vp != nullptr; }
  page_t* lookup() const { return page_lookup(vp, offset, SE_SHARED); }
  page_t* lookup_nowait() const { return page_lookup_nowait(vp, offset, SE_SHARED); }
};

inline segvn_data* data_of(const seg* sp) { return static_cast<segvn_data*>(sp->s_data); }

inline bool is_private(const segvn_data* svd) { return svd->type == MapFlags::priv; }
inline bool reserves_lazily(const segvn_data* svd) { return has(svd->flags, MapFlags::no_reserve); }
inline bool is_whole(const seg* sp, caddr_t addr, size_t len) { return addr == sp->s_base && len == sp->s_size; }
inline size_t page_size_of(const seg* sp) { return page_get_pagesize(sp->s_szc); }

inline bool fits_page_size(const seg* sp, caddr_t addr, size_t len) {
  return is_aligned(addr, page_size_of(sp)) && is_aligned(len, page_size_of(sp));
}

// The pages, in the segment's own size, that a range touches.
inline PageRange whole_pages_of(const seg* sp, caddr_t addr, size_t len) {
  if (len == 0) return {addr, 0};
  const caddr_t base = round_down(addr, page_size_of(sp));
  return {base, size_t(round_up(addr + len, page_size_of(sp)) - base)};
}

// Of page `i` of a segment.
// NOLINTNEXTLINE(clang-analyzer-core.NullDereference): `pageprot` is set only once `vpage` is there
inline Prot prot_of(const segvn_data* svd, pgcnt_t i) { return svd->pageprot ? svd->vpage[i].nvp_prot : svd->prot; }
inline Advice advice_of(const segvn_data* svd, pgcnt_t i) {
  // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage): and so is `pageadvice`
  return svd->pageadvice ? svd->vpage[i].advice() : svd->advice;
}
inline vpage* vpage_of(const segvn_data* svd, pgcnt_t i) { return svd->vpage != nullptr ? &svd->vpage[i] : nullptr; }
inline bool is_locked(const segvn_data* svd, pgcnt_t i) { return svd->vpage != nullptr && svd->vpage[i].locked(); }
inline u_offset_t offset_of(const segvn_data* svd, pgcnt_t i) { return svd->offset + ptob(i); }

// A lock on a writable private page also pays for its copy.
inline bool needs_claim(const segvn_data* svd, pgcnt_t i) {
  return is_private(svd) && has(prot_of(svd, i), Prot::write);
}

// The caller holds the map's lock, if there is a map; and the slot's, if the answer is to stay true.
inline anon* slot_of(const segvn_data* svd, pgcnt_t i) {
  return svd->amp != nullptr ? anon_get_ptr(svd->amp->ahp, svd->anon_index + i) : nullptr;
}

inline void set_slot(const segvn_data* svd, pgcnt_t i, anon* ap) {
  anon_set_ptr(svd->amp->ahp, svd->anon_index + i, ap, AnonFlags::sleep);
}

inline PageName name_of(const segvn_data* svd, pgcnt_t i, const anon* ap) {
  return ap != nullptr ? PageName{ap->an_vp, ap->an_off} : PageName{svd->vp, offset_of(svd, i)};
}

// Holds a segment's anon map as reader for a scope, if it has one.
class MapReader : Immovable {
 public:
  [[gnu::always_inline]] explicit MapReader(const segvn_data* svd) : amp_{svd->amp} {
    if (amp_ != nullptr) rw_enter(&amp_->a_rwlock, RwMode::reader);
  }
  [[gnu::always_inline]] ~MapReader() {
    if (amp_ != nullptr) rw_exit(&amp_->a_rwlock);
  }

 private:
  anon_map* const amp_;
};

// Holds the slot of page `i` for a scope, if there is a map.
struct SlotGuard : AnonSlotGuard {
  SlotGuard(const segvn_data* svd, pgcnt_t i) : AnonSlotGuard{svd->amp, svd->anon_index + i} {}

  // slot_of() and set_slot() for the page held, through the word its lock was taken on.
  anon* slot(const segvn_data* svd, pgcnt_t i) const { return AnonSlotGuard::slot(svd->amp, svd->anon_index + i); }
  void set(const segvn_data* svd, pgcnt_t i, anon* ap) { set_slot(svd->amp, svd->anon_index + i, ap); }
};

// The name of page `i` at this moment. Takes the map's lock and the slot's.
PageName current_name(const segvn_data* svd, pgcnt_t i);

// The segment holds its file, and the vnodes of anon slots last for ever.
inline int push_page(PageName name, BufFlags flags, cred* cr) {
  return name.vp->v_op->vop_putpage(name.vp, name.offset, PAGESIZE, flags, cr);
}

// Gives page `i`, if its slot is empty, a page of zeros. The caller holds the slot. Null for want of memory.
anon* fill_with_zeros(seg* sp, pgcnt_t i);

// Gives the segment an empty anon map. The caller holds the segment as writer.
void create_anon_map(seg* sp);

// Soft locks are charged to availrmem and counted in softlockcnt.
bool charge_softlocks(seg* sp, pgcnt_t count);
void release_softlocks(seg* sp, pgcnt_t count);

// Are pages held for I/O, even after the page-lock cache has let go of what it can?
bool has_softlocks(seg* sp);

// A copy of a segment's record, with holds of its own on the file and the credential but no pages, slots or swap.
segvn_data* clone_data(const segvn_data* svd);

// The vnode segment that touches `sp` on that side, or null.
seg* neighbour_below(seg* sp);
seg* neighbour_above(seg* sp);

extern "C" {

extern uint_t segvn_maxpgszc;
extern int segvn_lpg_disable;

// Folds a new, driverless segment into a neighbour, and frees it. `swresv` is what has been reserved for it.
bool segvn_extend_prev(seg* prev, seg* sp, const segvn_crargs* args, size_t swresv);
bool segvn_extend_next(seg* sp, seg* next, const segvn_crargs* args, size_t swresv);

// Folds `upper` into `lower`, and frees it. Segments with anon maps are joined only if `join_maps`.
bool segvn_concat(seg* lower, seg* upper, bool join_maps);

// Moves a private segment's slots to position `index` of a new array.
bool segvn_move_slots(seg* sp, pgcnt_t array_size, pgcnt_t index, AnonFlags flags);

// Returns the segment that starts at `addr`; `sp` itself, if that is one of its ends.
seg* segvn_split_seg(seg* sp, caddr_t addr);

// Splits off the large pages in which an unaligned range begins and ends, and turns them into base pages.
int segvn_demote_range_ends(seg* sp, caddr_t addr, size_t len);

// Makes sure that the segment, which the caller holds as writer, has its per-page array.
void segvn_vpage(seg* sp);

void segvn_purge(seg* sp);
void segvn_softunlock(seg* sp, caddr_t addr, size_t len, seg_rw rw);

int segvn_dup(seg* parent, seg* child);
int segvn_unmap(seg* sp, caddr_t addr, size_t len);
void segvn_free(seg* sp);
faultcode_t segvn_fault(hat* hatp, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw);
faultcode_t segvn_faulta(seg* sp, caddr_t addr);
int segvn_setprot(seg* sp, caddr_t addr, size_t len, Prot prot);
size_t segvn_swapout(seg* sp);
int segvn_sync(seg* sp, caddr_t addr, size_t len, MemFilter filter, MemSync flags);
int segvn_lockop(seg* sp, caddr_t addr, size_t len, MemFilter filter, MemCommand op, uint32_t* lockmap, size_t pos);
int segvn_advise(seg* sp, caddr_t addr, size_t len, Advice advice);
int segvn_pagelock(seg* sp, caddr_t addr, size_t len, page*** list, lock_type type, seg_rw rw);
int segvn_setpagesize(seg* sp, caddr_t addr, size_t len, uint_t szc);
}

// A soft-locked page must keep its name until it is unlocked, so it is copied now rather than at the next write.
inline bool breaks_cow(const segvn_data* svd, fault_type type, seg_rw rw) {
  return is_private(svd) && (rw == S_WRITE || (rw == S_READ && type == F_SOFTLOCK));
}
