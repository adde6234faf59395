// Anon arrays, swap reservation and pageable kernel memory.
#include <kplt/hat.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/thread/thread.h>
#include <os/time/clock.h>
#include <tests/check.h>
#include <tests/kernel/free_memory.h>
#include <tests/kernel/threads.h>
#include <vm/anon.h>
#include <vm/as.h>
#include <vm/pvn.h>
#include <vm/seg_kp.h>

namespace {

constexpr pgcnt_t CHUNK = PAGESIZE / sizeof(void*);

// Arrays never look behind their pointers.
anon* token(pgcnt_t index) { return reinterpret_cast<anon*>((index + 1) * 16); }

// Dense at first, and with the whole second chunk empty.
bool is_filled(pgcnt_t index) { return index < 5 || (index % 341 == 0 && index / CHUNK != 1); }

void check_contents(const anon_hdr* array, pgcnt_t shift, pgcnt_t count) {
  pgcnt_t found = 0;
  for (pgcnt_t i = 0; i < count; i++) {
    if (!is_filled(i)) continue;
    REQUIRE_EQ(anon_get_next_ptr(array, &found), token(i));
    REQUIRE_EQ(found++, i + shift);
  }
  CHECK_EQ(anon_get_next_ptr(array, &found), nullptr);
  CHECK_EQ(found, array->size);
}

// Slots of an array, each with a page of its own that holds a pattern of the slot's place. Each slot's name and frame
// are kept apart, since the name outlives the slot.
class SlotPages : Immovable {
 public:
  static constexpr pgcnt_t MOST = 135;  // two full batches of destroyed pages and part of a third

  explicit SlotPages(pgcnt_t count) : slots_{count}, array_{anon_create(count, AnonFlags::sleep)} {
    for (pgcnt_t i = 0; i < count; i++) {
      anon* ap = anon_alloc(nullptr, 0);
      page_t* pp = page_create_va(ap->an_vp, ap->an_off, PAGESIZE, PageCreate::wait, &kvseg, nullptr);
      VERIFY(pp != nullptr);
      slots_[i] = {ap->an_vp, ap->an_off, pp};
      uint32_t* words = words_of(pp);
      for (size_t w = 0; w < WORDS; w++) words[w] = pattern(i);
      page_io_unlock(pp);
      page_unlock(pp);
      anon_set_ptr(array_, i, ap, AnonFlags::sleep);
    }
  }
  ~SlotPages() { anon_release(array_); }

  pgcnt_t count() const { return slots_.count(); }
  page_t* frame(pgcnt_t i) const { return slots_[i].frame; }
  vnode* name(pgcnt_t i) const { return slots_[i].name; }
  void free() { anon_free(array_, 0, ptob(count())); }
  page_t* lookup(pgcnt_t i, se_t se) const { return page_lookup(slots_[i].name, slots_[i].offset, se); }

  // A page found by the slot's name must be the slot's, whole.
  bool is_whole(pgcnt_t i, page_t* pp) const {
    const uint32_t* words = words_of(pp);
    return pp == frame(i) && words[0] == pattern(i) && words[WORDS - 1] == pattern(i);
  }
  // Free, or already taken again under a name of its own: neither held, nor under its old name.
  bool is_given_back(pgcnt_t i) const {
    const page_t* pp = frame(i);
    const bool taken_again =
        pp->p_vnode != nullptr && (pp->p_vnode != slots_[i].name || pp->p_offset != slots_[i].offset);
    return (page_is_free(pp) && !page_is_locked(pp) && pp->p_vnode == nullptr) || taken_again;
  }

 private:
  struct Slot {
    vnode* name;
    u_offset_t offset;
    page_t* frame;
  };
  static constexpr size_t WORDS = PAGESIZE / sizeof(uint32_t);
  static uint32_t pattern(pgcnt_t i) { return uint32_t(0x5a000000 + i); }
  static uint32_t* words_of(page_t* pp) { return reinterpret_cast<uint32_t*>(ppmapin(pp)); }

  KmemBuffer<Slot> slots_;
  anon_hdr* array_;
};

// Whether every page on the vnode's ring bears its name and is linked both ways: a frame freed without leaving the ring
// is there nameless.
bool ring_is_whole(vnode* vp) {
  MutexGuard guard{*page_vnode_mutex(vp)};
  for (const page_t& pp : ring<&page::p_vpnext>(vp->v_pages)) {
    if (pp.p_vnode != vp || pp.p_vpnext->p_vpprev != &pp || pp.p_vpprev->p_vpnext != &pp) return false;
  }
  return true;
}

}  // namespace

