// Object caches and kmem_alloc. These run under several settings of kmem_flags.
#include <kplt/atomic.h>
#include <os/defer/taskq.h>

#include "support.h"

namespace {

constexpr uint64_t CONSTRUCTED = 0x0123456789abcdef;

// A cache that counts its constructed objects, and checks that each is whole when it is destroyed.
struct Cache : Immovable {
  // The cache keeps `this` as the private argument of its callbacks, which is how they reach the
  // counters below. The object must therefore stay at one address for as long as the cache exists.
  explicit Cache(size_t size, CacheFlags flags = CacheFlags::none, size_t align = 0)
      : cp(kmem_cache_create("test_cache", size, align, construct, destroy, reclaim, this, nullptr, flags)) {}
  // Destroying the cache has to run the destructor on objects that still sit in its magazines, so
  // the count is checked only afterwards. Each test thus ends with a check for leaked objects.
  ~Cache() {
    kmem_cache_destroy(cp);
    CHECK_EQ(constructed, 0);
  }

  uint64_t* take(AllocFlags flags = AllocFlags::sleep) const { return kmem_cache_new<uint64_t>(cp, flags); }
  void give(void* object) const { kmem_cache_free(cp, object); }
  uint64_t operator[](const char* statistic) const { return kmem_cache_stat(cp, statistic); }

  // Maintenance belongs on the allocator's own thread.
  void maintain(task_func_t step) const {
    // Waiting for the queue makes the step synchronous: a test can read the statistics as soon as
    // this returns.
    taskq_dispatch(kmem_taskq, step, cp, TaskFlags::sleep);
    taskq_wait(kmem_taskq);
  }

  static int construct(void* object, void* self, AllocFlags) {
    // Refusing comes before the write and the count, so a failed construction leaves nothing for
    // destroy to undo.
    if (static_cast<Cache*>(self)->refuses) return -1;
    *static_cast<uint64_t*>(object) = CONSTRUCTED;
    // Atomic, because threads on several processors may be constructing objects of one cache at
    // once.
    atomic_add(&static_cast<Cache*>(self)->constructed, 1);
    return 0;
  }
  static void destroy(void* object, void* self) {
    // The mark is wiped as it is checked, so destroying the same object twice without constructing
    // it in between fails here.
    CHECK_EQ(std::exchange(*static_cast<uint64_t*>(object), 0), CONSTRUCTED);
    atomic_add(&static_cast<Cache*>(self)->constructed, -1);
  }
  static void reclaim(void* self) { static_cast<Cache*>(self)->reclaims++; }

  // Objects constructed and not yet destroyed, whether a caller holds them or they lie free in the
  // cache.
  int constructed = 0;
  int reclaims = 0;
  bool refuses = false;
  kmem_cache_t* cp;
};

// Holds all the objects at once, so that count different buffers are needed. The check of
// buf_inuse is exact, so nobody else may hold objects of this cache meanwhile.
void take_and_give_back(const Cache& cache, size_t count) {
  KmemBuffer<uint64_t*> objects{count};
  for (uint64_t*& object : objects) CHECK_EQ(*(object = cache.take()), CONSTRUCTED);
  CHECK_EQ(cache["buf_inuse"], count);
  for (uint64_t* object : objects) cache.give(object);
}

// The cache of that name. kmem_cache_applyall calls plain functions, hence the statics.
kmem_cache_t* cache_named(const char* name) {
  static const char* wanted;
  static kmem_cache_t* found;
  wanted = name;
  found = nullptr;
  const auto match = [](void* cache) {
    if (strcmp(static_cast<kmem_cache_t*>(cache)->cache_name, wanted) == 0) found = static_cast<kmem_cache_t*>(cache);
  };
  // Without a task queue the matching is done by the time this returns, so found can be read at
  // once.
  kmem_cache_applyall(match, nullptr, {});
  VERIFY(found != nullptr);
  return found;
}

}  // namespace

