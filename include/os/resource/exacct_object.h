// Accounting records in memory: trees of items and groups, and their packing into the form of <abi/exacct.h>.
// A tree belongs to whoever builds it. Int results are 0 or -1.
#pragma once

#include <abi/exacct.h>
#include <os/mem/kmem.h>

enum class ea_object_type_t : int { none = 0, group = 1, item = 2 };

// Whether freeing an item also frees its string or bytes.
enum class EaValues : int { owned = 0, borrowed = 1 };

extern "C" {

struct ea_object;

struct ea_group_t {
  uint32_t eg_nobjs;
  ea_object* eg_objs;
};

struct ea_item_t {
  union {
    uint8_t ei_u_uint8;
    uint16_t ei_u_uint16;
    uint32_t ei_u_uint32;
    uint64_t ei_u_uint64;
    uint64_t ei_u_double;  // its bits: the kernel has no floating point
    char* ei_u_string;
    void* ei_u_object;
    void* ei_u_raw;
  } ei_u;
  uint64_t ei_size;  // of the value
};

struct ea_object {
  ea_object_type_t eo_type;
  union {
    ea_item_t eo_u_item;
    ea_group_t eo_u_group;
  } eo_u;
  ea_object* eo_next;
  ea_catalog_t eo_catalog;
};
using ea_object_t = ea_object;

extern kmem_cache_t* exacct_object_cache;  // made by exacct_init

ea_object_t* exacct_object_alloc();  // zeroed; it sleeps, as copying a value does

// `size` counts only for raw and packed values.
int ea_set_item(ea_object_t* object, ea_catalog_t tag, const void* value, size_t size);
int ea_set_group(ea_object_t* object, ea_catalog_t tag);
int ea_attach_to_group(ea_object_t* group, ea_object_t* objects);  // the object and those chained behind it
int ea_attach_to_object(ea_object_t* object, ea_object_t* added);  // the kernel builds only groups: fails
void ea_attach_object(ea_object_t** link, ea_object_t* object);
bool ea_match_object_catalog(const ea_object_t* object, ea_catalog_t mask);  // a zero field matches anything

int ea_free_item(ea_object_t* object, EaValues values);  // empties it
void ea_free_object(ea_object_t* objects, EaValues values);

void* ea_alloc(size_t size);
void ea_free(void* bytes, size_t size);
char* ea_strdup(const char* text);
void ea_strfree(char* text);

// Packs an object and those chained behind it, as far as they fit the buffer, which may be null. Returns the size that
// they need, or EA_PACK_FAILED.
constexpr size_t EA_PACK_FAILED = SIZE_MAX;
size_t ea_pack_object(const ea_object_t* objects, void* buffer, size_t size);

// Files are in the machine's own byte order.
inline void exacct_order16(uint16_t*) {}
inline void exacct_order32(uint32_t*) {}
inline void exacct_order64(uint64_t*) {}

}  // extern "C"