TEST("an array keeps its slots when it is copied or grows, across the change from one level to two") {
  for (const pgcnt_t count : {pgcnt_t{10}, CHUNK, CHUNK + 1, 3 * CHUNK}) {
    anon_hdr* array = anon_create(count, AnonFlags::sleep);
    for (pgcnt_t i = 0; i < count; i++) {
      if (is_filled(i)) anon_set_ptr(array, i, token(i), AnonFlags::sleep);
    }
    for (const AnonFlags shape : {AnonFlags::sleep, AnonFlags::flat}) {
      anon_hdr* copy = anon_create(count + CHUNK - 3, shape);
      CHECK_EQ(anon_copy_ptr(array, 0, copy, CHUNK - 3, count, AnonFlags::sleep), 0);
      check_contents(copy, CHUNK - 3, count);
      anon_release(copy);
    }
    for (const pgcnt_t wanted : {count, count + 1, 200 * CHUNK}) {
      CHECK_GE(anon_grow(array, wanted, AnonFlags::sleep), wanted);
      check_contents(array, 0, count);
    }
    anon_release(array);
  }
}

TEST("a fork's copy of slots holds each at its place, from any start, across chunks that were never made") {
  for (const pgcnt_t count : {pgcnt_t{10}, 3 * CHUNK}) {
    anon_hdr* array = anon_create(count, AnonFlags::sleep);
    for (pgcnt_t i = 0; i < count; i++) {
      if (is_filled(i)) anon_set_ptr(array, i, anon_alloc(nullptr, 0), AnonFlags::sleep);
    }
    for (const pgcnt_t start : {pgcnt_t{0}, pgcnt_t{3}}) {
      anon_hdr* copy = anon_create(count, AnonFlags::sleep);
      anon_dup(array, start, copy, 1, ptob(count - start - 1));
      for (pgcnt_t i = 0; i < count; i++) {
        const bool copied = i >= 1 && i < count - start && is_filled(i - 1 + start);
        anon* expected = copied ? anon_get_ptr(array, i - 1 + start) : nullptr;
        REQUIRE_EQ(anon_get_ptr(copy, i), expected);
        if (expected != nullptr) REQUIRE_EQ(expected->an_refcnt, 2);
      }
      anon_free(copy, 0, ptob(count));
      anon_release(copy);
    }
    anon_free(array, 0, ptob(count));
    anon_release(array);
  }
}

TEST("a reservation that is refused or only asked about changes nothing") {
  const pgcnt_t before = k_anoninfo.ani_mem_resv;
  CHECK(anon_resvmem(ptob(100), false));
  CHECK(!anon_resvmem(ptob(availrmem), true));
  CHECK_EQ(k_anoninfo.ani_mem_resv, before);
  CHECK_EQ(k_anoninfo.ani_phys_resv, 0);
}

TEST("pageable kernel memory keeps its contents when unlocked, and is charged only while locked") {
  constexpr size_t SIZE = 3 * PAGESIZE;
  const pgcnt_t locked = anon_segkp_pages_locked;
  const pgcnt_t reserved = k_anoninfo.ani_mem_resv;
  const caddr_t memory = segkp_get(segkp, SIZE, SegkpFlags::locked | SegkpFlags::red_zone | SegkpFlags::zero);
  REQUIRE(memory != nullptr);
  const auto fault = [&](size_t len, fault_type type) { return as_fault(kas.a_hat, &kas, memory, len, type, S_WRITE); };
  CHECK(swapsize(memory + SIZE - 1) == SIZE && !hat_probe(kas.a_hat, memory - PAGESIZE));
  CHECK_EQ(anon_segkp_pages_locked, locked + 3);
  memory[0] = memory[SIZE - 1] = 42;

  CHECK_EQ(fault(SIZE, F_SOFTUNLOCK), Fault::none);
  CHECK(anon_segkp_pages_locked == locked && !hat_probe(kas.a_hat, memory));
  CHECK_EQ(read_once(memory[0]), 42);  // by a real fault
  CHECK_EQ(fault(PAGESIZE, F_SOFTLOCK), object_fault(EFAULT));
  CHECK_EQ(fault(SIZE, F_SOFTLOCK), Fault::none);
  CHECK(memory[SIZE - 1] == 42 && memory[PAGESIZE] == 0);

  segkp_release(segkp, memory);
  CHECK(anon_segkp_pages_locked == locked && k_anoninfo.ani_mem_resv == reserved);
}

extern "C" size_t red_minavail;

TEST("a thread that is short of stack is lent its guard page") {
  const caddr_t guard = curthread->t_stkbase - PAGESIZE;
  CHECK(!segkp_map_red());
  const size_t usual = std::exchange(red_minavail, SIZE_MAX);
  CHECK(segkp_map_red() && !segkp_map_red());
  red_minavail = usual;
  write_once(guard[0], 1);
  segkp_unmap_red();
  CHECK(!hat_probe(kas.a_hat, guard));
}

