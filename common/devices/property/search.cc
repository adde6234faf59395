// Looking properties up: through a node's lists, the firmware, the ancestors and last the "options" node.
// The search holds one node's devi_lock at a time, and never while it sleeps or calls a nexus.
#include <devices/nexus.h>
#include <devices/property_codec.h>
#include <kplt/devices.h>
#include <kplt/prom.h>
#include <os/lib/string.h>

#include "../framework.h"
#include "internal.h"

namespace {

// What `value` points to depends on the operation: the caller's buffer for PROP_LEN_AND_VAL_BUF, a
// pointer to be set for PROP_LEN_AND_VAL_ALLOC. `length` carries the buffer's capacity in and the
// value's length out. Both may be null for PROP_EXISTS.
struct Query {
  dev_t dev;
  ddi_prop_op_t op;
  PropFlags flags;
  const char* name;
  void* value;
  int* length;
};

// The first match wins, so a driver's own property hides one of the same name in the system,
// global or hardware lists. The record stays in its list, so the caller must hold devi_lock while
// using it.
const ddi_prop_t* find_record(dev_info_t* dip, const Query& query) {
  ddi_prop_t* global = dip->devi_global_prop_list != nullptr ? dip->devi_global_prop_list->prop_list : nullptr;
  ddi_prop_t* const lists[] = {dip->devi_drv_prop_ptr, dip->devi_sys_prop_ptr, global, dip->devi_hw_prop_ptr};
  for (ddi_prop_t* const& list : lists) {
    if (const ddi_prop_t* record = i_ddi_prop_search(query.dev, query.name, query.flags, &list)) return record;
  }
  return nullptr;
}

// Finds where a value of `length` bytes goes, and reports that length. `spare` is used if it is there.
PropResult make_room(const Query& query, int length, KmemBuffer<char>& spare, void** room) {
  // Read before the length is overwritten, and only for a caller's buffer, since otherwise the
  // caller need not have set it.
  const int capacity = query.op == PROP_LEN_AND_VAL_BUF ? *query.length : 0;
  *query.length = length;
  if (query.op == PROP_LEN_AND_VAL_BUF) {
    *room = query.value;
    // The true length has been reported already, so a caller with a 4-byte buffer for a 10-byte
    // value learns that it needs 10.
    return length <= capacity ? PropResult::ok : PropResult::too_small;
  }
  // A sleeping search has brought a buffer of the right size. Otherwise one is allocated here, as
  // the flags permit.
  if (!spare) spare = KmemBuffer<char>{static_cast<size_t>(length), alloc_flags_of(query.flags)};
  if (!spare) return PropResult::no_memory;
  *room = *static_cast<void**>(query.value) = spare.release();
  return PropResult::ok;
}

PropResult search_lists(dev_info_t* dip, const Query& query) {
  // Declared before the guard, so it is destroyed after the lock is released; a buffer left over
  // when the record has vanished is not freed under the lock.
  KmemBuffer<char> spare;
  MutexGuard guard{dip->devi_lock};
  for (;;) {
    const ddi_prop_t* record = find_record(dip, query);
    if (record == nullptr) return PropResult::not_found;
    // An undefined record ends the whole search, and so hides properties of that name in the
    // firmware and the ancestors.
    if (has(record->prop_flags, PropFlags::undefined)) return PropResult::undefined;
    if (query.op == PROP_EXISTS) return PropResult::ok;
    const size_t length = record->prop_len;
    // An empty value succeeds with length 0 and leaves `value` untouched, so callers of the
    // allocating form get no pointer to free.
    if (query.op == PROP_LEN || length == 0) {
      *query.length = length;
      return PropResult::ok;
    }

    // If the record grows from 8 to 16 bytes during the allocation, the next round finds a spare
    // of 8, drops the lock again and allocates 16. The copy is made only once the sizes agree
    // under the lock.
    if (query.op == PROP_LEN_AND_VAL_ALLOC && has(query.flags, PropFlags::may_sleep) && spare.count() != length) {
      Unlocked unlocked{dip->devi_lock};  // the record may change meanwhile, so it is looked for again
      spare = KmemBuffer<char>{length};
      continue;
    }
    void* room;
    const PropResult result = make_room(query, length, spare, &room);
    if (result == PropResult::ok) memcpy(room, record->prop_val, length);
    return result == PropResult::no_memory ? no_memory_for(query.name) : result;
  }
}

// Who knows more about the node than its lists do: a parent with a property entry of its own, or the firmware.
BusPropEntry* outside_source(const dev_info_t* dip) {
  const dev_info_t* parent = ddi_get_parent(dip);
  // A nexus is asked only when it is ready and the child has at least been initialized; before
  // that the firmware is the one source left.
  if (i_ddi_node_state(parent) == DS_READY && i_ddi_node_state(dip) >= DS_INITIALIZED) {
    BusPropEntry* entry = bus_ops_of(parent).bus_prop_op;
    // The default entry is not a source of its own: it would do no more than ask the firmware,
    // which the last line arranges for firmware nodes alone.
    if (entry != nullptr && entry != ddi_bus_prop_op) return entry;
  }
  return ndi_dev_is_prom_node(dip) ? ddi_bus_prop_op : nullptr;
}

// Its driver never detaches, so the node is looked for only until it has been found.
dev_info_t* options_node() {
  static dev_info_t* options;
  // The driver is installed before the node is looked for. If either step fails, the pointer stays
  // null and the next call tries again.
  if (options == nullptr && ddi_install_driver("options") == DEV_OK) {
    options = ddi_find_devinfo("options", NO_INSTANCE, false);
  }
  return options;
}

PropResult typed_lookup(dev_t dev, dev_info_t* dip, PropFlags flags, PropFlags type, const char* name, void* data,
                        uint32_t* count, PropDecoder* decode) {
  // Flags that make no sense in a look-up are refused by the 64-bit forms, and ignored by the others.
  if (type == PropFlags::integer64) {
    if (any(flags & ~PropFlags::own)) return PropResult::bad_argument;
    // ddi_prop_int64_op refuses to decode firmware bytes, so a value found there would be of no
    // use.
    flags |= PropFlags::no_firmware;
  }
  // Narrows the search to one type, so a record of the same name but another type does not match.
  return ddi_prop_lookup_common(dev, dip, (flags & PropFlags::own) | type, name, data, count, decode);
}

template <typename T>
T get_number(dev_t dev, dev_info_t* dip, PropFlags flags, PropFlags type, const char* name, T fallback,
             PropDecoder* decode) {
  T value;
  uint32_t count;
  const PropResult result = typed_lookup(dev, dip, flags, type, name, &value, &count, decode);
  // A property that exists without a value reads as 1, which lets its mere presence stand for
  // true. Other failures give the fallback, and `value` is read only after a successful decode.
  return result == PropResult::ok ? value : result == PropResult::no_value ? 1 : fallback;
}

}  // namespace

