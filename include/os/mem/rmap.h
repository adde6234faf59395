// Resource maps: ranges of non-zero integers. A map starts empty and is filled by freeing ranges into it.
#pragma once

#include <os/mem/vmem.h>

extern "C" {

vmem_t* rmallocmap(size_t mapsize);  // null when memory is short; the size is ignored
vmem_t* rmallocmap_wait(size_t mapsize);
void rmfreemap(vmem_t* map);
uintptr_t rmalloc(vmem_t* map, size_t size);  // 0 when no range is free
uintptr_t rmalloc_wait(vmem_t* map, size_t size);
void rmfree(vmem_t* map, size_t size, uintptr_t addr);

}  // extern "C"
