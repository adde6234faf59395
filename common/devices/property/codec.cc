// The encoding of typed values: integers as they lie in memory, strings with their NULs, arrays end to end.
// The element operations move a handle's position through the bytes; the encoders and decoders are built on them.
#include <devices/property_codec.h>
#include <kplt/devices.h>
#include <os/lib/string.h>

namespace {

// Negative after a skip over an incomplete last integer.
ssize_t remaining(const prop_handle_t* ph) { return ph->ph_data + ph->ph_size - ph->ph_cur_pos; }
// A handle without a buffer, or with an empty value, has nothing to read or write, whatever its
// position says.
bool has_data(const prop_handle_t* ph) { return ph->ph_cur_pos != nullptr && ph->ph_size != 0; }
bool has_room(const prop_handle_t* ph, size_t size) {
  // The sign is tested before the cast, because a negative remainder would turn into a huge
  // unsigned number and pass. After three 4-byte skips over 10 bytes the remainder is -2, and even
  // a request for no bytes is refused.
  return has_data(ph) && remaining(ph) >= 0 && size <= static_cast<size_t>(remaining(ph));
}

// Copies out of the handle for a decode and into it otherwise, so callers pass just those two
// commands. The position moves only after a full copy; a request that does not fit changes
// nothing.
int transfer(prop_handle_t* ph, PropCommand command, void* element, size_t size) {
  if (!has_room(ph, size)) return DDI_PROP_RESULT_ERROR;
  command == DDI_PROP_CMD_DECODE ? memcpy(element, ph->ph_cur_pos, size) : memcpy(ph->ph_cur_pos, element, size);
  ph->ph_cur_pos += size;
  return DDI_PROP_RESULT_OK;
}

int integer_op(prop_handle_t* ph, PropCommand command, void* element, size_t size) {
  switch (command) {
    case DDI_PROP_CMD_GET_ESIZE:
    case DDI_PROP_CMD_GET_DSIZE: return size;
    case DDI_PROP_CMD_DECODE:
    case DDI_PROP_CMD_ENCODE: return transfer(ph, command, element, size);
    case DDI_PROP_CMD_SKIP:
      // A value too short for even one integer is an error, while running out after earlier
      // integers is the normal end of the list.
      if (!has_data(ph) || ph->ph_size < size) return DDI_PROP_RESULT_ERROR;
      if (remaining(ph) <= 0) return DDI_PROP_RESULT_EOF;
      // The step is not limited to the bytes that remain. In a 10-byte value the skips reach 4, 8
      // and 12 and the fourth reports the end, so three integers are counted, and decoding the
      // third then fails for lack of room.
      ph->ph_cur_pos += size;
      return DDI_PROP_RESULT_OK;
  }
  return DDI_PROP_RESULT_ERROR;
}

bool decodes_firmware(const prop_handle_t* ph, PropCommand command) {
  return command == DDI_PROP_CMD_DECODE && has(ph->ph_flags, PropHandleFlags::from_firmware);
}

// The size of the string at the position, with its NUL; or an error, if it has none.
int string_size(const prop_handle_t* ph) {
  // This also rules out a negative remainder, which strnlen would take for a huge limit.
  if (!has_room(ph, 1)) return DDI_PROP_RESULT_ERROR;
  const ssize_t length = strnlen(ph->ph_cur_pos, remaining(ph));
  // strnlen returns its limit when it meets no NUL. With 3 bytes left, "ab" and its NUL give
  // length 2 and size 3, but "abc" gives length 3 and is an error.
  return length < remaining(ph) ? length + 1 : DDI_PROP_RESULT_ERROR;
}

int skip_string(prop_handle_t* ph) {
  const int size = string_size(ph);
  if (size > 0) ph->ph_cur_pos += size;
  return size;
}

// Sizes arrive here as well as plain success, so everything from DDI_PROP_RESULT_OK upwards counts
// as success. The caller chooses the result for failures other than the end of the data.
PropResult result_of(int outcome, PropResult on_error) {
  if (outcome >= DDI_PROP_RESULT_OK) return PropResult::ok;
  return outcome == DDI_PROP_RESULT_EOF ? PropResult::no_value : on_error;
}
PropResult decoded(int outcome) { return result_of(outcome, PropResult::cannot_decode); }
PropResult encoded(int outcome) { return result_of(outcome, PropResult::cannot_encode); }

// Counts by skipping, and goes back to the start.
PropResult count_elements(prop_handle_t* ph, PropElementOp* op, uint32_t* count) {
  int outcome;
  // The end of the data and a malformed element both stop the loop; the last outcome tells which
  // it was.
  for (*count = 0; (outcome = op(ph, DDI_PROP_CMD_SKIP, nullptr)) >= 0;) ++*count;
  ddi_prop_reset_pos(ph);
  // Tested before the outcome, so a value too short for one element gives no_value and not
  // cannot_decode.
  if (*count == 0) return PropResult::no_value;
  return outcome == DDI_PROP_RESULT_ERROR ? PropResult::cannot_decode : PropResult::ok;
}

// Gives a decoded value to the caller, or frees it if its decoding failed.
PropResult deliver(PropResult result, void* value, uint32_t elements, void* data, uint32_t* count) {
  // On failure the caller's pointer and count stay untouched, so it has nothing to free.
  if (result != PropResult::ok) {
    ddi_prop_free(value);
    return result;
  }
  *static_cast<void**>(data) = value;
  *count = elements;
  return result;
}

// Decodes straight into the caller's variable, without an allocation. Bytes after the first
// element are ignored, so an array yields its first number.
PropResult decode_one(prop_handle_t* ph, PropElementOp* op, void* data, uint32_t* count) {
  if (ph->ph_size == 0) return PropResult::no_value;
  const PropResult result = decoded(op(ph, DDI_PROP_CMD_DECODE, data));
  if (result == PropResult::ok) *count = 1;
  return result;
}

template <typename T>
PropResult decode_numbers(prop_handle_t* ph, PropElementOp* op, void* data, uint32_t* count) {
  uint32_t elements;
  // The first pass sizes the array and resets the position, so that the second can decode from the
  // start.
  PropResult result = count_elements(ph, op, &elements);
  if (result != PropResult::ok) return result;
  auto* numbers = static_cast<T*>(ddi_prop_decode_alloc(elements * sizeof(T), ddi_prop_free_ints));
  for (uint32_t i = 0; i < elements && result == PropResult::ok; i++) {
    result = decoded(op(ph, DDI_PROP_CMD_DECODE, &numbers[i]));
  }
  return deliver(result, numbers, elements, data, count);
}

// `element_at(i)` is what the operation takes for the element.
template <typename ElementAt>
PropResult encode_elements(prop_handle_t* ph, PropElementOp* op, uint32_t count, ElementAt element_at) {
  // An empty list is refused here; encoding bytes is the one case that accepts a count of zero.
  if (count == 0) return PropResult::cannot_encode;
  int total = 0;
  for (uint32_t i = 0; i < count; i++) {
    const int size = op(ph, DDI_PROP_CMD_GET_ESIZE, element_at(i));
    if (size < 0) return encoded(size);
    // Operations report sizes as int, so the total has to fit one too. The strings "ab" and "c"
    // add up to 3 + 2 = 5 bytes.
    if (__builtin_add_overflow(total, size, &total)) return PropResult::cannot_encode;
  }
  // The buffer belongs to the handle from here on and stays there even if a later element fails to
  // encode.
  PropResult result = ddi_prop_encode_alloc(ph, total);
  for (uint32_t i = 0; i < count && result == PropResult::ok; i++) {
    result = encoded(op(ph, DDI_PROP_CMD_ENCODE, element_at(i)));
  }
  return result;
}

template <typename T>
PropResult encode_numbers(prop_handle_t* ph, PropElementOp* op, const void* data, uint32_t count) {
  // The operations take a plain void pointer because decoding writes through it; sizing and
  // encoding do not, so casting the const away does no harm.
  return encode_elements(ph, op, count, [=](uint32_t i) { return const_cast<T*>(static_cast<const T*>(data) + i); });
}

void free_decoded(prop_driver_data* header) { kmem_free(header, header->pdd_size); }

}  // namespace

