// Waiting for children, and the commands for process groups and sessions.
#pragma once

#include <abi/flags.h>
#include <abi/types.h>

enum class WaitFlags : uint32_t {
  none = 0,
  exited = 0x1,
  trapped = 0x2,
  stopped = 0x4,
  continued = 0x8,
  no_hang = 0x40,
  keep_status = 0x80,   // a later wait reports it again
  drop_sigcld = 0x100,  // take back the SIGCLD that announced it
  valid = 0x1cf,
};
KIVRA_FLAG_SET(WaitFlags);

// Parts of the status word that `wait` returns: the exit code in its second byte, or else the signal in its first.
constexpr int WSTATUS_DATUM = 0xff;    // what is kept of an exit code, or the signal's number
constexpr int WSTATUS_CODE_SHIFT = 8;  // how far up an exit code sits, or the signal that stopped the child
constexpr int WSTATUS_SIGNAL = 0x7f;
constexpr int WSTATUS_CORE = 0x80;
constexpr int WSTATUS_STOPPED = 0x7f;
constexpr int WSTATUS_CONTINUED = 0xffff;

enum class GroupCommand : uint32_t {
  get_own_group,
  try_new_session,
  get_session,
  new_session,
  get_group,
  set_group,
};