ddi_prop_t* i_ddi_prop_search(dev_t dev, const char* name, PropFlags types, ddi_prop_t* const* list) {
  for (ddi_prop_t& record : chain<&ddi_prop::prop_next>(*list)) {
    // ANY_DEVICE matches records of all device numbers; another number matches only records made
    // for that same number. The first match in list order is returned.
    if ((dev == ANY_DEVICE || dev == record.prop_dev) && has(record.prop_flags, types & PropFlags::type_mask) &&
        strings_equal(record.prop_name, name)) {
      return &record;
    }
  }
  return nullptr;
}

PropResult ddi_prop_search_common(dev_t dev, dev_info_t* dip, ddi_prop_op_t op, PropFlags flags, const char* name,
                                  void* value, int* length) {
  for (;; dip = ddi_get_parent(dip)) {
    PropResult result = search_lists(dip, {dev, op, flags, name, value, length});
    // Success ends the climb, but so do undefined, too_small and no_memory: an ancestor's value
    // must not stand in for one that was found here and could not be delivered.
    if (result != PropResult::not_found) return result;
    // The root has no parent to ask, so the default entry takes over: the firmware first and then,
    // unless the caller limited the search to this node, "options".
    if (dip == ddi_root_node()) return ddi_bus_prop_op(dev, dip, dip, op, flags, name, value, length);
    // A node outside the tree has no parent and is not the root; its own lists are all there is to
    // search.
    if (ddi_get_parent(dip) == nullptr) return result;

    if (BusPropEntry* source = outside_source(dip)) {
      // this_node keeps the source from climbing by itself. Without it the default entry would
      // search the ancestors, and this loop would then search them again.
      result = source(dev, ddi_get_parent(dip), dip, op, flags | PropFlags::this_node, name, value, length);
    }
    // Tests the caller's flags, not the ones with this_node added for the source above.
    if (result != PropResult::not_found || has(flags, PropFlags::this_node)) return result;
  }
}

