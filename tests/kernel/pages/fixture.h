// A file that exists only as a name for pages, and kernel addresses to map them at.
#pragma once

#include <fs/vnode.h>
#include <kplt/hat.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <tests/check.h>
#include <tests/kernel/threads.h>
#include <vm/as.h>

// Lends tests named pages and kernel addresses, and takes both back in destructors. ScratchFile
// makes and finds pages by their index under its own vnode, and limit_ tells its destructor how
// far to look for those that are left. KernelRange reserves addresses only; a test maps pages
// there itself.
inline constexpr vnodeops SCRATCH_OPS{.vop_inactive = nullptr};

// The flush daemon leaves a swap file's pages alone.
class ScratchFile : Immovable {
 public:
  ~ScratchFile() {
    // The look-up waits for a page that is still locked, so a test must let go of its pages first.
    for (pgcnt_t index = 0; index < limit_; index++) {
      if (page_t* pp = find(index, SE_EXCL)) page_destroy(pp, false);
    }
    CHECK(vnode_.v_pages == nullptr);
  }

  vnode_t* vp() { return &vnode_; }
  page_t* find(pgcnt_t index, se_t se) { return page_lookup(vp(), ptob(index), se); }

  page_t* create_list(pgcnt_t first, pgcnt_t count, PageCreate flags) {
    reach(first + count);
    return page_create_va(vp(), ptob(first), ptob(count), flags, nullptr, nullptr);
  }

  // Exclusively locked, with its index in its first word.
  page_t* create(pgcnt_t index, PageCreate flags = PageCreate::wait | PageCreate::exclusive) {
    page_t* pp = create_list(index, 1, flags);
    if (pp == nullptr) return nullptr;
    first_word(pp) = index;
    // A new page comes with its I/O lock held too; only that one is released here.
    page_io_unlock(pp);
    return pp;
  }

  void reach(pgcnt_t limit) { limit_ = max(limit_, limit); }
  static uint32_t& first_word(page_t* pp) { return *reinterpret_cast<uint32_t*>(ppmapin(pp)); }

 private:
  vnode_t vnode_{.v_flag = VnodeFlags::swap, .v_count = 1, .v_op = &SCRATCH_OPS};
  pgcnt_t limit_ = 0;
};

class KernelRange : Immovable {
 public:
  explicit KernelRange(pgcnt_t npages)
      : size_{ptob(npages)}, base_{static_cast<caddr_t>(vmem_alloc(heap_arena, size_, AllocFlags::sleep))} {}
  ~KernelRange() {
    // The mappings go first, since the addresses may be handed out again once they are freed.
    hat_unload(kas.a_hat, base_, size_, HatUnload::none);
    vmem_free(heap_arena, base_, size_);
  }

  caddr_t at(pgcnt_t index = 0) const { return base_ + ptob(index); }
  volatile uint32_t& word(pgcnt_t index = 0) const { return *reinterpret_cast<volatile uint32_t*>(at(index)); }

 private:
  // Stays ahead of base_, whose initializer uses it.
  size_t size_;
  caddr_t base_;
};
