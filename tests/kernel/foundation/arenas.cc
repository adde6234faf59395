// Arenas, resource maps and id spaces. The arenas here manage numbers that stand for nothing.
#include <os/mem/id_space.h>
#include <os/mem/rmap.h>

#include "support.h"

namespace {

// Exercises vmem arenas, along with resource maps and id spaces, on ranges of plain numbers that
// are not dereferenced. The tests allocate under a constraint, a policy or a shortage, then check
// which numbers come back and how much stays in use. An arena that imports is declared after its
// source and so destroyed before it, while the source can still take spans back.
constexpr AllocFlags NO_SLEEP = AllocFlags::no_sleep;

void* at(uintptr_t number) { return reinterpret_cast<void*>(number); }
uintptr_t number(void* address) { return reinterpret_cast<uintptr_t>(address); }

struct Arena : Immovable {
  Arena(uintptr_t base, size_t size, size_t quantum)
      : vmp(vmem_create("test", at(base), size, quantum, nullptr, nullptr, nullptr, 0, AllocFlags::sleep)) {}
  // Starts with no span of its own: it imports from the source through vmem_alloc when it runs
  // short, and returns spans through vmem_free.
  Arena(const Arena& source, size_t quantum, size_t qcache_max = 0)
      : vmp(vmem_create("importer", nullptr, 0, quantum, vmem_alloc, vmem_free, source, qcache_max,
                        AllocFlags::sleep)) {}
  ~Arena() { vmem_destroy(vmp); }
  operator vmem_t*() const { return vmp; }
  size_t in_use() const { return vmem_size(vmp, VmemKinds::allocated); }

  vmem_t* vmp;
};

}  // namespace

TEST("constraints are met at the lowest address that meets them") {
  constexpr struct {
    const char* name;
    size_t size, align, phase, nocross;
    // A zero bound means no limit, and an expected address of zero means that the allocation must
    // fail.
    uintptr_t minaddr, maxaddr, expected;
  } ROWS[] = {
      {"plain", 100, 0, 0, 0, 0, 0, 0x1010},
      {"aligned", 100, 0x400, 0, 0, 0, 0, 0x1400},
      {"with a phase", 100, 0x400, 0x20, 0, 0, 0, 0x1020},
      {"not crossing", 0x100, 16, 0, 0x100, 0, 0, 0x1100},
      {"not crossing, with a phase", 0xc0, 0x40, 0x10, 0x100, 0x1050, 0, 0x1110},
      {"in a window", 0x20, 16, 0, 0, 0x2ff0, 0x3010, 0x2ff0},
      {"window too small", 0x21, 16, 0, 0, 0x2ff0, 0x3010, 0},
      {"all of it", 0x2000, 16, 0, 0, 0, 0, 0x1010},
      {"one too many", 0x2001, 16, 0, 0, 0, 0, 0},
      {"alignment beyond the end", 16, 0x80000000, 0, 0, 0, 0, 0},
  };
  Arena arena{0x1010, 0x2000, 16};
  for (const auto& r : ROWS) {
    // In the row "not crossing, with a phase", 0x1050 has the right phase, but 0x1050 + 0xc0 =
    // 0x1110 crosses 0x1100. So do the ranges from 0x1090 and 0x10d0, which makes 0x1110 the first
    // that fits, ending at 0x11d0.
    void* got = vmem_xalloc(arena, r.size, r.align, r.phase, r.nocross, at(r.minaddr), at(r.maxaddr), NO_SLEEP);
    CHECK_EQ(got, r.expected, r.name);
    // Each row must find the arena whole again.
    if (got != nullptr) vmem_xfree(arena, got, r.size);
  }
}

