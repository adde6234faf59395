// The event daemon's system calls, and the stand-in for its door.
#pragma once

#include <abi/modctl.h>
#include <tests/fixtures/sysevent/door.h>

#include "../sched/support.h"

template <typename... Args>
int events(ModEventCommand command, Args... args) {
  return syscall(SYS_modctl, ModCommand::events, command, args...);
}

template <typename Arg = int>
int door(DoorProbe what, Arg arg = 0) {
  return syscall(SYS_door_probe, what, arg);
}