TEST("objects of every layout come constructed and aligned, and a purge gives all their memory back") {
  for (const auto& [size, align] :
       {std::pair<size_t, size_t>{8, 0}, {200, 64}, {511, 0}, {3000, 0}, {9000, PAGESIZE}}) {
    Cache cache{size, CacheFlags::none, align};
    uint64_t* one = cache.take();
    // An align of 0 asks for the default, which must still suit a uint64_t.
    CHECK(is_aligned(one, max(align, 8)));
    cache.give(one);
    take_and_give_back(cache, 100);
    cache.maintain(kmem_cache_magazine_purge);
    CHECK(cache["buf_total"] == 0 && cache["slab_create"] == cache["slab_destroy"] && cache.constructed == 0);
  }
}

TEST("a failing constructor fails even a sleeping call, and loses nothing") {
  Cache cache{64};
  cache.refuses = true;
  // Waiting would not help against a constructor that refuses, so even a call that may sleep has
  // to return null.
  CHECK_EQ(cache.take(), nullptr);
  CHECK(cache["alloc_fail"] == 1 && cache["buf_total"] == 0);
}

TEST("an injected failure spares callers that may sleep, and destroys the object that it had taken") {
  for (const KmemFlags checks : {KmemFlags::redzone, KmemFlags::free_pattern, KmemFlags::lite}) {
    Cache cache{64, CacheFlags{raw(checks)}};
    // A mean of one makes every call due for an injected failure, so the outcome depends on the
    // flags of the call alone.
    cache.cp->cache_mtbf = 1;
    // The sleeping call succeeds and leaves a constructed object behind. The next call takes that
    // object before it fails, and the destructor of Cache would notice if it were lost.
    cache.give(cache.take());
    CHECK(cache.take(AllocFlags::no_sleep) == nullptr && cache["alloc_fail"] == 1 && cache["buf_inuse"] == 0);
  }
}

TEST("a reap takes the magazines that two intervals did without") {
  // The arithmetic below needs all the objects to pass through the magazines of a single
  // processor.
  OnProcessor stay{0};
  Cache cache{64, CacheFlags::no_debug};
  const int rounds = cache["magazine_size"];
  // Of the twelve magazines filled by the frees, two stay with the processor and ten go to the
  // depot.
  take_and_give_back(cache, 12 * rounds);
  CHECK_EQ(cache["full_magazines"], 10);
  // Starts a new interval with ten full magazines in the depot. The nine taken next are two from
  // the processor and seven from the depot, so its lowest level is 3.
  cache.maintain(kmem_cache_update);
  take_and_give_back(cache, 9 * rounds);  // down to 3 in the depot
  cache.maintain(kmem_cache_update);
  // Three magazines went unused, so the reap takes three of the ten. That leaves 7 in the depot
  // and 2 with the processor, or 9 * rounds constructed objects.
  cache.maintain(kmem_cache_reap);
  // The system's own update may have come in between, and made more or fewer of them look idle.
  CHECK_EQ(cache.constructed, (2 + cache["full_magazines"]) * rounds);
  CHECK_LE(cache["full_magazines"], 7);
  CHECK_GE(cache.reclaims, 1);
}

TEST("an update grows contended magazines once, and a crowded hash") {
  Cache cache{600, CacheFlags::no_debug};
  KmemBuffer<uint64_t*> objects{600};
  for (uint64_t*& object : objects) object = cache.take();
  // Feigns contention just above the threshold, as real contention would be hard to produce on
  // demand.
  cache.cp->cache_depot_contention += kmem_depot_contention + 1;
  // The second pass sees no new contention, so it must leave the magazine size where the first one
  // put it.
  for (int pass = 0; pass < 2; pass++) cache.maintain(kmem_cache_update);
  // The system's own update may have grown the hash while it was half full.
  CHECK(cache["magazine_size"] == 7 && cache["hash_size"] >= 256 && cache["hash_rescale"] != 0);
  for (uint64_t* object : objects) cache.give(object);
  CHECK_EQ(cache.cp->cache_kstat->ks_update(cache.cp->cache_kstat, KstatAccess::write), EACCES);
}

