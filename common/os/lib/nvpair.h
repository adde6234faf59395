// The layout of a pair, which is also its native packed form.
//
//   header | name, padded to 8 | value, padded to 8
//
// The value of an array of strings or of lists begins with a table of pointers, for which 8 bytes each are set aside,
// followed by the strings or the lists themselves. A nested list's pairs are allocations of their own.
#pragma once

#include <os/lib/nvlist.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>

#include <span>

struct i_nvp_t {
  alignas(8) i_nvp_t* next;
  alignas(8) nvpair_t pair;
};

constexpr size_t NV_ALIGN = 8;
constexpr size_t NV_SLOT_SIZE = 8;
constexpr size_t NV_LEAST_PAIR = sizeof(nvpair_t) + NV_ALIGN;

constexpr size_t value_offset(size_t name_size) { return sizeof(nvpair_t) + round_up(name_size, NV_ALIGN); }

template <typename T = char>
T* value_of(const nvpair_t* nvp) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(nvp) + value_offset(nvp->nvp_name_sz));
}

inline auto holders_of(const nvlist_t* nvl) { return chain<&i_nvp_t::next>(nvl->nvl_nvp); }

inline size_t value_room(const nvpair_t* nvp) { return nvp->nvp_size - value_offset(nvp->nvp_name_sz); }

inline bool has_pointer_table(data_type_t type) {
  return type == DATA_TYPE_STRING_ARRAY || type == DATA_TYPE_NVLIST_ARRAY;
}

inline size_t table_size(const nvpair_t* nvp) {
  return has_pointer_table(nvp->nvp_type) ? nvp->nvp_value_elem * NV_SLOT_SIZE : 0;
}

inline std::span<nvlist_t> nested_lists(const nvpair_t* nvp) {
  if (nvp->nvp_type != DATA_TYPE_NVLIST && nvp->nvp_type != DATA_TYPE_NVLIST_ARRAY) return {};
  return {reinterpret_cast<nvlist_t*>(value_of(nvp) + table_size(nvp)), static_cast<size_t>(nvp->nvp_value_elem)};
}

// A zeroed holder for a pair of `nvp_size` bytes, on no list yet; or null. Undoing it frees the lists nested in it too:
// so it must not claim to have any until it has been through i_fix_nvpair.
i_nvp_t* i_get_nvp_buf(size_t nvp_size, AllocFlags flags);
void i_unget_nvp_buf(i_nvp_t* holder);

bool is_array(data_type_t type);
bool is_valid_count(data_type_t type, int32_t count);  // and type

// The bytes that each element takes, without the characters of strings.
size_t element_size(data_type_t type);

// Points the table, if any, at the strings or lists behind it, and makes the nested lists empty.
void i_fix_nvpair(nvpair_t* nvp);

// Checks every size in a pair of `size` bytes that came from outside, and then does the above.
bool i_validate_nvpair(nvpair_t* nvp, size_t size);
