// Maintenance of the caches, and their statistics.
//
// Every interval each depot notes how many magazines it never touched; a reap gives back those that two intervals in a
// row did without. The work runs on the one thread of kmem_taskq, and is dispatched without sleeping: when that fails
// it is simply left for the next time.
#include <kplt/atomic.h>
#include <kplt/memory.h>
#include <kplt/segkmem.h>
#include <os/defer/callout.h>
#include <os/defer/taskq.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/ranges.h>
#include <vm/pageout.h>

#include "kmem_impl.h"
#include "vmem_impl.h"

// Trims what the caches hold, tunes their hash tables and magazine sizes, and reports their
// counters. Two cycles run on timers: kmem_update looks at the caches each interval and queues the
// costly changes, then rearms itself, while kmem_reap, called on demand, queues a reap of each
// cache and holds off further reaps until an interval after that work. Purge and enable are the
// building blocks of a resize, and must run in that order. The statistics share one buffer among
// all caches, so reads of it are serialized by a single lock.
clock_t kmem_reap_interval;
int kmem_depot_contention = 3;
int kmem_reapahead;

namespace {

uint32_t kmem_reaping;  // from the start of a reap until an interval after its end

void kmem_depot_ws_update(kmem_cache_t* cp) {
  MutexGuard guard{cp->cache_depot_lock};
  for (kmem_maglist_t* list : {&cp->cache_full, &cp->cache_empty}) {
    // Starts a new interval: the old low point becomes the limit, and the current total the new
    // low point. If a list's low point was 6 in the last interval and has been 4 in this one, a
    // reap may take min(6, 4) = 4 magazines.
    list->ml_reaplimit = std::exchange(list->ml_min, list->ml_total);
  }
}

void reap_list(kmem_cache_t* cp, kmem_maglist_t* list, int rounds) {
  for (int unused = min(list->ml_reaplimit, list->ml_min); unused > 0; unused--) {
    kmem_magazine_t* mp = kmem_depot_alloc(cp, list);
    // The count was read without the depot's lock, so others may have emptied the list meanwhile.
    if (mp == nullptr) return;
    kmem_magazine_destroy(cp, mp, rounds);
  }
}

void kmem_depot_ws_reap(kmem_cache_t* cp) {
  reap_list(cp, &cp->cache_full, cp->cache_magtype->mt_magsize);
  reap_list(cp, &cp->cache_empty, 0);
}

bool magazines_can_grow(const kmem_cache_t* cp) { return cp->cache_chunksize < cp->cache_magtype->mt_maxbuf; }

void kmem_cache_magazine_resize(void* cache) {
  auto* cp = static_cast<kmem_cache_t*>(cache);
  // Tested again because the task was queued earlier, and the type may have grown since.
  if (!magazines_can_grow(cp)) return;
  // The purge must come before the change of type: the number of rounds in a full magazine is read
  // from cache_magtype, so magazines of the old size must not remain in the depot.
  kmem_cache_magazine_purge(cp);
  {
    MutexGuard guard{cp->cache_depot_lock};
    cp->cache_magtype++;
    // Refilling the magazines will be contended, and is no reason to grow again.
    cp->cache_depot_contention_prev = cp->cache_depot_contention + INT32_MAX;
  }
  kmem_cache_magazine_enable(cp);
}

bool hash_needs_rescale(kmem_cache_t* cp) {
  MutexGuard guard{cp->cache_lock};
  const size_t mask = cp->cache_hash_mask;
  return has(cp->cache_flags, KmemFlags::hashed) &&
         (cp->cache_buftotal > 2 * mask || (cp->cache_buftotal < mask / 2 && mask > KMEM_HASH_INITIAL));
}

bool depot_was_contended(kmem_cache_t* cp) {
  MutexGuard guard{cp->cache_depot_lock};
  const uint64_t before = std::exchange(cp->cache_depot_contention_prev, cp->cache_depot_contention);
  return static_cast<int64_t>(cp->cache_depot_contention - before) > kmem_depot_contention;
}

// Runs `func` once what is queued has been done; or now, if it cannot be queued.
void after_queued_work(task_func_t func, void* arg) {
  // The fallback matters: were the function dropped, kmem_reaping would stay set and block further
  // reaps, or the periodic update would never be rearmed.
  if (taskq_dispatch(kmem_taskq, func, arg, TaskFlags::no_sleep) == 0) func(arg);
}

void kmem_reap_timeout(void*) { cas32(&kmem_reaping, 1, 0); }

// The flag is cleared an interval later, not now, which spaces reaps out however often kmem_reap
// is called.
void kmem_reap_done(void* arg) { timeout(kmem_reap_timeout, arg, kmem_reap_interval); }

void kmem_update_timeout(void* arg) { timeout(kmem_update, arg, kmem_reap_interval); }

// ---- Statistics

// One set for all caches, filled for whichever is being read.
struct {
  kstat_named_t buf_size{"buf_size"};
  kstat_named_t align{"align"};
  kstat_named_t chunk_size{"chunk_size"};
  kstat_named_t slab_size{"slab_size"};
  kstat_named_t alloc{"alloc"};
  kstat_named_t alloc_fail{"alloc_fail"};
  kstat_named_t free{"free"};
  kstat_named_t depot_alloc{"depot_alloc"};
  kstat_named_t depot_free{"depot_free"};
  kstat_named_t depot_contention{"depot_contention"};
  kstat_named_t slab_alloc{"slab_alloc"};
  kstat_named_t slab_free{"slab_free"};
  kstat_named_t buf_constructed{"buf_constructed"};
  kstat_named_t buf_avail{"buf_avail"};
  kstat_named_t buf_inuse{"buf_inuse"};
  kstat_named_t buf_total{"buf_total"};
  kstat_named_t buf_max{"buf_max"};
  kstat_named_t slab_create{"slab_create"};
  kstat_named_t slab_destroy{"slab_destroy"};
  kstat_named_t vmem_source{"vmem_source"};
  kstat_named_t hash_size{"hash_size"};
  kstat_named_t hash_lookup_depth{"hash_lookup_depth"};
  kstat_named_t hash_rescale{"hash_rescale"};
  kstat_named_t full_magazines{"full_magazines"};
  kstat_named_t empty_magazines{"empty_magazines"};
  kstat_named_t magazine_size{"magazine_size"};
} constinit kmem_cache_kstat;
// Installed as ks_lock of each cache's kstat, so one reader at a time fills and copies the shared
// set.
kmutex_t kmem_cache_kstat_lock;

// Adds the magazine layer's share to "alloc" and "free", and returns the number of objects that it holds.
uint64_t read_magazine_layer(kmem_cache_t* cp) {
  auto& k = kmem_cache_kstat;
  uint64_t constructed = 0;
  for (kmem_cpu_cache_t& cc : cp->cache_cpu) {
    MutexGuard guard{cc.cc_lock};
    k.alloc.value.ui64 += cc.cc_alloc;
    k.free.value.ui64 += cc.cc_free;
    // A count of -1 means that no magazine is loaded, and must not be subtracted from the sum.
    constructed += max(cc.cc_rounds, 0) + max(cc.cc_prounds, 0);
  }

  MutexGuard guard{cp->cache_depot_lock};
  const int magsize = cp->cache_magtype->mt_magsize;
  k.alloc.value.ui64 += k.depot_alloc.value.ui64 = cp->cache_full.ml_alloc;
  k.free.value.ui64 += k.depot_free.value.ui64 = cp->cache_empty.ml_alloc;
  k.depot_contention.value.ui64 = cp->cache_depot_contention;
  k.full_magazines.value.ui64 = cp->cache_full.ml_total;
  k.empty_magazines.value.ui64 = cp->cache_empty.ml_total;
  k.magazine_size.value.ui64 = has(cp->cache_flags, KmemFlags::no_magazines) ? 0 : magsize;
  // Four full magazines of 15 rounds add 60 objects.
  return constructed + cp->cache_full.ml_total * magsize;
}

// Needs cache_lock. Slabs with free chunks run from cache_freelist to the end of the ring; those
// before it are fully allocated and add nothing.
uint64_t free_chunks(const kmem_cache_t* cp) {
  uint64_t count = 0;
  for (const kmem_slab_t* sp = cp->cache_freelist; sp != &cp->cache_nullslab; sp = sp->slab_next) {
    count += sp->slab_chunks - sp->slab_refcnt;
  }
  return count;
}

int kmem_cache_kstat_update(kstat_t* ksp, KstatAccess access) {
  if (access == KstatAccess::write) return EACCES;
  auto* cp = static_cast<kmem_cache_t*>(ksp->ks_private);
  auto& k = kmem_cache_kstat;

  // Held to the end, with the processors' locks and the depot's taken inside it. Code holding one
  // of those must not then wait for cache_lock, or the two could deadlock.
  MutexGuard guard{cp->cache_lock};
  k.alloc.value.ui64 = k.slab_alloc.value.ui64 = cp->cache_slab_alloc;
  k.free.value.ui64 = k.slab_free.value.ui64 = cp->cache_slab_free;
  k.buf_constructed.value.ui64 = read_magazine_layer(cp);
  k.buf_avail.value.ui64 = k.buf_constructed.value.ui64 + free_chunks(cp);
  k.buf_inuse.value.ui64 = cp->cache_buftotal - k.buf_avail.value.ui64;
  k.buf_total.value.ui64 = cp->cache_buftotal;
  k.buf_max.value.ui64 = cp->cache_bufmax;
  k.buf_size.value.ui64 = cp->cache_bufsize;
  k.align.value.ui64 = cp->cache_align;
  k.chunk_size.value.ui64 = cp->cache_chunksize;
  k.slab_size.value.ui64 = cp->cache_slabsize;
  k.alloc_fail.value.ui64 = atomic_read(&cp->cache_alloc_fail);
  k.slab_create.value.ui64 = cp->cache_slab_create;
  k.slab_destroy.value.ui64 = cp->cache_slab_destroy;
  k.vmem_source.value.ui64 = cp->cache_arena->vm_id;
  k.hash_size.value.ui64 = has(cp->cache_flags, KmemFlags::hashed) ? cp->cache_hash_mask + 1 : 0;
  k.hash_lookup_depth.value.ui64 = cp->cache_lookup_depth;
  k.hash_rescale.value.ui64 = cp->cache_rescale;
  return 0;
}

// Signed, so that a shortfall comes out negative and the callers clamp it to 0 instead of seeing a
// huge count.
spgcnt_t pages_above_reserve() { return static_cast<spgcnt_t>(availrmem - tune.t_minarmem); }

}  // namespace

