// Bringing the allocator up.
//
// The configuration file may set `kmem_flags`, but reading it takes an allocator. So the caches are built twice: once
// to read the file, and again, after all of those have been destroyed, as the file asks.
#include <kplt/boot.h>
#include <kplt/dispatch.h>
#include <kplt/memory.h>
#include <kplt/processor.h>
#include <kplt/segkmem.h>
#include <modules/sysfile.h>
#include <os/boot.h>
#include <os/defer/taskq.h>
#include <os/guards.h>
#include <os/lib/format.h>
#include <os/log/log.h>
#include <os/mem/id_space.h>
#include <os/time/clock.h>
#include <streams/message.h>
#include <vm/seg.h>

#include "kmem_impl.h"
#include "vmem_impl.h"

// Builds the arenas, then the allocator's own caches and the size classes on top of them, and
// finally the logs. kmem_init drives this in a fixed order: the ring of caches and the arenas
// first, then a provisional set of caches that lives just long enough to read the configuration,
// then the final set. Magazines stay off until the end of that sequence. Later, kmem_thread_init
// supplies the task queue, and kmem_mp_init hooks processor changes and starts the periodic
// update.
bool kmem_ready;
int kmem_lite_pcs = 4;
int kmem_lite_count;
size_t kmem_transaction_log_size;
size_t kmem_content_log_size;
size_t kmem_failure_log_size;
size_t kmem_slab_log_size;

taskq* kmem_taskq;

kmem_cache_t* kmem_slab_cache;
kmem_cache_t* kmem_bufctl_cache;
kmem_cache_t* kmem_bufctl_audit_cache;

vmem_t* kmem_internal_arena;
vmem_t* kmem_cache_arena;
vmem_t* kmem_hash_arena;
vmem_t* kmem_log_arena;
vmem_t* kmem_firewall_arena;
vmem_t* kmem_oversize_arena;
vmem_t* kmem_default_arena;

// Ordered by rising magazine size, because a resize simply steps to the next entry. A cache moves
// on while its chunk size is below mt_maxbuf, the fourth value, so the 0 in the last entry keeps
// it from stepping off the end. A cache with 5000-byte chunks can pass 65536, 32768, 16384 and
// 8192, and stops at the 31-round type, whose limit is 4096.
kmem_magtype_t kmem_magtype[] = {
    {1, 8, 3200, 65536, nullptr}, {3, 16, 256, 32768, nullptr}, {7, 32, 64, 16384, nullptr},
    {15, 64, 0, 8192, nullptr},   {31, 64, 0, 4096, nullptr},   {47, 64, 0, 2048, nullptr},
    {63, 64, 0, 1024, nullptr},   {95, 64, 0, 512, nullptr},    {143, 64, 0, 0, nullptr},
};

