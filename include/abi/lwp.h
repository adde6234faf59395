// Arguments of the calls that manage LWPs.
#pragma once

#include <abi/flags.h>
#include <abi/time.h>

enum class LwpCreateFlags : uint32_t {
  none = 0,
  daemon = 0x20,  // does not keep the process alive
  detached = 0x40,
  suspended = 0x80,
  async_signals = 0x100,  // collects the process's signals
  valid = 0x1e0,
};
KIVRA_FLAG_SET(LwpCreateFlags);

enum class ParkCommand : uint32_t { park, unpark, unpark_all };

struct lwpinfo {
  timespec lwp_utime;
  timespec lwp_stime;
};
static_assert(sizeof(lwpinfo) == 16);
