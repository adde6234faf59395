// Questions about a range of an address space, and memory control: write-back, advice, and locking pages in memory.
#include <kplt/hat.h>
#include <os/lib/bitmap.h>
#include <os/time/clock.h>
#include <vm/seg_spt.h>
#include <vm/seg_vn.h>

#include "internal.h"

namespace {

// One request to lock pages. It records those that it has locked itself, so that a failure can undo them and leave
// alone the pages that were locked before.
class LockRequest : Immovable {
 public:
  // One bit per page, all clear. The allocation does not sleep and can fail, so test the object
  // before calling run().
  LockRequest(pgcnt_t pages, MemFilter filter)
      : map_{KmemBuffer<uint32_t>::zeroed(bitmap_words(pages), AllocFlags::no_sleep)}, filter_{filter} {}

  explicit operator bool() const { return bool(map_); }

  // `walk` calls its argument on each piece, in the same order every time, until that returns an error.
  template <typename Walk>
  int run(Walk walk) {
    // Index in map_ of the first page of the current piece. The exchange passes the old value and
    // moves on: pieces of 3 and 2 pages are given positions 0 and 3.
    size_t pos = 0;
    const int error = walk([&](seg* sp, caddr_t addr, size_t len) {
      return sp->s_ops->lockop(sp, addr, len, filter_, MC_LOCK, map_.get(), std::exchange(pos, pos + btop(len)));
    });
    // The walk is repeated over the whole request, pieces that were never reached included. Their
    // bits are still clear, so nothing is unlocked there.
    if (error != 0) as_unlockerr(walk);
    return error;
  }

 private:
  template <typename Walk>
  void as_unlockerr(Walk walk) {
    size_t pos = 0;
    walk([&](seg* sp, caddr_t addr, size_t len) {
      as_segunlock(sp, addr, std::exchange(pos, pos + btop(len)), btop(len));
      return 0;
    });
  }

  // Unlocks each run of set bits with one call. With pos 4, pages 6 and bits 5, 6 and 8 set, the
  // driver is asked for two pages at addr + 1 page, then for one at addr + 4 pages.
  void as_segunlock(seg* sp, caddr_t addr, size_t pos, pgcnt_t pages) {
    size_t end;
    for (size_t start = pos; start < pos + pages && bt_range(map_.get(), &start, &end, pos + pages); start = end) {
      sp->s_ops->lockop(sp, addr + ptob(start - pos), ptob(end - start), filter_, MC_UNLOCK, nullptr, 0);
    }
  }

  KmemBuffer<uint32_t> map_;
  const MemFilter filter_;
};

template <typename Visit>
int each_segment(as* space, Visit visit) {
  for (seg* sp : segments_of(space)) {
    if (int error = visit(sp, sp->s_base, sp->s_size)) return error;
  }
  return 0;
}

// a_flags also carries unmap_wait, which is changed under a_contents; without the mutex, one of
// two concurrent updates could be lost.
void set_lock_future(as* space, bool on) {
  MutexGuard contents{space->a_contents};
  space->a_flags = on ? space->a_flags | AsFlags::lock_future : space->a_flags & ~AsFlags::lock_future;
}

int lock_all(as* space, MemFilter filter, LockScope scope) {
  if (has(scope, LockScope::future)) set_lock_future(space, true);
  if (!has(scope, LockScope::current)) return 0;

  // as_ctl holds a_lock over both the count and the walk, so the bitmap cannot turn out too small.
  pgcnt_t pages = 0;
  for (const seg* sp : segments_of(space)) pages += seg_pages(sp);
  if (pages == 0) return 0;
  LockRequest request{pages, filter};
  return request ? request.run([&](auto visit) { return each_segment(space, visit); }) : EAGAIN;
}

int unlock_all(as* space, MemFilter filter) {
  set_lock_future(space, false);
  return each_segment(space, [&](seg* sp, caddr_t addr, size_t len) {
    return sp->s_ops->lockop(sp, addr, len, filter, MC_UNLOCK, nullptr, 0);
  });
}

int lock_range(as* space, PageRange range, MemFilter filter) {
  if (as_segat(space, range.base) == nullptr) return ENOMEM;
  LockRequest request{range.pages(), filter};
  return request ? request.run([&](auto visit) { return each_piece(space, range, ENOMEM, visit); }) : EAGAIN;
}

int advise_range(as* space, PageRange range, Advice advice) {
  // The segment is taken by reference: after SEG_REPLACED the old pointer must not be used again,
  // and the walk goes on from the segment now at addr.
  return each_piece(space, range, ENOMEM, [&](seg*& sp, caddr_t addr, size_t len) {
    const int result = sp->s_ops->advise(sp, addr, len, advice);
    if (result != SEG_REPLACED) return result;
    sp = as_segat(space, addr);
    return sp == nullptr ? ENOMEM : 0;
  });
}

int control(as* space, PageRange range, MemCommand command, MemFilter filter, uintptr_t arg) {
  if (command == MC_LOCKAS) return lock_all(space, filter, LockScope(arg));
  if (command == MC_UNLOCKAS) return unlock_all(space, filter);
  if (range.wraps) return ENOMEM;
  switch (command) {
    case MC_SYNC:
      return each_piece(space, range, ENOMEM, [&](seg* sp, caddr_t addr, size_t len) {
        return sp->s_ops->sync(sp, addr, len, filter, MemSync(arg));
      });
    case MC_LOCK: return lock_range(space, range, filter);
    case MC_UNLOCK:
      return each_piece(space, range, ENOMEM, [&](seg* sp, caddr_t addr, size_t len) {
        // The driver's answer is dropped so that one refusal does not keep the later pieces
        // locked; a hole still ends the walk with ENOMEM.
        sp->s_ops->lockop(sp, addr, len, filter, MC_UNLOCK, nullptr, 0);
        return 0;
      });
    case MC_ADVISE: return advise_range(space, range, Advice(arg));
    default: panic("as_ctl: bad operation %d", command);
  }
}

// How much of a segment, from its base, has memory behind it.
size_t memory_size(seg* sp) {
  if (sp->s_ops == &segvn_ops) return sp->s_size;
  return sp->s_ops == &segspt_shmops ? segspt_real_size(sp) : 0;
}

}  // namespace

