// An arena's segments: where their records come from, and how they are split, hashed, merged and given back.
//
// Lock order: an arena's lock, then `vmem_segfree_lock`. A refill drops its arena's lock, takes one of the three refill
// locks, and then the populators' locks one at a time.
#include <kplt/atomic.h>
#include <kplt/time.h>
#include <os/guards.h>
#include <sparc/stack.h>

#include "vmem_impl.h"

size_t vmem_seg_size = sizeof(vmem_seg_audit);
vmem_t* vmem_seg_arena;

namespace {

constexpr int POPULATOR_RESERVE = 6;

vmem_seg_audit vmem_seg0[200];  // enough until vmem_seg_arena can supply more
vmem_seg_t* vmem_segfree;
kmutex_t vmem_segfree_lock;

vmem_t* vmem_populator[10];
uint32_t vmem_populators;

// One for each kind of caller, so that none waits behind a kind that may wait longer than it can.
kmutex_t vmem_sleep_lock;
kmutex_t vmem_nosleep_lock;
kmutex_t vmem_panic_lock;

// ---- Records

void put_global_record(vmem_seg_t* vsp) {
  MutexGuard guard{vmem_segfree_lock};
  vsp->vs_knext = std::exchange(vmem_segfree, vsp);
}

vmem_seg_t* get_global_record() {
  MutexGuard guard{vmem_segfree_lock};
  return vmem_segfree != nullptr ? std::exchange(vmem_segfree, vmem_segfree->knext()) : nullptr;
}

void put_record(vmem_t* vmp, vmem_seg_t* vsp) {
  vsp->vs_knext = std::exchange(vmp->vm_segfree, vsp);
  vmp->vm_nsegfree++;
}

vmem_seg_t* get_record(vmem_t* vmp) {
  VERIFY(vmp->vm_segfree != nullptr);
  vmp->vm_nsegfree--;
  return std::exchange(vmp->vm_segfree, vmp->vm_segfree->knext());
}

bool is_refilling() {
  return mutex_owner(&vmem_sleep_lock) == curthread || mutex_owner(&vmem_nosleep_lock) == curthread ||
         mutex_owner(&vmem_panic_lock) == curthread;
}

kmutex_t& refill_lock(AllocFlags flags) {
  if (curthread == panic_thread) return vmem_panic_lock;
  return may_sleep(flags) ? vmem_sleep_lock : vmem_nosleep_lock;
}

// Fresh memory, to be cut into records.
struct RecordBlock {
  char* next;
  size_t left;

  vmem_seg_t* take() {
    if (left < vmem_seg_size) return nullptr;
    left -= vmem_seg_size;
    return reinterpret_cast<vmem_seg_t*>(std::exchange(next, next + vmem_seg_size));
  }