// ---- Elements

const prop_handle_ops prop_1275_ops = {
    .op_prop_int = ddi_prop_1275_int,
    .op_prop_str = ddi_prop_1275_string,
    .op_prop_bytes = ddi_prop_1275_bytes,
    .op_prop_int64 = ddi_prop_int64_op,
};

int ddi_prop_1275_int(prop_handle_t* ph, PropCommand command, void* element) {
  // Sizing, skipping and encoding treat firmware values like others; only decoding needs the
  // conversion below.
  if (!decodes_firmware(ph, command)) return integer_op(ph, command, element, sizeof(int));

  // The firmware may have stored an integer in fewer bytes.
  const size_t size = min<size_t>(ph->ph_size, sizeof(int));
  // With an empty value the size is 0, and has_room still refuses it.
  if (!has_room(ph, size)) return DDI_PROP_RESULT_ERROR;
  *static_cast<int*>(element) = impl_ddi_prop_int_from_prom(reinterpret_cast<uint8_t*>(ph->ph_cur_pos), size);
  // The position moves by a whole int even if fewer bytes were read. A 2-byte value leaves a
  // remainder of -2, so a further decode fails.
  ph->ph_cur_pos += sizeof(int);
  return DDI_PROP_RESULT_OK;
}

int ddi_prop_int64_op(prop_handle_t* ph, PropCommand command, void* element) {
  // No conversion exists here for 64-bit integers from the firmware, so decoding them is refused
  // rather than copying their bytes as they are.
  return decodes_firmware(ph, command) ? DDI_PROP_RESULT_ERROR : integer_op(ph, command, element, sizeof(int64_t));
}

