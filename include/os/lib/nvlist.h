// Name-value lists: ordered, typed and nestable, with two packed forms for leaving the kernel.
//
// Adding copies the value in; looking up hands out pointers into the list, good while the pair exists. Every call
// returns 0 or an error number. A list has no lock of its own.
#pragma once

#include <os/mem/alloc_flags.h>

enum class data_type_t : int32_t {
  DATA_TYPE_UNKNOWN,
  DATA_TYPE_BOOLEAN,
  DATA_TYPE_BYTE,
  DATA_TYPE_INT16,
  DATA_TYPE_UINT16,
  DATA_TYPE_INT32,
  DATA_TYPE_UINT32,
  DATA_TYPE_INT64,
  DATA_TYPE_UINT64,
  DATA_TYPE_STRING,
  DATA_TYPE_BYTE_ARRAY,
  DATA_TYPE_INT16_ARRAY,
  DATA_TYPE_UINT16_ARRAY,
  DATA_TYPE_INT32_ARRAY,
  DATA_TYPE_UINT32_ARRAY,
  DATA_TYPE_INT64_ARRAY,
  DATA_TYPE_UINT64_ARRAY,
  DATA_TYPE_STRING_ARRAY,
  DATA_TYPE_HRTIME,
  DATA_TYPE_NVLIST,
  DATA_TYPE_NVLIST_ARRAY,
};
using enum data_type_t;

// Which earlier pairs a new one replaces. Lookups need one of the two.
enum class NvFlags : uint32_t { none = 0, unique_name = 0x1, unique_name_and_type = 0x2 };
KIVRA_FLAG_SET(NvFlags);

enum class NvPrivateFlags : uint32_t { none = 0, may_sleep = 0x1 };
KIVRA_FLAG_SET(NvPrivateFlags);

enum class NvEncoding : uint8_t { native, xdr };

// Both records appear in the native packed form.
struct nvlist {
  int32_t nvl_version;
  NvFlags nvl_nvflag;
  alignas(8) struct i_nvp_t* nvl_nvp;  // the first pair
  uint32_t nvl_nvp_pad;
  NvPrivateFlags nvl_flag;
  int32_t nvl_pad;
};
using nvlist_t = nvlist;
static_assert(sizeof(nvlist_t) == 24 && offsetof(nvlist_t, nvl_nvp) == 8 && offsetof(nvlist_t, nvl_flag) == 16);

// The name and then the value follow, each padded to a multiple of 8 bytes.
struct nvpair {
  int32_t nvp_size;
  int16_t nvp_name_sz;  // with the NUL
  int16_t nvp_reserve;
  int32_t nvp_value_elem;
  data_type_t nvp_type;
};
using nvpair_t = nvpair;
static_assert(sizeof(nvpair_t) == 16 && offsetof(nvpair_t, nvp_value_elem) == 8);

// The numeric types, as X(name, C++ type, tag). Each has the six calls that are declared below.
#define NVLIST_NUMERIC_TYPES(X) \
  X(byte, uint8_t, BYTE)        \
  X(int16, int16_t, INT16)      \
  X(uint16, uint16_t, UINT16)   \
  X(int32, int32_t, INT32)      \
  X(uint32, uint32_t, UINT32)   \
  X(int64, int64_t, INT64)      \
  X(uint64, uint64_t, UINT64)

extern "C" {

int nvlist_alloc(nvlist_t** result, NvFlags nvflag, AllocFlags flags);
int nvlist_dup(const nvlist_t* nvl, nvlist_t** result, AllocFlags flags);
void nvlist_free(nvlist_t* nvl);
int nvlist_remove(nvlist_t* nvl, const char* name, data_type_t type);
int nvlist_remove_all(nvlist_t* nvl, const char* name);

nvpair_t* nvlist_next_nvpair(const nvlist_t* nvl, const nvpair_t* nvp);
char* nvpair_name(const nvpair_t* nvp);
data_type_t nvpair_type(const nvpair_t* nvp);

int nvlist_size(const nvlist_t* nvl, size_t* size, NvEncoding encoding);
// Packs into the *size bytes at *buf or, if *buf is null, into a buffer that it allocates.
int nvlist_pack(const nvlist_t* nvl, char** buf, size_t* size, NvEncoding encoding, AllocFlags flags);
int nvlist_unpack(const char* buf, size_t size, nvlist_t** result, AllocFlags flags);

#define NVLIST_DECLARE(name_, T, tag)                                                               \
  int nvlist_add_##name_(nvlist_t* nvl, const char* name, T value);                                 \
  int nvlist_add_##name_##_array(nvlist_t* nvl, const char* name, const T* array, uint32_t n);      \
  int nvlist_lookup_##name_(const nvlist_t* nvl, const char* name, T* value);                       \
  int nvlist_lookup_##name_##_array(const nvlist_t* nvl, const char* name, T** array, uint32_t* n); \
  int nvpair_value_##name_(const nvpair_t* nvp, T* value);                                          \
  int nvpair_value_##name_##_array(const nvpair_t* nvp, T** array, uint32_t* n);
NVLIST_NUMERIC_TYPES(NVLIST_DECLARE)
#undef NVLIST_DECLARE

int nvlist_add_boolean(nvlist_t* nvl, const char* name);
int nvlist_add_hrtime(nvlist_t* nvl, const char* name, hrtime_t value);
int nvlist_add_string(nvlist_t* nvl, const char* name, const char* value);
int nvlist_add_nvlist(nvlist_t* nvl, const char* name, const nvlist_t* value);
int nvlist_add_string_array(nvlist_t* nvl, const char* name, const char* const* array, uint32_t n);
int nvlist_add_nvlist_array(nvlist_t* nvl, const char* name, const nvlist_t* const* array, uint32_t n);

int nvlist_lookup_boolean(const nvlist_t* nvl, const char* name);
int nvlist_lookup_hrtime(const nvlist_t* nvl, const char* name, hrtime_t* value);
int nvlist_lookup_string(const nvlist_t* nvl, const char* name, char** value);
int nvlist_lookup_nvlist(const nvlist_t* nvl, const char* name, nvlist_t** value);
int nvlist_lookup_string_array(const nvlist_t* nvl, const char* name, char*** array, uint32_t* n);
int nvlist_lookup_nvlist_array(const nvlist_t* nvl, const char* name, nvlist_t*** array, uint32_t* n);

int nvpair_value_hrtime(const nvpair_t* nvp, hrtime_t* value);
int nvpair_value_string(const nvpair_t* nvp, char** value);
int nvpair_value_nvlist(const nvpair_t* nvp, nvlist_t** value);
int nvpair_value_string_array(const nvpair_t* nvp, char*** array, uint32_t* n);
int nvpair_value_nvlist_array(const nvpair_t* nvp, nvlist_t*** array, uint32_t* n);

}  // extern "C"
