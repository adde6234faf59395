// The entries of poll's array and their events.
#pragma once

#include <abi/flags.h>
#include <abi/types.h>

enum class PollEvents : uint16_t {
  none = 0,
  input = 0x1,
  priority_input = 0x2,
  output = 0x4,
  error = 0x8,
  hangup = 0x10,
  invalid = 0x20,  // the descriptor is not open
  normal_input = 0x40,
  band_input = 0x80,
  band_output = 0x100,
  requestable = 0x1ff,
  closed = 0x8000,  // inside the poll cache only: the entry's descriptor was closed
};
KIVRA_FLAG_SET(PollEvents);

struct pollfd {
  int32_t fd;  // a negative one is ignored
  PollEvents events;
  PollEvents revents;
};
using pollfd_t = pollfd;
static_assert(sizeof(pollfd) == 8 && offsetof(pollfd, events) == 4 && offsetof(pollfd, revents) == 6);
