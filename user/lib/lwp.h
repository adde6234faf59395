// Threads of a process.
#pragma once

#include <abi/lwp.h>
#include <user/lib/base.h>

// Starts an LWP that calls body(argument) and then exits, with the caller's signal mask. Returns its id. Its stack
// comes from a pool of 64 that are used in turn.
id_t start_lwp(void (*body)(void*), void* argument = nullptr, LwpCreateFlags flags = LwpCreateFlags::none);

// Waits for that LWP to exit, through any interruption.
int join_lwp(id_t id);

inline id_t lwp_self() { return syscall(SYS_lwp_self); }

// As spawn, but the child has only the calling LWP.
template <typename Body>
pid_t fork1(Body body) {
  const SyscallResult result = syscall_pair(SYS_fork1);
  if (result.first < 0 || result.second == 0) return result.first;
  body();
  exit(0);
}
