// Making, changing and removing property records. A new record goes to the head of its list, where it hides older
// ones of its name. Memory is allocated and freed outside the node's devi_lock.
#include <devices/driver.h>
#include <devices/property_codec.h>
#include <kplt/atomic.h>
#include <os/lib/string.h>

#include "internal.h"

namespace {

// The lists of the three families of typed updates.
constexpr PropFlags DRIVER_LIST = PropFlags::none;
constexpr PropFlags SYSTEM_LIST = PropFlags::system;
constexpr PropFlags HARDWARE_LIST = PropFlags::hardware | PropFlags::no_sleep;

// System is tested first, so flags that carry both system and hardware choose the system list. The
// result refers to the head pointer itself, so callers can replace the head; they hold devi_lock
// while they do.
ddi_prop_t*& list_of(dev_info_t* dip, PropFlags flags) {
  if (has(flags, PropFlags::system)) return dip->devi_sys_prop_ptr;
  return has(flags, PropFlags::hardware) ? dip->devi_hw_prop_ptr : dip->devi_drv_prop_ptr;
}

bool can_name_record(dev_t dev, const char* name) { return dev != ANY_DEVICE && is_property_name(name); }

ddi_prop_t* find_exact(ddi_prop_t* list, dev_t dev, const char* name) {
  // The first match is the newest record, because ddi_prop_add inserts at the head. Undefined
  // records match too, so a change or a removal can land on one.
  for (ddi_prop_t& record : chain<&ddi_prop::prop_next>(list)) {
    if (record.prop_dev == dev && strings_equal(record.prop_name, name)) return &record;
  }
  return nullptr;
}

// Takes over `value`, unless it fails.
ddi_prop_t* new_record(dev_t dev, const char* name, PropFlags flags, KmemBuffer<char>& value, AllocFlags alloc) {
  KmemBuffer<ddi_prop_t> record{1, alloc};
  // On failure the record's buffer frees itself and `value` stays with the caller. On success the
  // braces below evaluate from left to right, so the count is read before release() gives up the
  // buffer.
  char* own_name = record ? i_ddi_strdup(name, alloc) : nullptr;
  if (own_name == nullptr) return nullptr;
  *record = {nullptr, dev, own_name, flags, static_cast<int>(value.count()), value.release()};
  return record.release();
}

void free_record(ddi_prop_t* record) {
  string_free(record->prop_name);
  // kmem_free needs the allocated size, so prop_len must stay equal to the size of the buffer at
  // prop_val. Code that replaces one has to replace the other.
  if (record->prop_val != nullptr) kmem_free(record->prop_val, record->prop_len);
  kmem_delete(record);
}

ddi_prop_t* copy_record(const ddi_prop_t& original, AllocFlags alloc) {
  KmemBuffer<char> value{static_cast<size_t>(original.prop_len), alloc};
  // An empty value needs no buffer, so a missing one means failure only if prop_len is not zero.
  if (original.prop_len != 0 && !value) return nullptr;
  if (value) memcpy(value.get(), original.prop_val, value.count());
  return new_record(original.prop_dev, original.prop_name, original.prop_flags, value, alloc);
}

PropResult ddi_prop_add(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, KmemBuffer<char>& value) {
  // Major 0 is replaced by the major of the node's driver: for a driver with major 32, device (0,
  // 3) is stored as (32, 3).
  if (getmajor(dev) == 0) dev = makedevice(ddi_driver_major(dip), getminor(dev));  // a bare minor number
  if (has(flags, PropFlags::undefined)) value.reset();
  // The other flags, such as stack, no_sleep and system, steer this one call and are not stored.
  // Which family a record belongs to shows only in the list that holds it.
  const PropFlags kept = flags & (PropFlags::type_mask | PropFlags::undefined);
  ddi_prop_t* record = new_record(dev, name, kept, value, alloc_flags_of(flags));
  if (record == nullptr) return no_memory_for(name);

  MutexGuard guard{dip->devi_lock};
  record->prop_next = std::exchange(list_of(dip, flags), record);
  return PropResult::ok;
}

// Leaves the old value in `value`, for the caller to free.
PropResult ddi_prop_change(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, KmemBuffer<char>& value) {
  MutexGuard guard{dip->devi_lock};
  ddi_prop_t* record = find_exact(list_of(dip, flags), dev, name);
  if (record == nullptr) {
    // ddi_prop_add takes devi_lock itself, so this thread must let go first or it would wait for
    // its own lock. `value` has not been touched yet.
    guard.unlock();
    return ddi_prop_add(dev, dip, flags, name, value);
  }
  // The new count is read before the next line releases the buffer. The old length travels back
  // with the old pointer, so that it is freed with its right size: when 4 bytes replace 8, the
  // record gets length 4 and `value` returns owning 8.
  const size_t old_length = std::exchange(record->prop_len, value.count());
  value = KmemBuffer<char>::adopt(std::exchange(record->prop_val, value.release()), old_length);
  record->prop_flags = (record->prop_flags & ~PropFlags::undefined) | (flags & PropFlags::type_mask);
  return PropResult::ok;
}

template <typename T>
PropResult update(PropFlags list, dev_t dev, dev_info_t* dip, const char* name, const T* values, uint32_t count) {
  const auto as = [=](PropFlags type, PropEncoder* encode) {
    return ddi_prop_update_common(dev, dip, list | type, name, values, count, encode);
  };
  if constexpr (std::is_same_v<T, int>) {
    return as(PropFlags::integer, ddi_prop_fm_encode_ints);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return as(PropFlags::integer64, ddi_prop_fm_encode_int64);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return count != 0 ? as(PropFlags::bytes, ddi_prop_fm_encode_bytes) : PropResult::bad_argument;
  } else {
    return as(PropFlags::string, ddi_prop_fm_encode_strings);
  }
}

PropResult store_untyped(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, const void* value, int length) {
  // The length turns into an unsigned count in the call below, where -1 would become 4294967295.
  if (length < 0) return PropResult::bad_argument;
  // Untyped callers must ask for sleeping, whereas ddi_prop_update_common sleeps unless told not
  // to. This line turns one default into the other: with neither flag given, the call does not
  // sleep.
  if (!has(flags, PropFlags::may_sleep)) flags |= PropFlags::no_sleep;
  return ddi_prop_update_common(dev, dip, flags, name, value, length, ddi_prop_fm_encode_bytes);
}

PropResult modify(dev_t dev, dev_info_t* dip, PropFlags flags, PropFlags where_to_look, const char* name,
                  const void* value, int length) {
  if (!can_name_record(dev, name)) return PropResult::bad_argument;
  // For NODEV the check is not tied to one device number, though the store below still uses NODEV
  // itself. If the check succeeds but the list has no record of exactly this device and name,
  // ddi_prop_change adds one.
  if (!ddi_prop_exists(dev == NODEV ? ANY_DEVICE : dev, dip, flags | where_to_look, name)) return PropResult::not_found;
  return store_untyped(dev, dip, (flags & ~PropFlags::stack) | PropFlags::bytes, name, value, length);
}

}  // namespace

