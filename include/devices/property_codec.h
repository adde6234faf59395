// The encoding of typed property values (IEEE 1275), for those who write an encoder or a decoder of their own.
#pragma once

#include <devices/property.h>

enum class PropCommand : int {
  DDI_PROP_CMD_GET_ESIZE,  // the encoded size of an element
  DDI_PROP_CMD_GET_DSIZE,  // the decoded size of the element at the position
  DDI_PROP_CMD_DECODE,
  DDI_PROP_CMD_ENCODE,
  DDI_PROP_CMD_SKIP,
};
using enum PropCommand;

// An element operation returns a size or one of these.
constexpr int DDI_PROP_RESULT_OK = 0;
constexpr int DDI_PROP_RESULT_EOF = -1;
constexpr int DDI_PROP_RESULT_ERROR = -2;

enum class PropHandleFlags : uint32_t { none = 0, from_firmware = 0x1, may_sleep = 0x2, no_sleep = 0x10 };
KIVRA_FLAG_SET(PropHandleFlags);

using prop_handle_t = ddi_prop_handle;
using PropElementOp = int(prop_handle_t* ph, PropCommand command, void* element);
using PropBytesOp = int(prop_handle_t* ph, PropCommand command, void* bytes, uint32_t count);

struct prop_handle_ops {
  PropElementOp* op_prop_int;
  PropElementOp* op_prop_str;
  PropBytesOp* op_prop_bytes;
  PropElementOp* op_prop_int64;
};

// One value on its way to or from its encoded form.
struct ddi_prop_handle {
  char* ph_data;
  char* ph_cur_pos;
  char* ph_save_pos;
  uint32_t ph_size;
  PropHandleFlags ph_flags;
  const prop_handle_ops* ph_ops;
};

// Lies directly in front of every decoded value that ddi_prop_free accepts.
struct prop_driver_data {
  size_t pdd_size;  // this header included
  void (*pdd_prop_free)(prop_driver_data*);
};
static_assert(sizeof(prop_driver_data) % alignof(int64_t) == 0);

extern "C" {

extern const prop_handle_ops prop_1275_ops;
PropElementOp ddi_prop_1275_int, ddi_prop_1275_string, ddi_prop_int64_op;
PropBytesOp ddi_prop_1275_bytes;

inline void ddi_prop_reset_pos(prop_handle_t* ph) { ph->ph_cur_pos = ph->ph_save_pos = ph->ph_data; }
inline void ddi_prop_save_pos(prop_handle_t* ph) { ph->ph_save_pos = ph->ph_cur_pos; }
inline void ddi_prop_restore_pos(prop_handle_t* ph) { ph->ph_cur_pos = ph->ph_save_pos; }

using PropFree = void(prop_driver_data* header);
PropFree ddi_prop_free_ints, ddi_prop_free_string, ddi_prop_free_strings, ddi_prop_free_bytes;
void* ddi_prop_decode_alloc(size_t size, PropFree* free);
PropResult ddi_prop_encode_alloc(prop_handle_t* ph, size_t size);

PropEncoder ddi_prop_fm_encode_ints, ddi_prop_fm_encode_int64, ddi_prop_fm_encode_bytes;
PropEncoder ddi_prop_fm_encode_string, ddi_prop_fm_encode_strings;  // both take an array of pointers
PropDecoder ddi_prop_fm_decode_int, ddi_prop_fm_decode_ints, ddi_prop_fm_decode_int64, ddi_prop_fm_decode_int64_array;
PropDecoder ddi_prop_fm_decode_string, ddi_prop_fm_decode_strings, ddi_prop_fm_decode_bytes;

}  // extern "C"
