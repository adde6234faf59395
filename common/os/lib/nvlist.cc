// Building, searching and copying name-value lists.
#include <os/lib/string.h>

#include "nvpair.h"

namespace {

// Keeps each pair in one allocation, a holder with the link, the header, the name and the value,
// and chains the holders in insertion order. Strings and the headers of nested lists lie inside
// the pair, while the nested lists' own pairs are separate holders, so copying and freeing
// recurse. After a pair's bytes are copied or decoded, `i_fix_nvpair` must rebuild its internal
// pointers before they are used. The typed calls at the end all lead to `nvlist_add_common`,
// `nvlist_lookup_common` or `nvpair_value_common`.
constexpr size_t LARGEST_PAIR = INT32_MAX - sizeof(i_nvp_t);

bool is_known(data_type_t type) { return type >= DATA_TYPE_BOOLEAN && type <= DATA_TYPE_NVLIST_ARRAY; }

bool is_string(data_type_t type) { return type == DATA_TYPE_STRING || type == DATA_TYPE_STRING_ARRAY; }

// Recurses through `i_unget_nvp_buf` for nested lists. The walk has to allow for each holder being
// freed as it goes.
void free_holders(i_nvp_t* first) {
  for (i_nvp_t& holder : chain_removable<&i_nvp_t::next>(first)) i_unget_nvp_buf(&holder);
}

// Removes the first pair of that name and type; or, for DATA_TYPE_UNKNOWN, all of that name. They are freed only
// afterwards, because `name` may lie in one of them.
int remove_pairs(nvlist_t* nvl, const char* name, data_type_t type) {
  const bool all = type == DATA_TYPE_UNKNOWN;
  i_nvp_t* removed = nullptr;
  for (i_nvp_t** link = &nvl->nvl_nvp; *link != nullptr && (all || removed == nullptr);) {
    i_nvp_t* holder = *link;
    if ((all || holder->pair.nvp_type == type) && strings_equal(nvpair_name(&holder->pair), name)) {
      *link = std::exchange(holder->next, removed);
      removed = holder;
    } else {
      // Advances only past a pair that stays. After a removal `*link` already names the next
      // holder.
      link = &holder->next;
    }
  }
  free_holders(removed);
  // Only compares the pointer with null; the holders are already freed.
  return removed != nullptr ? 0 : ENOENT;
}

// Gives the empty list `to` copies of the pairs of `from`. After a failure it has some of them.
int copy_pairs(const nvlist_t* from, nvlist_t* to, AllocFlags flags) {
  to->nvl_nvflag = from->nvl_nvflag;
  i_nvp_t** end = &to->nvl_nvp;
  for (const i_nvp_t& holder : holders_of(from)) {
    // Linked in before it is filled, so that the caller's cleanup finds it. On failure the stored
    // null ends the list properly.
    i_nvp_t* copy = *end = i_get_nvp_buf(holder.pair.nvp_size, flags);
    if (copy == nullptr) return ENOMEM;
    end = &copy->next;
    auto* nvp = static_cast<nvpair_t*>(memcpy(&copy->pair, &holder.pair, holder.pair.nvp_size));
    // The copied bytes still hold the source's pointers. This must come before any return, or
    // freeing the copy would free the source's nested pairs.
    i_fix_nvpair(nvp);

    // Both pairs have the same type and count, so their nested lists match one to one.
    const nvlist_t* source = nested_lists(&holder.pair).data();
    for (nvlist_t& nested : nested_lists(nvp)) {
      if (const int error = copy_pairs(source++, &nested, flags)) return error;
    }
  }
  return 0;
}

// What a caller wants added. For strings and lists, `data` is an array of pointers even when there is only one.
struct Value {
  data_type_t type;
  uint32_t count;
  const void* data;

  bool is_indirect() const { return is_string(type) || type == DATA_TYPE_NVLIST || type == DATA_TYPE_NVLIST_ARRAY; }

  template <typename T>
  std::span<const T* const> pointers() const {
    return {static_cast<const T* const*>(data), count};
  }

