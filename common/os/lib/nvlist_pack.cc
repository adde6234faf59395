// The packed forms of name-value lists.
//
// Both are a four-byte header, the list's version and flags, its pairs, and an end mark; and in both a pair is followed
// by the lists nested in it. The native form has the pairs as they lie in memory; the XDR form has them field by field.
// Packed lists come from user programs: nothing in one is used before it has been checked.
#include <os/lib/string.h>
#include <os/lib/xdr.h>

#include "nvpair.h"

namespace {

// Each level of nesting costs a few frames of a small stack.
constexpr int DEEPEST_NESTING = 16;

struct PackedHeader {
  NvEncoding encoding;
  uint8_t little_endian;
  uint16_t reserved;
};
static_assert(sizeof(PackedHeader) == 4);

// An encoding. The stream is an XDR memory stream for both: it is as good for plain bytes and big-endian words. The
// filters work in whichever direction it does.
struct nvs_ops {
  size_t empty_size;                           // of a packed list without pairs
  uint64_t (*pair_size)(const nvpair_t* nvp);  // without the nested lists

  bool (*nvs_nvlist)(XDR* xdrs, nvlist_t* nvl, bool nested);  // what comes before a list's pairs
  bool (*nvs_nvpair)(XDR* xdrs, nvpair_t* nvp);               // to decode into, it has only its size

  // What comes before each pair, and after the last.
  bool (*put_size)(XDR* xdrs, const nvpair_t* nvp);  // of null: the end mark
  bool (*get_size)(XDR* xdrs, uint32_t* size);       // of the pair in memory; 0 at the end mark
};

struct nvstream_t {
  const nvs_ops* ops;
  XDR nvs_private;