PropResult impl_ddi_bus_prop_op(dev_t dev, dev_info_t* dip, dev_info_t* child, ddi_prop_op_t op, PropFlags flags,
                                const char* name, void* value, int* length) {
  // Firmware properties belong to no particular device number, so a search for a specific one
  // cannot match them.
  if ((dev != NODEV && dev != ANY_DEVICE) || !ndi_dev_is_prom_node(child) || has(flags, PropFlags::no_firmware)) {
    return PropResult::not_found;
  }
  const int size = prom_getproplen(ddi_get_nodeid(child), name);
  if (size == -1) return PropResult::not_found;
  // in_firmware also means success, but tells the typed look-ups that the bytes need the
  // firmware's decoding.
  if (op == PROP_EXISTS) return PropResult::in_firmware;
  if (op == PROP_LEN || size == 0) {
    *length = size;
    return PropResult::in_firmware;
  }

  // Starts empty, so make_room allocates by the caller's flags if the value is to be allocated.
  KmemBuffer<char> none;
  void* room;
  const PropResult result = make_room({dev, op, flags, name, value, length}, size, none, &room);
  if (result != PropResult::ok) return result;
  prom_getprop(ddi_get_nodeid(child), name, room);
  impl_fix_props(dip, child, name, size, room);
  return PropResult::in_firmware;
}

PropResult ddi_bus_prop_op(dev_t dev, dev_info_t* dip, dev_info_t* child, ddi_prop_op_t op, PropFlags flags,
                           const char* name, void* value, int* length) {
  const PropResult result = impl_ddi_bus_prop_op(dev, dip, child, op, flags, name, value, length);
  // The firmware look-up does not log a failed allocation itself, so it is done here.
  if (result == PropResult::no_memory) return no_memory_for(name);
  if (result != PropResult::not_found || has(flags, PropFlags::this_node)) return result;
  // Goes on from the parent, since the child's own lists are for the caller to have searched.
  if (child != ddi_root_node()) return ddi_prop_search_common(dev, dip, op, flags, name, value, length);

  dev_info_t* options = options_node();
  if (options == nullptr) return PropResult::not_found;
  // Without this_node the search would climb from "options" to the root, which would come back
  // here and ask "options" again without end.
  return ddi_prop_search_common(dev, options, op, flags | PropFlags::this_node, name, value, length);
}

// ---- Untyped

PropResult ddi_prop_op(dev_t dev, dev_info_t* dip, ddi_prop_op_t op, PropFlags flags, const char* name, void* value,
                       int* length) {
  const PropResult result = ddi_prop_search_common(dev, dip, op, flags | PropFlags::any_type, name, value, length);
  // Untyped callers get the bytes as they are, so it makes no difference to them where the value
  // came from.
  return result == PropResult::in_firmware ? PropResult::ok : result;
}

