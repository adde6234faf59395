// Resource arenas: allocators for ranges of integers, be they addresses, minor numbers or ids.
//
// An arena that runs short imports a span from its source and gives it back when it is wholly free again. No arena
// can hand out 0. A range is freed with the size, and by the counterpart of the call, that allocated it.
#pragma once

#include <os/mem/alloc_flags.h>

struct vmem;
using vmem_t = vmem;

// Kinds of segment, for vmem_walk and vmem_size.
enum class VmemKinds : uint32_t {
  none = 0,
  allocated = 0x01,
  free = 0x02,
  span = 0x10,
  rotor = 0x20,
  walker = 0x40,
  reentrant = 0x80000000,  // vmem_walk: drop the arena's lock around each call
};
KIVRA_FLAG_SET(VmemKinds);

extern "C" {

using vmem_alloc_t = void* (*)(vmem_t* source, size_t size, AllocFlags flags);
using vmem_free_t = void (*)(vmem_t* source, void* addr, size_t size);
using vmem_walker_t = void (*)(void* arg, void* start, size_t size);

// Makes and returns the heap arena; the first allocator call of the boot. `afunc` allocates from the arena that it
// is given, and backs the range with memory.
vmem_t* vmem_init(const char* name, void* base, size_t size, size_t quantum, vmem_alloc_t afunc, vmem_free_t ffunc);

// Requests of up to `qcache_max` bytes are served by object caches in front of the arena.
vmem_t* vmem_create(const char* name, void* base, size_t size, size_t quantum, vmem_alloc_t afunc, vmem_free_t ffunc,
                    vmem_t* source, size_t qcache_max, AllocFlags flags);
void vmem_destroy(vmem_t* vmp);

void* vmem_alloc(vmem_t* vmp, size_t size, AllocFlags flags);
void vmem_free(vmem_t* vmp, void* addr, size_t size);

// The result is `phase` past a multiple of `align`, straddles no multiple of `nocross` and lies in
// [minaddr, maxaddr). Zero lifts a constraint.
void* vmem_xalloc(vmem_t* vmp, size_t size, size_t align, size_t phase, size_t nocross, void* minaddr, void* maxaddr,
                  AllocFlags flags);
void vmem_xfree(vmem_t* vmp, void* addr, size_t size);

void* vmem_add(vmem_t* vmp, void* addr, size_t size, AllocFlags flags);
bool vmem_contains(vmem_t* vmp, void* addr, size_t size);
void vmem_walk(vmem_t* vmp, VmemKinds kinds, vmem_walker_t func, void* arg);
size_t vmem_size(vmem_t* vmp, VmemKinds kinds);

// Periodic maintenance; main makes the first call, and it re-arms itself.
void vmem_update(void* arg);

extern uint32_t vmem_mtbf;
extern int vmem_update_interval;

}  // extern "C"