// Turns the magazines off, and destroys every object that they hold.
void kmem_cache_magazine_purge(void* cache) {
  auto* cp = static_cast<kmem_cache_t*>(cache);
  for (kmem_cpu_cache_t& cc : cp->cache_cpu) {
    MutexGuard guard{cc.cc_lock};
    kmem_magazine_t* loaded = std::exchange(cc.cc_loaded, nullptr);
    kmem_magazine_t* previous = std::exchange(cc.cc_ploaded, nullptr);
    const int rounds = std::exchange(cc.cc_rounds, -1);
    const int prounds = std::exchange(cc.cc_prounds, -1);
    cc.cc_magsize = 0;
    // The magazines are detached by now, and are destroyed without the lock, since returning
    // objects to the slab layer takes cache_lock, which the statistics take before cc_lock.
    guard.unlock();
    if (loaded != nullptr) kmem_magazine_destroy(cp, loaded, rounds);
    if (previous != nullptr) kmem_magazine_destroy(cp, previous, prounds);
  }
  // Two intervals without use make the whole depot reapable.
  kmem_depot_ws_update(cp);
  // The first call set ml_min to the total and this one copies it to ml_reaplimit: with 5
  // magazines in a list, both are 5 and the reap takes all of them.
  kmem_depot_ws_update(cp);
  kmem_depot_ws_reap(cp);
}

