// What the files of the address-space layer share.
#pragma once

#include <kplt/absent/rce.h>
#include <os/guards.h>
#include <vm/as.h>
#include <vm/as_fault.h>
#include <vm/range.h>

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
