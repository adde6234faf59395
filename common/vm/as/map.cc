// Changing an address space: mapping, unmapping, protection and page size.
//
// A driver may have to split its segment first (SEG_RETRY), or have pages held for I/O (EAGAIN). Either way the whole
// operation starts again, since the tree may change while the lock is dropped.
#include <kplt/page.h>
#include <kplt/rctlproc.h>
#include <kplt/segkmem.h>
#include <os/proc/proc.h>

#include "internal.h"

namespace {

// seg_alloc has already linked the segment into the tree when create runs, so a failed create must
// be followed by seg_free.
int create_segment(as* space, caddr_t addr, size_t size, seg_create_t create, void* args) {
  seg* sp = seg_alloc(space, addr, size);
  if (sp == nullptr) return ENOMEM;
  const int error = create(sp, args);
  if (error != 0) seg_free(sp);
  return error;
}

bool locks_new_mappings(as* space) {
  MutexGuard contents{space->a_contents};
  return has(space->a_flags, AsFlags::lock_future);
}

// Stops at the first driver that refuses, leaving its segment in *last.
int unmap_pieces(as* space, PageRange range, size_t* released, seg** last) {
  seg* next;
  for (seg* sp = as_findseg(space, range.base, false); sp != nullptr && sp->s_base < range.end(); sp = next) {
    const caddr_t start = max(range.base, sp->s_base);
    const size_t len = min(range.end(), seg_end(sp)) - start;
    // Looked up before the driver is called, since sp may be gone after the unmap.
    next = seg_end(sp) < range.end() ? as_next_seg(sp) : nullptr;
    *last = sp;
    if (int error = sp->s_ops->unmap(sp, start, len)) return error;
    // Counted piece by piece, so that a retry adds only the rest: if the third of three 4-page
    // segments is refused, 8 pages are counted, and the next pass finds only that segment and
    // makes it 12.
    space->a_size -= len;
    *released += len;
  }
  return 0;
}

// Protections of watched pages change with every walk of them, which only a writer may do.
RwMode mode_for_protections(const as* space) { return space->a_wpage != nullptr ? RwMode::writer : RwMode::reader; }

}  // namespace

int as_map(as* space, caddr_t addr, size_t size, seg_create_t create, void* args) {
  const PageRange range{addr, size};
  WriteGuard tree{space->a_lock};
  // Tests by subtraction, as a_size + range.len could wrap; the sum in the limit test below relies
  // on this.
  if (range.wraps || range.len > SIZE_MAX - space->a_size) return ENOMEM;

  space->a_updatedir = true;
  if (space != &kas && space->a_size + range.len > curproc()->p_vmem_ctl) {
    tree.unlock();
    rctlproc_exceeded(curproc(), RLIMIT_VMEM, RctlMode::no_signal);
    return ENOMEM;
  }
  if (int refusal = cap_reserve(range.len, space)) return refusal;
  // The reservation is now held, so a failure has to give it back.
  if (int error = create_segment(space, addr, size, create, args)) {
    cap_release(range.len, space);
    return error;
  }
  space->a_size += range.len;
  as_setwatch(space);

  if (!locks_new_mappings(space)) return 0;
  // as_ctl takes a_lock itself. If the pages cannot be locked, the new mapping is removed and the
  // caller gets as_ctl's error.
  tree.unlock();
  const int error = as_ctl(space, addr, size, MC_LOCK, MemFilter::none, 0);
  if (error != 0) as_unmap(space, addr, size);
  return error;
}

int as_unmap(as* space, caddr_t addr, size_t size) {
  const PageRange range{addr, size};
  // Lives outside the loop: pieces unmapped in earlier rounds count too, and are released to the
  // cap even if the call fails in the end.
  size_t released = 0;
  int error;
  do {
    WriteGuard tree{space->a_lock};
    space->a_updatedir = true;
    as_clearwatchprot(space, range.base, range.len);
    seg* last = nullptr;
    error = unmap_pieces(space, range, &released, &last);
    if (error != 0) as_setwatch(space);
    if (error == EAGAIN) as_await_release(space, tree, last, AsEvents::unmap);
  } while (error == EAGAIN || error == SEG_RETRY);
  cap_release(released, space);
  return error == 0 ? 0 : -1;
}

int as_setprot(as* space, caddr_t addr, size_t size, Prot prot) {
  const PageRange range{addr, size};
  if (range.wraps) return ENOMEM;

  // A reader suffices at first unless pages are watched; every repeat is a writer.
  for (RwMode mode = mode_for_protections(space);; mode = RwMode::writer) {
    RwGuard tree{space->a_lock, mode};
    as_clearwatchprot(space, range.base, range.len);
    seg* last = nullptr;
    const int error = each_piece(space, range, ENOMEM, [&](seg* sp, caddr_t base, size_t len) {
      last = sp;
      return sp->s_ops->setprot(sp, base, len, prot);
    });
    if (error == 0) {
      as_setwatchprot(space, range.base, range.len, prot);
      return 0;
    }
    if (error == SEG_RETRY) continue;
    as_setwatch(space);
    // A driver's EAGAIN means that pages are held for I/O, and is not passed on; the caller sees
    // EAGAIN only for SEG_NO_MEMORY.
    if (error != EAGAIN) return error == SEG_NO_MEMORY ? EAGAIN : error;
    // as_await_release needs the writer lock, so an EAGAIN met as reader only leads to another
    // round.
    if (mode == RwMode::writer) as_await_release(space, tree, last, AsEvents::setprot);
  }
}

int as_checkprot(as* space, caddr_t addr, size_t size, Prot prot) {
  const PageRange range{addr, size};
  if (range.wraps) return ENOMEM;

  RwGuard tree{space->a_lock, mode_for_protections(space)};
  // Lifted so that the drivers compare against protections without the changes made for watching;
  // as_setwatch puts those back.
  as_clearwatchprot(space, range.base, range.len);
  const int error = each_piece(space, range, ENOMEM, [&](seg* sp, caddr_t base, size_t len) {
    return sp->s_ops->checkprot(sp, base, len, prot);
  });
  as_setwatch(space);
  return error;
}

int as_setpagesize(as* space, caddr_t addr, size_t size, uint_t szc) {
  const size_t page_size = page_get_pagesize(szc);
  if (!is_aligned(addr, page_size) || !is_aligned(size, page_size)) return EINVAL;
  const PageRange range{addr, size};
  if (range.wraps) return ENOMEM;

  for (;;) {
    WriteGuard tree{space->a_lock};
    as_clearwatchprot(space, range.base, range.len);
    seg* last = nullptr;
    const int error = each_piece(space, range, ENOMEM, [&](seg* sp, caddr_t base, size_t len) {
      last = sp;
      // Each piece must be whole large pages too: with 64 KB pages, a 128 KB range over segments
      // of 96 KB and 32 KB gives ENOMEM. As the pieces adjoin, this also keeps each base aligned.
      return is_aligned(len, page_size) ? sp->s_ops->setpagesize(sp, base, len, szc) : ENOMEM;
    });
    if (error == SEG_RETRY) continue;
    as_setwatch(space);
    if (error == SEG_NO_MEMORY) return EAGAIN;
    if (error == ENOTSUP) return EINVAL;
    if (error != EAGAIN) return error;
    as_await_release(space, tree, last, AsEvents::none);
  }
}