  void top_up(vmem_t* vmp, int reserve) {
    while (vmp->vm_nsegfree < reserve && left >= vmem_seg_size) put_record(vmp, take());
  }
};

// Allocates records, and first makes good what that cost the populators. Empty on failure.
RecordBlock allocate_records(AllocFlags flags) {
  MutexGuard refilling{refill_lock(flags)};
  const size_t count = VMEM_RESERVE + POPULATOR_RESERVE * vmem_populators;
  const size_t size = round_up(count * vmem_seg_size, vmem_seg_arena->vm_quantum);
  RecordBlock block{static_cast<char*>(vmem_alloc(vmem_seg_arena, size, flags & AllocFlags::inherited)), size};
  if (block.next == nullptr) return {};

  for (vmem_t* populator : vmem_populator) {
    if (populator == nullptr) continue;
    MutexGuard guard{populator->vm_lock};
    block.top_up(populator, POPULATOR_RESERVE);
  }
  return block;
}

// ---- Lists

vmem_seg_t* create_after(vmem_t* vmp, vmem_seg_t* prev, uintptr_t start, uintptr_t end) {
  vmem_seg_t* vsp = get_record(vmp);
  vsp->vs_start = start;
  vsp->vs_end = end;
  vsp->vs_import = false;
  vmem_link_after(prev, vsp);
  return vsp;
}

void destroy(vmem_t* vmp, vmem_seg_t* vsp) {
  vmem_unlink(vsp);
  put_record(vmp, vsp);
}

void chain_after(vmem_link* prev, vmem_link* link) {
  link->vs_kprev = prev;
  link->vs_knext = prev->vs_knext;
  prev->vs_knext->vs_kprev = link;
  prev->vs_knext = link;
}

void unchain(vmem_link* link) {
  link->vs_kprev->vs_knext = link->vs_knext;
  link->vs_knext->vs_kprev = link->vs_kprev;
}

void freelist_insert(vmem_t* vmp, vmem_seg_t* vsp) {
  vmem_link* head = &vmp->vm_freelist[highbit(vsp->size()) - 1];
  vsp->become(VmemKinds::free);
  chain_after(head, vsp);
  vmp->vm_freemap |= head->size();
  vmp->vm_insertions++;
  if (cv_has_waiters(&vmp->vm_cv)) cv_broadcast(&vmp->vm_cv);
}

void freelist_delete(vmem_t* vmp, vmem_seg_t* vsp) {
  if (vsp->vs_kprev->is_head() && vsp->vs_knext->is_head()) vmp->vm_freemap &= ~vsp->vs_kprev->size();
  unchain(vsp);
}

// ---- The hash of allocated segments

vmem_link*& bucket_of(vmem_t* vmp, uintptr_t addr) {
  const uintptr_t folded = addr >> vmp->vm_hash_shift;
  const uintptr_t mixed = addr + folded + (folded >> vmp->vm_hash_shift);
  return vmp->vm_hash_table[(mixed >> vmp->vm_qshift) & vmp->vm_hash_mask];
}

void hash_link(vmem_t* vmp, vmem_link* link) { link->vs_knext = std::exchange(bucket_of(vmp, link->vs_start), link); }

void hash_insert(vmem_t* vmp, vmem_seg_t* vsp) {
  vsp->become(VmemKinds::allocated);
  hash_link(vmp, vsp);
  vsp->vs_depth = 0;
  if (vmem_seg_size == sizeof(vmem_seg_audit)) {
    auto* audit = static_cast<vmem_seg_audit*>(vsp);
    audit->vs_depth = getpcstack(audit->vs_stack, VMEM_STACK_DEPTH);
    audit->vs_thread = curthread;
    audit->vs_timestamp = gethrtime();
  }
  vmp->vm_kstat.alloc.value.ui64++;
  vmp->vm_kstat.mem_inuse.value.ui64 += vsp->size();
}

vmem_seg_t* vmem_hash_delete(vmem_t* vmp, uintptr_t addr, size_t size) {
  vmem_link** link = &bucket_of(vmp, addr);
  for (; *link != nullptr && (*link)->vs_start != addr; link = &(*link)->vs_knext) vmp->vm_kstat.lookup.value.ui64++;

  auto* vsp = static_cast<vmem_seg_t*>(*link);
  if (vsp == nullptr) panic("vmem_hash_delete(%p, %lx, %lu): bad free", vmp, addr, size);
  if (vsp->size() != size) {
    panic("vmem_hash_delete(%p, %lx, %lu): wrong size (expect %lu)", vmp, addr, size, vsp->size());
  }
  *link = vsp->vs_knext;
  vmp->vm_kstat.free.value.ui64++;
  vmp->vm_kstat.mem_inuse.value.ui64 -= size;
  return vsp;
}

// ---- Freeing

// Merges a segment that is on no free list with its free neighbours.
void coalesce(vmem_t* vmp, vmem_seg_t* vsp) {
  if (vmem_seg_t* next = vsp->vs_anext; next->is(VmemKinds::free)) {
    freelist_delete(vmp, next);
    vsp->vs_end = next->vs_end;
    destroy(vmp, next);
  }
  if (vmem_seg_t* prev = vsp->vs_aprev; prev->is(VmemKinds::free)) {
    freelist_delete(vmp, prev);
    vsp->vs_start = prev->vs_start;
    destroy(vmp, prev);
  }
}

bool is_whole_import(const vmem_t* vmp, const vmem_seg_t* vsp) {
  return vsp->vs_aprev->vs_import && vsp->vs_anext->is(VmemKinds::span) && vmp->vm_source_free != nullptr;
}

// Frees a segment that is on no free list: to the source, with the lock dropped, if it leaves a whole import unused.
void release(vmem_t* vmp, vmem_seg_t* vsp) {
  coalesce(vmp, vsp);
  if (!is_whole_import(vmp, vsp)) return freelist_insert(vmp, vsp);

  vmem_seg_t* span = vsp->vs_aprev;
  void* start = reinterpret_cast<void*>(span->vs_start);
  const size_t size = span->size();
  ASSERT(vsp->size() == size);
  vmp->vm_kstat.mem_import.value.ui64 -= size;
  vmp->vm_kstat.mem_total.value.ui64 -= size;
  unchain(span);
  destroy(vmp, span);
  destroy(vmp, vsp);

  // A waiter whose import failed may do better now.
  vmp->vm_insertions++;
  {
    Unlocked unlocked{vmp->vm_lock};
    vmp->vm_source_free(vmp->vm_source, start, size);
  }
  if (cv_has_waiters(&vmp->vm_cv)) cv_broadcast(&vmp->vm_cv);
}

}  // namespace

