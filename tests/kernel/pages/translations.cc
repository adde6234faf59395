// The HAT: what it records of use, its flushes on other processors, and the heap and buffers that it maps.
#include <fs/buf.h>
#include <kplt/atomic.h>
#include <kplt/copy.h>
#include <kplt/time.h>

#include "fixture.h"

namespace {

hat* kernel() { return kas.a_hat; }
bool is_modified(page_t* pp, HatSync flags = HatSync::none) { return has(hat_pagesync(pp, flags), PageAttr::modified); }

PageAttr take_use(page_t* pp) {
  const PageAttr use = hat_pagesync(pp, HatSync::clear);
  hat_page_clrattr(pp, PageAttr::both);
  return use;
}

// The heap's segment resolves no fault, so a store without a writable translation is caught here.
[[gnu::noinline]] bool try_store(volatile uint32_t& word, uint32_t value) {
  label_t recovery;
  if (on_fault(&recovery)) return false;
  word = value;
  no_fault();
  return true;
}

}  // namespace

TEST("use is credited to the page, and cleared in its translations only on request") {
  ScratchFile file;
  KernelRange range{2};
  page_t* pp = file.create(0);
  hat_memload(kernel(), range.at(0), pp, Prot::read_write, HatLoad::advisory);
  hat_memload(kernel(), range.at(1), pp, Prot::read, HatLoad::advisory);
  CHECK_EQ(hat_page_getshare(pp), 2);
  CHECK_EQ(take_use(pp), PageAttr::none);

  CHECK_EQ(range.word(1), 0);
  CHECK_EQ(take_use(pp), PageAttr::referenced);
  range.word(0) = 7;
  CHECK(is_modified(pp));
  hat_page_clrattr(pp, PageAttr::both);
  CHECK_EQ(take_use(pp), PageAttr::both);
  CHECK_EQ(take_use(pp), PageAttr::none);

  Prot prot;
  CHECK(hat_getattr(kernel(), range.at(0), &prot) && has(prot, Prot::write));
  range.word(0) = 8;
  CHECK(!try_store(range.word(1), 9));
  hat_clrattr(kernel(), range.at(0), PAGESIZE, Prot::write);
  CHECK(!try_store(range.word(0), 9));
  hat_pageunload(pp);
  CHECK(hat_page_getshare(pp) == 0 && !hat_probe(kernel(), range.at(0)) && is_modified(pp));
  CHECK_EQ(ScratchFile::first_word(pp), 8);
  page_unlock(pp);
}

TEST("once write access is gone no processor stores any more, and no store that was made goes unrecorded") {
  ScratchFile file;
  KernelRange range{1};
  page_t* pp = file.create(0);
  bool finished = false;
  // On a busy host each flush waits for every processor to be given its turn.
  const hrtime_t enough = gethrtime() + 3 * hrtime_t{NANOSEC};
  on_every_processor([&](int id) {
    // Processor 2 only reads, so that its table walks set the referenced bit against the others' modified bit.
    for (uint32_t value = 1; id != 0 && !read_once(finished); value++) {
      uint32_t seen;
      if (id != 2) try_store(range.word(), value);
      if (id == 2) kcopy(range.at(), &seen, sizeof seen);
    }
    for (int round = 0; id == 0 && round < 3000 && gethrtime() < enough; round++) {
      const uint32_t before = read_once(ScratchFile::first_word(pp));
      hat_memload(kernel(), range.at(), pp, Prot::read_write, round % 2 == 0 ? HatLoad::advisory : HatLoad::none);
      for (int spin = round % 64 * 50; spin != 0; spin--) compiler_barrier();
      if (round % 3 == 0) hat_pagesync(pp, HatSync::clear);
      if (round % 5 == 0) hat_clrattr(kernel(), range.at(), PAGESIZE, Prot::write);
      round % 7 == 0 ? hat_pageunload(pp) : hat_unload(kernel(), range.at(), PAGESIZE, HatUnload::none);

      const uint32_t after = read_once(ScratchFile::first_word(pp));
      if (!CHECK(has(take_use(pp), PageAttr::modified) || after == before)) break;
      for (int spin = 200; spin != 0; spin--) compiler_barrier();
      if (!CHECK(!hat_probe(kernel(), range.at()) && read_once(ScratchFile::first_word(pp)) == after)) break;
    }
    if (id == 0) write_once(finished, true);
  });
  page_unlock(pp);
}