TEST("four processors allocate, stamp and free each other's buffers while the magazines are purged") {
  // Sits at the start of each buffer. Whoever frees the buffer learns its size from here, which
  // kmem_free must be given.
  struct Stamp {
    size_t size;
    uint8_t fill;
  };
  // Each slot holds the address of a buffer as a 32-bit word, or 0 when it is empty.
  auto slots = KmemBuffer<uint32_t>::zeroed(256);
  const auto check_and_free = [](uint32_t word) {
    auto* stamp = reinterpret_cast<Stamp*>(word);
    if (stamp == nullptr) return;
    const auto* bytes = reinterpret_cast<uint8_t*>(stamp);
    // Starts behind the stamp, which overwrote the fill there, and samples every seventh byte to
    // save time.
    for (size_t i = sizeof(Stamp); i < stamp->size; i += 7) REQUIRE_EQ(bytes[i], stamp->fill);
    kmem_free(stamp, stamp->size);
  };
  const uint64_t large_before = arena_statistic("kmem_oversize", "mem_import");
  const uint64_t before = bytes_allocated();
  on_every_processor([&](int id) {
    Random random(id);
    for (int step = 0; step < 1500; step++) {
      // The bound is a power of two from 2 to 32768, which favours small sizes. The largest ones
      // exceed 16384 and so bypass the caches for the oversize arena.
      const size_t size = sizeof(Stamp) + random.below(2 << random.below(15));
      const uint8_t fill = random.next();
      auto* stamp = static_cast<Stamp*>(memset(kmem_alloc(size, AllocFlags::sleep), fill, size));
      *stamp = {size, fill};
      // The atomic swap passes on ownership: the new buffer becomes visible to the others, and the
      // old one belongs to this thread alone, which can then check and free it.
      check_and_free(swap32(&slots[random.below(slots.count())], reinterpret_cast<uint32_t>(stamp)));
      // Only the caller numbered 0 goes on, at steps 0, 500 and 1000, while the others keep
      // allocating.
      if (id != 0 || step % 500 != 0) continue;
      kmem_cache_applyall(kmem_cache_magazine_purge, kmem_taskq, TaskFlags::sleep);
      kmem_cache_applyall(kmem_cache_magazine_enable, kmem_taskq, TaskFlags::sleep);
    }
  });
  for (const uint32_t word : slots) check_and_free(word);
  // Purges may still be queued, and memory can only be compared once they have run.
  taskq_wait(kmem_taskq);
  CHECK_EQ(arena_statistic("kmem_oversize", "mem_import"), large_before);
  CHECK_LE(bytes_allocated(), before + 512);  // the threads' own records wait for the reaper
}

TEST("threads on every processor take and give one cache's objects through magazines and the depot, each once") {
  constexpr int THREADS = 12, STEPS = 2000, MOST = 40;
  Cache cache{64, CacheFlags::no_debug};
  const uint64_t full_taken = cache["depot_alloc"], empty_taken = cache["depot_free"];
  in_parallel(THREADS, [&](int n) {
    // More threads than processors: with four, threads 0, 4 and 8 compete for the magazines of
    // processor 0.
    OnProcessor stay{n % ncpus};
    Random random(n + 1);
    uint64_t* held[MOST];
    uint64_t stamps[MOST];
    int count = 0;
    // Runs of takes and of gives up to more than two magazines long, so that both layers' edges are crossed.
    for (int step = 0; step < STEPS; step++) {
      const int target = random.below(MOST + 1);
      for (; count < target; count++) {
        // The stamp written below is unique: the thread is in its upper half, and count stays
        // under MOST, so step * MOST + count never repeats. Step 2 with count 5 gives 85.
        held[count] = cache.take();
        REQUIRE_EQ(*held[count], CONSTRUCTED);  // not held by anyone else
        *held[count] = stamps[count] = uint64_t(n) << 32 | (step * MOST + count);
      }
      for (; count > target; count--) {
        // The last one taken goes back first. Its constructed state is restored before the free,
        // because the next taker and the destructor both expect it.
        uint64_t* object = held[count - 1];
        REQUIRE_EQ(*object, stamps[count - 1]);  // nobody else was given it meanwhile
        *object = CONSTRUCTED;
        cache.give(object);
      }
    }
    for (; count > 0; count--) {
      *held[count - 1] = CONSTRUCTED;
      cache.give(held[count - 1]);
    }
  });
  CHECK_EQ(cache["buf_inuse"], 0);
  // Both counts must have risen, or the test would have exercised only the processors' own
  // magazines.
  CHECK(cache["depot_alloc"] > full_taken && cache["depot_free"] > empty_taken);
  cache.maintain(kmem_cache_magazine_purge);
  CHECK(cache["buf_total"] == 0 && cache.constructed == 0);
}

