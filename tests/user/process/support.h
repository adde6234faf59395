// What the tests of processes, LWPs and signals share. They wait for states, never for lengths of time.
#pragma once

#include <abi/procset.h>
#include <tests/check.h>
#include <tests/fixtures/process/inspect.h>
#include <user/lib/base.h>
#include <user/lib/lwp.h>
#include <user/lib/signals.h>

inline void* const BAD_ADDRESS = reinterpret_cast<void*>(0x1000);

// What Inspect::is_stopped answers.
constexpr int REQUESTED = 1, SIGNALLED = 2, SYSCALL_ENTRY = 3, JOB_CONTROL = 5, FAULTED = 6, SUSPENDED = 7,
              CHECKPOINT = 8;

constexpr int exited(int code) { return code << 8; }

template <typename Argument = int>
int inspect(Inspect what, pid_t pid = 0, Argument argument = 0) {
  return syscall(SYS_inspect, what, pid, argument);
}

template <typename Condition>
void wait_until(Condition holds) {
  for (int turn = 0; !holds(); turn++) turn < 50 ? yield() : sleep_ms(1);
}

inline void await_sleep(pid_t pid, id_t lwp = 1) {
  wait_until([=] { return inspect(Inspect::is_asleep, pid, lwp) == 1; });
}

// Runs `body` in a process of its own, so that it may change ids, dispositions and limits.
template <typename Body>
void isolated(Body body, const char* row = "") {
  CHECK_EQ(wait_for(spawn(body)), 0, row);
}

inline int pause() { return syscall(SYS_pause); }

[[noreturn]] inline void sleep_for_ever(void* = nullptr) {
  for (;;) pause();
}

[[noreturn]] inline void spin_for_ever(void* = nullptr) {
  for (;;) asm volatile("");
}

inline void kill_and_reap(pid_t child) {
  CHECK_EQ(kill(child, SIGKILL), 0);
  CHECK_EQ(wait_for(child), SIGKILL);
}

// What waitsys says of one child; the error number, negated, goes in si_errno.
inline siginfo_t await_change(pid_t child, WaitFlags options) {
  siginfo_t info{};
  do {
    info.si_errno = syscall(SYS_waitsys, idtype_t::pid, child, &info, options);
  } while (info.si_errno == -EINTR);
  return info;
}

inline int set_group(pid_t pid, pid_t group) { return syscall(SYS_setpgrp, GroupCommand::set_group, pid, group); }

// A pipe, closed at the end of its scope.
class Channel {
 public:
  Channel() { CHECK_EQ(pipe(ends_), 0); }
  Channel(const Channel&) = delete;
  ~Channel() {
    close(ends_[0]);
    close(ends_[1]);
  }

  int in() const { return ends_[0]; }
  int out() const { return ends_[1]; }
  void send(int value = 0) const { CHECK_EQ(write(out(), &value, sizeof value), sizeof value); }
  int receive() const {
    int value = -1;
    while (read(in(), &value, sizeof value) == -EINTR) continue;
    return value;
  }

 private:
  int ends_[2];
};
