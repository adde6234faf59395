// Choosing the range that an arena hands out.
//
// Instant fit, the default, takes the first segment of the lowest free list whose every segment is large enough, and
// so costs the same however large the arena. Whatever it cannot serve goes to the search in vmem_xalloc, which also
// imports and waits.
#include <kplt/time.h>
#include <os/guards.h>
#include <os/ranges.h>

#include <optional>

#include "vmem_impl.h"

uint32_t vmem_mtbf;

namespace {

struct Request {
  size_t size;
  size_t align;
  size_t phase;
  size_t nocross;
  uintptr_t minaddr;
  uintptr_t maxaddr;
  AllocFlags flags;

  bool is_confined() const { return (nocross | minaddr | maxaddr) != 0; }

  // How far it is from `addr` up to the next address of the right phase.
  size_t distance_to_phase(uintptr_t addr) const { return (phase - addr) & (align - 1); }
};

// A place for a request: `addr` within the free segment `segment`.
struct Fit {
  vmem_seg_t* segment = nullptr;
  uintptr_t addr = 0;
};

[[noreturn]] void panic_over(const char* message, const vmem_t* vmp, const Request& r) {
  panic(message, vmp, r.size, r.align, r.phase, r.nocross, r.minaddr, r.maxaddr, r.flags);
}

bool is_zero_or_power_of_two(size_t n) { return (n & (n - 1)) == 0; }

bool fails_on_purpose(const vmem_t* vmp, AllocFlags flags) {
  const uint32_t period = vmem_mtbf | vmp->vm_mtbf;
  return period != 0 && (flags & (AllocFlags::no_sleep | AllocFlags::must_succeed)) == AllocFlags::no_sleep &&
         inject_failure(period);
}

// The quantum cache that serves `size`, if any.
kmem_cache_t* qcache_for(const vmem_t* vmp, size_t size) {
  return size - 1 < vmp->vm_qcache_max ? vmp->vm_qcache[(size - 1) >> vmp->vm_qshift] : nullptr;
}

// Sets of free lists, as in `vm_freemap`: those whose every segment holds `size`, and those where some may.
uint32_t lists_that_fit(const vmem_t* vmp, size_t size) {
  if ((size & (size - 1)) == 0) return vmp->vm_freemap & -size;
  return vmp->vm_freemap & -(uint32_t{2} << (highbit(size) - 1));
}

uint32_t lists_that_may_fit(const vmem_t* vmp, size_t size) {
  return size == 0 ? 0 : vmp->vm_freemap & -(uint32_t{1} << (highbit(size) - 1));
}

vmem_seg_t* first_of_lowest(vmem_t* vmp, uint32_t lists) {
  return static_cast<vmem_seg_t*>(vmp->vm_freelist[lowbit(lists) - 1].vs_knext);
}

// The lowest address in the segment that meets every constraint.
std::optional<uintptr_t> place_in(const vmem_seg_t* vsp, const Request& r) {
  const uintptr_t start = max(vsp->vs_start, r.minaddr);
  const uintptr_t last = min(vsp->vs_end - 1, r.maxaddr - 1);
  if (start > last) return std::nullopt;

  uint64_t addr = uint64_t{start} + r.distance_to_phase(start);
  if (r.nocross != 0 && (addr ^ (addr + r.size - 1)) >= r.nocross) {
    addr += round_up(-addr & (r.nocross - 1), r.align);
  }
  if (addr + r.size - 1 > last) return std::nullopt;
  return static_cast<uintptr_t>(addr);
}

// Searches the given free lists from the lowest up, as far as the first that holds a fit.
Fit search_lists(vmem_t* vmp, const Request& r, uint32_t lists) {
  Fit best;
  for (; lists != 0 && best.segment == nullptr; lists &= lists - 1) {
    for (vmem_link* link = first_of_lowest(vmp, lists); !link->is_head(); link = link->vs_knext) {
      auto* vsp = static_cast<vmem_seg_t*>(link);
      vmp->vm_kstat.search.value.ui64++;
      const std::optional<uintptr_t> addr = place_in(vsp, r);
      if (!addr || (best.segment != nullptr && vsp->size() >= best.segment->size())) continue;
      best = {vsp, *addr};
      if (!has(r.flags, AllocFlags::best_fit) || vsp->size() == r.size) break;
    }
  }
  return best;
}

Fit search(vmem_t* vmp, const Request& r) {
  const uint32_t possible = lists_that_may_fit(vmp, r.size);
  if (has(r.flags, AllocFlags::best_fit | AllocFlags::first_fit)) return search_lists(vmp, r, possible);

  // Larger segments can all fail the constraints where a smaller one meets them.
  const uint32_t roomy = lists_that_fit(vmp, r.size);
  const Fit fit = search_lists(vmp, r, roomy);
  return fit.segment != nullptr ? fit : search_lists(vmp, r, possible & ~roomy);
}

// Gets a span for the request from the source, letting go of the arena's lock while the source allocates.
Fit import_span(vmem_t* vmp, const Request& r) {
  if (vmp->vm_source_alloc == nullptr || r.is_confined()) return {};

  // A span is aligned to both arenas' quanta: for more than that, it must have slack.
  const size_t quantum = max(vmp->vm_source != nullptr ? vmp->vm_source->vm_quantum : 1, vmp->vm_quantum);
  const size_t unit = max(r.align, quantum);
  const uint64_t size = round_up(uint64_t{r.size} + r.phase, unit) + (unit - quantum);
  if (size > SIZE_MAX) return {};

  // Keep the records for the span, and for what is left at its ends, from those who come meanwhile.
  const int promised = size == r.size ? 2 : 4;
  vmp->vm_nsegfree -= promised;
  void* span;
  {
    Unlocked unlocked{vmp->vm_lock};
    span = vmp->vm_source_alloc(vmp->vm_source, size, r.flags & AllocFlags::inherited);
  }
  vmp->vm_nsegfree += promised;
  if (span == nullptr) return {};

  vmem_seg_t* vsp = vmem_span_create(vmp, span, size, true);
  return {vsp, vsp->vs_start + r.distance_to_phase(vsp->vs_start)};
}

void wait_for_space(vmem_t* vmp) {
  vmp->vm_kstat.wait.value.ui64++;
  cv_wait(&vmp->vm_cv, &vmp->vm_lock);
}

Fit find_or_wait(vmem_t* vmp, const Request& r) {
  while (vmem_populate(vmp, r.flags)) {
    if (const Fit fit = search(vmp, r); fit.segment != nullptr) return fit;
    if (r.size == 0) panic("vmem_xalloc(): size == 0");

    const uint32_t insertions = vmp->vm_insertions;
    if (const Fit fit = import_span(vmp, r); fit.segment != nullptr) return fit;
    {
      Unlocked unlocked{vmp->vm_lock};
      kmem_reap();
    }
    if (!may_sleep(r.flags)) break;
    if (vmp->vm_insertions == insertions) wait_for_space(vmp);
  }
  return {};
}

void* allocate(vmem_t* vmp, vmem_seg_t* vsp, uintptr_t addr, size_t size) {
  vmem_seg_alloc(vmp, vsp, addr, size);
  return reinterpret_cast<void*>(addr);
}

void* allocate_unconstrained(vmem_t* vmp, size_t size, AllocFlags flags) {
  return vmem_xalloc(vmp, size, vmp->vm_quantum, 0, 0, nullptr, nullptr, flags);
}

bool can_hold(const vmem_seg_t* vsp, size_t size) { return vsp->is(VmemKinds::free) && vsp->size() >= size; }

// The first free segment after the rotor, once round the arena, that holds `size`.
vmem_seg_t* search_from_rotor(vmem_t* vmp, size_t size) {
  vmem_seg_t* rotor = &vmp->vm_rotor;
  for (vmem_seg_t& vsp : ring_after<&vmem_seg_t::vs_anext>(*rotor)) {
    vmp->vm_kstat.search.value.ui64++;
    if (can_hold(&vsp, size)) return &vsp;
  }
  // The rotor itself may be keeping two halves apart.
  if (!rotor->vs_anext->is(VmemKinds::free)) return nullptr;
  vmem_advance(vmp, rotor, rotor->vs_anext);
  return can_hold(rotor->vs_aprev, size) ? rotor->vs_aprev : nullptr;
}

void* vmem_nextfit_alloc(vmem_t* vmp, size_t size, AllocFlags flags) {
  MutexGuard guard{vmp->vm_lock};
  while (vmem_populate(vmp, flags)) {
    if (vmem_seg_t* vsp = size != 0 ? search_from_rotor(vmp, size) : nullptr) {
      const uintptr_t addr = vsp->vs_start;
      vmem_advance(vmp, &vmp->vm_rotor, vmem_seg_alloc(vmp, vsp, addr, size));
      return reinterpret_cast<void*>(addr);
    }
    if (vmp->vm_source_alloc != nullptr || !may_sleep(flags) || size == 0) {
      guard.unlock();
      return allocate_unconstrained(vmp, size, flags & AllocFlags::inherited);
    }
    wait_for_space(vmp);
  }
  return nullptr;
}

}  // namespace