namespace {

// Must ascend and end with KMEM_MAXBUF: kmem_alloc_table is filled from front to back in this
// order, and a smaller last class would leave its tail null.
constexpr size_t kmem_alloc_sizes[] = {
    8,   16,  24,  32,  40,  48,  56,  64,  80,  96,  112,  128,  144,  160,  176,  192,  208,  224,   240,
    256, 320, 384, 448, 512, 544, 640, 768, 864, 992, 1120, 1312, 1600, 2048, 2688, 4096, 8192, 12288, KMEM_MAXBUF,
};

constexpr size_t LEAST_MEMORY_FOR_DEBUGGING = 24 << 20;
constexpr int MAX_LITE_PCS = 16;
constexpr size_t LOG_SHARE_OF_MEMORY = 200;  // one part in so many

// Takes one quantum more than is asked for, which is never backed; and next fit, so that it stays unused for long.
void* kmem_firewall_va_alloc(vmem_t* vmp, size_t size, AllocFlags flags) {
  // If adding the guard would overflow, the request keeps its own huge size instead of wrapping
  // round to a tiny one that could succeed.
  const size_t guard = size + vmp->vm_quantum < size ? 0 : vmp->vm_quantum;
  auto* addr = static_cast<char*>(vmem_alloc(vmp, size + guard, flags | AllocFlags::next_fit));
  if (addr != nullptr && kvseg.s_base == nullptr) boot_virt_alloc(addr + size, guard);
  return addr;
}

// The arena has to get back the whole span it gave out, so the guard quantum, which the caller
// knows nothing of, is added again here.
void kmem_firewall_va_free(vmem_t* vmp, void* addr, size_t size) { vmem_free(vmp, addr, size + vmp->vm_quantum); }

// An arena of memory, for the addresses of `source`.
vmem_t* create_backed(const char* name, size_t quantum, vmem_t* source) {
  return vmem_create(name, nullptr, 0, quantum, segkmem_alloc, segkmem_free, source, 0, AllocFlags::sleep);
}

vmem_t* create_subarena(const char* name, size_t quantum, vmem_t* source, size_t qcache_max = 0) {
  return vmem_create(name, nullptr, 0, quantum, vmem_alloc, vmem_free, source, qcache_max, AllocFlags::sleep);
}

void create_arenas() {
  kmem_internal_arena = create_backed("kmem_internal", PAGESIZE, heap_arena);
  kmem_cache_arena = create_subarena("kmem_cache", KMEM_ALIGN, kmem_internal_arena);
  kmem_hash_arena = create_subarena("kmem_hash", KMEM_ALIGN, kmem_internal_arena);
  kmem_log_arena = create_backed("kmem_log", KMEM_ALIGN, heap_arena);
  // Guard and backing are kept apart by stacking arenas. This one hands out addresses and reserves
  // the guard; kmem_firewall, above it, backs just the size it asked for, so touching the guard
  // page faults.
  vmem_t* firewall_va = vmem_create("kmem_firewall_va", nullptr, 0, PAGESIZE, kmem_firewall_va_alloc,
                                    kmem_firewall_va_free, heap_arena, 0, AllocFlags::sleep);
  kmem_firewall_arena = create_backed("kmem_firewall", PAGESIZE, firewall_va);
  kmem_oversize_arena = create_backed("kmem_oversize", PAGESIZE, heap_arena);
}

// The allocator's own records cannot themselves need records.
kmem_cache_t* create_own_cache(const char* name, size_t size, size_t align = 0) {
  return kmem_cache_create(name, size, align, nullptr, nullptr, nullptr, nullptr, kmem_internal_arena,
                           CacheFlags::no_hash);
}

void create_size_classes() {
  // Carries over from one class to the next, so each class fills the entries left above the
  // previous one. With a KMEM_ALIGN of 8, the 64-byte class ends at entry 7 and the 80-byte class
  // takes 8 and 9.
  size_t index = 0;
  for (const size_t size : kmem_alloc_sizes) {
    char name[KMEM_NAME_SIZE];
    kmem_cache_t* cp = kmem_cache_create(sprintf(name, "kmem_alloc_%lu", size), size,
                                         is_aligned(size, PAGESIZE) ? PAGESIZE : KMEM_ALIGN, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, CacheFlags::size_class);
    while (index < size / KMEM_ALIGN) kmem_alloc_table[index++] = cp;
  }
}

enum class Phase { provisional, final };

void kmem_cache_init(Phase phase) {
  for (kmem_magtype_t& type : kmem_magtype) {
    char name[KMEM_NAME_SIZE];
    type.mt_cache = create_own_cache(sprintf(name, "kmem_magazine_%d", type.mt_magsize),
                                     sizeof(kmem_magazine_t) + type.mt_magsize * sizeof(void*), type.mt_align);
  }
  // These precede the size classes, which are not marked no_hash and so may need slab and control
  // records from here.
  kmem_slab_cache = create_own_cache("kmem_slab_cache", sizeof(kmem_slab_t));
  kmem_bufctl_cache = create_own_cache("kmem_bufctl_cache", sizeof(kmem_bufctl_t));
  kmem_bufctl_audit_cache = create_own_cache("kmem_bufctl_audit_cache", sizeof(kmem_bufctl_audit_t));

  kmem_default_arena =
      phase == Phase::provisional
          ? kmem_internal_arena
          : create_backed("kmem_default", PAGESIZE, create_subarena("kmem_va", PAGESIZE, heap_arena, 8 * PAGESIZE));
  create_size_classes();
}

// Leaves kmem_flags and the tunables as the final caches will use them. The provisional caches are
// destroyed from the tail of the ring, newest first, so that the size classes can return their
// records before the caches of those records go.
void read_configuration() {
  const KmemFlags boot_flags = kmem_flags;
  const bool sticky = has(boot_flags, KmemFlags::sticky);
  if (physmem < btop(LEAST_MEMORY_FOR_DEBUGGING) && !sticky) kmem_flags = KmemFlags::none;

  kmem_cache_init(Phase::provisional);
  mod_read_system_file(has(boothowto, BootFlags::ask_names));
  while (kmem_null_cache.cache_prev != &kmem_null_cache) kmem_cache_destroy(kmem_null_cache.cache_prev);
  // The file may have changed kmem_flags; sticky boot flags win over it.
  if (sticky) kmem_flags = boot_flags;

  if (!has(kmem_flags, KmemFlags::audit)) vmem_seg_size = sizeof(vmem_seg_t);
  // A 32-bit heap has no addresses to spare: unless asked, check whole buffers and put none behind a firewall.
  if (kmem_maxverify == 0) kmem_maxverify = SIZE_MAX;
  if (kmem_minfirewall == 0) kmem_minfirewall = SIZE_MAX;
  // A setting of 20 becomes 16, and a negative one becomes 0.
  kmem_lite_count = kmem_lite_pcs = clamp(kmem_lite_pcs, 0, MAX_LITE_PCS);
}

void create_logs() {
  const auto create = [](size_t& size) {
    // A size left at 0 becomes a share of available memory and is stored back in the tunable: 200
    // MB available gives a 1 MB log.
    if (size == 0) size = kmem_maxavail() / LOG_SHARE_OF_MEMORY;
    return kmem_log_init(size);
  };
  if (has(kmem_flags, KmemFlags::audit | KmemFlags::cycle)) kmem_transaction_log = create(kmem_transaction_log_size);
  if (has(kmem_flags, KmemFlags::contents | KmemFlags::cycle)) kmem_content_log = create(kmem_content_log_size);
  // No default is needed here, as kmem_log_init turns a size of 0 into one page per chunk.
  kmem_failure_log = kmem_log_init(kmem_failure_log_size);
  kmem_slab_log = kmem_log_init(kmem_slab_log_size);
}

// Gets back the objects that a departed processor's magazines hold.
int kmem_cpu_setup(CpuSetup event, processorid_t, void*) {
  if (event == CpuSetup::unconfigure) {
    // Both passes may sleep, so that no task is dropped: a lost enable would leave a cache without
    // magazines. The queue's single thread runs them in order, each cache's purge before its
    // enable.
    kmem_cache_applyall(kmem_cache_magazine_purge, kmem_taskq, TaskFlags::sleep);
    kmem_cache_applyall(kmem_cache_magazine_enable, kmem_taskq, TaskFlags::sleep);
  }
  return 0;
}

}  // namespace

void kmem_init() {
  kstat_init();
  // An empty ring points at itself; creating and destroying caches relies on that.
  kmem_null_cache.cache_next = kmem_null_cache.cache_prev = &kmem_null_cache;
  create_arenas();
  kmem_reap_interval = 15 * hz;

  read_configuration();
  kmem_cache_init(Phase::final);
  create_logs();

  streams_msg_init();
  log_init();
  taskq_init();
  kmem_cache_applyall(kmem_cache_magazine_enable, nullptr, TaskFlags::sleep);
  kmem_ready = true;
  ka_init();
  id32_init();
}

// The single thread is essential: it keeps purges, resizes and rescales from overlapping, and lets
// a task queued last run after the others.
void kmem_thread_init() { kmem_taskq = taskq_create("kmem_taskq", 1, minclsyspri, 200, INT_MAX, TaskqFlags::none); }

void kmem_mp_init() {
  {
    MutexGuard guard{cpu_lock};
    register_cpu_setup_func(kmem_cpu_setup, nullptr);
  }
  kmem_update(nullptr);
}