PropResult nopropop(dev_t, dev_info_t*, ddi_prop_op_t, PropFlags, const char*, void*, int*) {
  return PropResult::not_found;
}

bool ddi_prop_exists(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name) {
  // A query that names no type accepts them all; without this, the mask in i_ddi_prop_search would
  // be empty.
  if (!has(flags, PropFlags::type_mask)) flags |= PropFlags::any_type;
  const PropResult result = ddi_prop_search_common(dev, dip, PROP_EXISTS, flags, name, nullptr, nullptr);
  return result == PropResult::ok || result == PropResult::in_firmware;
}

// On success with a nonzero length the caller owns a buffer of `*length` bytes. With length 0 the
// pointer is not set, so it should be initialized beforehand.
PropResult ddi_getlongprop(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, void* valuep, int* length) {
  return ddi_prop_op(dev, dip, PROP_LEN_AND_VAL_ALLOC, flags, name, valuep, length);
}

PropResult ddi_getlongprop_buf(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, void* buffer,
                               int* length) {
  return ddi_prop_op(dev, dip, PROP_LEN_AND_VAL_BUF, flags, name, buffer, length);
}

PropResult ddi_getproplen(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, int* length) {
  return ddi_prop_op(dev, dip, PROP_LEN, flags, name, nullptr, length);
}

int ddi_getprop(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, int fallback) {
  int value = fallback;
  int length = sizeof value;
  const PropResult result = ddi_getlongprop_buf(dev, dip, flags, name, &value, &length);
  // An empty property counts as 1. A value longer than an int is too_small and copies nothing, so
  // the fallback is still in `value`.
  return result == PropResult::ok && length == 0 ? 1 : value;
}

// ---- By device number

dev_info_t* e_ddi_get_dev_info(dev_t dev, vtype_t type) {
  if (type != VBLK && type != VCHR) return nullptr;
  // The major number is checked against devcnt before the look-up by device uses it.
  if (getmajor(dev) >= devcnt) {
    cmn_err(Severity::plain, "e_ddi_get_dev_info: Illegal major device number <%d>", getmajor(dev));
    return nullptr;
  }
  return dev_get_dev_info(dev, type == VBLK ? OpenKind::block : OpenKind::character);
}

int e_ddi_getprop(dev_t dev, vtype_t type, const char* name, PropFlags flags, int fallback) {
  int value = fallback;
  int length = sizeof value;
  const PropResult result = e_ddi_getlongprop_buf(dev, type, name, flags, &value, &length);
  return result == PropResult::ok && length == 0 ? 1 : value;
}

int64_t e_ddi_getprop_int64(dev_t dev, vtype_t type, const char* name, PropFlags flags, int64_t fallback) {
  const HeldDevice device{dev, type};
  if (device.node() == nullptr) return fallback;
  int64_t value = fallback;
  int length = sizeof value;
  const PropResult result = device.ask_driver(PROP_LEN_AND_VAL_BUF, flags, name, &value, &length);
  if (result == PropResult::not_found) {  // the driver's entry does not see 64-bit properties
    // Flags outside `own` are dropped, because the 64-bit look-up refuses them. The device stays
    // held until this returns.
    return ddi_prop_get_int64(dev, device.node(), flags & PropFlags::own, name, fallback);
  }
  if (result != PropResult::ok) return fallback;
  // The shift discards what is left of the fallback in the lower half and keeps the sign: an upper
  // half of 0xfffffffe gives -2.
  if (length == sizeof(int)) return value >> 32;  // it filled the upper half
  return length == 0 ? 1 : value;
}

PropResult e_ddi_getlongprop(dev_t dev, vtype_t type, const char* name, PropFlags flags, void* valuep, int* length) {
  // The temporary lives until the end of the full expression, so it outlasts the driver's answer.
  return HeldDevice{dev, type}.ask_driver(PROP_LEN_AND_VAL_ALLOC, flags, name, valuep, length);
}

