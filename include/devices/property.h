// Device properties: named values on the nodes of the device tree.
//
// A search tries the node's driver, system, global and hardware lists in that order, then the node's firmware
// properties, then its ancestors, and last the "options" node. The lists are guarded by the node's devi_lock.
// Arrays and strings that a typed look-up returns are freed with ddi_prop_free.
#pragma once

#include <devices/devinfo.h>
#include <fs/vnode.h>

enum class PropFlags : uint32_t {
  none = 0,
  this_node = 0x1,  // search neither the ancestors nor the "options" node
  may_sleep = 0x2,
  system = 0x4,  // the system list
  no_firmware = 0x8,
  no_sleep = 0x10,
  stack = 0x20,      // add a record even when the name has one
  undefined = 0x40,  // the record hides every definition behind it
  hardware = 0x80,   // the hardware list

  integer = 0x100,
  string = 0x200,
  bytes = 0x400,
  composite = 0x800,
  integer64 = 0x1000,
  any_type = 0xf00,  // all but integer64
  type_mask = 0x1f00,

  own = this_node | no_firmware,  // only what the kernel keeps on the node itself
};
KIVRA_FLAG_SET(PropFlags);

enum class PropResult : int {
  ok = 0,
  not_found = 1,
  undefined = 2,
  no_memory = 3,
  bad_argument = 4,
  too_small = 5,
  cannot_decode = 6,
  cannot_encode = 7,
  no_value = 8,
  in_firmware = 255,  // found, in the firmware's encoding; never seen by drivers
};

enum class ddi_prop_op_t : int {
  PROP_LEN,                // the length only
  PROP_LEN_AND_VAL_BUF,    // into the caller's buffer, whose size comes in as the length
  PROP_LEN_AND_VAL_ALLOC,  // into a new buffer of that length, whose address is stored
  PROP_EXISTS,
};
using enum ddi_prop_op_t;

struct ddi_prop {
  ddi_prop* prop_next;
  dev_t prop_dev;  // NODEV unless it belongs to one device number
  char* prop_name;
  PropFlags prop_flags;  // the type bits and `undefined`
  int prop_len;
  char* prop_val;
};
using ddi_prop_t = ddi_prop;

// A driver's global properties, shared by its nodes.
struct ddi_prop_list {
  ddi_prop_t* prop_list;
  int prop_ref;
};
using ddi_prop_list_t = ddi_prop_list;

// Encoders and decoders turn typed values into a property's bytes and back; see <devices/property_codec.h>.
struct ddi_prop_handle;
using PropEncoder = PropResult(ddi_prop_handle* handle, const void* data, uint32_t count);
using PropDecoder = PropResult(ddi_prop_handle* handle, void* data, uint32_t* count);

