// The life of an address space, its tree of segments, and the search for room in it.
#include <kplt/address.h>
#include <kplt/hat.h>
#include <os/proc/proc.h>
#include <os/signal/siginfo.h>
#include <vm/seg_nf.h>

#include "internal.h"

namespace {

// Keeps the segments of an address space in an AVL tree sorted by address, and creates, copies and
// tears down the whole. a_lock guards the tree, while a_contents guards the flags and is held
// while callbacks run. Two hints shorten searches: a_seglast is the last segment found and
// a_lastgap is where the last successful downward gap search ended. as_removeseg has to correct
// both, since they point straight at segments.
kmem_cache_t* as_cache;

// A key is equal to the segment that holds its base, so that looking up an address finds its segment.
int as_segcompar(const void* key, const void* node) {
  // Only the key's base is compared. With a segment covering 0x10000 to 0x14000, a key at 0x12000
  // gives 0 and one at 0x18000 gives 1.
  const caddr_t addr = static_cast<const seg*>(key)->s_base;
  const auto* sp = static_cast<const seg*>(node);
  if (addr < sp->s_base) return -1;
  return seg_contains(sp, addr) ? 0 : 1;
}

// How a segment sorts against an address, as as_segcompar has it.
[[gnu::always_inline]] inline auto holding(caddr_t addr) {
  return [=](const seg& sp) {
    if (addr < sp.s_base) return -1;
    return seg_contains(&sp, addr) ? 0 : 1;
  };
}

// Inline, with the comparison: the look-ups of a mapping's making, which come here, are at the bottom of its deepest
// chains.
[[gnu::always_inline]] inline seg* find(as* space, caddr_t addr, avl_index_t* where) {
  return avl_search<seg>(&space->a_segtree, holding(addr), where);
}

// On a miss, *where is the insertion point for addr, and the result is the next segment up, or
// null if there is none. On a hit, *where must not be used for inserting.
seg* find_at_or_above(as* space, caddr_t addr, avl_index_t* where) {
  if (seg* sp = find(space, addr, where)) return sp;
  return static_cast<seg*>(avl_nearest(&space->a_segtree, *where, AVL_LARGER));
}

// Sets up what stays valid while the object sits in the cache, so as_alloc resets only the other
// fields. as_free must therefore return it with an empty tree and its locks free.
int as_constructor(void* buf, void*, AllocFlags) {
  auto* space = static_cast<as*>(buf);
  mutex_init(&space->a_contents);
  cv_init(&space->a_cv);
  rw_init(&space->a_lock);
  as_avlinit(space);
  return 0;
}

void as_destructor(void* buf, void*) {
  auto* space = static_cast<as*>(buf);
  avl_destroy(&space->a_segtree);
  mutex_destroy(&space->a_contents);
  cv_destroy(&space->a_cv);
  rw_destroy(&space->a_lock);
}

// Returns the first segment that has pages held for I/O, or null when all are gone.
seg* unmap_segments(as* space) {
  for (seg& sp : avl_of<seg>(&space->a_segtree)) {
    if (sp.s_ops->unmap(&sp, sp.s_base, sp.s_size) == EAGAIN) return &sp;
  }
  return nullptr;
}

int duplicate_segments(as* parent, as* child) {
  for (seg* sp : segments_of(parent)) {
    seg* copy = seg_alloc(child, sp->s_base, sp->s_size);
    if (copy == nullptr) return -1;
    if (int error = sp->s_ops->dup(sp, copy)) {
      seg_free(copy);
      return error;
    }
    // Counts only finished copies, because as_dup works out from it what to give back. If the
    // third of three 0x10000-byte segments fails, this stands at 0x20000: as_dup releases 0x10000
    // and as_free the rest.
    child->a_size += sp->s_size;
  }
  return 0;
}

// One search of as_gap: it moves a pair of neighbours along the tree and offers the hole between them.
class GapSearch {
 public:
  GapSearch(as* space, size_t min_len, caddr_t base, size_t len, GapFlags flags, caddr_t addr)
      : space_{space},
        min_len_{min_len},
        low_{uintptr_t(base)},
        high_{low_ + len},
        downward_{has(flags, GapFlags::downward)},
        contain_{has(flags, GapFlags::contain)},
        wanted_{uintptr_t(addr)} {}

  bool find(caddr_t* base, size_t* len) {
    start();
    do {
      const uintptr_t top = above_ != nullptr ? uintptr_t(above_->s_base) : high_;
      const uintptr_t bottom = below_ != nullptr ? uintptr_t(seg_end(below_)) : 0;
      // Every later hole lies further in the same direction, so once one is past the range the
      // search can end.
      if (downward_ ? top < low_ : bottom > high_) return false;
      // The hole is clipped to the range: with a range of 0x10000 to 0x50000 and a hole of 0x20000
      // to 0x60000, 0x20000 to 0x50000 is offered.
      if (top >= low_ && bottom <= high_ && offer(max(bottom, low_), min(top, high_), base, len)) {
        if (downward_) space_->a_lastgap = above_;
        return true;
      }
    } while (advance());
    return false;
  }