PropResult e_ddi_getlongprop_buf(dev_t dev, vtype_t type, const char* name, PropFlags flags, void* buffer,
                                 int* length) {
  return HeldDevice{dev, type}.ask_driver(PROP_LEN_AND_VAL_BUF, flags, name, buffer, length);
}

PropResult e_ddi_getproplen(dev_t dev, vtype_t type, const char* name, PropFlags flags, int* length) {
  return HeldDevice{dev, type}.ask_driver(PROP_LEN, flags, name, nullptr, length);
}

// ---- Typed

PropResult ddi_prop_lookup_common(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, void* data,
                                  uint32_t* count, PropDecoder* decode) {
  if (dev == NODEV || !is_property_name(name)) return PropResult::bad_argument;
  // Typed look-ups sleep unless told not to, whereas untyped ones sleep only with may_sleep.
  if (!has(flags, PropFlags::no_sleep)) flags |= PropFlags::may_sleep;

  // An empty property succeeds without setting the pointer, so null and 0 must be in place; the
  // decoders then see size 0 and report no_value.
  char* bytes = nullptr;
  int length = 0;
  const PropResult result = ddi_prop_search_common(dev, dip, PROP_LEN_AND_VAL_ALLOC, flags, name, &bytes, &length);
  if (result != PropResult::ok && result != PropResult::in_firmware) return result;

  // Owns the raw bytes from here and frees them on return. Decoders therefore copy what they
  // deliver into the caller's variable or an allocation of their own.
  const auto copy = KmemBuffer<char>::adopt(bytes, length);
  const auto origin = result == PropResult::in_firmware ? PropHandleFlags::from_firmware : PropHandleFlags::none;
  prop_handle_t handle{bytes, bytes, bytes, copy.count(), origin, &prop_1275_ops};
  return decode(&handle, data, count);
}

PropResult ddi_prop_lookup(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, void* data, uint32_t* count,
                           PropDecoder* decode) {
  return ddi_prop_lookup_common(dev, dip, flags | PropFlags::composite, name, data, count, decode);
}

int ddi_prop_get_int(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, int fallback) {
  return get_number(dev, dip, flags, PropFlags::integer, name, fallback, ddi_prop_fm_decode_int);
}

int64_t ddi_prop_get_int64(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, int64_t fallback) {
  // Checked here too, because get_number would turn the refusal into the fallback. Bad flags thus
  // come back as the number of bad_argument.
  if (any(flags & ~PropFlags::own)) return raw(PropResult::bad_argument);
  return get_number(dev, dip, flags, PropFlags::integer64, name, fallback, ddi_prop_fm_decode_int64);
}

// On success the array comes from ddi_prop_decode_alloc, so the caller releases it with
// ddi_prop_free; the string and byte forms below work alike.
PropResult ddi_prop_lookup_int_array(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, int** values,
                                     uint32_t* count) {
  return typed_lookup(dev, dip, flags, PropFlags::integer, name, values, count, ddi_prop_fm_decode_ints);
}

PropResult ddi_prop_lookup_int64_array(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, int64_t** values,
                                       uint32_t* count) {
  return typed_lookup(dev, dip, flags, PropFlags::integer64, name, values, count, ddi_prop_fm_decode_int64_array);
}

PropResult ddi_prop_lookup_string(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, char** value) {
  uint32_t count;
  return typed_lookup(dev, dip, flags, PropFlags::string, name, value, &count, ddi_prop_fm_decode_string);
}

// The pointers and their strings share one allocation, so a single ddi_prop_free on the array
// releases them all.
PropResult ddi_prop_lookup_string_array(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, char*** values,
                                        uint32_t* count) {
  return typed_lookup(dev, dip, flags, PropFlags::string, name, values, count, ddi_prop_fm_decode_strings);
}

PropResult ddi_prop_lookup_byte_array(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, uint8_t** values,
                                      uint32_t* count) {
  return typed_lookup(dev, dip, flags, PropFlags::bytes, name, values, count, ddi_prop_fm_decode_bytes);
}