TEST("calls that wait for their processor's lock: an allocation comes constructed or zeroed, and a free is kept once") {
  constexpr size_t SIZE = 1500;
  Cache cache{64};
  // The locks are those of processor 0, where the worker stays, so its calls are sure to meet
  // them.
  kmutex_t& sized = cache_named("kmem_alloc_1600")->cache_cpu[cpu[0]->cpu_seqid].cc_lock;
  kmutex_t& own = cache.cp->cache_cpu[cpu[0]->cpu_seqid].cc_lock;
  // The two threads take turns: at 1 the worker has left a dirty buffer, at 2 both locks are held,
  // at 3 it has its two allocations, at 4 its free may start.
  int step = 0;
  char* zeroed = nullptr;
  uint64_t* object = nullptr;
  {
    Background worker{[&] {
      OnProcessor stay{0};
      // Leaves a buffer full of 0xa5 for kmem_zalloc to find, so that forgetting to clear it after
      // the wait would show.
      kmem_free(memset(kmem_alloc(SIZE, AllocFlags::sleep), 0xa5, SIZE), SIZE);  // on top of the magazine
      write_once(step, 1);
      await([&] { return read_once(step) == 2; });
      zeroed = static_cast<char*>(kmem_zalloc(SIZE, AllocFlags::sleep));
      CHECK_EQ(*(object = cache.take()), CONSTRUCTED);
      write_once(step, 3);
      await([&] { return read_once(step) == 4; });
      cache.give(object);
    }};
    await([&] { return read_once(step) == 1; });
    mutex_enter(&sized);
    mutex_enter(&own);
    write_once(step, 2);
    // Released in the order in which the worker needs them, each only once it sleeps on it.
    // Otherwise an allocation could slip through without waiting.
    for (kmutex_t* held : {&sized, &own}) {
      worker.await_sleep_on(held);
      mutex_exit(held);
    }
    await([&] { return read_once(step) == 3; });
    mutex_enter(&own);
    write_once(step, 4);
    worker.await_sleep_on(&own);
    mutex_exit(&own);
  }
  size_t dirty = 0;
  for (size_t i = 0; i < SIZE; i++) dirty += zeroed[i] != 0;
  CHECK_EQ(dirty, 0);
  kmem_free(zeroed, SIZE);
  CHECK_EQ(cache["buf_inuse"], 0);
  // Without magazines nothing promises that the same buffer comes back.
  if (cache["magazine_size"] == 0) return;
  OnProcessor stay{0};
  uint64_t* again = cache.take();
  CHECK_EQ(again, object);  // from the magazine that the free went to
  cache.give(again);
}

TEST("sizes at the edges, and a buffer whose size would wrap") {
  CHECK_EQ(kmem_alloc(0, AllocFlags::sleep), nullptr);
  kmem_free(nullptr, 0);
  // This is 2 KB short of 4 GB, so rounding it up to whole pages would wrap to zero.
  CHECK_EQ(kmem_alloc(0xfffff800, AllocFlags::no_sleep), nullptr);
  // Eight times 0x20000001 is 0x100000008, which 32 bits would cut to 8 bytes.
  CHECK(!KmemBuffer<uint64_t>{0x20000001});
  const uint64_t oversize = arena_statistic("kmem_oversize", "mem_inuse");
  const auto largest = KmemBuffer<char>::zeroed(16384), beyond = KmemBuffer<char>::zeroed(16385);
  // Only the second buffer may count here: 16384 bytes still come from a cache, and one byte more
  // does not.
  CHECK_EQ(arena_statistic("kmem_oversize", "mem_inuse") - oversize, 16385);
  CHECK(is_aligned(largest.get(), PAGESIZE) && beyond[16384] == 0);
}
