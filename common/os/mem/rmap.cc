// Resource maps: arenas with a quantum of one, which grow when a range from outside them is freed into them.
#include <os/log/cmn_err.h>
#include <os/mem/rmap.h>

namespace {

vmem_t* create_map(AllocFlags flags) { return vmem_create("rmap", nullptr, 0, 1, nullptr, nullptr, nullptr, 0, flags); }

}  // namespace

vmem_t* rmallocmap(size_t) { return create_map(AllocFlags::no_sleep); }

vmem_t* rmallocmap_wait(size_t) { return create_map(AllocFlags::sleep); }

void rmfreemap(vmem_t* map) { vmem_destroy(map); }

uintptr_t rmalloc(vmem_t* map, size_t size) {
  return reinterpret_cast<uintptr_t>(vmem_alloc(map, size, AllocFlags::no_sleep));
}

uintptr_t rmalloc_wait(vmem_t* map, size_t size) {
  return reinterpret_cast<uintptr_t>(vmem_alloc(map, size, AllocFlags::sleep));
}

void rmfree(vmem_t* map, size_t size, uintptr_t addr) {
  void* start = reinterpret_cast<void*>(addr);
  if (vmem_contains(map, start, size)) {
    vmem_free(map, start, size);
  } else if (vmem_add(map, start, size, AllocFlags::no_sleep) == nullptr) {
    cmn_err(Severity::warning, "rmfree(%p, %lu, %lu): cannot add segment", map, size, addr);
  }
}
