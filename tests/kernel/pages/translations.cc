// The HAT: what it records of use, its flushes on other processors, and the heap and buffers that it maps.
#include <fs/buf.h>
#include <kplt/atomic.h>
#include <kplt/copy.h>
#include <kplt/time.h>
#include <os/proc/proc.h>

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

// The first store through each fresh translation has its table walk write the modified bit back. Three processors store
// all over a leaf's worth of translations while processor 0 loads and unloads them: now and then a walk reads an entry
// just before the unload clears it and writes it back just after, and the unload must clear it again before it ends.
TEST("an unload of many translations leaves none behind that a table walk wrote back as it was cleared") {
  constexpr pgcnt_t PAGES = 64;
  ScratchFile file;
  KernelRange range{PAGES};
  page_t* pp = file.create(0);
  bool finished = false;
  const hrtime_t enough = gethrtime() + 3 * hrtime_t{NANOSEC};
  on_every_processor([&](int id) {
    for (uint32_t value = 1; id != 0 && !read_once(finished); value++) {
      for (pgcnt_t i = id - 1; i < PAGES; i += 3) try_store(range.word(i), value);
    }
    for (int round = 0; id == 0 && round < 2000 && gethrtime() < enough; round++) {
      for (pgcnt_t i = 0; i < PAGES; i++) hat_memload(kernel(), range.at(i), pp, Prot::read_write, HatLoad::none);
      for (int spin = round % 16 * 20; spin != 0; spin--) compiler_barrier();
      hat_unload(kernel(), range.at(), ptob(PAGES), HatUnload::none);
      for (int spin = 200; spin != 0; spin--) compiler_barrier();
      pgcnt_t left = 0;
      for (pgcnt_t i = 0; i < PAGES; i++) left += hat_probe(kernel(), range.at(i));
      if (!CHECK_EQ(left, pgcnt_t{0}) || !CHECK_EQ(hat_page_getshare(pp), pgcnt_t{0})) break;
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

namespace {

// Stores as the address space's own process would, through its translation, so that the table walk marks the entry
// modified; then runs on the caller's own address space again. If that is the kernel's, the space stays loaded here,
// lent to the kernel, until it is evicted.
bool store_in(hat* h, caddr_t addr, uint32_t value) {
  NoPreempt stay;
  hat_switch(h);
  const bool stored = try_store(*reinterpret_cast<volatile uint32_t*>(addr), value);
  hat_switch(curproc()->p_as->a_hat);
  return stored;
}

// An address space to be freed, with one page mapped wherever nothing is stored and a page of its own where something
// is. Each page stored in keeps its number as its first word.
class DyingSpace : Immovable {
 public:
  DyingSpace() : plain_{fresh_page()} {}

  hat* h() const { return space_->a_hat; }
  void map(uintptr_t addr, HatLoad flags = HatLoad::none) { hat_memload(h(), caddr_t(addr), plain_, Prot::all, flags); }
  void store(uintptr_t addr, HatLoad flags = HatLoad::none) {
    REQUIRE(stored_count_ < MAX_STORED);
    page_t* pp = stored_[stored_count_++] = fresh_page();
    hat_memload(h(), caddr_t(addr), pp, Prot::all, flags);
    CHECK(store_in(h(), caddr_t(addr), uint32_t(stored_count_)));
  }
  void unmap(uintptr_t addr, size_t len) { hat_unload(h(), caddr_t(addr), len, HatUnload::unmap); }

  // Frees the space: then no page may still be mapped, and each store must be credited to its own page.
  void end(const char* name) {
    as_free(std::exchange(space_, nullptr));
    CHECK(hat_page_getshare(plain_) == 0 && plain_->p_mapping == nullptr, name);
    CHECK_EQ(hat_page_getattr(plain_, PageAttr::modified), PageAttr::none, name);
    page_unlock(plain_);
    for (size_t i = 0; i < stored_count_; i++) {
      page_t* pp = stored_[i];
      CHECK(hat_page_getshare(pp) == 0 && pp->p_mapping == nullptr, name);
      CHECK_EQ(hat_page_getattr(pp, PageAttr::modified), PageAttr::modified, name);
      CHECK_EQ(ScratchFile::first_word(pp), i + 1, name);
      page_unlock(pp);
    }
  }

 private:
  static constexpr size_t MAX_STORED = 32;

  page_t* fresh_page() {
    page_t* pp = file_.create(next_index_++);
    hat_page_clrattr(pp, PageAttr::both);
    return pp;
  }

  ScratchFile file_;
  as* space_ = as_alloc();
  pgcnt_t next_index_ = 0;
  page_t* plain_;
  page_t* stored_[MAX_STORED];
  size_t stored_count_ = 0;
};

constexpr uintptr_t LEAF_PAGES = 64;
constexpr uintptr_t LEAF_SPAN = LEAF_PAGES * PAGESIZE;
constexpr uintptr_t ROOT_SPAN = uintptr_t{1} << 24;

struct Teardown {
  const char* name;
  void (*build)(DyingSpace& space);
};

const Teardown TEARDOWNS[] = {
    {"the first and the last root entries",
     [](DyingSpace& space) {
       space.map(0);
       space.store(PAGESIZE);
       space.map(USERLIMIT - 2 * PAGESIZE);
       space.store(USERLIMIT - PAGESIZE);
     }},
    {"a page in each of many leaves, at every place of a leaf, over four root entries",
     [](DyingSpace& space) {
       for (uintptr_t i = 0; i < 140; i++) {
         const uintptr_t addr = ROOT_SPAN - 4 * LEAF_SPAN + i * LEAF_SPAN + i % LEAF_PAGES * PAGESIZE;
         i % 10 == 3 ? space.store(addr) : space.map(addr);
       }
     }},
    {"whole leaves, after unmapping some of them wholly or in part and one root entry wholly",
     [](DyingSpace& space) {
       constexpr uintptr_t BASE = 0x7f000000 - LEAF_SPAN;
       for (uintptr_t page = 0; page < 4 * LEAF_PAGES; page++) {
         page % 37 == 5 ? space.store(BASE + ptob(page)) : space.map(BASE + ptob(page));
       }
       space.unmap(BASE + LEAF_SPAN, LEAF_SPAN);
       space.unmap(BASE + 2 * LEAF_SPAN + ptob(10), ptob(20));
       space.unmap(BASE + 3 * LEAF_SPAN, ptob(LEAF_PAGES - 1));
       space.map(0x20000000);
       space.unmap(0x20000000, ROOT_SPAN);
       space.store(0x20000000 + ROOT_SPAN - PAGESIZE);
     }},
    {"locked translations, which stay until the end",
     [](DyingSpace& space) {
       space.map(0x10000, HatLoad::lock);
       space.map(0x10000, HatLoad::lock);
       space.store(0x11000, HatLoad::lock);
       space.store(0x12000);
       space.map(USERLIMIT - PAGESIZE, HatLoad::lock);
     }},
};

}  // namespace

// A leaf maps 64 pages: the ranges start and end inside leaves, cross from one to the next, and empty one whole.
TEST("an unload of a range takes exactly its translations off the counts of the space and of the page") {
  ScratchFile file;
  page_t* pp = file.create(0);
  as* space = as_alloc();
  hat* h = space->a_hat;
  constexpr pgcnt_t PAGES = 150;
  const caddr_t base = caddr_t(0x10000000 - ptob(20));  // 20 pages before a leaf's end
  for (pgcnt_t i = 0; i < PAGES; i++) hat_memload(h, base + ptob(i), pp, Prot::all, HatLoad::none);
  struct Cut {
    pgcnt_t first, count;
    HatUnload flags;
  };
  pgcnt_t left = PAGES;
  for (const Cut cut : {Cut{5, 10, HatUnload::none}, Cut{15, 30, HatUnload::unmap}, Cut{0, 100, HatUnload::unmap},
                        Cut{100, 50, HatUnload::none}}) {
    pgcnt_t mapped = 0;
    for (pgcnt_t i = cut.first; i < cut.first + cut.count; i++) mapped += hat_probe(h, base + ptob(i));
    hat_unload(h, base + ptob(cut.first), ptob(cut.count), cut.flags);
    left -= mapped;
    CHECK_EQ(hat_get_mapped_size(h), ptob(left));
    CHECK_EQ(hat_page_getshare(pp), left);
    for (pgcnt_t i = cut.first; i < cut.first + cut.count; i++) REQUIRE(!hat_probe(h, base + ptob(i)));
  }
  CHECK_EQ(left, 0);
  as_free(space);
  page_unlock(pp);
}

TEST("an address space's end takes every translation off its page and credits each store, wherever it lies") {
  for (const Teardown& row : TEARDOWNS) {
    DyingSpace space;
    row.build(space);
    space.end(row.name);
  }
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