TEST("a store is not hidden from a look at the page by a change of protection on another processor") {
  ScratchFile file;
  KernelRange range{1};
  page_t* pp = file.create(0);
  hat_memload(kernel(), range.at(), pp, Prot::read_write, HatLoad::none);
  range.word() = 1;
  bool finished = false;
  in_parallel(2, [&](int thread) {
    for (int round = 0; thread == 0 && round < 100; round++) {
      hat_chgprot(kernel(), range.at(), PAGESIZE, round % 2 == 0 ? Prot::read : Prot::read_write);
    }
    if (thread == 0) write_once(finished, true);
    while (thread == 1 && !read_once(finished) && CHECK(is_modified(pp))) hat_page_clrattr(pp, PageAttr::modified);
  });
  page_unlock(pp);
}

TEST("an address space counts its translations, keeps the locked ones through a swap-out, and leaves none behind") {
  ScratchFile file;
  page_t *pp = file.create(0), *other = file.create(1);
  as* space = as_alloc();
  hat* h = space->a_hat;
  const caddr_t places[] = {nullptr, caddr_t(0x3f000), caddr_t(0x40000), caddr_t(0x7f000000),
                            caddr_t(USERLIMIT - PAGESIZE)};
  for (caddr_t addr : places) hat_memload(h, addr, pp, Prot::all, HatLoad::none);
  hat_memload(h, places[1], other, Prot::all, HatLoad::none);
  hat_memload(h, places[2], pp, Prot::user, HatLoad::none);
  CHECK(hat_getpfnum(h, places[1] + 5) == page_pptonum(other) && !hat_probe(h, places[2]));
  CHECK(hat_get_mapped_size(h) == ptob(4) && hat_page_getshare(pp) == 3);
  CHECK_EQ(hat_getpfnum(h, reinterpret_cast<void*>(IMAGE_BASE)), PFN_INVALID);
  page_t* lent;
  size_t asked = PAGESIZE;
  CHECK(failed(hat_softlock(h, caddr_t(IMAGE_BASE), &asked, &lent, false)) && asked == PAGESIZE);

  hat_memload(h, places[3], pp, Prot::all, HatLoad::lock);
  hat_memload(h, places[3], pp, Prot::all, HatLoad::lock);
  for (size_t left : {PAGESIZE, PAGESIZE, size_t{0}}) {
    hat_swapout(h);
    CHECK_EQ(hat_get_mapped_size(h), left);
    hat_unlock(h, nullptr, USERLIMIT);
  }

  hat_memload(h, places[4], pp, Prot::all, HatLoad::lock);
  as_free(space);
  CHECK_EQ(hat_page_getshare(pp) + hat_page_getshare(other), 0);
  page_unlock(pp);
  page_unlock(other);
}

TEST("the heap refuses at once what it cannot have, and takes back what it gave") {
  const size_t unused = vmem_size(heap_arena, VmemKinds::free);
  CHECK(segkmem_alloc(heap_arena, ptob(physmem), AllocFlags::no_sleep) == nullptr);
  CHECK_GT(vmem_size(heap_arena, VmemKinds::free), unused - ptob(physmem / 2));

  constexpr size_t SIZE = 1024 * 1024;
  auto* memory = static_cast<caddr_t>(segkmem_alloc(heap_arena, SIZE, AllocFlags::sleep));
  memset(memory, 0x5a, SIZE);
  page_t* last = page_numtopp_nolock(hat_getkpfnum(memory + SIZE - 1));
  CHECK(last->p_vnode == &kvp && ScratchFile::first_word(last) == 0x5a5a5a5a);
  segkmem_free(heap_arena, memory, SIZE);
  CHECK_EQ(hat_getkpfnum(memory), PFN_INVALID);
}

TEST("a buffer of pages is mapped in at its offset, and comes back as it was") {
  ScratchFile file;
  page_t* list = file.create_list(0, 3, PageCreate::wait);
  constexpr size_t OFFSET = 512;
  for (size_t count : {size_t{100}, 2 * PAGESIZE}) {
    buf_t request{.b_flags = BufFlags::page_io, .b_bcount = count, .b_un = {caddr_t(OFFSET)}, .b_pages = list};
    bp_mapin(&request);
    request.b_un.b_addr[count - 1] = char(count / 100);
    bp_mapout(&request);
    page_t* last = count < PAGESIZE ? list : list->p_prev;
    CHECK_EQ(ppmapin(last)[(OFFSET + count - 1) % PAGESIZE], char(count / 100));
    CHECK(request.b_un.b_addr == caddr_t(OFFSET) && request.b_flags == BufFlags::page_io);
  }
  while (page_t* pp = list) {
    page_sub(&list, pp);
    page_io_unlock(pp);
    page_unlock(pp);
  }
}