PropResult ddi_prop_update_common(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, const void* data,
                                  uint32_t count, PropEncoder* encode) {
  if (!can_name_record(dev, name)) return PropResult::bad_argument;
  const bool sleeps = !has(flags, PropFlags::no_sleep);
  if (sleeps) flags |= PropFlags::may_sleep;

  prop_handle_t handle{};
  handle.ph_flags = sleeps ? PropHandleFlags::may_sleep : PropHandleFlags::no_sleep;
  handle.ph_ops = &prop_1275_ops;
  const PropResult result = encode(&handle, data, count);
  // Adopted before the result is tested, so that whatever the encoder allocated is also freed when
  // it fails. After a change `value` holds the old value instead, which is freed on return, when
  // devi_lock is no longer held.
  auto value = KmemBuffer<char>::adopt(handle.ph_data, handle.ph_size);
  if (result != PropResult::ok) return result == PropResult::no_memory ? no_memory_for(name) : result;
  return (has(flags, PropFlags::stack) ? ddi_prop_add : ddi_prop_change)(dev, dip, flags, name, value);
}

PropResult ddi_prop_update(dev_t dev, dev_info_t* dip, const char* name, const void* data, uint32_t count,
                           PropEncoder* encode) {
  return ddi_prop_update_common(dev, dip, PropFlags::composite, name, data, count, encode);
}

// clang-format off
#define UPDATE_ONE(function, list, T) \
  PropResult function(dev_t dev, dev_info_t* dip, const char* name, T value) { \
    return update(list, dev, dip, name, &value, 1); \
  }
// `const` follows T because macros paste text: with const char* for T, the parameter becomes const
// char* const*, an array of strings that the function cannot alter.
#define UPDATE_ARRAY(function, list, T) \
  PropResult function(dev_t dev, dev_info_t* dip, const char* name, T const* values, uint32_t count) { \
    return update(list, dev, dip, name, values, count); \
  }