 private:
  void start() {
    // The last downward search passed over everything above the hint without finding room for that much.
    const seg* hint = read_once(space_->a_lastgap);
    if (downward_ && hint != nullptr && min_len_ >= hint->s_size) high_ = min(high_, uintptr_t(hint->s_base));

    // With tail set, a search above the last segment returns that segment. Going down, it then
    // becomes below_. Going up, it stays above_, its hole is passed over, and advance() reaches
    // the space after it.
    above_ = as_findseg(space_, caddr_t(downward_ ? high_ : low_), true);
    if (above_ == nullptr) return;
    if (downward_ && uintptr_t(seg_end(above_)) < high_) {
      below_ = std::exchange(above_, nullptr);
    } else {
      below_ = as_prev_seg(above_);
    }
  }

  bool advance() {
    if ((downward_ ? below_ : above_) == nullptr) return false;
    if (downward_) {
      above_ = std::exchange(below_, as_prev_seg(below_));
    } else {
      below_ = std::exchange(above_, as_next_seg(above_));
    }
    return true;
  }

  bool offer(uintptr_t bottom, uintptr_t top, caddr_t* base, size_t* len) const {
    if (top < bottom) return false;
    auto hole = caddr_t(bottom);
    size_t size = top - bottom;
    if (!valid_va_range(&hole, &size, min_len_, downward_)) return false;
    // The subtraction is unsigned, so one test covers both ends. For a hole at 0x20000 of size
    // 0x10000, 0x2F000 gives 0xF000 and passes, while 0x1F000 wraps to a huge number and is
    // refused.
    if (contain_ && wanted_ - uintptr_t(hole) >= size) return false;
    *base = hole;
    *len = size;
    return true;
  }

  as* const space_;
  const size_t min_len_;
  // The constructor computes high_ from low_, so low_ must stay declared before it.
  const uintptr_t low_;
  uintptr_t high_;
  const bool downward_;
  const bool contain_;
  const uintptr_t wanted_;
  // Null stands for no segment on that side: the hole then runs up to high_, or down to 0.
  seg* above_ = nullptr;
  seg* below_ = nullptr;
};

}  // namespace

void as_init() { as_cache = kmem_cache_create("as_cache", sizeof(as), 0, as_constructor, as_destructor); }

void as_avlinit(as* space) { avl_create(&space->a_segtree, as_segcompar, sizeof(seg), offsetof(seg, s_tree)); }

as* as_alloc() {
  as* space = kmem_cache_new<as>(as_cache);
  space->a_flags = AsFlags::none;
  space->a_vbits = 0;
  space->a_hat = nullptr;
  space->a_hrm = nullptr;
  space->a_userlimit = caddr_t(_userlimit);
  space->a_seglast = nullptr;
  space->a_size = 0;
  space->a_lastgap = nullptr;
  space->a_wpage = nullptr;
  space->a_nwpage = 0;
  space->a_updatedir = false;
  space->a_objectdir = nullptr;
  space->a_sizedir = 0;
  space->a_callbacks = nullptr;

  WriteGuard tree{space->a_lock};
  space->a_hat = hat_alloc(space);
  return space;
}

void as_free(as* space) {
  {
    MutexGuard contents{space->a_contents};
    while (as_do_callbacks(space, AsEvents::all, nullptr, 0)) {
    }
  }

  WriteGuard tree{space->a_lock};
  hat_free_start(space->a_hat);
  while (const seg* busy = unmap_segments(space)) {
    // The wait gives up the tree's lock, so it is taken again and the walk restarts from the first
    // segment left.
    as_await_release(space, tree, busy, AsEvents::none);
    tree.lock(RwMode::writer);
  }
  hat_free_end(space->a_hat);
  cap_release(space->a_size, space);
  // Unlocked by hand because a_lock lies inside the object that is about to go back to the cache.
  tree.unlock();

  if (space->a_objectdir != nullptr) kmem_delete_array(space->a_objectdir, space->a_sizedir);
  kmem_cache_free(as_cache, space);
}

int as_dup(as* parent, as** childp) {
  WriteGuard parent_tree{parent->a_lock};
  // Reserves the parent's full size before anything is changed, so a refusal needs no undoing.
  if (int refusal = cap_reserve(parent->a_size, nullptr)) return refusal;

  // The child is not watched, so it must inherit the real protections.
  as_clearwatch(parent);
  as* child = as_alloc();
  child->a_userlimit = parent->a_userlimit;

  WriteGuard child_tree{child->a_lock};
  int error = duplicate_segments(parent, child);
  if (error == 0) {
    error = hat_dup(parent->a_hat, child->a_hat, nullptr, 0, HatDup::all);
  } else if (parent->a_size > child->a_size) {
    cap_release(parent->a_size - child->a_size, child);
  }
  // as_free takes this lock itself, so holding it into the error path would deadlock.
  child_tree.unlock();
  as_setwatch(parent);
  parent_tree.unlock();

  if (error != 0) {
    as_free(child);
    return error;
  }
  *childp = child;
  return 0;
}

