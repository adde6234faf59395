// What the stream tests share: a handle on a loop-back stream, and ways to watch descriptors and signals.
#pragma once

#include <abi/poll.h>
#include <abi/stat.h>
#include <devices/devno.h>
#include <tests/check.h>
#include <tests/fixtures/streams/loop.h>
#include <user/lib/base.h>
#include <user/lib/signals.h>
#include <user/lib/streams.h>
#include <user/lib/system.h>

// A descriptor, closed at the end of its scope.
class Stream : Immovable {
 public:
  explicit Stream(int descriptor) : fd{descriptor} { CHECK_GE(fd, 0); }
  ~Stream() { close(fd); }
  operator int() const { return fd; }

  ssize_t put(const char* text) const { return write(fd, text, strlen(text)); }

  // What one read gives, or "error N".
  const char* get(size_t size = 63) {
    const ssize_t count = read(fd, text_, size);
    if (count < 0) snprintf(text_, sizeof text_, "error %d", -count);
    if (count >= 0) text_[count] = '\0';
    return text_;
  }

  void close_now() { close(std::exchange(fd, -1)); }
  void stop_blocking() const { fcntl(fd, FcntlCommand::set_flags, O_NONBLOCK); }

  PollEvents events(PollEvents wanted, int timeout_ms = 0) const {
    pollfd entry{fd, wanted, {}};
    syscall(SYS_poll, &entry, 1, timeout_ms);
    return entry.revents;
  }

  int fd;

 private:
  char text_[64];
};

inline int open_loop(minor_t minor, int flags = 0, major_t major = LOOP_MAJOR) {
  constexpr int MKNOD_VERSION = 2;
  char path[32];
  snprintf(path, sizeof path, "/tmp/loop.%d.%d", major, minor);
  modload("misc/layers");
  syscall(SYS_xmknod, MKNOD_VERSION, path, S_IFCHR | 0666, makedevice(major, minor));
  syscall(SYS_chmod, path, 0666);
  return open(path, O_RDWR | flags);
}

class Loop : public Stream {
 public:
  explicit Loop(minor_t minor = 0, int flags = 0, major_t major = LOOP_MAJOR)
      : Stream{open_loop(minor, flags, major)} {}

  template <typename T>
  int command(int cmd, T argument, int seconds = 0) const {
    strioctl_t request{cmd, seconds, sizeof argument, reinterpret_cast<char*>(&argument)};
    return ioctl(fd, I_STR, &request);
  }

  // An error or a hang-up also fails the ioctl that brought it.
  void inject(const Injection& what) const { command(LOOP_INJECT, what); }
  void set(Option option, int value = 1) const { CHECK_EQ(command(LOOP_SET, Setting{option, value}), 0); }
  int count(Counter counter) const { return command(LOOP_COUNT, counter); }
};

// The stream heads, queue pairs and open files in the whole system, as the loop-back driver counts them.
struct Census {
  int heads;
  int pairs;
  int files;

  bool operator==(const Census&) const = default;
};

inline Census census(const Loop& watcher) {
  return {watcher.count(Counter::heads), watcher.count(Counter::queue_pairs), watcher.count(Counter::open_files)};
}

// Files that were passed and never received are closed in the background, each after its stream head. Waits up to 30
// seconds for the census to come back to `before` and checks it, so that a leak fails with the counts it left.
inline void check_census_returns(const Loop& watcher, const Census& before, const char* label = "") {
  Census now = census(watcher);
  for (int waited = 0; waited < 3000 && now != before; waited++) {
    sleep_ms(10);
    now = census(watcher);
  }
  CHECK_EQ(now.heads, before.heads, label);
  CHECK_EQ(now.pairs, before.pairs, label);
  CHECK_EQ(now.files, before.files, label);
}

// At the end of its scope, checks that the census has come back to what it was at the start. For the cases whose
// files close in the background, which may still be closing when the case has seen all it looks for: declared before
// their streams, it keeps the next case from taking its census while they are.
class CensusReturns : Immovable {
 public:
  explicit CensusReturns(const char* label = "") : before_{census(watcher_)}, label_{label} {}
  ~CensusReturns() { check_census_returns(watcher_, before_, label_); }

 private:
  Loop watcher_;
  Census before_;
  const char* label_;
};

struct Pipe {
  explicit Pipe(SyscallResult ends = syscall_pair(SYS_pipe)) : near{ends.first}, far{ends.second} {}
  Stream near;
  Stream far;
};

// Holds a signal for a scope, so that it can be collected.
class Awaited : Immovable {
 public:
  explicit Awaited(int sig) : set_{signal_set({sig})} {
    catch_signal(sig, [](int, siginfo_t*, ucontext_t*) {});
    sigprocmask(MaskChange::block, set_);
  }
  ~Awaited() { sigprocmask(MaskChange::unblock, set_); }

  bool came(int seconds = 0) {
    const timespec limit{seconds, 0};
    return syscall(SYS_sigtimedwait, &set_, &info, &limit) > 0;
  }

  siginfo_t info{};

 private:
  sigset_t set_;
};

inline strbuf part(const char* text) {
  return {0, text != nullptr ? static_cast<int>(strlen(text)) : -1, const_cast<char*>(text)};
}

inline int send(int fd, const char* control, const char* data, int band = 0, TransferFlags flags = MSG_BAND) {
  const strbuf control_part = part(control);
  const strbuf data_part = part(data);
  return putpmsg(fd, &control_part, &data_part, band, flags);
}

// One getpmsg, as "control|data band more" with "-" for a missing part, or "error N".
inline const char* receive(int fd, int control_room = 31, int data_room = 31, int band = 0,
                           TransferFlags flags = MSG_ANY) {
  static char text[96];
  char control[32] = {};
  char data[32] = {};
  strbuf control_part{control_room, 0, control};
  strbuf data_part{data_room, 0, data};
  const int more = getpmsg(fd, &control_part, &data_part, &band, &flags);
  if (more < 0) {
    snprintf(text, sizeof text, "error %d", -more);
  } else {
    snprintf(text, sizeof text, "%s|%s %d%s %d", control_part.len < 0 ? "-" : control, data_part.len < 0 ? "-" : data,
             band, flags == MSG_HIPRI ? "!" : "", more);
  }
  return text;
}

// Writes until flow control refuses, and returns how much that took. The descriptor does not block.
inline int fill(int fd) {
  static const char block[512] = {};
  int total = 0;
  while (write(fd, block, sizeof block) > 0) total += sizeof block;
  return total;
}

inline void skip(int fd, int count) {
  static char buffer[4096];
  for (ssize_t got; count > 0; count -= got) {
    got = read(fd, buffer, min<size_t>(count, sizeof buffer));
    if (!CHECK_GT(got, 0)) return;
  }
}

constexpr uid_t NOBODY = 70000;
