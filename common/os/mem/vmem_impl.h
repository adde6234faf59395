// The inside of an arena.
//
// Every piece of an arena is a segment on one list in address order: a marker for each span, followed by the free and
// allocated segments that make it up. Allocated segments are also hashed by address, and free ones sit on lists by the
// power of two of their size. `vm_lock` guards all of it.
//
// Segment records are memory too, and come from an arena. So that this never recurses without end, an arena fills a
// private reserve before it changes anything, and the arenas on the path that supplies records (the populators) always
// keep enough to serve that path once.
#pragma once

#include <kplt/kstat.h>
#include <os/lib/bitmap.h>
#include <os/mem/kmem.h>
#include <os/sync/condvar.h>

constexpr size_t VMEM_NAME_SIZE = 30;
constexpr size_t VMEM_HASH_INITIAL = 16;
constexpr size_t VMEM_MAX_QCACHES = 16;
constexpr int VMEM_FREELISTS = 32;
constexpr int VMEM_STACK_DEPTH = 20;

// A link of the free chain: head 0, the segments of list 0, head 1, and so on. A head starts at 0, as no segment can,
// and head i ends at 2^i.
struct vmem_link {
  uintptr_t vs_start;
  uintptr_t vs_end;
  vmem_link* vs_knext;  // also links hash chains, the list of spans, and reserves
  vmem_link* vs_kprev;

  size_t size() const { return vs_end - vs_start; }
  bool is_head() const { return vs_start == 0; }
};

struct vmem_seg : vmem_link {
  vmem_seg* vs_anext;
  vmem_seg* vs_aprev;
  uint8_t vs_type;
  bool vs_import;  // of a span: it belongs to the source
  uint8_t vs_depth;

  bool is(VmemKinds kinds) const { return (vs_type & raw(kinds)) != 0; }
  void become(VmemKinds kind) { vs_type = raw(kind); }
  vmem_seg* knext() const { return static_cast<vmem_seg*>(vs_knext); }
};
using vmem_seg_t = vmem_seg;

// What a record is while `vmem_seg_size` leaves room for it: who allocated the segment.
struct vmem_seg_audit : vmem_seg {
  kthread_t* vs_thread;
  hrtime_t vs_timestamp;
  pc_t vs_stack[VMEM_STACK_DEPTH];
};

struct vmem_kstat_t {
  kstat_named_t mem_inuse{"mem_inuse"};
  kstat_named_t mem_import{"mem_import"};
  kstat_named_t mem_total{"mem_total"};
  kstat_named_t source_id{"vmem_source", KstatData::uint32};
  kstat_named_t alloc{"alloc"};
  kstat_named_t free{"free"};
  kstat_named_t wait{"wait"};
  kstat_named_t fail{"fail"};
  kstat_named_t lookup{"lookup"};
  kstat_named_t search{"search"};
  kstat_named_t populate_wait{"populate_wait"};
  kstat_named_t populate_fail{"populate_fail"};
  kstat_named_t contains{"contains"};
  kstat_named_t contains_search{"contains_search"};
};

struct vmem {
  char vm_name[VMEM_NAME_SIZE];
  kcondvar_t vm_cv;  // space may have become free
  kmutex_t vm_lock;
  uint32_t vm_id;
  uint32_t vm_mtbf;  // fail one no-sleep request in so many, to test callers
  AllocFlags vm_cflags;
  int vm_qshift;
  size_t vm_quantum;
  size_t vm_qcache_max;
  vmem_alloc_t vm_source_alloc;
  vmem_free_t vm_source_free;
  vmem_t* vm_source;
  vmem_t* vm_next;
  kstat_t* vm_ksp;
  int vm_nsegfree;  // less those promised to imports in progress
  vmem_seg_t* vm_segfree;
  vmem_link** vm_hash_table;
  size_t vm_hash_mask;
  int vm_hash_shift;
  uint32_t vm_freemap;     // which free lists are not empty
  uint32_t vm_insertions;  // into the free lists: tells whether there were any while the lock was dropped
  vmem_seg_t vm_seg0;      // heads the address list and the list of spans, and counts as a span
  vmem_seg_t vm_rotor;
  vmem_link* vm_hash0[VMEM_HASH_INITIAL];
  kmem_cache_t* vm_qcache[VMEM_MAX_QCACHES];
  vmem_link vm_freelist[VMEM_FREELISTS + 1];
  vmem_kstat_t vm_kstat;
};

extern "C" {
extern size_t vmem_seg_size;
extern vmem_t* vmem_seg_arena;
}

// Segment records (vmem_segment.cc). All but the first two need the arena's lock.
void vmem_seed_records();
void vmem_add_populator(vmem_t* vmp);
void vmem_release_records(vmem_t* vmp);
bool vmem_refill(vmem_t* vmp, AllocFlags flags);

// The most records that one operation uses, with room to spare.
constexpr int VMEM_RESERVE = 10;

// Makes sure of the records for one operation. May drop the lock.
inline bool vmem_populate(vmem_t* vmp, AllocFlags flags) {
  return vmp->vm_nsegfree >= VMEM_RESERVE || vmem_refill(vmp, flags);
}

// Operations on segments, under the arena's lock.
vmem_seg_t* vmem_span_create(vmem_t* vmp, void* addr, size_t size, bool import);
vmem_seg_t* vmem_seg_alloc(vmem_t* vmp, vmem_seg_t* vsp, uintptr_t addr, size_t size);
void vmem_seg_free(vmem_t* vmp, void* addr, size_t size);
void vmem_advance(vmem_t* vmp, vmem_seg_t* marker, vmem_seg_t* after);
void vmem_hash_rescale(vmem_t* vmp, vmem_t* table_arena);  // takes the lock

inline void vmem_link_after(vmem_seg_t* prev, vmem_seg_t* vsp) {
  vsp->vs_aprev = prev;
  vsp->vs_anext = prev->vs_anext;
  prev->vs_anext->vs_aprev = vsp;
  prev->vs_anext = vsp;
}

inline void vmem_unlink(vmem_seg_t* vsp) {
  vsp->vs_aprev->vs_anext = vsp->vs_anext;
  vsp->vs_anext->vs_aprev = vsp->vs_aprev;
}

// Whether two sizes belong on the same free list.
constexpr bool same_highbit(size_t a, size_t b) { return (a ^ b) < (a & b); }

// The number of buckets that suits a hash of `entries`, or 0 if `current` is near enough.
inline size_t wanted_hash_size(size_t entries, size_t current, size_t least) {
  const size_t wanted = max(size_t{1} << (highbit(3 * entries + 4) - 2), least);
  return wanted >= current / 2 && wanted <= current * 2 ? 0 : wanted;
}

// Whether to fail a request on purpose, one time in `period`.
bool inject_failure(uint32_t period);