TEST("best fit takes the smallest hole, and a hole that only just fits is not overlooked") {
  Arena arena{0x1000, 700, 1};
  vmem_add(arena, at(0x2000), 600, NO_SLEEP);
  vmem_add(arena, at(0x3000), 800, NO_SLEEP);
  vmem_add(arena, at(0x4000), 4096, NO_SLEEP);
  void* best = vmem_alloc(arena, 550, NO_SLEEP | AllocFlags::best_fit);
  // Without a policy, the search begins at the sizes where any hole is sure to fit, here 1024 and
  // up, so 550 comes out of the 4096 span although smaller holes would do.
  void* instant = vmem_alloc(arena, 550, NO_SLEEP);
  // Only the 700 span lies below the limit, and it is filed with sizes from 512 to 1023, where a
  // hole is not sure to hold 650. The search has to look there as well.
  void* confined = vmem_xalloc(arena, 650, 1, 0, 0, nullptr, at(0x2000), NO_SLEEP);
  CHECK(best == at(0x2000) && instant == at(0x4000) && confined == at(0x1000));
  CHECK(vmem_contains(arena, at(0x3000), 800) && !vmem_contains(arena, at(0x3001), 800));

  const auto free_it = [](void* vmp, void* start, size_t size) { vmem_free(static_cast<vmem_t*>(vmp), start, size); };
  // The reentrant flag lets the callback free segments of the arena that is being walked.
  vmem_walk(arena, VmemKinds::allocated | VmemKinds::reentrant, free_it, arena.vmp);
  CHECK_EQ(arena.in_use(), 0);
  CHECK_EQ(vmem_alloc(arena, 4096, NO_SLEEP), 0x4000, "the walk left nothing unmerged");
  vmem_free(arena, at(0x4000), 4096);
}

TEST("an import is aligned within its span, is given back whole, and never wraps") {
  Arena source{0x10100, 0x100000, 0x100};
  Arena arena{source, 8};
  void* aligned = vmem_xalloc(arena, 0x1000, 0x1000, 8, 0, nullptr, nullptr, NO_SLEEP);
  CHECK(number(aligned) % 0x1000 == 8 && vmem_contains(arena, aligned, 0x1000));
  void* small = vmem_alloc(arena, 8, NO_SLEEP);
  vmem_xfree(arena, aligned, 0x1000);
  // The small piece lies in the same imported span, which therefore cannot go back yet.
  CHECK_NE(source.in_use(), 0);
  vmem_free(arena, small, 8);
  CHECK_EQ(source.in_use(), 0);
  // Where size_t has 32 bits, rounding 0xffffffff up to 8 wraps to 0. 0xffffff01 survives that as
  // 0xffffff08, but wraps when rounded up to the source's 0x100.
  for (const size_t huge : {0xffffffffu, 0xffffff01u, 0x80000000u})
    CHECK_EQ(vmem_alloc(arena, huge, NO_SLEEP), nullptr);
}

TEST("an arena may be coarser than a source that aligns for it; injected failures spare callers that may sleep") {
  Arena source{0x10000, 0x10000, 0x100};
  Arena coarse{source, 0x1000};
  // 0x1800 is rounded up to two quanta of 0x1000, hence the 0x2000 in use at the source.
  void* range = vmem_alloc(coarse, 0x1800, NO_SLEEP);
  CHECK(range == at(0x10000) && source.in_use() == 0x2000);

  const uint32_t usual = std::exchange(vmem_mtbf, 1);
  void* failed = vmem_alloc(source, 1, NO_SLEEP);
  vmem_free(source, vmem_alloc(source, 1, AllocFlags::sleep), 1);
  // The setting is global, so it is put back before anything else allocates.
  vmem_mtbf = usual;
  CHECK_EQ(failed, nullptr);
  vmem_free(coarse, range, 0x1800);
}

TEST("an exhausted arena fails one kind of caller and wakes the other") {
  // One unit is the whole arena, so a single allocation exhausts it. With a base of 0, success
  // would look like a null result.
  Arena arena{1, 1, 1};
  for (const AllocFlags policy : {AllocFlags::sleep, AllocFlags::next_fit}) {
    void* only = vmem_alloc(arena, 1, policy);
    CHECK_EQ(vmem_alloc(arena, 1, policy | NO_SLEEP), nullptr);
    // Read before the sleeper starts: a later reading could already include its wait, and the
    // await below would not end.
    const uint64_t waits = arena_statistic("test", "wait");
    Background sleeper{[&] { vmem_free(arena, vmem_alloc(arena, 1, policy), 1); }};
    await([&] { return arena_statistic("test", "wait") > waits; });
    vmem_free(arena, only, 1);
  }
}

