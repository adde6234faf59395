// The XDR filters. A count that is decoded is not believed until it has been checked against what the stream holds.
#include <os/lib/string.h>
#include <os/mem/kmem.h>

#include "streams.h"

namespace {

// Supplies the padding when encoding, of which at most three bytes are needed.
constexpr char xdr_zero[XDR_UNIT] = {};
constexpr uint32_t MAX_NETOBJ_SIZE = 1024;

// Any integer of up to one unit.
template <typename T>
bool filter_word(XDR* xdrs, T* value) {
  int32_t word;
  switch (xdrs->x_op) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): a signed value travels sign-extended
    case XDR_ENCODE: word = static_cast<int32_t>(*value); return xdrs->x_ops->x_putint32(xdrs, &word);
    case XDR_DECODE:
      // A failed read leaves *value alone. The cast below keeps the low bits, so 0x00010002
      // becomes 2 in an int16_t, while any nonzero word makes a bool true.
      if (!xdrs->x_ops->x_getint32(xdrs, &word)) return false;
      *value = static_cast<T>(word);
      return true;
    case XDR_FREE: return true;
  }
  return false;
}

template <typename T>
bool filter_hyper(XDR* xdrs, T* value) {
  // *value is read only when encoding, because a decoding caller need not have set it.
  const uint64_t bits = xdrs->x_op == XDR_ENCODE ? *value : 0;
  uint32_t high = bits >> 32, low = bits;
  // The high half travels first: 0x0000000100000002 is sent as 1 and then 2. When decoding, *value
  // is stored only once both halves have arrived.
  if (!filter_word(xdrs, &high) || !filter_word(xdrs, &low)) return false;
  if (xdrs->x_op == XDR_DECODE) *value = uint64_t{high} << 32 | low;
  return true;
}

// Only the built-in streams can say how much is left.
bool may_hold(const XDR* xdrs, uint32_t bytes) {
  // The sign is tested first, since a failed stream's -1 would turn into 0xffffffff in the cast
  // and seem to hold anything.
  if (xdrs->x_ops == &xdrmem_ops) return xdrs->x_handy >= 0 && bytes <= static_cast<uint32_t>(xdrs->x_handy);
  return xdrs->x_ops != &xdrmblk_ops || bytes <= xdrmblk_remaining(xdrs);
}

// A count of things that each take at least a byte. A bad one is not stored, so that freeing does not go by it.
bool filter_count(XDR* xdrs, uint32_t* count, uint32_t max) {
  // Freeing must not reach the stream, as xdr_free supplies no operations. The count stays as
  // decoding left it, for the callers to work out the size to free.
  if (xdrs->x_op == XDR_FREE) return true;
  uint32_t value = xdrs->x_op == XDR_ENCODE ? *count : 0;
  // The first test stops an oversized count from being encoded, and the second one refuses it
  // after decoding.
  if (value > max || !filter_word(xdrs, &value) || value > max) return false;
  // With 20 bytes left in a built-in stream, a count of 1000 is refused here, before anything is
  // allocated for it.
  if (xdrs->x_op == XDR_DECODE && !may_hold(xdrs, value)) return false;
  *count = value;
  return true;
}

// Runs `filter` on the `size` bytes at *memory, which are allocated before decoding and freed after freeing.
template <typename T, typename Filter>
bool filter_allocated(XDR* xdrs, T** memory, size_t size, Filter filter) {
  if (*memory == nullptr) {
    if (xdrs->x_op == XDR_FREE || size == 0) return true;
    // Encoding cannot make up for missing data, so a null pointer with a nonzero size fails.
    // Decoding gets zeroed memory, so that pointers nested in it start out null and are allocated
    // in turn.
    if (xdrs->x_op != XDR_DECODE) return false;
    *memory = static_cast<T*>(kmem_zalloc(size, AllocFlags::sleep));
  }
  const bool done = filter();
  // The filter has run by now, so whatever the memory points to is released before the memory
  // itself. After a failed decode the memory stays at *memory, for a later xdr_free to release.
  if (xdrs->x_op == XDR_FREE) kmem_free(std::exchange(*memory, nullptr), size);
  return done;
}

bool decode_string(XDR* xdrs, char** string, uint32_t length) {
  // A buffer supplied by the caller is used as it is and must have room for the length and the
  // NUL. Otherwise *string stays null until decoding has succeeded.
  KmemBuffer<char> fresh{*string == nullptr ? length + 1 : 0};
  char* text = fresh ? fresh.get() : *string;
  // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): a sleeping allocation never fails, and `length` + 1 is never 0
  text[length] = '\0';
  // A NUL inside the text is refused: five bytes "ab", NUL, "cd" have a strlen of 2. The
  // terminator set above bounds strlen, and xdr_opaque does not overwrite it.
  if (!xdr_opaque(xdrs, text, length) || strlen(text) != length) return false;
  if (fresh) *string = fresh.release();
  return true;
}

}  // namespace

