// Making, inspecting, maintaining and destroying arenas; and the first five, on which all the others stand:
//
//   heap ── vmem_internal ─┬─ vmem_seg    segment records
//                          ├─ vmem_hash   hash tables
//                          └─ vmem_vmem   arena records
//
// `vmem_list_lock` guards the list of arenas, and is taken before any arena's lock.
#include <kplt/atomic.h>
#include <os/defer/callout.h>
#include <os/guards.h>
#include <os/lib/format.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/ranges.h>
#include <os/time/clock.h>

#include "vmem_impl.h"

// Arenas are set up in two phases: while `vmem_vmem_arena` is null, vmem_create() takes records
// from a static array, and afterwards it allocates them from that arena. A finished arena joins
// the global list, where the periodic vmem_update() finds it to wake its waiters and resize its
// hash table, until vmem_destroy() takes it off. Spans enter through vmem_add(), while
// vmem_contains(), vmem_walk() and vmem_size() inspect what is there. vmem_init() must run first,
// and vmem_update() rearms itself once called.
int vmem_update_interval = 15;  // seconds

namespace {

constexpr vmem_kstat_t vmem_kstat_template;

constinit vmem_t vmem0[10] = {};  // the first arena records
uint32_t vmem_id;

vmem_t* vmem_list;
kmutex_t vmem_list_lock;

vmem_t* vmem_internal_arena;
vmem_t* vmem_hash_arena;
vmem_t* vmem_vmem_arena;

// Expects a zeroed record. The extra head past the last list keeps a zero start, so a walk off
// list 31 still ends at a head. Each head's size, 2^i, doubles as its bit in `vm_freemap`.
void init_lists(vmem_t* vmp) {
  for (int i = 0; i < VMEM_FREELISTS; i++) {
    vmem_link* head = &vmp->vm_freelist[i];
    head->vs_end = uintptr_t{1} << i;
    head->vs_knext = head + 1;
    head[1].vs_kprev = head;
  }

  vmp->vm_hash_table = vmp->vm_hash0;
  vmp->vm_hash_mask = VMEM_HASH_INITIAL - 1;
  vmp->vm_hash_shift = highbit(vmp->vm_hash_mask);

  // The sentinel is typed as a span so that merging stops at it and the last real span has a span
  // after it. Its rings must be closed before the rotor can be linked in.
  vmem_seg_t* sentinel = &vmp->vm_seg0;
  sentinel->become(VmemKinds::span);
  sentinel->vs_knext = sentinel->vs_kprev = sentinel;
  sentinel->vs_anext = sentinel->vs_aprev = sentinel;
  vmp->vm_rotor.become(VmemKinds::rotor);
  vmem_link_after(sentinel, &vmp->vm_rotor);
}

void create_quantum_caches(vmem_t* vmp, size_t qcache_max) {
  // Rounds the limit down to whole quanta: with a quantum of 8192, a `qcache_max` of 20000 gives
  // two caches, for 8192 and 16384, and `vm_qcache_max` becomes 16384. Lookups compare against
  // that rounded value, so they stay inside `vm_qcache`.
  const size_t count = min(qcache_max >> vmp->vm_qshift, VMEM_MAX_QCACHES);
  vmp->vm_qcache_max = count << vmp->vm_qshift;
  for (size_t i = 0; i < count; i++) {
    const size_t size = (i + 1) << vmp->vm_qshift;
    char name[VMEM_NAME_SIZE + 11];
    snprintf(name, sizeof name, "%s_%lu", vmp->vm_name, size);
    vmp->vm_qcache[i] = kmem_cache_create(name, size, vmp->vm_quantum, nullptr, nullptr, nullptr, nullptr, vmp,
                                          CacheFlags::quantum_cache | CacheFlags::no_touch);
  }
}

void append_to_list(vmem_t* vmp) {
  MutexGuard guard{vmem_list_lock};
  vmem_t** link = &vmem_list;
  while (*link != nullptr) link = &(*link)->vm_next;
  *link = vmp;
}

vmem_t* create_importer(const char* name, size_t quantum, vmem_t* source, AllocFlags flags) {
  return vmem_create(name, nullptr, 0, quantum, vmem_alloc, vmem_free, source, 0, flags);
}

}  // namespace