void vmem_seed_records() {
  for (size_t i = count_of(vmem_seg0); i-- > 0;) put_global_record(&vmem_seg0[i]);
}

void vmem_add_populator(vmem_t* vmp) {
  const uint32_t slot = atomic_add_32_nv(&vmem_populators, 1) - 1;
  VERIFY(slot < count_of(vmem_populator));
  vmem_populator[slot] = vmp;
}

void vmem_release_records(vmem_t* vmp) {
  vmem_unlink(&vmp->vm_rotor);
  while (vmp->vm_seg0.vs_anext != &vmp->vm_seg0) destroy(vmp, vmp->vm_seg0.vs_anext);
  while (vmp->vm_segfree != nullptr) put_global_record(get_record(vmp));
}

bool vmem_refill(vmem_t* vmp, AllocFlags flags) {
  while (vmp->vm_nsegfree < VMEM_RESERVE) {
    vmem_seg_t* vsp = get_global_record();
    if (vsp == nullptr) break;
    put_record(vmp, vsp);
  }
  // On the way to more records, a populator lives on its reserve.
  if (vmp->vm_nsegfree >= VMEM_RESERVE || is_refilling()) return true;

  RecordBlock block;
  {
    Unlocked unlocked{vmp->vm_lock};
    block = allocate_records(flags);
  }
  if (block.next == nullptr) {
    vmp->vm_kstat.populate_fail.value.ui64++;
    return false;
  }
  block.top_up(vmp, VMEM_RESERVE);
  while (vmem_seg_t* vsp = block.take()) put_global_record(vsp);
  return true;
}

// Returns the span's one free segment.
vmem_seg_t* vmem_span_create(vmem_t* vmp, void* addr, size_t size, bool import) {
  const auto start = reinterpret_cast<uintptr_t>(addr);
  if (!is_aligned(start | size, vmp->vm_quantum)) panic("vmem_span_create(%p, %p, %lu): misaligned", vmp, addr, size);

  vmem_seg_t* span = create_after(vmp, vmp->vm_seg0.vs_aprev, start, start + size);
  span->become(VmemKinds::span);
  span->vs_import = import;
  chain_after(vmp->vm_seg0.vs_kprev, span);

  vmem_seg_t* vsp = create_after(vmp, span, start, start + size);
  freelist_insert(vmp, vsp);
  vmp->vm_kstat.mem_total.value.ui64 += size;
  if (import) vmp->vm_kstat.mem_import.value.ui64 += size;
  return vsp;
}