  bool may_be_added_to(const nvlist_t* nvl) const {
    // A count above INT32_MAX turns negative in `is_valid_count` and is refused. An empty array
    // may come with null data.
    if (!is_valid_count(type, count) || (count != 0 && data == nullptr)) return false;
    // Multiplied in 64 bits, so that a large count cannot wrap to a small size. `size` relies on
    // this check having passed.
    if (uint64_t{count} * element_size(type) > LARGEST_PAIR) return false;
    if (!is_indirect()) return true;
    for (const void* pointer : pointers<void>()) {
      // A list is refused as its own value.
      if (pointer == nullptr || pointer == nvl) return false;
    }
    return true;
  }

  // For strings, the table slots if it is an array, plus the characters with their NULs: "ab" and
  // "c" in an array take two slots and 5 bytes.
  uint64_t size() const {
    uint64_t bytes = count * element_size(type);
    if (is_string(type)) {
      for (const char* string : pointers<char>()) bytes += strlen(string) + 1;
    }
    return bytes;
  }

  int copy_to(nvpair_t* nvp, AllocFlags flags) const {
    if (is_string(type)) {
      // `table_size` depends on the type and count, so the pair's header must be filled in before
      // this call.
      char* next = value_of(nvp) + table_size(nvp);
      for (const char* string : pointers<char>()) next += strlen(strcpy(next, string)) + 1;
    } else if (!is_indirect()) {
      memcpy(value_of(nvp), data, size());
    }
    i_fix_nvpair(nvp);

    // Read only for lists. For other types `nested_lists` is empty and the loop never runs.
    const auto* source = static_cast<const nvlist_t* const*>(data);
    for (nvlist_t& nested : nested_lists(nvp)) {
      if (const int error = copy_pairs(*source++, &nested, flags)) return error;
    }
    return 0;
  }
};

// The new pair is complete before any old one is removed: the name or the value may lie in that one.
int nvlist_add_common(nvlist_t* nvl, const char* name, data_type_t type, uint32_t count, const void* data) {
  const Value value{type, count, data};
  if (nvl == nullptr || name == nullptr || !value.may_be_added_to(nvl)) return EINVAL;
  const size_t name_size = strlen(name) + 1;
  const uint64_t size = value_offset(name_size) + round_up(value.size(), NV_ALIGN);
  // The name's size, with its NUL, is stored in an int16_t, and the pair's in an int32_t.
  if (name_size > INT16_MAX || size > LARGEST_PAIR) return EINVAL;

  // The list remembers from its creation whether adding to it may sleep.
  const AllocFlags flags = has(nvl->nvl_flag, NvPrivateFlags::may_sleep) ? AllocFlags::sleep : AllocFlags::no_sleep;
  i_nvp_t* fresh = i_get_nvp_buf(size, flags);
  if (fresh == nullptr) return ENOMEM;
  nvpair_t* nvp = &fresh->pair;
  *nvp = {static_cast<int32_t>(size), static_cast<int16_t>(name_size), 0, static_cast<int32_t>(count), type};
  // From here on `name` is the new pair's own copy, which outlives the removals below.
  name = strcpy(nvpair_name(nvp), name);
  // Nothing in the list has changed yet, so a failure leaves it as it was. Freeing the new pair
  // also frees nested lists copied so far.
  if (const int error = value.copy_to(nvp, flags)) {
    i_unget_nvp_buf(fresh);
    return error;
  }

  // The new pair is not linked yet, so it cannot remove itself. With neither flag, pairs of the
  // same name pile up.
  if (has(nvl->nvl_nvflag, NvFlags::unique_name)) {
    remove_pairs(nvl, name, DATA_TYPE_UNKNOWN);
  } else if (has(nvl->nvl_nvflag, NvFlags::unique_name_and_type)) {
    remove_pairs(nvl, name, type);
  }
  i_nvp_t** end = &nvl->nvl_nvp;
  while (*end != nullptr) end = &(*end)->next;
  *end = fresh;
  return 0;
}

// A number is copied to *data; for anything else *data is given its address.
int nvpair_value_common(const nvpair_t* nvp, data_type_t type, uint32_t* count, void* data) {
  if (nvp == nullptr || nvp->nvp_type != type) return EINVAL;
  if (!is_known(type)) return ENOTSUP;
  // A boolean pair has no value: its presence is the answer, so `data` may be null.
  if (type == DATA_TYPE_BOOLEAN) return 0;
  if (data == nullptr || (is_array(type) && count == nullptr)) return EINVAL;

  if (is_array(type)) *count = nvp->nvp_value_elem;
  // An empty array gives a null address. Otherwise the address points into the pair, and is good
  // only as long as the pair exists.
  if (is_array(type) || type == DATA_TYPE_STRING || type == DATA_TYPE_NVLIST) {
    *static_cast<void**>(data) = nvp->nvp_value_elem != 0 ? value_of(nvp) : nullptr;
  } else {
    memcpy(data, value_of(nvp), element_size(type));
  }
  return 0;
}

int nvlist_lookup_common(const nvlist_t* nvl, const char* name, data_type_t type, uint32_t* count, void* data) {
  if (nvl == nullptr || name == nullptr) return EINVAL;
  // Without a uniqueness flag a name need not identify one pair, so the lookup is refused.
  if (!has(nvl->nvl_nvflag, NvFlags::unique_name | NvFlags::unique_name_and_type)) return ENOTSUP;
  for (const i_nvp_t& holder : holders_of(nvl)) {
    const nvpair_t* nvp = &holder.pair;
    if (nvp->nvp_type == type && strings_equal(nvpair_name(nvp), name))
      return nvpair_value_common(nvp, type, count, data);
  }
  return ENOENT;
}

// The bytes that the value uses; or more than it has room for, if its count or its strings run past the end.
uint64_t measure_value(const nvpair_t* nvp) {
  const size_t room = value_room(nvp);
  uint64_t used = uint64_t{element_size(nvp->nvp_type)} * nvp->nvp_value_elem;
  for (int i = 0; is_string(nvp->nvp_type) && i < nvp->nvp_value_elem && used <= room; i++) {
    // A string without a NUL counts one byte past the room: with 8 bytes left and none of them
    // NUL, it adds 9. That also ends the loop before it reads further.
    used += strnlen(value_of(nvp) + used, room - used) + 1;
  }
  return used;
}

}  // namespace

