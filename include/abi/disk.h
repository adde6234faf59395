// What a disk driver may be asked about its device. A driver need not answer.
#pragma once

#include <abi/types.h>

constexpr int DISK_GET_CONTROLLER = 0x403;  // dk_cinfo
constexpr int DISK_GET_VOLUME = 0x40b;      // vtoc

struct dk_cinfo {
  uint32_t dki_maxtransfer;  // sectors in one request
};

struct vtoc {
  uint32_t v_sectorsz;  // bytes; 0 for the usual 512
};

static_assert(sizeof(dk_cinfo) == 4 && sizeof(vtoc) == 4);
