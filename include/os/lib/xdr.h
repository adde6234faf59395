// XDR (RFC 4506): typed data as big-endian units of four bytes.
//
// One filter serves three directions, chosen by the stream: it encodes its object, decodes it, or frees what decoding
// allocated. Filters return whether they succeeded. Given a null pointer to decode into, they allocate, and may sleep.
#pragma once

#include <os/types.h>

struct msgb;
struct XDR;

enum class xdr_op : int { XDR_ENCODE, XDR_DECODE, XDR_FREE };
using enum xdr_op;

enum class XdrControl : int {
  peek = 2,  // store the next word in *info, and leave it there
  skip = 3,  // pass over *info bytes, rounded up to a unit
};

constexpr size_t XDR_UNIT = 4;
constexpr uint32_t XDR_NO_LIMIT = UINT32_MAX;

struct xdr_ops {
  bool (*x_getbytes)(XDR* xdrs, void* addr, size_t len);
  bool (*x_putbytes)(XDR* xdrs, const void* addr, size_t len);
  uint32_t (*x_getpostn)(XDR* xdrs);
  bool (*x_setpostn)(XDR* xdrs, uint32_t pos);
  void* (*x_inline)(XDR* xdrs, size_t len);  // the next `len` bytes in place, however aligned; or null
  void (*x_destroy)(XDR* xdrs);
  bool (*x_control)(XDR* xdrs, XdrControl request, uint32_t* info);
  bool (*x_getint32)(XDR* xdrs, int32_t* value);
  bool (*x_putint32)(XDR* xdrs, const int32_t* value);
};

struct XDR {
  xdr_op x_op;
  const xdr_ops* x_ops;
  void* x_public;   // the user's
  void* x_private;  // the rest is the stream's
  void* x_base;
  int x_handy;  // bytes left in the buffer or the current block
};

using xdrproc_t = bool (*)(XDR* xdrs, void* object, uint32_t limit);

// An arm of a union. A table of them ends with a null `proc`.
struct xdr_discrim {
  int value;
  xdrproc_t proc;
};

struct netobj {
  uint32_t n_len;
  char* n_bytes;
};

extern "C" {

bool xdr_void(XDR* xdrs, void* object, uint32_t limit);
bool xdr_int(XDR* xdrs, int* value);
bool xdr_u_int(XDR* xdrs, uint32_t* value);
bool xdr_long(XDR* xdrs, long* value);
bool xdr_u_long(XDR* xdrs, ulong_t* value);
bool xdr_enum(XDR* xdrs, int* value);
bool xdr_int32_t(XDR* xdrs, int32_t* value);
bool xdr_uint32_t(XDR* xdrs, uint32_t* value);
bool xdr_longlong_t(XDR* xdrs, int64_t* value);
bool xdr_u_longlong_t(XDR* xdrs, uint64_t* value);
bool xdr_int64_t(XDR* xdrs, int64_t* value);
bool xdr_uint64_t(XDR* xdrs, uint64_t* value);
bool xdr_short(XDR* xdrs, int16_t* value);
bool xdr_u_short(XDR* xdrs, uint16_t* value);
bool xdr_char(XDR* xdrs, char* value);
bool xdr_bool(XDR* xdrs, bool* value);

bool xdr_opaque(XDR* xdrs, void* addr, size_t size);
bool xdr_bytes(XDR* xdrs, char** bytes, uint32_t* count, uint32_t max);
bool xdr_netobj(XDR* xdrs, netobj* np);
bool xdr_string(XDR* xdrs, char** string, uint32_t max);  // a buffer to decode into holds max + 1 bytes
bool xdr_wrapstring(XDR* xdrs, char** string);
bool xdr_array(XDR* xdrs, void** elements, uint32_t* count, uint32_t max, size_t elsize, xdrproc_t proc);
bool xdr_reference(XDR* xdrs, void** object, size_t size, xdrproc_t proc);
bool xdr_pointer(XDR* xdrs, void** object, size_t size, xdrproc_t proc);  // which may be null
bool xdr_union(XDR* xdrs, int* discriminant, void* object, const xdr_discrim* choices, xdrproc_t otherwise);
void xdr_free(xdrproc_t proc, void* object);

void xdrmem_create(XDR* xdrs, void* addr, size_t size, xdr_op op);

// A stream over a chain of message blocks. Encoding adds blocks of `block_size` bytes, unless that is 0.
extern const xdr_ops xdrmblk_ops;
void xdrmblk_init(XDR* xdrs, msgb* mp, xdr_op op, size_t block_size);
// A length, and then a chain in place of a copy of its bytes. Getting one ends the stream.
bool xdrmblk_getmblk(XDR* xdrs, msgb** mp, uint32_t* len);
bool xdrmblk_putmblk(XDR* xdrs, msgb* mp, uint32_t len);

}  // extern "C"

// A typed filter as an xdrproc_t: xdr_proc<xdr_int>.
template <auto Filter>
bool xdr_proc(XDR* xdrs, void* object, uint32_t) {
  return [&]<typename T>(bool (*filter)(XDR*, T*)) { return filter(xdrs, static_cast<T*>(object)); }(Filter);
}