i_nvp_t* i_get_nvp_buf(size_t nvp_size, AllocFlags flags) {
  auto* holder = static_cast<i_nvp_t*>(kmem_zalloc(offsetof(i_nvp_t, pair) + nvp_size, flags));
  // `i_unget_nvp_buf` computes the size to free from this field, so it must keep its value for the
  // life of the holder.
  if (holder != nullptr) holder->pair.nvp_size = nvp_size;
  return holder;
}

void i_unget_nvp_buf(i_nvp_t* holder) {
  // The nested headers are part of this allocation, so only their pairs are freed separately.
  for (nvlist_t& nested : nested_lists(&holder->pair)) free_holders(nested.nvl_nvp);
  kmem_free(holder, offsetof(i_nvp_t, pair) + holder->pair.nvp_size);
}

bool is_array(data_type_t type) {
  return (type >= DATA_TYPE_BYTE_ARRAY && type <= DATA_TYPE_STRING_ARRAY) || type == DATA_TYPE_NVLIST_ARRAY;
}

// Arrays may have zero or more elements, a boolean has exactly 0, and other single values exactly
// 1.
bool is_valid_count(data_type_t type, int32_t count) {
  return is_known(type) && (is_array(type) ? count >= 0 : count == (type != DATA_TYPE_BOOLEAN));
}