int as_exec(as* from, caddr_t old_stack, size_t /*size*/, as* to, caddr_t new_stack, uint_t /*hat_flag*/) {
  WriteGuard old_tree{from->a_lock};
  // old_stack must lie in a segment of the old space. The segment has to leave the tree before
  // s_base changes, since the tree is sorted by it.
  seg* stack = as_removeseg(from, as_segat(from, old_stack));
  stack->s_as = to;
  stack->s_base = new_stack;

  WriteGuard new_tree{to->a_lock};
  from->a_size -= stack->s_size;
  to->a_size += stack->s_size;
  as_addseg(to, stack);
  return 0;
}

seg* as_first_seg(as* space) { return static_cast<seg*>(avl_first(&space->a_segtree)); }
seg* as_next_seg(seg* sp) { return static_cast<seg*>(avl_walk(&sp->s_as->a_segtree, sp, AVL_LARGER)); }
seg* as_prev_seg(seg* sp) { return static_cast<seg*>(avl_walk(&sp->s_as->a_segtree, sp, AVL_SMALLER)); }

// Every fault asks this, so the comparison is inline.
seg* as_segat(as* space, caddr_t addr) { return avl_search<seg>(&space->a_segtree, holding(addr)); }

seg* as_findseg(as* space, caddr_t addr, bool tail) {
  seg* sp = read_once(space->a_seglast);
  if (sp != nullptr && seg_contains(sp, addr)) return sp;

  avl_index_t where;
  sp = find_at_or_above(space, addr, &where);
  if (sp == nullptr && tail) sp = static_cast<seg*>(avl_last(&space->a_segtree));
  // Callers may hold a_lock only as readers, as as_gap does, so several can store this hint at
  // once. Any of their values will do, because a hint is used only if it contains the address.
  write_once(space->a_seglast, sp);
  return sp;
}

int as_addseg(as* space, seg* sp) {
  space->a_updatedir = true;
  avl_index_t where;
  for (;;) {
    // Searched afresh on each pass, since displacing a segment can change the tree and make the
    // insertion point stale.
    seg* other = find_at_or_above(space, sp->s_base, &where);
    // Touching is not overlapping: for a new segment of 0x20000 to 0x30000, a neighbour at 0x30000
    // is fine, but one at 0x2F000 is a conflict.
    if (other == nullptr || other->s_base >= seg_end(sp)) break;
    if (other->s_ops != &segnf_ops) return -1;
    segnf_displace(other);  // a non-faulting segment only stands in for nothing
  }
  space->a_seglast = sp;
  avl_insert(&space->a_segtree, sp, where);
  return 0;
}

seg* as_removeseg(as* space, seg* sp) {
  space->a_updatedir = true;
  if (sp == nullptr) return nullptr;
  space->a_seglast = nullptr;
  // Removal opens a hole at or above the hint, which the next downward search would miss. The hint
  // moves to the segment over that hole, or to null if there is none. This must precede
  // avl_remove, as the walk starts from sp.
  if (space->a_lastgap != nullptr && sp->s_base >= space->a_lastgap->s_base) space->a_lastgap = as_next_seg(sp);
  avl_remove(&space->a_segtree, sp);
  return sp;
}

// On failure *base and *len keep the caller's range. Success reserves nothing, as the tree's lock
// is dropped on return.
int as_gap(as* space, size_t min_len, caddr_t* base, size_t* len, GapFlags flags, caddr_t addr) {
  ReadGuard tree{space->a_lock};
  return GapSearch{space, min_len, *base, *len, flags, addr}.find(base, len) ? 0 : -1;
}

// The flag outlives the call, unlike a_contents. It is not recursive: a holder that calls again
// sleeps waiting for itself.
void as_rangelock(as* space) {
  MutexGuard contents{space->a_contents};
  while (has(space->a_flags, AsFlags::range_locked)) cv_wait(&space->a_cv, &space->a_contents);
  space->a_flags |= AsFlags::range_locked;
}

void as_rangeunlock(as* space) {
  MutexGuard contents{space->a_contents};
  space->a_flags &= ~AsFlags::range_locked;
  // Unmappers sleep on a_cv too, and one of them would swallow a single wake-up.
  cv_broadcast(&space->a_cv);
}

void as_signal_proc(as* space, k_siginfo* info) {
  MutexGuard processes{pidlock};
  for (proc_t& p : all_processes()) {
    if (p.p_as != space) continue;
    MutexGuard process{p_lock(&p)};
    // The first test ran without the process's lock, so p_as is checked again under it. Two
    // mutexes are held here, hence no sleeping for memory.
    if (p.p_as == space) sigaddq(&p, nullptr, info, AllocFlags::no_sleep);
  }
}