bool inject_failure(uint32_t period) { return gethrtime() % period == 0; }

void* vmem_xalloc(vmem_t* vmp, size_t size, size_t align, size_t phase, size_t nocross, void* minaddr, void* maxaddr,
                  AllocFlags flags) {
  Request r{size, align, phase, nocross, reinterpret_cast<uintptr_t>(minaddr), reinterpret_cast<uintptr_t>(maxaddr),
            flags};
  if (!is_aligned(align | phase | nocross, vmp->vm_quantum)) {
    panic_over("vmem_xalloc(%p, %lu, %lu, %lu, %lu, %p, %p, %x): parameters not vm_quantum aligned", vmp, r);
  }
  // Placement finds the next aligned address, and the next boundary, by masking.
  if (!is_zero_or_power_of_two(align) || !is_zero_or_power_of_two(nocross)) {
    panic_over("vmem_xalloc(%p, %lu, %lu, %lu, %lu, %p, %p, %x): alignment or boundary not a power of two", vmp, r);
  }
  r.align = max(align, vmp->vm_quantum);
  if (nocross != 0 && round_up(uint64_t{phase} + size, r.align) > nocross) {
    panic_over("vmem_xalloc(%p, %lu, %lu, %lu, %lu, %p, %p, %x): overconstrained allocation", vmp, r);
  }
  if (fails_on_purpose(vmp, flags)) return nullptr;

  MutexGuard guard{vmp->vm_lock};
  if (const Fit fit = find_or_wait(vmp, r); fit.segment != nullptr) return allocate(vmp, fit.segment, fit.addr, size);
  vmp->vm_kstat.fail.value.ui64++;
  if (has(flags, AllocFlags::must_succeed)) {
    panic_over("vmem_xalloc(%p, %lu, %lu, %lu, %lu, %p, %p, %x): cannot satisfy mandatory allocation", vmp, r);
  }
  return nullptr;
}

