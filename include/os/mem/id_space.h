// Id spaces hand out the integers of a range in rotation; 32-bit ids are checkable tokens that stand for pointers.
#pragma once

#include <os/mem/vmem.h>

using id_space_t = vmem_t;

extern "C" {

id_space_t* id_space_create(const char* name, id_t low, id_t high);  // ids from low to high - 1
void id_space_destroy(id_space_t* isp);
id_t id_alloc(id_space_t* isp);  // sleeps until an id is free
void id_free(id_space_t* isp, id_t id);

void id32_init();
uint32_t id32_alloc(void* ptr, AllocFlags flags);  // 0 when memory is short
void id32_free(uint32_t token);
void* id32_lookup(uint32_t token);

}  // extern "C"
