// A small, fast compressor that needs no memory but its stack, and a checksum.
#pragma once

#include <os/types.h>

extern "C" {

// `dst` has room for `len` bytes. Data that would not shrink is copied as it is, and `len` returned.
size_t compress(const void* src, void* dst, size_t len);
size_t decompress(const void* src, void* dst, size_t srclen, size_t dstlen);
uint32_t checksum32(const void* data, size_t len);

}  // extern "C"
