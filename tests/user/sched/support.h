// Children to schedule, and memory to watch them through.
#pragma once

#include <tests/check.h>
#include <user/lib/base.h>
#include <user/lib/clocks.h>
#include <user/lib/memory.h>
#include <user/lib/scheduling.h>

#include <initializer_list>

constexpr int PROCESSORS = 4;

template <typename T>
volatile T* shared_with_children() {
  return reinterpret_cast<T*>(mmap(nullptr, sizeof(T), Prot::read_write, MapFlags::shared | MapFlags::anon));
}

// Gives up after a time that no stall of the host comes near.
template <typename Condition>
bool eventually(Condition holds) {
  for (int waited = 0; waited < 20'000; waited += 10) {
    if (holds()) return true;
    sleep_ms(10);
  }
  return false;
}

inline void end_children(std::initializer_list<pid_t> children) {
  for (const pid_t child : children) kill(child, SIGKILL);
  for (const pid_t child : children) CHECK_EQ(wait_for(child), SIGKILL);
}

// A child that sleeps as the given user, by the time this returns.
inline pid_t sleeper(uid_t uid) {
  int ends[2];
  pipe(ends);
  const pid_t child = spawn([&] {
    setuid(uid);
    write(ends[1], "", 1);
    syscall(SYS_pause);
  });
  char ready;
  read(ends[0], &ready, 1);
  close(ends[0]);
  close(ends[1]);
  return child;
}

template <typename Body>
void as_user(uid_t uid, Body body) {
  CHECK_EQ(wait_for(spawn([&] {
             setuid(uid);
             body();
           })),
           0);
}