// Allocates [addr, addr + size) out of the free segment `vsp`. The rest of its last quantum belongs to no segment.
vmem_seg_t* vmem_seg_alloc(vmem_t* vmp, vmem_seg_t* vsp, uintptr_t addr, size_t size) {
  const size_t realsize = round_up(size, vmp->vm_quantum);
  ASSERT(addr - vsp->vs_start <= vsp->size() && realsize <= vsp->vs_end - addr);

  if (addr == vsp->vs_start && same_highbit(vsp->size(), vsp->size() - realsize)) {
    vsp->vs_start += realsize;
    vsp = create_after(vmp, vsp->vs_aprev, addr, addr + size);
  } else {
    freelist_delete(vmp, vsp);
    if (addr + realsize != vsp->vs_end) freelist_insert(vmp, create_after(vmp, vsp, addr + realsize, vsp->vs_end));
    if (addr != vsp->vs_start) freelist_insert(vmp, create_after(vmp, vsp->vs_aprev, vsp->vs_start, addr));
    vsp->vs_start = addr;
    vsp->vs_end = addr + size;
  }
  hash_insert(vmp, vsp);
  return vsp;
}

// May drop the lock.
void vmem_seg_free(vmem_t* vmp, void* addr, size_t size) {
  vmem_seg_t* vsp = vmem_hash_delete(vmp, reinterpret_cast<uintptr_t>(addr), size);
  vsp->vs_end = round_up(vsp->vs_end, vmp->vm_quantum);
  release(vmp, vsp);
}

// Moves the rotor or a walker to just after `after`, or takes it out if that is null, and does the merging that it was
// in the way of. May drop the lock.
void vmem_advance(vmem_t* vmp, vmem_seg_t* marker, vmem_seg_t* after) {
  vmem_seg_t* prev = marker->vs_aprev;
  vmem_seg_t* next = marker->vs_anext;
  vmem_unlink(marker);
  if (after != nullptr) vmem_link_after(after, marker);

  vmem_seg_t* vsp = prev->is(VmemKinds::free) ? prev : next;
  if (!vsp->is(VmemKinds::free)) return;
  if (!vsp->vs_anext->is(VmemKinds::free) && !is_whole_import(vmp, vsp)) return;
  freelist_delete(vmp, vsp);
  release(vmp, vsp);
}

void vmem_hash_rescale(vmem_t* vmp, vmem_t* table_arena) {
  MutexGuard guard{vmp->vm_lock};
  const size_t segments = vmp->vm_kstat.alloc.value.ui64 - vmp->vm_kstat.free.value.ui64;
  const size_t old_size = vmp->vm_hash_mask + 1;
  const size_t new_size = wanted_hash_size(segments, old_size, VMEM_HASH_INITIAL);
  guard.unlock();
  if (new_size == 0) return;

  auto* table = static_cast<vmem_link**>(vmem_alloc(table_arena, new_size * sizeof(void*), AllocFlags::no_sleep));
  if (table == nullptr) return;
  bzero(table, new_size * sizeof(void*));

  guard.lock();
  vmem_link** old_table = std::exchange(vmp->vm_hash_table, table);
  vmp->vm_hash_mask = new_size - 1;
  vmp->vm_hash_shift = highbit(vmp->vm_hash_mask);
  for (size_t i = 0; i < old_size; i++) {
    while (vmem_link* link = old_table[i]) {
      old_table[i] = link->vs_knext;
      hash_link(vmp, link);
    }
  }
  guard.unlock();

  if (old_table != vmp->vm_hash0) vmem_free(table_arena, old_table, old_size * sizeof(void*));
}
