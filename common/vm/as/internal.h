// What the files of the address-space layer share.
#pragma once

#include <kplt/absent/rce.h>
#include <os/guards.h>
#include <vm/as.h>
#include <vm/range.h>

// Calls visit(sp, addr, len) on each piece of a range that lies in one segment, starting in `sp`, which holds the first
// address or is null. Returns the first result that is not zero, or `hole` on reaching unmapped addresses. A visitor
// that replaces its segment takes `sp` by reference and looks it up again.
template <typename Result, typename Visit>
[[gnu::always_inline]] inline Result each_piece(seg* sp, caddr_t addr, size_t size, Result hole, Visit visit) {
  if (sp == nullptr) return hole;
  while (size != 0) {
    if (addr == seg_end(sp)) {
      sp = as_next_seg(sp);
      if (sp == nullptr || sp->s_base != addr) return hole;
    }
    const size_t len = min(size, size_t(seg_end(sp) - addr));
    if (const Result result = visit(sp, addr, len); result != Result{}) return result;
    addr += len;
    size -= len;
  }
  return Result{};
}

template <typename Result, typename Visit>
[[gnu::always_inline]] inline Result each_piece(as* space, PageRange range, Result hole, Visit visit) {
  return each_piece(as_segat(space, range.base), range.base, range.len, hole, visit);
}

// A resource-capping module, if there is one, may refuse growth and is told of shrinkage.
inline int cap_reserve(size_t size, as* space) {
  return rce_ops == nullptr ? 0 : rce_ops->rce_limitmemory(size, space, RceMemory::reserve);
}

inline void cap_release(size_t size, as* space) {
  if (rce_ops != nullptr && size != 0) rce_ops->rce_limitmemory(size, space, RceMemory::release);
}

extern "C" {

// Runs one callback that is registered for `events` on the range (any at all, if `size` is 0). The caller holds
// a_contents. Returns whether there was one.
bool as_do_callbacks(as* space, AsEvents events, caddr_t addr, size_t size);

void seg_pinit();

// The watched pages of a range, around a change of its protection. The caller holds a_lock.
void as_clearwatchprot(as* space, caddr_t addr, size_t size);
void as_setwatchprot(as* space, caddr_t addr, size_t size, Prot prot);
}

// After `sp`'s driver has answered EAGAIN: gives up a_lock, which the caller holds as writer, and returns once it is
// worth trying again. If a callback is registered for `event` on the segment, that is asked to release the pages.
void as_await_release(as* space, RwGuard& tree, const seg* sp, AsEvents event);