// The fixed part of one element. It is 0 for a boolean and for a single string, whose characters
// are measured elsewhere; a string array has only its table slot here.
size_t element_size(data_type_t type) {
  switch (type) {
#define NUMERIC_SIZE(name, T, tag) \
  case DATA_TYPE_##tag:            \
  case DATA_TYPE_##tag##_ARRAY: return sizeof(T);
    NVLIST_NUMERIC_TYPES(NUMERIC_SIZE)
#undef NUMERIC_SIZE
    case DATA_TYPE_HRTIME: return sizeof(hrtime_t);
    case DATA_TYPE_STRING_ARRAY: return NV_SLOT_SIZE;
    case DATA_TYPE_NVLIST: return sizeof(nvlist_t);
    case DATA_TYPE_NVLIST_ARRAY: return NV_SLOT_SIZE + sizeof(nvlist_t);
    default: return 0;
  }
}

void i_fix_nvpair(nvpair_t* nvp) {
  // Whatever pairs the copied bytes claim belong to someone else or to nobody. Only the flags are
  // kept, and each nested list starts empty.
  for (nvlist_t& nested : nested_lists(nvp)) nested = {.nvl_nvflag = nested.nvl_nvflag};
  if (!has_pointer_table(nvp->nvp_type)) return;
  // The pointers are stored as a plain array of `char*`, which may fill less than the table, so
  // all of it is cleared first.
  bzero(value_of(nvp), table_size(nvp));
  char* next = value_of(nvp) + table_size(nvp);
  for (char*& pointer : std::span(value_of<char*>(nvp), nvp->nvp_value_elem)) {
    pointer = next;
    // Strings are found by their NULs, so they must be terminated before this runs; nested list
    // headers simply follow each other.
    next += nvp->nvp_type == DATA_TYPE_STRING_ARRAY ? strlen(next) + 1 : sizeof(nvlist_t);
  }
}

bool i_validate_nvpair(nvpair_t* nvp, size_t size) {
  // The decoded bytes may have overwritten `nvp_size`, so it is compared with the size that was
  // allocated. The name needs at least its NUL, or the index below would be negative.
  if (static_cast<size_t>(nvp->nvp_size) != size || nvp->nvp_name_sz < 1) return false;
  // The name must be known to fit in the pair before its last byte is read.
  if (value_offset(nvp->nvp_name_sz) > size || nvpair_name(nvp)[nvp->nvp_name_sz - 1] != '\0') return false;
  if (!is_valid_count(nvp->nvp_type, nvp->nvp_value_elem)) return false;
  // The value must fill its room exactly, up to alignment, so both an overrun and spare space are
  // refused. The count has to be checked first, because the measurement multiplies by it.
  if (round_up(measure_value(nvp), NV_ALIGN) != value_room(nvp)) return false;
  i_fix_nvpair(nvp);
  return true;
}

int nvlist_alloc(nvlist_t** result, NvFlags nvflag, AllocFlags flags) {
  if (result == nullptr) return EINVAL;
  *result = kmem_new<nvlist_t>(flags);
  if (*result == nullptr) return ENOMEM;
  (*result)->nvl_nvflag = nvflag;
  (*result)->nvl_flag = may_sleep(flags) ? NvPrivateFlags::may_sleep : NvPrivateFlags::none;
  return 0;
}

// For lists from `nvlist_alloc` or `nvlist_dup`. A nested list lies inside its pair, and is freed
// with that pair.
void nvlist_free(nvlist_t* nvl) {
  if (nvl == nullptr) return;
  free_holders(nvl->nvl_nvp);
  kmem_delete(nvl);
}

int nvlist_dup(const nvlist_t* nvl, nvlist_t** result, AllocFlags flags) {
  if (nvl == nullptr) return EINVAL;
  if (const int error = nvlist_alloc(result, nvl->nvl_nvflag, flags)) return error;
  const int error = copy_pairs(nvl, *result, flags);
  // A partial copy is freed, and the caller's pointer is nulled.
  if (error != 0) nvlist_free(std::exchange(*result, nullptr));
  return error;
}

int nvlist_remove(nvlist_t* nvl, const char* name, data_type_t type) {
  // The type must be a known one, because `remove_pairs` takes DATA_TYPE_UNKNOWN to mean all
  // types.
  return nvl == nullptr || name == nullptr || !is_known(type) ? EINVAL : remove_pairs(nvl, name, type);
}

