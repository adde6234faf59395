// Kernel addresses for the memory of an I/O request, for drivers that move the data themselves.
#include <fs/buf.h>
#include <kplt/hat.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/proc/proc.h>
#include <vm/as.h>

namespace {

// Gives a request's pages a contiguous kernel address and later takes it away again. bp_mapin has
// map_frames take the frames from Frames one by one, then swaps the new address into the buffer
// and sets `remapped`. That flag is what bp_mapout goes by, so calling either twice in a row does
// nothing more.
size_t offset_in_page(const buf_t* bp) { return reinterpret_cast<uintptr_t>(bp->b_un.b_addr) & PAGEOFFSET; }
// With 4 KB pages, 0x200 bytes at offset 0xf00 end at 0x1100 and so take two pages.
size_t mapped_size(const buf_t* bp) { return round_up(offset_in_page(bp) + bp->b_bcount, PAGESIZE); }

bool has_kernel_address(const buf_t* bp) {
  // Tested first, since a mapped request keeps its page_io or physical flag.
  if (has(bp->b_flags, BufFlags::remapped)) return true;
  if (has(bp->b_flags, BufFlags::page_io)) return false;
  return !has(bp->b_flags, BufFlags::physical) || bp->b_proc == nullptr || !is_user_range(bp->b_un.b_addr, 1);
}

// Yields the frames of a request in order.
class Frames {
 public:
  explicit Frames(const buf_t* bp) : bp_{bp}, page_{bp->b_pages} {}

  pfn_t next() {
    const pgcnt_t index = index_++;
    if (has(bp_->b_flags, BufFlags::page_io)) return page_pptonum(std::exchange(page_, page_->p_next));
    if (has(bp_->b_flags, BufFlags::shadow)) return page_pptonum(bp_->b_shadow[index]);
    const pfn_t pfn = hat_getpfnum(bp_->b_proc->p_as->a_hat, bp_->b_un.b_addr + ptob(index));
    if (pfn == PFN_INVALID) panic("bp_mapin: the pages of buffer %p are not locked", bp_);
    return pfn;
  }

 private:
  const buf_t* bp_;
  page_t* page_;
  pgcnt_t index_ = 0;
};

caddr_t map_frames(const buf_t* bp) {
  const size_t size = mapped_size(bp);
  Frames frames{bp};
  pfn_t pfn = frames.next();
  if (size == PAGESIZE && pf_is_memory(pfn)) return ppmapin(&page_frames[pfn]);

  auto* base = static_cast<caddr_t>(vmem_alloc(heap_arena, size, AllocFlags::sleep));
  for (size_t done = 0; done < size; done += PAGESIZE) {
    // The first frame was already taken above, and next() cannot go back.
    if (done != 0) pfn = frames.next();
    hat_devload(kas.a_hat, base + done, PAGESIZE, pfn, Prot::read_write, HatLoad::lock | HatLoad::no_consist);
  }
  return base;
}

}  // namespace

void bp_mapin(buf_t* bp) {
  if (has_kernel_address(bp) || bp->b_bcount == 0) return;
  const caddr_t addr = map_frames(bp) + offset_in_page(bp);
  bp->b_unmapped_addr = std::exchange(bp->b_un.b_addr, addr);
  bp->b_flags |= BufFlags::remapped;
}

void bp_mapout(buf_t* bp) {
  if (!has(bp->b_flags, BufFlags::remapped)) return;
  const caddr_t base = round_down(bp->b_un.b_addr, PAGESIZE);
  if (reinterpret_cast<uintptr_t>(base) >= HEAP_BASE) {
    // The size is worked out afresh, so b_bcount must not have changed since bp_mapin. The
    // translations go before the range does, or its next owner could find them still loaded.
    hat_unload(kas.a_hat, base, mapped_size(bp), HatUnload::unlock);
    vmem_free(heap_arena, base, mapped_size(bp));
  }
  bp->b_un.b_addr = bp->b_unmapped_addr;
  bp->b_flags &= ~BufFlags::remapped;
}