vmem_t* vmem_init(const char* name, void* base, size_t size, size_t quantum, vmem_alloc_t afunc, vmem_free_t ffunc) {
  // Filling any arena's reserve draws on the global records, so they must be there before the
  // first arena is made.
  vmem_seed_records();
  vmem_t* heap = vmem_create(name, base, size, quantum, nullptr, nullptr, nullptr, 0, AllocFlags::populator);
  vmem_internal_arena = vmem_create("vmem_internal", nullptr, 0, quantum, afunc, ffunc, heap, 0, AllocFlags::populator);
  vmem_seg_arena = create_importer("vmem_seg", quantum, vmem_internal_arena, AllocFlags::populator);
  vmem_hash_arena = create_importer("vmem_hash", alignof(uint64_t), vmem_internal_arena, AllocFlags::sleep);
  // This arena's own record still comes from `vmem0`, because the pointer is assigned only after
  // vmem_create() returns.
  vmem_vmem_arena = vmem_create("vmem_vmem", vmem0, sizeof vmem0, 1, vmem_alloc, vmem_free, vmem_internal_arena, 0,
                                AllocFlags::sleep);

  // Account for the records in use so far, so that any arena's can be freed alike.
  for (vmem_t* vmp = vmem0; vmp < vmem0 + vmem_id; vmp++) {
    // The bounds admit just one address, that of the record itself, so each record in use becomes
    // an allocated segment that vmem_destroy() can later free.
    vmem_xalloc(vmem_vmem_arena, sizeof(vmem_t), 1, 0, 0, vmp, vmp + 1,
                AllocFlags::no_sleep | AllocFlags::must_succeed | AllocFlags::best_fit);
  }
  return heap;
}

vmem_t* vmem_create(const char* name, void* base, size_t size, size_t quantum, vmem_alloc_t afunc, vmem_free_t ffunc,
                    vmem_t* source, size_t qcache_max, AllocFlags flags) {
  const uint32_t id = atomic_add_32_nv(&vmem_id, 1);
  // Ids start at 1, so the first arena gets `vmem0[0]`.
  auto* vmp = vmem_vmem_arena == nullptr
                  ? &vmem0[id - 1]
                  : static_cast<vmem_t*>(vmem_alloc(vmem_vmem_arena, sizeof(vmem_t), flags & AllocFlags::inherited));
  if (vmp == nullptr) return nullptr;

  // Later steps count on zeroes, such as a null `vm_next` and `vm_segfree` and an empty
  // `vm_freemap`; the lock and condition variable get no other setup here.
  bzero(vmp, sizeof *vmp);
  copy_string(vmp->vm_name, name, sizeof vmp->vm_name);
  vmp->vm_id = id;
  vmp->vm_cflags = flags;
  vmp->vm_quantum = quantum;
  // Takes the quantum to be a power of two: 8192 gives a shift of 13, and 1 gives 0.
  vmp->vm_qshift = highbit(quantum) - 1;
  vmp->vm_source_alloc = afunc;
  vmp->vm_source_free = ffunc;
  vmp->vm_source = source;
  vmp->vm_kstat = vmem_kstat_template;
  if (source != nullptr) vmp->vm_kstat.source_id.value.ui32 = source->vm_id;
  init_lists(vmp);
  create_quantum_caches(vmp, qcache_max);
  vmp->vm_ksp = kstat_publish("vmem", id, vmp->vm_name, "vmem", &vmp->vm_kstat);
  // From here vmem_update() can reach the arena, so its lists and hash must already be usable. The
  // failure path below also relies on it being listed, since vmem_destroy() unlinks it.
  append_to_list(vmp);

  if (has(flags, AllocFlags::populator)) {
    vmem_add_populator(vmp);
    MutexGuard guard{vmp->vm_lock};
    vmem_populate(vmp, flags | AllocFlags::must_succeed);
  }
  // A null base with a zero size makes an empty arena; giving only one of the two ends in the
  // panic in vmem_add().
  if ((base != nullptr || size != 0) && vmem_add(vmp, base, size, flags) == nullptr) {
    vmem_destroy(vmp);
    return nullptr;
  }
  return vmp;
}

void vmem_destroy(vmem_t* vmp) {
  {
    // vmem_update() holds this lock for its whole pass, so once the arena is unlinked no hash
    // resize can be under way or start.
    MutexGuard guard{vmem_list_lock};
    unlink_from_chain<&vmem::vm_next>(vmem_list, vmp);
  }
  // The caches draw their memory from this arena, so they go before the leak count, which would
  // otherwise include what they hold.
  for (kmem_cache_t* cache : vmp->vm_qcache) {
    if (cache != nullptr) kmem_cache_destroy(cache);
  }
  if (const size_t leaked = vmem_size(vmp, VmemKinds::allocated)) {
    cmn_err(Severity::warning, "vmem_destroy('%s'): leaked %lu bytes", vmp->vm_name, leaked);
  }
  if (vmp->vm_hash_table != vmp->vm_hash0) {
    vmem_free(vmem_hash_arena, vmp->vm_hash_table, (vmp->vm_hash_mask + 1) * sizeof(void*));
  }
  vmem_release_records(vmp);
  // The published statistics live inside the record, so they are withdrawn before it is freed.
  kstat_delete(vmp->vm_ksp);
  mutex_destroy(&vmp->vm_lock);
  vmem_free(vmem_vmem_arena, vmp, sizeof(vmem_t));
}