int nvlist_remove_all(nvlist_t* nvl, const char* name) {
  return nvl == nullptr || name == nullptr ? EINVAL : remove_pairs(nvl, name, DATA_TYPE_UNKNOWN);
}

// A null `nvp` starts the walk. Any other must still be in a list, as its holder is found by
// stepping back from the pair.
nvpair_t* nvlist_next_nvpair(const nvlist_t* nvl, const nvpair_t* nvp) {
  if (nvl == nullptr) return nullptr;
  const uintptr_t holder = reinterpret_cast<uintptr_t>(nvp) - offsetof(i_nvp_t, pair);
  i_nvp_t* next = nvp == nullptr ? nvl->nvl_nvp : reinterpret_cast<const i_nvp_t*>(holder)->next;
  return next != nullptr ? &next->pair : nullptr;
}

// The name starts right after the fixed header.
char* nvpair_name(const nvpair_t* nvp) { return reinterpret_cast<char*>(const_cast<nvpair_t*>(nvp + 1)); }

data_type_t nvpair_type(const nvpair_t* nvp) { return nvp->nvp_type; }

int nvlist_add_boolean(nvlist_t* nvl, const char* name) {
  return nvlist_add_common(nvl, name, DATA_TYPE_BOOLEAN, 0, nullptr);
}

int nvlist_lookup_boolean(const nvlist_t* nvl, const char* name) {
  return nvlist_lookup_common(nvl, name, DATA_TYPE_BOOLEAN, nullptr, nullptr);
}

// The typed calls. `In` is what is added, and `Out` what is found.
#define DEFINE_SINGLE(name_, In, Out, tag)                                       \
  int nvlist_add_##name_(nvlist_t* nvl, const char* name, In value) {            \
    return nvlist_add_common(nvl, name, DATA_TYPE_##tag, 1, &value);             \
  }                                                                              \
  int nvlist_lookup_##name_(const nvlist_t* nvl, const char* name, Out* value) { \
    return nvlist_lookup_common(nvl, name, DATA_TYPE_##tag, nullptr, value);     \
  }                                                                              \
  int nvpair_value_##name_(const nvpair_t* nvp, Out* value) {                    \
    return nvpair_value_common(nvp, DATA_TYPE_##tag, nullptr, value);            \
  }

// The array form passes `array` itself, while the single form passes the address of its value; for
// strings and lists both are then arrays of pointers, as `Value` expects.
#define DEFINE_WITH_ARRAY(name_, In, Out, tag)                                                         \
  DEFINE_SINGLE(name_, In, Out, tag)                                                                   \
  int nvlist_add_##name_##_array(nvlist_t* nvl, const char* name, In const* array, uint32_t n) {       \
    return nvlist_add_common(nvl, name, DATA_TYPE_##tag##_ARRAY, n, array);                            \
  }                                                                                                    \
  int nvlist_lookup_##name_##_array(const nvlist_t* nvl, const char* name, Out** array, uint32_t* n) { \
    return nvlist_lookup_common(nvl, name, DATA_TYPE_##tag##_ARRAY, n, array);                         \
  }                                                                                                    \
  int nvpair_value_##name_##_array(const nvpair_t* nvp, Out** array, uint32_t* n) {                    \
    return nvpair_value_common(nvp, DATA_TYPE_##tag##_ARRAY, n, array);                                \
  }

#define DEFINE_NUMERIC(name_, T, tag) DEFINE_WITH_ARRAY(name_, T, T, tag)

// Numbers are added and found as the same type. Strings and lists are taken as const, but found as
// pointers into the pair, not as copies.
NVLIST_NUMERIC_TYPES(DEFINE_NUMERIC)
DEFINE_SINGLE(hrtime, hrtime_t, hrtime_t, HRTIME)
DEFINE_WITH_ARRAY(string, const char*, char*, STRING)
DEFINE_WITH_ARRAY(nvlist, const nvlist_t*, nvlist_t*, NVLIST)
