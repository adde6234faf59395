// The swap control call: its commands and records. Blocks are 512 bytes.
#pragma once

#include <abi/flags.h>
#include <abi/types.h>

enum class SwapCommand : int {
  add = 1,     // swapres
  list = 2,    // swaptable; returns the number of entries
  remove = 3,  // swapres
  count = 4,   // returns the number of areas
  totals = 5,  // anoninfo
};

enum class SwapAreaFlags : uint32_t {
  none = 0,
  closed = 0x1,    // nothing more is allocated here
  deleting = 0x2,  // a removal is under way
};
KIVRA_FLAG_SET(SwapAreaFlags);

struct swapres {
  const char* sr_name;
  int32_t sr_start;   // first block
  int32_t sr_length;  // blocks; 0 means to the end
};
static_assert(sizeof(swapres) == 12 && offsetof(swapres, sr_length) == 8);

struct swapent {
  char* ste_path;  // set by the caller: where the area's path is to go
  int32_t ste_start;
  int32_t ste_length;
  int32_t ste_pages;
  int32_t ste_free;
  SwapAreaFlags ste_flags;
};
static_assert(sizeof(swapent) == 24 && offsetof(swapent, ste_flags) == 20);

struct swaptable {
  int32_t swt_n;
  swapent swt_ent[1];  // swt_n of them
};
static_assert(sizeof(swaptable) == 28 && offsetof(swaptable, swt_ent) == 4);

// Pages of swap, physical and memory-backed together.
struct anoninfo {
  uint32_t ani_max;
  uint32_t ani_free;
  uint32_t ani_resv;
};
static_assert(sizeof(anoninfo) == 12 && offsetof(anoninfo, ani_resv) == 8);