TEST("an allocation that runs out of pages half way gives everything back") {
  // Takes most of free memory without charging availrmem, which would refuse the allocation at the outset.
  const pgcnt_t wanted = freemem / 4;
  static constinit vnodeops operations{.vop_inactive = nullptr};
  static constinit vnode_t hoard{.v_op = &operations};
  page_t* pages_held = page_create_va(&hoard, 0, ptob(freemem - wanted / 2), PageCreate::exclusive, &kvseg, nullptr);
  REQUIRE(pages_held != nullptr);

  const pgcnt_t before = availrmem;
  CHECK_EQ(segkp_get(segkp, ptob(wanted), SegkpFlags::locked | SegkpFlags::no_anon | SegkpFlags::no_wait), nullptr);
  constexpr pgcnt_t PAGE_TABLES = 100;
  CHECK_GE(availrmem + PAGE_TABLES, before);
  CHECK_GE(freemem + PAGE_TABLES, wanted / 2);
  pvn_read_done(pages_held, BufFlags::error);
}

// The count of free memory must agree with the frames marked free. Freeing a slot may also free or take kernel memory,
// which may take a frame just given back, under a name of its own.
TEST("freed slots give every page back to the free lists and to the count of free memory, in batches of any size") {
  for (const pgcnt_t count : {pgcnt_t{1}, pgcnt_t{2}, pgcnt_t{63}, pgcnt_t{64}, pgcnt_t{65}, SlotPages::MOST}) {
    SlotPages slots{count};
    const uint32_t exclusive_holds = curthread->t_kpri_req;
    slots.free();
    CHECK_EQ(curthread->t_kpri_req, exclusive_holds);
    check_free_count();
    for (pgcnt_t i = 0; i < count; i++) {
      if (i == 0 || slots.name(i) != slots.name(i - 1)) REQUIRE(ring_is_whole(slots.name(i)));
      const page_t* pp = slots.frame(i);
      REQUIRE(slots.is_given_back(i));
      REQUIRE(!page_is_free(pp) || (pp->p_next->p_prev == pp && pp->p_prev->p_next == pp));
      REQUIRE_EQ(slots.lookup(i, SE_SHARED), nullptr);
    }
  }
}

TEST("slots freed while other threads look their pages up: each page is seen whole or not at all, then is free") {
  SlotPages slots{SlotPages::MOST};
  volatile bool freed = false;
  pgcnt_t wrong[3] = {};
  in_parallel(4, [&](int n) {
    if (n == 0) {
      slots.free();
      freed = true;
      return;
    }
    for (bool last = false; !last;) {
      last = freed;
      for (pgcnt_t i = 0; i < slots.count(); i++) {
        page_t* pp = slots.lookup(i, SE_SHARED);
        if (pp == nullptr) continue;
        if (!slots.is_whole(i, pp) || last) wrong[n - 1]++;
        page_unlock(pp);
      }
    }
  });
  for (int n = 0; n < 3; n++) CHECK_EQ(wrong[n], pgcnt_t{0});
  for (pgcnt_t i = 0; i < slots.count(); i++) CHECK(slots.is_given_back(i));
}

// The freer waits for the held page with part of a batch in hand: the pages before it have lost their names, and those
// after it are still there, whole. A third thread that waits meanwhile for a page of that batch, found by its frame, is
// woken when the batch goes to the free lists.
TEST("freeing slots waits for a page that another thread holds, and the pages around it stay as they should") {
  constexpr pgcnt_t HELD = 100;
  constexpr pgcnt_t BATCHED = 80;  // the second batch starts at 64
  SlotPages slots{SlotPages::MOST};
  volatile bool holding = false, freed = false;
  in_parallel(3, [&](int n) {
    if (n == 0) {
      while (!holding) delay(1);
      slots.free();
      freed = true;
      return;
    }
    if (n == 2) {
      while (!holding || (read_once(slots.frame(HELD)->p_selock) & SELOCK_WAITERS) == 0) delay(1);
      page_t* pp = page_numtopp(page_pptonum(slots.frame(BATCHED)), SE_SHARED);
      CHECK(freed || slots.is_given_back(BATCHED));
      if (pp != nullptr) page_unlock(pp);
      return;
    }
    page_t* const held = slots.lookup(HELD, SE_SHARED);
    REQUIRE(held != nullptr);
    holding = true;
    while ((read_once(held->p_selock) & SELOCK_WAITERS) == 0) delay(1);
    while ((read_once(slots.frame(BATCHED)->p_selock) & SELOCK_WAITERS) == 0) delay(1);
    for (pgcnt_t i = 0; i < slots.count(); i++) {
      if (i == HELD) continue;
      page_t* pp = slots.lookup(i, SE_SHARED);
      if (i < HELD) {
        CHECK_EQ(pp, nullptr);
      } else if (CHECK(pp != nullptr)) {
        CHECK(slots.is_whole(i, pp));
        page_unlock(pp);
      }
    }
    CHECK(slots.is_whole(HELD, held) && !freed);
    page_unlock(held);
  });
  CHECK(freed);
  for (pgcnt_t i = 0; i < slots.count(); i++) CHECK(slots.is_given_back(i));
}
