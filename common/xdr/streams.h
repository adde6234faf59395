// What the filters know of the two streams.
#pragma once

#include <os/lib/xdr.h>

extern const xdr_ops xdrmem_ops;

// The bytes that a decoding stream of message blocks has left.
size_t xdrmblk_remaining(const XDR* xdrs);