void* vmem_add(vmem_t* vmp, void* addr, size_t size, AllocFlags flags) {
  if (addr == nullptr || size == 0) panic("vmem_add(%p, %p, %lu): bad arguments", vmp, addr, size);
  MutexGuard guard{vmp->vm_lock};
  // Comes before any change, because creating a span takes two records and get_record() halts on
  // an empty reserve.
  if (!vmem_populate(vmp, flags)) return nullptr;
  vmem_span_create(vmp, addr, size, false);
  return addr;
}

bool vmem_contains(vmem_t* vmp, void* addr, size_t size) {
  MutexGuard guard{vmp->vm_lock};
  vmp->vm_kstat.contains.value.ui64++;
  for (const vmem_link& span : ring_after<&vmem_link::vs_knext>(static_cast<const vmem_link&>(vmp->vm_seg0))) {
    vmp->vm_kstat.contains_search.value.ui64++;
    // An address below the span wraps to a huge offset and fails the first test. For a span 0x1000
    // to 0x3000, address 0x2000 has offset 0x1000, so a size of 0x1000 fits and 0x1001 does not. A
    // range that straddles two adjoining spans is not contained.
    const size_t offset = reinterpret_cast<uintptr_t>(addr) - span.vs_start;
    if (offset < span.size() && size <= span.size() - offset) return true;
  }
  return false;
}

// While the lock is dropped, a marker in the address list keeps the walk's place.
void vmem_walk(vmem_t* vmp, VmemKinds kinds, vmem_walker_t func, void* arg) {
  if (has(kinds, VmemKinds::walker)) return;
  vmem_seg_t walker{};
  walker.become(VmemKinds::walker);

  MutexGuard guard{vmp->vm_lock};
  vmem_link_after(&vmp->vm_seg0, &walker);
  for (vmem_seg_t* vsp = walker.vs_anext; vsp != &vmp->vm_seg0; vsp = vsp->vs_anext) {
    if (!vsp->is(kinds)) continue;
    void* start = reinterpret_cast<void*>(vsp->vs_start);
    const size_t size = vsp->size();
    if (!has(kinds, VmemKinds::reentrant)) {
      // Runs with the arena's lock held, so without `reentrant` the callback must not call back
      // into this arena.
      func(arg, start, size);
      continue;
    }
    // Once the lock is dropped, `vsp` may be merged or its record reused. The walk therefore
    // resumes from the marker, and the start and size were copied beforehand.
    vmem_advance(vmp, &walker, vsp);
    vsp = &walker;
    Unlocked unlocked{vmp->vm_lock};
    func(arg, start, size);
  }
  // The marker lives on this stack frame and must leave the list before returning; removing it
  // also merges free neighbours it kept apart.
  vmem_advance(vmp, &walker, nullptr);
}

// Takes no lock: the totals fit their low words, and are stale as soon as they are read anyway.
size_t vmem_size(vmem_t* vmp, VmemKinds kinds) {
  const size_t in_use = vmp->vm_kstat.mem_inuse.value.ui64;
  const size_t total = vmp->vm_kstat.mem_total.value.ui64;
  // Allocated bytes are counted as requested, not rounded to the quantum: 100 bytes taken directly
  // from an arena with a quantum of 8192 leave 8092 of that quantum counted as free.
  return (has(kinds, VmemKinds::allocated) ? in_use : 0) + (has(kinds, VmemKinds::free) ? total - in_use : 0);
}

void vmem_update(void* arg) {
  {
    MutexGuard guard{vmem_list_lock};
    for (vmem_t& arena : chain<&vmem::vm_next>(vmem_list)) {
      // Nothing tells an arena's waiters when its source has room again.
      cv_broadcast(&arena.vm_cv);
      vmem_hash_rescale(&arena, vmem_hash_arena);
    }
  }
  // Rearmed only after the pass ends, so passes started this way do not overlap, and a changed
  // interval takes effect from the next rearming.
  timeout(vmem_update, arg, vmem_update_interval * hz);
}