int as_ctl(as* space, caddr_t addr, size_t size, MemCommand command, MemFilter filter, uintptr_t arg) {
  const bool waits_out_deadlock = command != MC_SYNC && command != MC_ADVISE;
  // A driver's SEG_RETRY makes the next round and those after it use the writer lock. The whole
  // command is repeated each time, and the lock is dropped before any delay.
  for (RwMode mode = RwMode::reader;;) {
    RwGuard tree{space->a_lock, mode};
    const int result = control(space, PageRange{addr, size}, command, filter, arg);
    tree.unlock();
    if (result == SEG_RETRY) {
      mode = RwMode::writer;
    } else if (result == EDEADLK && waits_out_deadlock) {
      delay(deadlk_wait);
    } else {
      return result;
    }
  }
}

// Narrows *base and *len to the first stretch with memory behind it. Asked for 0x8000 bytes at
// 0x10000, where the first segment is a segvn one from 0x14000 to 0x20000, it answers 0x14000 and
// 0x4000. On EINVAL both are left as they were.
int as_memory(as* space, caddr_t* base, size_t* len) {
  const caddr_t limit = caddr_t(uintptr_t(*base) + *len);
  ReadGuard tree{space->a_lock};
  for (seg* sp = as_findseg(space, *base, false); sp != nullptr && sp->s_base < limit; sp = as_next_seg(sp)) {
    const caddr_t start = max(*base, sp->s_base);
    const caddr_t end = min(sp->s_base + memory_size(sp), limit);
    if (start >= end) continue;
    *base = start;
    *len = end - start;
    return 0;
  }
  return EINVAL;
}

int as_incore(as* space, caddr_t addr, size_t size, Residency* vec, size_t* examined) {
  *examined = 0;
  const PageRange range{addr, size};
  if (range.wraps) return ENOMEM;
  ReadGuard tree{space->a_lock};
  return each_piece(space, range, -1, [&](seg* sp, caddr_t base, size_t len) {
    // *examined counts bytes, so after two pages the next piece writes from vec[2]. It is also
    // meaningful on -1, which stands for a hole or a driver that stopped early.
    const size_t done = sp->s_ops->incore(sp, base, len, vec + btop(*examined));
    *examined += done;
    return done == len ? 0 : -1;
  });
}

int as_getmemid(as* space, caddr_t addr, memid_t* id) {
  ReadGuard tree{space->a_lock};
  seg* sp = as_segat(space, addr);
  if (sp == nullptr) return EFAULT;
  return sp->s_ops->getmemid == nullptr ? ENODEV : sp->s_ops->getmemid(sp, addr, id);
}

size_t as_swapout(as* space) {
  if (space == nullptr) return 0;
  ReadGuard tree{space->a_lock};
  hat_swapout(space->a_hat);
  size_t released = 0;
  for (seg* sp : segments_of(space)) {
    if (sp->s_ops->swapout != nullptr) released += sp->s_ops->swapout(sp);
  }
  return released;
}