void* vmem_alloc(vmem_t* vmp, size_t size, AllocFlags flags) {
  if (kmem_cache_t* cache = qcache_for(vmp, size)) return kmem_cache_alloc(cache, flags & AllocFlags::inherited);
  if (fails_on_purpose(vmp, flags)) return nullptr;
  if (has(flags, AllocFlags::next_fit)) return vmem_nextfit_alloc(vmp, size, flags);

  if (!has(flags, AllocFlags::best_fit | AllocFlags::first_fit)) {
    MutexGuard guard{vmp->vm_lock};
    if (const uint32_t lists = vmem_populate(vmp, flags) ? lists_that_fit(vmp, size) : 0) {
      vmem_seg_t* vsp = first_of_lowest(vmp, lists);
      return allocate(vmp, vsp, vsp->vs_start, size);
    }
  }
  return allocate_unconstrained(vmp, size, flags);
}

void vmem_xfree(vmem_t* vmp, void* addr, size_t size) {
  MutexGuard guard{vmp->vm_lock};
  vmem_seg_free(vmp, addr, size);
}

void vmem_free(vmem_t* vmp, void* addr, size_t size) {
  if (kmem_cache_t* cache = qcache_for(vmp, size)) return kmem_cache_free(cache, addr);
  vmem_xfree(vmp, addr, size);
}
