// Building system events, and packing them for the queue.
#include <os/lib/string.h>

#include "event_queue.h"

// Lays an event out in one zeroed allocation, with a header and then the class, subclass and
// publisher names, and later flattens it into a copy fit for the queue. Until then the attributes
// stay in a separate nvlist, of which the event holds just the address. se_repack packs that list
// behind the names of a new allocation. The size kept in the surrounding log_eventq_t is the one
// allocated, and freeing and later size sums start from it, while se_payload_sz also counts the
// attributes.
NvEncoding encoding = NvEncoding::native;  // of the attributes in queued events

namespace {

constexpr size_t CLASS_OFFSET = offsetof(sysevent_impl_t, se_class_name);
constexpr size_t MAX_ATTRIBUTE_SIZE = 1024;  // of a name or a value, with any terminator

// Counts the terminator before rounding: if the alignment were 8, "disk" would need 5 bytes and
// take 8.
size_t padded_size(const char* name) { return round_up(strlen(name) + 1, SYSEVENT_ALIGN); }

char* text_at(sysevent_t* event, size_t offset) { return reinterpret_cast<char*>(event) + offset; }

// While a list is attached, se_attr_off holds its address and not an offset. It is 0 with no list
// and in a packed copy, which gives null here.
nvlist_t* attached_list(const sysevent_t* event) {
  return reinterpret_cast<nvlist_t*>(static_cast<uintptr_t>(event->se_attr_off));
}

size_t packed_size(const nvlist_t* list) {
  size_t size = 0;
  if (list != nullptr) nvlist_size(list, &size, encoding);
  return size;
}

void set_size(sysevent_t* event, size_t size) {
  event->se_payload_sz = static_cast<int32_t>(size - SYSEVENT_BASE_SIZE);
}

// strnlen stops at the limit, so an unterminated text is not read beyond it. 1023 characters fit,
// 1024 do not.
bool fits(const char* text) { return text != nullptr && strnlen(text, MAX_ATTRIBUTE_SIZE) < MAX_ATTRIBUTE_SIZE; }

// value_type selects the union member to read, so the caller must have set the two to match. Any
// failure of the nvlist call is reported as no_memory.
SyseventResult add_value(nvlist_t* list, const char* name, const sysevent_value_t& typed) {
  const auto added = [](int error) { return error == 0 ? SyseventResult::ok : SyseventResult::no_memory; };
  const auto& value = typed.value;
  switch (typed.value_type) {
    case DATA_TYPE_BYTE: return added(nvlist_add_byte(list, name, value.sv_byte));
    case DATA_TYPE_INT16: return added(nvlist_add_int16(list, name, value.sv_int16));
    case DATA_TYPE_UINT16: return added(nvlist_add_uint16(list, name, value.sv_uint16));
    case DATA_TYPE_INT32: return added(nvlist_add_int32(list, name, value.sv_int32));
    case DATA_TYPE_UINT32: return added(nvlist_add_uint32(list, name, value.sv_uint32));
    case DATA_TYPE_INT64: return added(nvlist_add_int64(list, name, value.sv_int64));
    case DATA_TYPE_UINT64: return added(nvlist_add_uint64(list, name, value.sv_uint64));
    case DATA_TYPE_HRTIME: return added(nvlist_add_hrtime(list, name, value.sv_time));
    case DATA_TYPE_STRING:
      return fits(value.sv_string) ? added(nvlist_add_string(list, name, value.sv_string)) : SyseventResult::invalid;
    case DATA_TYPE_BYTE_ARRAY:
      // There is no terminator to count here, so exactly 1024 bytes still pass.
      if (static_cast<size_t>(value.sv_bytes.size) > MAX_ATTRIBUTE_SIZE) return SyseventResult::invalid;
      return added(nvlist_add_byte_array(list, name, value.sv_bytes.data, value.sv_bytes.size));
    default: return SyseventResult::invalid;
  }
}

}  // namespace

// The size leaves out the queue prefix, which is added here and sits just before the returned
// address. That is where element_of looks, so events from elsewhere must not be passed to it.
sysevent_t* allocate_event(size_t size, AllocFlags flags) {
  auto* element = static_cast<log_eventq_t*>(kmem_zalloc(EVENT_PREFIX_SIZE + size, flags));
  if (element == nullptr) return nullptr;
  element->size = size;
  return &element->arg.buf;
}