int ddi_prop_1275_string(prop_handle_t* ph, PropCommand command, void* element) {
  switch (command) {
    case DDI_PROP_CMD_GET_ESIZE: return strlen(static_cast<char*>(element)) + 1;
    // Unlike the integer form, this moves the position past the string, so a caller must reset it
    // before decoding the same string.
    case DDI_PROP_CMD_GET_DSIZE: return skip_string(ph);
    case DDI_PROP_CMD_ENCODE: return transfer(ph, command, element, strlen(static_cast<char*>(element)) + 1);
    case DDI_PROP_CMD_DECODE: {
      const int size = string_size(ph);
      return size > 0 ? transfer(ph, command, element, size) : size;
    }
    case DDI_PROP_CMD_SKIP:
      // Tested first, since at the exact end skip_string would report an error instead of the end
      // of the data.
      if (has_data(ph) && remaining(ph) == 0) return DDI_PROP_RESULT_EOF;
      // Turns a positive size into plain success and lets negative errors through.
      return min(skip_string(ph), DDI_PROP_RESULT_OK);
  }
  return DDI_PROP_RESULT_ERROR;
}

int ddi_prop_1275_bytes(prop_handle_t* ph, PropCommand command, void* bytes, uint32_t count) {
  if (command != DDI_PROP_CMD_SKIP) return integer_op(ph, command, bytes, count);
  if (!has_data(ph) || ph->ph_size < count) return DDI_PROP_RESULT_ERROR;
  // A skip needs the full count, unlike the integer skip: with 10 bytes and a count of 4, the
  // third skip reports the end and stays at 8.
  if (!has_room(ph, count)) return DDI_PROP_RESULT_EOF;
  ph->ph_cur_pos += count;
  return DDI_PROP_RESULT_OK;
}

// ---- Memory

PropResult ddi_prop_encode_alloc(prop_handle_t* ph, size_t size) {
  // Waits for memory unless the handle's flags are exactly no_sleep.
  const AllocFlags alloc = ph->ph_flags == PropHandleFlags::no_sleep ? AllocFlags::no_sleep : AllocFlags::sleep;
  ph->ph_data = size != 0 ? static_cast<char*>(kmem_zalloc(size, alloc)) : nullptr;
  // The size doubles as the success mark: a failed allocation leaves 0, which differs from the
  // size asked for, while a request for 0 bytes succeeds with a null buffer.
  ph->ph_size = ph->ph_data != nullptr ? size : 0;
  ddi_prop_reset_pos(ph);
  return ph->ph_size == size ? PropResult::ok : PropResult::no_memory;
}

// Puts a header with the total size and the freeing function in front of the value, so that
// ddi_prop_free needs nothing but the value's address. The allocation may sleep, so decoding must
// happen where sleeping is allowed.
void* ddi_prop_decode_alloc(size_t size, PropFree* free) {
  const size_t total = sizeof(prop_driver_data) + size;
  auto* header = static_cast<prop_driver_data*>(kmem_zalloc(total, AllocFlags::sleep));
  *header = {total, free};
  return header + 1;
}

// Takes exactly the pointer that ddi_prop_decode_alloc returned. Null or an address inside the
// value would make it read a header that is not there.
void ddi_prop_free(void* value) {
  prop_driver_data* header = static_cast<prop_driver_data*>(value) - 1;
  header->pdd_prop_free(header);
}

void ddi_prop_free_ints(prop_driver_data* header) { free_decoded(header); }
void ddi_prop_free_string(prop_driver_data* header) { free_decoded(header); }
void ddi_prop_free_strings(prop_driver_data* header) { free_decoded(header); }
void ddi_prop_free_bytes(prop_driver_data* header) { free_decoded(header); }

// ---- Encoders

PropResult ddi_prop_fm_encode_ints(prop_handle_t* ph, const void* data, uint32_t count) {
  return encode_numbers<int>(ph, ph->ph_ops->op_prop_int, data, count);
}

PropResult ddi_prop_fm_encode_int64(prop_handle_t* ph, const void* data, uint32_t count) {
  return encode_numbers<int64_t>(ph, ph->ph_ops->op_prop_int64, data, count);
}