  nvstream_t(const nvs_ops* encoding, const char* packed, size_t size, xdr_op nvs_op) : ops(encoding) {
    xdrmem_create(&nvs_private, const_cast<char*>(packed) + sizeof(PackedHeader), size - sizeof(PackedHeader), nvs_op);
  }
};

bool put_word(XDR* xdrs, uint32_t word) { return xdr_u_int(xdrs, &word); }

// There is only one version, whatever the stream says.
bool filter_list_header(XDR* xdrs, nvlist_t* nvl) {
  int version = nvl->nvl_version;
  uint32_t flags = raw(nvl->nvl_nvflag);
  if (!xdr_int(xdrs, &version) || !xdr_u_int(xdrs, &flags)) return false;
  if (xdrs->x_op == XDR_DECODE) nvl->nvl_nvflag = NvFlags{flags};
  return true;
}

// These sizes are a little generous for nested lists, and for some arrays.
uint64_t packed_size(const nvs_ops& ops, const nvlist_t* nvl);

uint64_t size_with_nested(const nvs_ops& ops, const nvpair_t* nvp) {
  uint64_t size = ops.pair_size(nvp);
  for (const nvlist_t& nested : nested_lists(nvp)) size += packed_size(ops, &nested) - sizeof(PackedHeader);
  return size;
}

uint64_t packed_size(const nvs_ops& ops, const nvlist_t* nvl) {
  uint64_t size = ops.empty_size;
  for (const i_nvp_t& holder : holders_of(nvl)) size += size_with_nested(ops, &holder.pair);
  return size;
}

// ---- Native: a pair's own first word is its size, and a nested list's header lies in its pair.

bool native_pair(XDR* xdrs, nvpair_t* nvp) {
  if (xdrs->x_op == XDR_DECODE) return xdrs->x_ops->x_getbytes(xdrs, nvp, nvp->nvp_size);
  auto* image = static_cast<char*>(xdrs->x_ops->x_inline(xdrs, nvp->nvp_size));
  if (image == nullptr) return false;
  memcpy(image, nvp, nvp->nvp_size);

  // No kernel address may go out.
  const auto erase = [&](const void* part, size_t size) {
    bzero(image + (static_cast<const char*>(part) - reinterpret_cast<char*>(nvp)), size);
  };
  erase(value_of(nvp), table_size(nvp));
  for (const nvlist_t& nested : nested_lists(nvp)) erase(&nested.nvl_nvp, NV_SLOT_SIZE);
  return true;
}

bool native_get_size(XDR* xdrs, uint32_t* size) {
  if (!xdrs->x_ops->x_control(xdrs, XdrControl::peek, size)) return false;
  return *size == 0 ? xdr_u_int(xdrs, size) : *size <= static_cast<size_t>(xdrs->x_handy);
}

constexpr nvs_ops nvs_native_ops = {
    .empty_size = 16,
    .pair_size = [](const nvpair_t* nvp) -> uint64_t { return nvp->nvp_size; },
    .nvs_nvlist = [](XDR* xdrs, nvlist_t* nvl, bool nested) { return nested || filter_list_header(xdrs, nvl); },
    .nvs_nvpair = native_pair,
    .put_size = [](XDR* xdrs, const nvpair_t* nvp) { return nvp != nullptr || put_word(xdrs, 0); },
    .get_size = native_get_size,
};

// ---- XDR

extern const nvs_ops nvs_xdr_ops;

// Two sizes, the length of the name, the type and the count.
constexpr size_t XDR_PAIR_FIELDS = 5 * XDR_UNIT;

size_t xdr_string_size(const char* string) { return XDR_UNIT + round_up(strlen(string), XDR_UNIT); }

uint64_t xdr_value_size(const nvpair_t* nvp) {
  const data_type_t type = nvp->nvp_type;
  const uint64_t count = nvp->nvp_value_elem;
  if (type == DATA_TYPE_STRING) return xdr_string_size(value_of(nvp));
  if (type == DATA_TYPE_BYTE_ARRAY) return XDR_UNIT + round_up(count, XDR_UNIT);
  if (type == DATA_TYPE_NVLIST || type == DATA_TYPE_NVLIST_ARRAY) return 0;
  if (type != DATA_TYPE_STRING_ARRAY)
    return (is_array(type) ? XDR_UNIT : 0) + count * max(element_size(type), XDR_UNIT);

  uint64_t size = 0;
  for (const char* string : std::span(value_of<char*>(nvp), count)) size += xdr_string_size(string);
  return size;
}

xdrproc_t number_filter(data_type_t type) {
  if (type == DATA_TYPE_INT16 || type == DATA_TYPE_INT16_ARRAY) return xdr_proc<xdr_short>;
  switch (element_size(type)) {
    case sizeof(char): return xdr_proc<xdr_char>;
    case sizeof(uint16_t): return xdr_proc<xdr_u_short>;
    case sizeof(uint32_t): return xdr_proc<xdr_u_int>;
    default: return xdr_proc<xdr_uint64_t>;
  }
}

bool filter_strings(XDR* xdrs, nvpair_t* nvp) {
  char* const end = value_of(nvp) + value_room(nvp);
  char* next = value_of(nvp) + table_size(nvp);
  for (int i = 0; i < nvp->nvp_value_elem; i++) {
    if (next == end || !xdr_string(xdrs, &next, end - next - 1)) return false;
    next += strlen(next) + 1;
  }
  return true;
}

// The count is valid, and the pair has room for that many elements.
bool filter_value(XDR* xdrs, nvpair_t* nvp) {
  const data_type_t type = nvp->nvp_type;
  const uint32_t count = nvp->nvp_value_elem;
  void* value = value_of(nvp);
  if (count == 0 || !nested_lists(nvp).empty()) return true;
  if (type == DATA_TYPE_STRING || type == DATA_TYPE_STRING_ARRAY) return filter_strings(xdrs, nvp);
  if (type == DATA_TYPE_BYTE_ARRAY) return xdr_opaque(xdrs, value, count);
  if (!is_array(type)) return number_filter(type)(xdrs, value, XDR_NO_LIMIT);
  uint32_t repeated = count;
  return xdr_array(xdrs, &value, &repeated, count, element_size(type), number_filter(type)) && repeated == count;
}

bool xdr_put_size(XDR* xdrs, const nvpair_t* nvp) {
  // NOLINTNEXTLINE(misc-redundant-expression): two zero sizes end the list
  if (nvp == nullptr) return put_word(xdrs, 0) && put_word(xdrs, 0);
  return put_word(xdrs, size_with_nested(nvs_xdr_ops, nvp)) && put_word(xdrs, nvp->nvp_size);
}

bool xdr_put_pair(XDR* xdrs, nvpair_t* nvp) {
  char* name = nvpair_name(nvp);
  return xdr_wrapstring(xdrs, &name) && put_word(xdrs, raw(nvp->nvp_type)) && put_word(xdrs, nvp->nvp_value_elem) &&
         filter_value(xdrs, nvp);
}

// What decodes largest is an array of empty strings, at nine bytes for four; that bounds what a size can claim.
bool xdr_get_size(XDR* xdrs, uint32_t* size) {
  uint32_t encode_size;
  if (!xdr_u_int(xdrs, &encode_size) || !xdr_u_int(xdrs, size)) return false;
  const uint64_t data = max(xdrs->x_handy - static_cast<int>(XDR_PAIR_FIELDS), 0);
  return *size <= min(NV_LEAST_PAIR + 2 * data + round_up(data / 4, XDR_UNIT), INT32_MAX);
}

bool xdr_get_pair(XDR* xdrs, nvpair_t* nvp) {
  const size_t size = nvp->nvp_size;
  char* name = nvpair_name(nvp);
  int type;
  if (!xdr_string(xdrs, &name, min<size_t>(size - sizeof *nvp, INT16_MAX) - 1)) return false;
  if (!xdr_int(xdrs, &type) || !xdr_int(xdrs, &nvp->nvp_value_elem)) return false;
  nvp->nvp_name_sz = strlen(name) + 1;
  nvp->nvp_type = data_type_t{type};

  if (value_offset(nvp->nvp_name_sz) > size || !is_valid_count(nvp->nvp_type, nvp->nvp_value_elem)) return false;
  return uint64_t{element_size(nvp->nvp_type)} * nvp->nvp_value_elem <= value_room(nvp) && filter_value(xdrs, nvp);
}

const nvs_ops nvs_xdr_ops = {
    .empty_size = 20,
    .pair_size =
        [](const nvpair_t* nvp) {
          return XDR_PAIR_FIELDS - XDR_UNIT + xdr_string_size(nvpair_name(nvp)) + xdr_value_size(nvp);
        },
    .nvs_nvlist = [](XDR* xdrs, nvlist_t* nvl, bool) { return filter_list_header(xdrs, nvl); },
    .nvs_nvpair = [](XDR* xdrs,
                     nvpair_t* nvp) { return (xdrs->x_op == XDR_DECODE ? xdr_get_pair : xdr_put_pair)(xdrs, nvp); },
    .put_size = xdr_put_size,
    .get_size = xdr_get_size,
};

// ---- Whole lists

const nvs_ops* ops_for(NvEncoding encoding) {
  return encoding == NvEncoding::native ? &nvs_native_ops : encoding == NvEncoding::xdr ? &nvs_xdr_ops : nullptr;
}

bool common_encode_pairs(nvstream_t& nvs, nvlist_t* nvl, bool is_nested = false) {
  XDR* xdrs = &nvs.nvs_private;
  if (!nvs.ops->nvs_nvlist(xdrs, nvl, is_nested)) return false;
  for (i_nvp_t& holder : holders_of(nvl)) {
    if (!nvs.ops->put_size(xdrs, &holder.pair) || !nvs.ops->nvs_nvpair(xdrs, &holder.pair)) return false;
    for (nvlist_t& nested : nested_lists(&holder.pair)) {
      if (!common_encode_pairs(nvs, &nested, true)) return false;
    }
  }
  return nvs.ops->put_size(xdrs, nullptr);
}

// After a failure the pair is empty again, and nothing that it claimed is believed.
bool decode_pair(nvstream_t& nvs, nvpair_t* nvp) {
  const int32_t size = nvp->nvp_size;
  if (nvs.ops->nvs_nvpair(&nvs.nvs_private, nvp) && i_validate_nvpair(nvp, size)) return true;
  *nvp = {.nvp_size = size};
  return false;
}

// Whatever happens, `nvl` is left a list that owns all that was allocated, and can be freed.
int decode_pairs(nvstream_t& nvs, nvlist_t* nvl, AllocFlags flags, int depth = 0) {
  if (depth > DEEPEST_NESTING || !nvs.ops->nvs_nvlist(&nvs.nvs_private, nvl, depth != 0)) return EFAULT;
  for (i_nvp_t** end = &nvl->nvl_nvp;; end = &(*end)->next) {
    uint32_t size;
    if (!nvs.ops->get_size(&nvs.nvs_private, &size)) return EFAULT;
    if (size == 0) return 0;
    if (size < NV_LEAST_PAIR) return EFAULT;

    *end = i_get_nvp_buf(size, flags);
    if (*end == nullptr) return ENOMEM;
    if (!decode_pair(nvs, &(*end)->pair)) return EFAULT;
    for (nvlist_t& nested : nested_lists(&(*end)->pair)) {
      if (const int error = decode_pairs(nvs, &nested, flags, depth + 1)) return error;
    }
  }
}

int pack_into(const nvlist_t* nvl, char* buf, size_t size, NvEncoding encoding) {
  const PackedHeader header{encoding, false, 0};
  if (size < sizeof header) return EFAULT;
  memcpy(buf, &header, sizeof header);
  nvstream_t nvs{ops_for(encoding), buf, size, XDR_ENCODE};
  return common_encode_pairs(nvs, const_cast<nvlist_t*>(nvl)) ? 0 : EFAULT;
}

}  // namespace