#define UPDATE_FAMILY(prefix, list) \
  UPDATE_ONE(prefix##_update_int, list, int) \
  UPDATE_ONE(prefix##_update_int64, list, int64_t) \
  UPDATE_ONE(prefix##_update_string, list, const char*) \
  UPDATE_ARRAY(prefix##_update_int_array, list, int) \
  UPDATE_ARRAY(prefix##_update_int64_array, list, int64_t) \
  UPDATE_ARRAY(prefix##_update_string_array, list, const char*) \
  UPDATE_ARRAY(prefix##_update_byte_array, list, uint8_t) \
  PropResult prefix##_remove(dev_t dev, dev_info_t* dip, const char* name) { \
    return ddi_prop_remove_common(dev, dip, name, list); \
  } \
  void prefix##_remove_all(dev_info_t* dip) { ddi_prop_remove_all_common(dip, list); }
// clang-format on

UPDATE_FAMILY(ddi_prop, DRIVER_LIST)
UPDATE_FAMILY(e_ddi_prop, SYSTEM_LIST)
UPDATE_FAMILY(ndi_prop, HARDWARE_LIST)

PropResult ndi_prop_create_boolean(dev_t dev, dev_info_t* dip, const char* name) {
  // The presence of the record is the value, so there is no data. Without the stack flag this goes
  // through ddi_prop_change, which reuses an existing record of the same device and name.
  return store_untyped(dev, dip, HARDWARE_LIST | PropFlags::any_type, name, nullptr, 0);
}

PropResult ddi_prop_create(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, const void* value,
                           int length) {
  flags = (flags & ~PropFlags::system) | PropFlags::stack | PropFlags::any_type;
  return store_untyped(dev, dip, flags, name, value, length);
}

PropResult e_ddi_prop_create(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, const void* value,
                             int length) {
  return store_untyped(dev, dip, flags | SYSTEM_LIST | PropFlags::stack | PropFlags::any_type, name, value, length);
}

PropResult ddi_prop_modify(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, const void* value,
                           int length) {
  // no_firmware narrows the existence check alone; modify does not pass it on to the store.
  return modify(dev, dip, flags & ~PropFlags::system, PropFlags::no_firmware, name, value, length);
}

PropResult e_ddi_prop_modify(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name, const void* value,
                             int length) {
  return modify(dev, dip, flags | SYSTEM_LIST, PropFlags::none, name, value, length);
}

PropResult ddi_prop_undefine(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name) {
  // Undefining hides a value and does not delete it. After creating "speed" and undefining it, the
  // list holds an empty "speed" in front of the real one; removing that name once takes away the
  // empty record and uncovers the value.
  return ddi_prop_create(dev, dip, flags | PropFlags::undefined, name, nullptr, 0);
}

PropResult e_ddi_prop_undefine(dev_t dev, dev_info_t* dip, PropFlags flags, const char* name) {
  return e_ddi_prop_create(dev, dip, flags | PropFlags::undefined, name, nullptr, 0);
}

PropResult ddi_prop_remove_common(dev_t dev, dev_info_t* dip, const char* name, PropFlags list) {
  if (!can_name_record(dev, name)) return PropResult::bad_argument;
  MutexGuard guard{dip->devi_lock};
  ddi_prop_t* record = find_exact(list_of(dip, list), dev, name);
  if (record == nullptr) return PropResult::not_found;
  unlink_from_chain<&ddi_prop::prop_next>(list_of(dip, list), record);
  guard.unlock();
  free_record(record);
  return PropResult::ok;
}

void ddi_prop_remove_all_common(dev_info_t* dip, PropFlags list) {
  MutexGuard guard{dip->devi_lock};
  // Detaching the whole list takes one step under the lock. Afterwards no other thread can reach
  // these records through the node, so they can be freed without it.
  ddi_prop_t* records = std::exchange(list_of(dip, list), nullptr);
  guard.unlock();
  i_ddi_prop_list_delete(records);
}

void impl_rem_dev_props(dev_info_t* dip) {
  // The hardware list is left as it is.
  ddi_prop_remove_all(dip);
  e_ddi_prop_remove_all(dip);
}

// ---- Bare chains

ddi_prop_t* i_ddi_prop_list_dup(const ddi_prop_t* props, AllocFlags alloc) {
  ddi_prop_t* copies = nullptr;
  // `link` is the place where the next copy belongs, which keeps the order of the source.
  // Inserting at the head would reverse it, and with it which of two records of one name hides the
  // other. Each new record ends the chain, so a half-built copy can be deleted.
  ddi_prop_t** link = &copies;
  for (const ddi_prop_t& record : chain<&ddi_prop::prop_next>(props)) {
    *link = copy_record(record, alloc);
    if (*link == nullptr) {
      i_ddi_prop_list_delete(copies);
      // An empty source gives null as well, so null alone does not prove a failure.
      return nullptr;
    }
    link = &(*link)->prop_next;
  }
  return copies;
}

void i_ddi_prop_list_delete(ddi_prop_t* props) {
  for (ddi_prop_t& record : chain_removable<&ddi_prop::prop_next>(props)) free_record(&record);
}

void e_ddi_prop_list_delete(ddi_prop_t* props) { i_ddi_prop_list_delete(props); }

ddi_prop_list_t* i_ddi_prop_list_create(ddi_prop_t* props) {
  auto* list = kmem_new<ddi_prop_list_t>();
  *list = {props, 1};
  return list;
}

void i_ddi_prop_list_hold(ddi_prop_list_t* list) { atomic_add(&list->prop_ref, 1); }

void i_ddi_prop_list_rele(ddi_prop_list_t* list) {
  // atomic_add yields the new count: a release that goes from 2 to 1 returns here, and one from 1
  // to 0 frees the records and the header.
  if (atomic_add(&list->prop_ref, -1) != 0) return;
  i_ddi_prop_list_delete(list->prop_list);
  kmem_delete(list);
}