bool xdr_void(XDR*, void*, uint32_t) { return true; }
bool xdr_int(XDR* xdrs, int* value) { return filter_word(xdrs, value); }
bool xdr_u_int(XDR* xdrs, uint32_t* value) { return filter_word(xdrs, value); }
bool xdr_long(XDR* xdrs, long* value) { return filter_word(xdrs, value); }
bool xdr_u_long(XDR* xdrs, ulong_t* value) { return filter_word(xdrs, value); }
bool xdr_enum(XDR* xdrs, int* value) { return filter_word(xdrs, value); }
bool xdr_int32_t(XDR* xdrs, int32_t* value) { return filter_word(xdrs, value); }
bool xdr_uint32_t(XDR* xdrs, uint32_t* value) { return filter_word(xdrs, value); }
bool xdr_short(XDR* xdrs, int16_t* value) { return filter_word(xdrs, value); }
bool xdr_u_short(XDR* xdrs, uint16_t* value) { return filter_word(xdrs, value); }
bool xdr_char(XDR* xdrs, char* value) { return filter_word(xdrs, value); }
bool xdr_bool(XDR* xdrs, bool* value) { return filter_word(xdrs, value); }
bool xdr_longlong_t(XDR* xdrs, int64_t* value) { return filter_hyper(xdrs, value); }
bool xdr_u_longlong_t(XDR* xdrs, uint64_t* value) { return filter_hyper(xdrs, value); }
bool xdr_int64_t(XDR* xdrs, int64_t* value) { return filter_hyper(xdrs, value); }
bool xdr_uint64_t(XDR* xdrs, uint64_t* value) { return filter_hyper(xdrs, value); }

bool xdr_opaque(XDR* xdrs, void* addr, size_t size) {
  if (size == 0) return true;
  const xdr_ops* ops = xdrs->x_ops;
  // The bytes up to the next whole unit: size 5 gives 3, and size 8 gives 0. Unsigned negation
  // wraps, which does no harm as the unit divides the range.
  const size_t padding = -size % XDR_UNIT;
  char discarded[XDR_UNIT];
  switch (xdrs->x_op) {
    case XDR_ENCODE: return ops->x_putbytes(xdrs, addr, size) && ops->x_putbytes(xdrs, xdr_zero, padding);
    // The padding is consumed to keep the stream aligned, but its contents are not checked.
    case XDR_DECODE: return ops->x_getbytes(xdrs, addr, size) && ops->x_getbytes(xdrs, discarded, padding);
    case XDR_FREE: return true;
  }
  return false;
}

bool xdr_bytes(XDR* xdrs, char** bytes, uint32_t* count, uint32_t max) {
  // The count has to come first, as the allocation is sized by it when decoding and the release
  // when freeing.
  return filter_count(xdrs, count, max) &&
         filter_allocated(xdrs, bytes, *count, [&] { return xdr_opaque(xdrs, *bytes, *count); });
}

bool xdr_netobj(XDR* xdrs, netobj* np) { return xdr_bytes(xdrs, &np->n_bytes, &np->n_len, MAX_NETOBJ_SIZE); }

bool xdr_string(XDR* xdrs, char** string, uint32_t max) {
  if (xdrs->x_op == XDR_FREE) {
    string_free(std::exchange(*string, nullptr));
    return true;
  }
  // A null string is encoded as an empty one; xdr_opaque returns at size 0 without reading it.
  uint32_t length = xdrs->x_op == XDR_ENCODE && *string != nullptr ? strlen(*string) : 0;
  if (!filter_count(xdrs, &length, min(max, UINT32_MAX - 1))) return false;  // there must be room for the NUL
  return xdrs->x_op == XDR_ENCODE ? xdr_opaque(xdrs, *string, length) : decode_string(xdrs, string, length);
}

bool xdr_wrapstring(XDR* xdrs, char** string) { return xdr_string(xdrs, string, XDR_NO_LIMIT); }

bool xdr_array(XDR* xdrs, void** elements, uint32_t* count, uint32_t max, size_t elsize, xdrproc_t proc) {
  // The limit keeps the product below from overflowing: with a 32-bit size_t and 12-byte elements,
  // at most 357913941 are accepted. `elsize` must not be 0.
  if (!filter_count(xdrs, count, min(max, SIZE_MAX / elsize))) return false;
  return filter_allocated(xdrs, elements, *count * elsize, [&] {
    for (uint32_t i = 0; i < *count; i++) {
      if (!proc(xdrs, static_cast<char*>(*elements) + i * elsize, XDR_NO_LIMIT)) return false;
    }
    return true;
  });
}

bool xdr_reference(XDR* xdrs, void** object, size_t size, xdrproc_t proc) {
  // Nothing on the wire tells whether the object is there, so encoding a null pointer fails;
  // xdr_pointer sends a flag first.
  return filter_allocated(xdrs, object, size, [&] { return proc(xdrs, *object, XDR_NO_LIMIT); });
}

bool xdr_pointer(XDR* xdrs, void** object, size_t size, xdrproc_t proc) {
  // Encoding sends this flag and decoding replaces it. Freeing leaves it as it is, so a null
  // pointer needs no further work.
  bool present = *object != nullptr;
  if (!xdr_bool(xdrs, &present)) return false;
  if (!present) *object = nullptr;
  return !present || xdr_reference(xdrs, object, size, proc);
}

bool xdr_union(XDR* xdrs, int* discriminant, void* object, const xdr_discrim* choices, xdrproc_t otherwise) {
  if (!xdr_enum(xdrs, discriminant)) return false;
  while (choices->proc != nullptr && choices->value != *discriminant) choices++;
  // The list of choices ends at a null proc. A discriminant that is not in it goes to `otherwise`,
  // and fails if that is null too.
  const xdrproc_t proc = choices->proc != nullptr ? choices->proc : otherwise;
  return proc != nullptr && proc(xdrs, object, XDR_NO_LIMIT);
}

void xdr_free(xdrproc_t proc, void* object) {
  // Only x_op is set, so under XDR_FREE a filter must not use the stream's operations. The object
  // itself is not freed here, only what its filter releases.
  XDR freeing{.x_op = XDR_FREE};
  proc(&freeing, object, XDR_NO_LIMIT);
}