void kmem_cache_magazine_enable(void* cache) {
  auto* cp = static_cast<kmem_cache_t*>(cache);
  if (has(cp->cache_flags, KmemFlags::no_magazines)) return;
  for (kmem_cpu_cache_t& cc : cp->cache_cpu) {
    MutexGuard guard{cc.cc_lock};
    // Just permits magazines again; none is loaded here.
    cc.cc_magsize = cp->cache_magtype->mt_magsize;
  }
}

void kmem_cache_reap(void* cache) {
  auto* cp = static_cast<kmem_cache_t*>(cache);
  if (cp->cache_reclaim != nullptr) cp->cache_reclaim(cp->cache_private);
  kmem_depot_ws_reap(cp);
}

void kmem_reap() {
  if (kmem_taskq == nullptr || panicstr != nullptr || read_once(kmem_reaping) != 0) return;
  // Whoever has the ring of caches may be allocating: it may be the caller, or be waiting for a lock of the caller's.
  if (!mutex_tryenter(&kmem_cache_lock)) return;
  MutexGuard guard{kmem_cache_lock, already_held};
  // The earlier read was merely a cheap way out. This swap decides between callers, and the
  // loser's guard releases the lock.
  if (cas32(&kmem_reaping, 0, 1) != 0) return;
  for (kmem_cache_t& cache : ring_after<&kmem_cache_t::cache_next>(kmem_null_cache)) {
    taskq_dispatch(kmem_taskq, kmem_cache_reap, &cache, TaskFlags::no_sleep);
  }
  // Released first because the next call may run its function right here.
  guard.unlock();
  after_queued_work(kmem_reap_done, nullptr);
}