// Frees the block alone. A list that is still attached is not touched.
void free_packed_event(sysevent_t* event) {
  log_eventq_t* element = element_of(event);
  kmem_free(element, EVENT_PREFIX_SIZE + element->size);
}

sysevent_t* sysevent_alloc(const char* event_class, const char* subclass, const char* publisher, AllocFlags flags) {
  const size_t subclass_offset = CLASS_OFFSET + padded_size(event_class);
  const size_t publisher_offset = subclass_offset + padded_size(subclass);
  // The publisher's offset is the larger of the two stored, so this one test keeps both within 16
  // bits.
  if (publisher_offset > UINT16_MAX) return nullptr;

  const size_t size = publisher_offset + padded_size(publisher);
  sysevent_t* event = allocate_event(size, flags);
  if (event == nullptr) return nullptr;
  set_size(event, size);
  event->se_subclass_off = subclass_offset;
  event->se_pub_off = publisher_offset;
  strcpy(text_at(event, CLASS_OFFSET), event_class);
  strcpy(text_at(event, subclass_offset), subclass);
  strcpy(text_at(event, publisher_offset), publisher);
  return event;
}

// Frees an attached list too. A caller that wants to keep its list must call
// sysevent_unattach_attributes first, as ddi_log_sysevent does.
void sysevent_free(sysevent_t* event) {
  sysevent_detach_attributes(event);
  free_packed_event(event);
}

// The first call, with *list null, creates the list. If adding the value then fails, the list
// stays in *list for the caller to free.
SyseventResult sysevent_add_attr(sysevent_attr_list_t** list, const char* name, const sysevent_value_t* value,
                                 AllocFlags flags) {
  if (list == nullptr || value == nullptr || !fits(name)) return SyseventResult::invalid;
  if (*list == nullptr && nvlist_alloc(list, NvFlags::unique_name_and_type, flags) != 0)
    return SyseventResult::no_memory;
  return add_value(*list, name, *value);
}

void sysevent_free_attr(sysevent_attr_list_t* list) { nvlist_free(list); }

// Stores the pointer without copying the list, which from here on goes with the event when that is
// freed. A second list is refused.
SyseventResult sysevent_attach_attributes(sysevent_t* event, sysevent_attr_list_t* list) {
  if (event->se_attr_off != 0) return SyseventResult::invalid;
  event->se_attr_off = reinterpret_cast<uintptr_t>(list);
  event->se_flag = EventAttributes::attached;
  // Starts from the allocated size, not from the present payload, so the names are counted once.
  set_size(event, element_of(event)->size + packed_size(list));
  return SyseventResult::ok;
}

void sysevent_unattach_attributes(sysevent_t* event) {
  event->se_attr_off = 0;
  set_size(event, element_of(event)->size);
}

void sysevent_detach_attributes(sysevent_t* event) {
  if (nvlist_t* list = attached_list(event)) nvlist_free(list);
  sysevent_unattach_attributes(event);
}

char* sysevent_attr_name(const sysevent_attr_t* attribute) {
  return attribute != nullptr ? nvpair_name(attribute) : nullptr;
}

data_type_t sysevent_attr_type(const sysevent_attr_t* attribute) { return nvpair_type(attribute); }

// Leaves the original and its list with the caller, whether it succeeds or not.
sysevent_t* se_repack(const sysevent_t* event, AllocFlags flags) {
  // The list is measured again, in case it has grown since it was attached.
  const nvlist_t* list = attached_list(event);
  const size_t names_end = element_of(event)->size;
  size_t list_size = packed_size(list);
  sysevent_t* copy = allocate_event(names_end + list_size, flags);
  if (copy == nullptr) return nullptr;
  memcpy(copy, event, names_end);
  // With no list, the copied header already describes the names alone.
  if (list == nullptr) return copy;

  set_size(copy, names_end + list_size);
  // The copied header still holds the address of the original's list, which must not pass for the
  // copy's own.
  copy->se_attr_off = 0;
  copy->se_flag = EventAttributes::packed;
  // Given a buffer, nvlist_pack writes into it instead of allocating one, so the list lands right
  // behind the names.
  char* room = text_at(copy, names_end);
  if (nvlist_pack(list, &room, &list_size, encoding, flags) == 0) return copy;
  free_packed_event(copy);
  return nullptr;
}