TEST("four processors never get overlapping ranges, and everything goes back to the source") {
  constexpr size_t STEPS = 3000, UNITS = 1 << 16, QUANTUM = 8, BASE = 0x100000;
  Arena source{BASE, UNITS * QUANTUM, 64};
  // One byte for each unit: 0 while it is free, and otherwise the holder's id plus 1.
  auto owners = KmemBuffer<uint8_t>::zeroed(UNITS);
  {
    // Requests of up to 32 bytes go through the quantum caches, and larger ones to the arena
    // itself.
    Arena arena{source, QUANTUM, 4 * QUANTUM};
    in_parallel(4, [&](int id) {
      constexpr AllocFlags POLICIES[] = {AllocFlags::sleep, AllocFlags::best_fit, AllocFlags::first_fit,
                                         AllocFlags::next_fit};
      Random random(id);
      std::pair<void*, size_t> held[64] = {};
      const auto mark = [&](void* start, size_t size, int from, int to) {
        for (size_t i = 0; i < size; i += QUANTUM)
          CHECK_EQ(std::exchange(owners[(number(start) + i - BASE) / QUANTUM], to), from);
      };
      // The last 64 steps visit each slot once and only free, so nothing is held at the end.
      for (size_t step = 0; step < STEPS + count_of(held); step++) {
        auto& [start, size] = held[step < STEPS ? random.below(count_of(held)) : step - STEPS];
        if (start != nullptr) {
          // The marks are cleared before the free, because another thread may be given the range
          // as soon as it is back.
          mark(start, size, id + 1, 0);
          vmem_free(arena, std::exchange(start, nullptr), size);
        } else if (step < STEPS) {
          size = 1 + random.below(300);
          start = vmem_alloc(arena, size, POLICIES[random.below(4)]);
          mark(start, size, 0, id + 1);
        }
      }
    });
    // The rotor pins the span that it is in, until it moves on.
    CHECK_LE(arena_statistic("importer", "mem_total") - arena.in_use(), 2048);
  }
  CHECK_LE(source.in_use(), 2048);
  // Frees what is still allocated in the source, so that it is empty when it is destroyed.
  vmem_walk(
      source, VmemKinds::allocated | VmemKinds::reentrant,
      [](void* vmp, void* start, size_t size) { vmem_free(static_cast<vmem_t*>(vmp), start, size); }, source.vmp);
}

TEST("ids rotate, maps grow by freeing, and a damaged token is refused") {
  id_space_t* ids = id_space_create("ids", 0, 3);
  for (int expected = 0; expected < 7; expected++) {
    const id_t id = id_alloc(ids);
    // A freed id is not handed out again at once: the sequence is 0, 1, 2, 0, although each id is
    // free again before the next call.
    CHECK_EQ(id, expected % 3);
    id_free(ids, id);
  }
  id_space_destroy(ids);

  vmem_t* map = rmallocmap_wait(0);
  // An empty map answers 0, which is why 0 cannot serve as an address in one.
  CHECK_EQ(rmalloc(map, 10), 0);
  rmfree(map, 100, 1000);
  rmfree(map, 100, 1100);
  // 1000 to 1099 and 1100 to 1199 touch, but were added as separate spans, so no single range of
  // 150 exists.
  CHECK_EQ(rmalloc(map, 150), 0, "spans do not merge");
  rmfree(map, 10, rmalloc(map, 10));
  CHECK_EQ(vmem_size(map, VmemKinds::free), 200);
  rmfreemap(map);

  LogReader log;
  const uint32_t token = id32_alloc(&log, AllocFlags::sleep);
  CHECK_EQ(id32_lookup(token), &log);
  // The shift binds before the exclusive or, so each pass flips one of the token's five lowest
  // bits.
  for (int bit = 0; bit < 5; bit++) CHECK(id32_lookup(token ^ 1 << bit) == nullptr && log.find("bad ID rejected"));
  id32_free(token);
}
