// Anon arrays, swap reservation and pageable kernel memory.
#include <kplt/hat.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/thread/thread.h>
#include <tests/check.h>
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
