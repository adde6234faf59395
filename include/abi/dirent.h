// Directory entries as getdents delivers them. A record is as long as its d_reclen says; the name ends in a NUL.
#pragma once

#include <abi/types.h>

struct dirent64 {
  uint64_t d_ino;
  int64_t d_off;  // the directory offset of the entry that follows
  uint16_t d_reclen;
  char d_name[1];

  static constexpr size_t length_for(size_t name_length) { return (18 + name_length + 1 + 7) & ~size_t{7}; }
};
static_assert(sizeof(dirent64) == 24 && offsetof(dirent64, d_reclen) == 16 && offsetof(dirent64, d_name) == 18);

struct dirent32 {
  uint32_t d_ino;
  uint32_t d_off;
  uint16_t d_reclen;
  char d_name[1];

  static constexpr size_t length_for(size_t name_length) { return (10 + name_length + 1 + 3) & ~size_t{3}; }
};
static_assert(sizeof(dirent32) == 12 && offsetof(dirent32, d_reclen) == 8 && offsetof(dirent32, d_name) == 10);