int nvlist_size(const nvlist_t* nvl, size_t* size, NvEncoding encoding) {
  if (nvl == nullptr || size == nullptr) return EINVAL;
  if (ops_for(encoding) == nullptr) return ENOTSUP;
  const uint64_t bytes = packed_size(*ops_for(encoding), nvl);
  if (bytes > INT32_MAX) return EINVAL;
  *size = bytes;
  return 0;
}

int nvlist_pack(const nvlist_t* nvl, char** buf, size_t* size, NvEncoding encoding, AllocFlags flags) {
  if (nvl == nullptr || buf == nullptr || size == nullptr) return EINVAL;
  if (ops_for(encoding) == nullptr) return ENOTSUP;
  if (*buf != nullptr) return pack_into(nvl, *buf, *size, encoding);

  size_t needed;
  if (const int error = nvlist_size(nvl, &needed, encoding)) return error;
  auto packed = KmemBuffer<char>::zeroed(needed, flags);
  if (!packed) return ENOMEM;
  if (const int error = pack_into(nvl, packed.get(), needed, encoding)) return error;
  *buf = packed.release();
  *size = needed;
  return 0;
}

int nvlist_unpack(const char* buf, size_t size, nvlist_t** result, AllocFlags flags) {
  if (buf == nullptr || size == 0 || result == nullptr) return EINVAL;
  PackedHeader header;
  if (size < sizeof header) return EFAULT;
  memcpy(&header, buf, sizeof header);
  const nvs_ops* ops = ops_for(header.encoding);
  if (ops == nullptr || (header.encoding == NvEncoding::native && header.little_endian != 0)) return ENOTSUP;

  if (const int error = nvlist_alloc(result, NvFlags::none, flags)) return error;
  nvstream_t nvs{ops, buf, size, XDR_DECODE};
  const int error = decode_pairs(nvs, *result, flags);
  if (error != 0) nvlist_free(std::exchange(*result, nullptr));
  return error;
}