extern "C" {

// Typed look-ups. The two that return the value give 1 for a property that has none.
int ddi_prop_get_int(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, int fallback);
int64_t ddi_prop_get_int64(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, int64_t fallback);
PropResult ddi_prop_lookup_int_array(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, int** values,
                                     uint32_t* count);
PropResult ddi_prop_lookup_int64_array(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, int64_t** values,
                                       uint32_t* count);
PropResult ddi_prop_lookup_string(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, char** value);
PropResult ddi_prop_lookup_string_array(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, char*** values,
                                        uint32_t* count);
PropResult ddi_prop_lookup_byte_array(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, uint8_t** values,
                                      uint32_t* count);
PropResult ddi_prop_lookup(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, void* data, uint32_t* count,
                           PropDecoder* decode);
PropResult ddi_prop_lookup_common(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, void* data,
                                  uint32_t* count, PropDecoder* decode);
bool ddi_prop_exists(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name);
void ddi_prop_free(void* value);

// Typed updates: ddi_ changes the driver list, e_ddi_ the system list, and ndi_ the hardware list without sleeping.
using PropUpdateInt = PropResult(dev_t dev, dev_info_t* dip, const char* name, int value);
using PropUpdateInt64 = PropResult(dev_t dev, dev_info_t* dip, const char* name, int64_t value);
using PropUpdateString = PropResult(dev_t dev, dev_info_t* dip, const char* name, const char* value);
}
template <class T>
using PropUpdateArray = PropResult(dev_t dev, dev_info_t* dip, const char* name, const T* values, uint32_t count);
extern "C" {
PropUpdateInt ddi_prop_update_int, e_ddi_prop_update_int, ndi_prop_update_int;
PropUpdateInt64 ddi_prop_update_int64, e_ddi_prop_update_int64, ndi_prop_update_int64;
PropUpdateString ddi_prop_update_string, e_ddi_prop_update_string, ndi_prop_update_string;
PropUpdateArray<int> ddi_prop_update_int_array, e_ddi_prop_update_int_array, ndi_prop_update_int_array;
PropUpdateArray<int64_t> ddi_prop_update_int64_array, e_ddi_prop_update_int64_array, ndi_prop_update_int64_array;
PropUpdateArray<const char*> ddi_prop_update_string_array, e_ddi_prop_update_string_array, ndi_prop_update_string_array;
PropUpdateArray<uint8_t> ddi_prop_update_byte_array, e_ddi_prop_update_byte_array, ndi_prop_update_byte_array;
PropResult ndi_prop_create_boolean(dev_t dev, dev_info_t* dip, const char* name);
PropResult ddi_prop_update(dev_t dev, dev_info_t* dip, const char* name, const void* data, uint32_t count,
                           PropEncoder* encode);
PropResult ddi_prop_update_common(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, const void* data,
                                  uint32_t count, PropEncoder* encode);

using PropRemove = PropResult(dev_t dev, dev_info_t* dip, const char* name);
PropRemove ddi_prop_remove, e_ddi_prop_remove, ndi_prop_remove;
PropResult ddi_prop_remove_common(dev_t dev, dev_info_t* dip, const char* name, PropFlags list);
void ddi_prop_remove_all(dev_info_t* dip);
void e_ddi_prop_remove_all(dev_info_t* dip);
void ndi_prop_remove_all(dev_info_t* dip);
void ddi_prop_remove_all_common(dev_info_t* dip, PropFlags list);
void impl_rem_dev_props(dev_info_t* dip);  // the driver and system lists

// Untyped values. These do not sleep unless the flags say may_sleep.
using PropStore = PropResult(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, const void* value,
                             int length);
PropStore ddi_prop_create, e_ddi_prop_create, ddi_prop_modify, e_ddi_prop_modify;
PropResult ddi_prop_undefine(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name);
PropResult e_ddi_prop_undefine(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name);
int ddi_getprop(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, int fallback);
PropResult ddi_getlongprop(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, void* valuep, int* length);
PropResult ddi_getlongprop_buf(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, void* buffer,
                               int* length);
PropResult ddi_getproplen(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, int* length);

// Look-ups by device number (of type VBLK or VCHR), through the driver's own property entry.
dev_info_t* e_ddi_get_dev_info(dev_t dev, vtype_t type);  // its driver is held: ddi_rele_driver
int e_ddi_getprop(dev_t dev, vtype_t type, const char* name, PropFlags flags, int fallback);
int64_t e_ddi_getprop_int64(dev_t dev, vtype_t type, const char* name, PropFlags flags, int64_t fallback);
PropResult e_ddi_getlongprop(dev_t dev, vtype_t type, const char* name, PropFlags flags, void* valuep, int* length);
PropResult e_ddi_getlongprop_buf(dev_t dev, vtype_t type, const char* name, PropFlags flags, void* buffer, int* length);
PropResult e_ddi_getproplen(dev_t dev, vtype_t type, const char* name, PropFlags flags, int* length);

// The search, and the standard cb_prop_op and bus_prop_op entries built on it.
using PropEntry = PropResult(dev_t dev, dev_info_t* dip, ddi_prop_op_t op, PropFlags flags, const char* name,
                             void* value, int* length);
using BusPropEntry = PropResult(dev_t dev, dev_info_t* dip, dev_info_t* child, ddi_prop_op_t op, PropFlags flags,
                                const char* name, void* value, int* length);
PropEntry ddi_prop_search_common, ddi_prop_op, nopropop;
BusPropEntry ddi_bus_prop_op, impl_ddi_bus_prop_op;

// Bare chains of records.
ddi_prop_t* i_ddi_prop_search(dev_t dev, const char* name, PropFlags types, ddi_prop_t* const* list);
ddi_prop_t* i_ddi_prop_list_dup(const ddi_prop_t* props, AllocFlags alloc);
void i_ddi_prop_list_delete(ddi_prop_t* props);
void e_ddi_prop_list_delete(ddi_prop_t* props);
ddi_prop_list_t* i_ddi_prop_list_create(ddi_prop_t* props);
void i_ddi_prop_list_hold(ddi_prop_list_t* list);
void i_ddi_prop_list_rele(ddi_prop_list_t* list);

}  // extern "C"