void kmem_cache_update(void* cache) {
  auto* cp = static_cast<kmem_cache_t*>(cache);
  const bool rescale = hash_needs_rescale(cp);
  kmem_depot_ws_update(cp);
  // The contention test comes first so that its stored count is renewed every interval, even for a
  // cache whose magazines can grow no further.
  const bool resize = depot_was_contended(cp) && magazines_can_grow(cp);
  if (rescale) taskq_dispatch(kmem_taskq, kmem_hash_rescale, cp, TaskFlags::no_sleep);
  if (resize) taskq_dispatch(kmem_taskq, kmem_cache_magazine_resize, cp, TaskFlags::no_sleep);
}

void kmem_update(void* arg) {
  kmem_cache_applyall(kmem_cache_update, nullptr, TaskFlags::no_sleep);
  after_queued_work(kmem_update_timeout, arg);
}

void kmem_cache_kstat_create(kmem_cache_t* cp) {
  kstat_t* ksp = kstat_create("kplt", 0, cp->cache_name, "kmem_cache", KstatType::named,
                              sizeof kmem_cache_kstat / sizeof(kstat_named_t), KstatFlags::own_data);
  if (ksp == nullptr) return;
  ksp->ks_data = &kmem_cache_kstat;
  ksp->ks_update = kmem_cache_kstat_update;
  ksp->ks_private = cp;
  ksp->ks_lock = &kmem_cache_kstat_lock;
  kstat_install(ksp);
  cp->cache_kstat = ksp;
}

uint64_t kmem_cache_stat(kmem_cache_t* cp, const char* name) {
  uint64_t value;
  // A 0 may mean a true zero, an unknown name or a cache without statistics.
  return cp->cache_kstat != nullptr && kstat_read(cp->cache_kstat, name, &value) == 0 ? value : 0;
}

size_t kmem_avail() {
  const spgcnt_t pages = min(pages_above_reserve(), static_cast<spgcnt_t>(freemem - minfree));
  // The result is at most 1 GB, and 0 when either margin is negative.
  return ptob(clamp(pages, 0, btop(1 << 30)));
}

size_t kmem_maxavail() { return ptob(clamp(pages_above_reserve(), 0, btop(vmem_size(heap_arena, VmemKinds::free)))); }
