// The kernel's own address space and its heap: memory that is mapped, locked and never paged.
#pragma once

#include <os/mem/vmem.h>
#include <vm/types.h>

struct buf;

extern "C" {

extern as kas;
extern seg kvseg;     // the heap; s_base is null until startup_memory() has run
extern seg ktextseg;  // the kernel's image

extern vmem_t* heap_arena;    // the heap's addresses, without memory behind them
extern vmem_t* heap32_arena;  // the same arena

// Import functions for arenas: addresses from `vmp` with memory behind them, not zeroed.
void* segkmem_alloc(vmem_t* vmp, size_t size, AllocFlags flags);
void segkmem_free(vmem_t* vmp, void* addr, size_t size);
// The heap never borrows from the boot program, so start-up leaves nothing to collect.
inline void segkmem_gc() {}

// The platform keeps no caches of its own for kmem_init to start.
inline void ka_init() {}

// Gives a page-I/O or raw buffer a kernel address in b_un.b_addr, and takes it away. Neither touches other buffers.
void bp_mapin(buf* bp);
void bp_mapout(buf* bp);

}  // extern "C"
