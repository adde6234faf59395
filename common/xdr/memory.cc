// An XDR stream over a buffer, which may lie at any address.
//
// `x_base` is the buffer and `x_private` the position. Once a transfer has not fitted, `x_handy` is negative and
// everything fails.
#include "streams.h"

namespace {

char* position(const XDR* xdrs) { return static_cast<char*>(xdrs->x_private); }

// The sign is tested before the cast, which would turn -1 into a huge size.
bool has_left(const XDR* xdrs, size_t len) { return xdrs->x_handy >= 0 && len <= static_cast<size_t>(xdrs->x_handy); }

void* take_inline(XDR* xdrs, size_t len) {
  // A refusal leaves the stream usable, so a caller may fall back on copying; take_or_fail is the
  // one that ends the stream.
  if (!has_left(xdrs, len)) return nullptr;
  xdrs->x_handy -= len;
  return std::exchange(xdrs->x_private, position(xdrs) + len);
}

void* take_or_fail(XDR* xdrs, size_t len) {
  void* bytes = take_inline(xdrs, len);
  if (bytes == nullptr) xdrs->x_handy = -1;
  return bytes;
}

bool get_bytes(XDR* xdrs, void* addr, size_t len) {
  const void* from = take_or_fail(xdrs, len);
  if (from != nullptr) memcpy(addr, from, len);
  return from != nullptr;
}

bool put_bytes(XDR* xdrs, const void* addr, size_t len) {
  void* to = take_or_fail(xdrs, len);
  if (to != nullptr) memcpy(to, addr, len);
  return to != nullptr;
}

uint32_t get_position(XDR* xdrs) { return position(xdrs) - static_cast<char*>(xdrs->x_base); }

bool set_position(XDR* xdrs, uint32_t pos) {
  // Position and bytes left always add up to the same end. In a 100-byte buffer at 40 with 60
  // left, moving to 90 leaves 10; moving to the end itself is allowed.
  const uint32_t end = get_position(xdrs) + xdrs->x_handy;
  if (xdrs->x_handy < 0 || pos > end) return false;
  xdrs->x_private = static_cast<char*>(xdrs->x_base) + pos;
  xdrs->x_handy = end - pos;
  return true;
}

bool control(XDR* xdrs, XdrControl request, uint32_t* info) {
  // The padding is taken separately, because rounding a length near UINT32_MAX up would wrap to 0.
  // A skip that does not fit ends the stream, while a failed peek does not.
  if (request == XdrControl::skip)
    return take_or_fail(xdrs, *info) != nullptr && take_or_fail(xdrs, -*info % XDR_UNIT) != nullptr;
  if (request != XdrControl::peek || !has_left(xdrs, sizeof *info)) return false;
  memcpy(info, position(xdrs), sizeof *info);
  return true;
}

}  // namespace

// Words are copied without swapping bytes, so the host must share XDR's big-endian order.
const xdr_ops xdrmem_ops = {
    .x_getbytes = get_bytes,
    .x_putbytes = put_bytes,
    .x_getpostn = get_position,
    .x_setpostn = set_position,
    .x_inline = take_inline,
    .x_destroy = [](XDR*) {},
    .x_control = control,
    .x_getint32 = [](XDR* xdrs, int32_t* value) { return get_bytes(xdrs, value, sizeof *value); },
    .x_putint32 = [](XDR* xdrs, const int32_t* value) { return put_bytes(xdrs, value, sizeof *value); },
};

void xdrmem_create(XDR* xdrs, void* addr, size_t size, xdr_op op) {
  *xdrs = {.x_op = op, .x_ops = &xdrmem_ops, .x_private = addr, .x_base = addr};
  // A size that x_handy cannot represent gives a stream that fails from the start.
  xdrs->x_handy = size <= INT_MAX ? static_cast<int>(size) : -1;
}