PropResult ddi_prop_fm_encode_strings(prop_handle_t* ph, const void* data, uint32_t count) {
  return encode_elements(ph, ph->ph_ops->op_prop_str, count,
                         [=](uint32_t i) { return static_cast<char* const*>(data)[i]; });
}

// The data is a pointer to the string pointer, as for an array, and strings beyond the first are
// ignored.
PropResult ddi_prop_fm_encode_string(prop_handle_t* ph, const void* data, uint32_t count) {
  return ddi_prop_fm_encode_strings(ph, data, min(count, 1));
}

PropResult ddi_prop_fm_encode_bytes(prop_handle_t* ph, const void* data, uint32_t count) {
  const PropResult result = ddi_prop_encode_alloc(ph, count);
  // A count of zero is a valid empty value; the operation would reject it for having no buffer.
  if (result != PropResult::ok || count == 0) return result;
  return encoded(ph->ph_ops->op_prop_bytes(ph, DDI_PROP_CMD_ENCODE, const_cast<void*>(data), count));
}

// ---- Decoders

PropResult ddi_prop_fm_decode_int(prop_handle_t* ph, void* data, uint32_t* count) {
  return decode_one(ph, ph->ph_ops->op_prop_int, data, count);
}

PropResult ddi_prop_fm_decode_int64(prop_handle_t* ph, void* data, uint32_t* count) {
  return decode_one(ph, ph->ph_ops->op_prop_int64, data, count);
}

PropResult ddi_prop_fm_decode_ints(prop_handle_t* ph, void* data, uint32_t* count) {
  return decode_numbers<int>(ph, ph->ph_ops->op_prop_int, data, count);
}

PropResult ddi_prop_fm_decode_int64_array(prop_handle_t* ph, void* data, uint32_t* count) {
  return decode_numbers<int64_t>(ph, ph->ph_ops->op_prop_int64, data, count);
}

PropResult ddi_prop_fm_decode_string(prop_handle_t* ph, void* data, uint32_t* count) {
  if (ph->ph_size == 0) return PropResult::no_value;
  const int size = ph->ph_ops->op_prop_str(ph, DDI_PROP_CMD_GET_DSIZE, nullptr);
  if (size < 0) return decoded(size);
  void* text = ddi_prop_decode_alloc(size, ddi_prop_free_string);
  // Asking for the size moved the position past the string, so decoding has to go back.
  ddi_prop_reset_pos(ph);
  return deliver(decoded(ph->ph_ops->op_prop_str(ph, DDI_PROP_CMD_DECODE, text)), text, 1, data, count);
}

// One allocation holds the pointers, a null, and then the strings.
PropResult ddi_prop_fm_decode_strings(prop_handle_t* ph, void* data, uint32_t* count) {
  PropElementOp* op = ph->ph_ops->op_prop_str;
  uint32_t elements;
  PropResult result = count_elements(ph, op, &elements);
  if (result != PropResult::ok) return result;

  // The extra pointer stays null because the allocation is zeroed. With 8-byte pointers, "ab" and
  // "c" need 3 * 8 + 3 + 2 = 29 bytes.
  size_t size = (elements + 1) * sizeof(char*);
  // Each call also steps to the next string. None can fail here, as the count has already found a
  // NUL for each of them.
  for (uint32_t i = 0; i < elements; i++) size += op(ph, DDI_PROP_CMD_GET_DSIZE, nullptr);
  auto** strings = static_cast<char**>(ddi_prop_decode_alloc(size, ddi_prop_free_strings));

  ddi_prop_reset_pos(ph);
  char* text = reinterpret_cast<char*>(strings + elements + 1);
  for (uint32_t i = 0; i < elements && result == PropResult::ok; i++) {
    strings[i] = text;
    result = decoded(op(ph, DDI_PROP_CMD_DECODE, text));
    // The decoded copy includes its NUL, so its length gives the place of the next string.
    text += strlen(text) + 1;
  }
  return deliver(result, strings, elements, data, count);
}

PropResult ddi_prop_fm_decode_bytes(prop_handle_t* ph, void* data, uint32_t* count) {
  if (ph->ph_size == 0) return PropResult::no_value;
  void* bytes = ddi_prop_decode_alloc(ph->ph_size, ddi_prop_free_bytes);
  const int outcome = ph->ph_ops->op_prop_bytes(ph, DDI_PROP_CMD_DECODE, bytes, ph->ph_size);
  // The count is in bytes, and the whole value is taken in one operation.
  return deliver(decoded(outcome), bytes, ph->ph_size, data, count);
}
