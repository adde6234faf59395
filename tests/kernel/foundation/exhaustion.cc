// The allocators when memory runs out.
#include <kplt/memory.h>
#include <os/defer/taskq.h>
#include <os/sync/semaphore.h>
#include <vm/seg_kp.h>

#include "support.h"

namespace {

// The header lies at the start of the very buffer it describes, so keeping track of the buffers
// takes no further memory. The size is stored because kmem_free needs it.
struct Link {
  Link* next;
  size_t size;
};

// Takes buffers of up to `largest` bytes until there are none, and returns them as a chain.
Link* take_everything(Random& random, size_t largest, Link* held) {
  for (;;) {
    const size_t size = sizeof(Link) + random.below(largest);
    auto* link = static_cast<Link*>(kmem_alloc(size, AllocFlags::no_sleep));
    if (link == nullptr) return held;
    *link = {std::exchange(held, link), size};
  }
}

void free_all(Link* held) {
  // The link is inside the buffer being freed, so the next one has to be read before the body
  // runs.
  for (Link& link : chain_removable<&Link::next>(held)) kmem_free(&link, link.size);
}

}  // namespace

TEST(
    "four processors take all memory without sleeping; a sleeper gets some when it is freed, and the rest comes back") {
  Link* held[NCPU] = {};
  ksema_t start{};
  const size_t available = kmem_avail();
  const size_t large = available / 4;
  {
    Background sleeper{[&] {
      sema_p(&start);
      kmem_free(kmem_alloc(large, AllocFlags::sleep), large);
    }};
    on_every_processor([&](int id) {
      Random random(id);
      // The smaller sizes fill the gaps that the larger requests could no longer use.
      for (const size_t largest : {40000, 2000, 100}) held[id] = take_everything(random, largest, held[id]);
    });
    CHECK_EQ(kmem_alloc(large, AllocFlags::no_sleep), nullptr);
    sema_v(&start);
    // A count of zero shows that the sleeper has passed the semaphore, so its sleep is the one
    // inside kmem_alloc.
    await([&] { return start.s_count == 0 && sleeper.thread()->t_state == ThreadState::sleeping; });
    for (Link* chain : held) free_all(chain);
  }
  // Freed buffers can linger in the caches' magazines, so these are emptied before free memory is
  // measured. The work goes through kmem_taskq and must be waited for.
  kmem_cache_applyall(kmem_cache_magazine_purge, kmem_taskq, TaskFlags::sleep);
  kmem_cache_applyall(kmem_cache_magazine_enable, kmem_taskq, TaskFlags::sleep);
  taskq_wait(kmem_taskq);
  CHECK_GT(kmem_avail(), available / 10 * 9);
}

TEST("a task queue whose threads can get no stacks is not made, and leaves nothing") {
  constexpr SegkpFlags STACK = SegkpFlags::locked | SegkpFlags::no_anon | SegkpFlags::no_wait;
  const uint64_t queues = buffers_in_use("taskq_cache");
  // Each stack from this cache would be as large as physical memory, so none can be had, and
  // no_wait turns that into a failure instead of a sleep.
  const int usual_stacks = std::exchange(segkp_thread, segkp_cache_init(segkp, 1, ptob(physmem), STACK));
  CHECK_EQ(taskq_create("test", 3, minclsyspri, 2, 2, TaskqFlags::prepopulate), nullptr);
  segkp_thread = usual_stacks;
  CHECK_EQ(buffers_in_use("taskq_cache"), queues);
}
