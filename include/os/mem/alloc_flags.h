// How a request for memory, or for any range of an arena, behaves.
#pragma once

#include <os/types.h>

enum class AllocFlags : uint32_t {
  none = 0,
  sleep = 0,            // wait until the request can be met: it never fails
  no_sleep = 0x1,       // fail instead of waiting
  must_succeed = 0x2,   // panic instead of failing
  inherited = 0xff,     // the part that is passed down to the layer below
  best_fit = 0x100,     // arenas: the smallest free segment that fits
  first_fit = 0x200,    // arenas: the first one found that fits
  next_fit = 0x400,     // arenas: go on from where the last request ended
  populator = 0x10000,  // vmem_create: the arena is on the path that supplies segment records
};
KIVRA_FLAG_SET(AllocFlags);

constexpr bool may_sleep(AllocFlags flags) { return !has(flags, AllocFlags::no_sleep); }
