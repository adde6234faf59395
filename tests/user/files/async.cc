// Asynchronous transfers on a raw disk.
#include <user/lib/signals.h>

#include "support.h"

namespace {

constexpr size_t SIZE = 8192;
// No transfer here ends with this count: they give SIZE, 0 or -1. A change from it therefore means
// that the result has arrived.
constexpr AsyncResult UNFINISHED{-2, -2};

// The node is made before it is opened, and a failure to make it is ignored because an earlier
// case may have left it. Setting the control replaces the delays and faults of the case before and
// starts the counts anew.
struct Disk : Fd {
  explicit Disk(const RamdiskControl& control = {})
      : Fd{(mknod("/tmp/raw", S_IFCHR | 0600, RAMDISK), open("/tmp/raw", O_RDWR))} {
    CHECK_EQ(ioctl(fd, RAMDISK_SET, &control), 0);
  }
};

int submit(const AsyncRequest* requests, int count = 1, int list_signal = 0) {
  return syscall(SYS_fsprobe, Probe::submit, requests, count, list_signal);
}

// Gives 0 for a finished transfer that it takes, and -EINVAL when there is none to take.
int reap() { return syscall(SYS_fsprobe, Probe::reap); }

volatile int caught[64];
// Must run before the submit: it clears the counts, and a signal that came earlier would be lost
// or would end the program.
void count_signals() {
  for (const int sig : {SIGUSR1, SIGUSR2, SIGPOLL}) {
    caught[sig] = 0;
    catch_signal(sig, [](int which, siginfo_t*, ucontext_t*) { caught[which] = caught[which] + 1; });
  }
}

void await_signal(int sig) {
  while (caught[sig] == 0) sleep_ms(5);
}

char data[3][SIZE];
AsyncResult results[3];

}  // namespace

TEST("a transfer gives its count or its error, and a signal") {
  const Disk disk{{.delay_ticks = 1, .fail_reads = true, .first_bad = 100, .last_bad = 100}};
  // The rows run in order, as the second reads back what the first wrote. The third starts at
  // 50000 / 512 = 97 blocks and covers blocks 97 to 112, so it meets the bad block 100. A request
  // without a signal of its own sends SIGPOLL, and an empty one still signals.
  const struct {
    AsyncRequest request;
    AsyncResult expected;
    int signal;
  } rows[] = {
      {{disk, true, false, data[0], SIZE, 512, SIGUSR1, results}, {SIZE, 0}, SIGUSR1},
      {{disk, false, false, data[1], SIZE, 512, 0, results}, {SIZE, 0}, SIGPOLL},
      {{disk, false, false, data[2], SIZE, 50000 / 512 * 512, SIGUSR1, results}, {-1, EIO}, SIGUSR1},
      {{disk, false, false, data[2], 0, 0, SIGUSR2, results}, {0, 0}, SIGUSR2},
  };
  memset(data[0], 'w', SIZE);
  for (const auto& row : rows) {
    count_signals();
    REQUIRE_EQ(submit(&row.request), 0);
    await_signal(row.signal);
    CHECK_EQ(reap(), 0);
    CHECK(results[0].count == row.expected.count && results[0].error == row.expected.error);
    CHECK_EQ(caught[SIGUSR1] + caught[SIGUSR2] + caught[SIGPOLL], 1);
  }
  CHECK(memcmp(data[0], data[1], SIZE) == 0);
}

TEST("what cannot be one transfer is not started") {
  const Disk disk;
  const struct {
    AsyncRequest request;
    int expected;
  } rows[] = {
      {{disk, false, false, data[0], SIZE, -512}, -EINVAL},
      {{disk, false, false, data[0], SIZE, offset_t{1} << 40}, -EINVAL},
      {{disk, false, false, data[0], 64 << 20, 0}, -ENOTSUP},
      {{disk, false, false, BAD_ADDRESS, SIZE, 0}, -EFAULT},
  };
  for (const auto& row : rows) CHECK_EQ(submit(&row.request), row.expected);
  // Nothing to reap shows that none of the refused requests was started.
  CHECK_EQ(reap(), -EINVAL);
}

TEST("a list signals once, when the last of it is done") {
  const Disk disk{{.delay_ticks = 2}};
  AsyncRequest requests[3];
  // Only the first request has its own signal. The others send none, not even SIGPOLL, because the
  // list has one.
  for (int i = 0; i < 3; i++) requests[i] = {disk, false, false, data[i], SIZE, 0, i == 0 ? SIGUSR1 : 0, &results[i]};
  count_signals();
  REQUIRE_EQ(submit(requests, 3, SIGUSR2), 0);
  await_signal(SIGUSR2);
  RamdiskControl seen;
  ioctl(disk, RAMDISK_GET, &seen);
  // All three reads must be counted by the time the list's signal arrives.
  CHECK_EQ(seen.reads, 3);
  CHECK_EQ(reap() | reap() | reap(), 0);
  CHECK(caught[SIGUSR1] == 1 && caught[SIGUSR2] == 1 && caught[SIGPOLL] == 0);
}

TEST("a polled result reaches a program that makes no call") {
  const Disk disk{{.delay_ticks = 2}};
  // Set before the submit, since an earlier case may have left SIZE here and the loop would end at
  // once.
  results[0] = UNFINISHED;
  const AsyncRequest request{disk, false, true, data[0], SIZE, 0, 0, results};
  REQUIRE_EQ(submit(&request), 0);
  while (static_cast<volatile AsyncResult&>(results[0]).count == UNFINISHED.count) continue;
  CHECK(results[0].count == SIZE && results[0].error == 0);
  CHECK_EQ(reap(), 0);
}

TEST("an exit waits for its transfers, and leaves no page locked and no file open") {
  const int locked = syscall(SYS_fsprobe, Probe::pages_in_io);
  const int files = in_use("file_cache");
  for (int round = 0; round < 60; round++) {
    apart([&] {
      // The temporary Disk closes its descriptor at the end of this statement, so the copy alone
      // is open when the process exits. Rounds 0, 20 and 40 delay the transfers, so that the exit
      // finds them under way.
      const int disk = dup(Disk{{.delay_ticks = round % 20 == 0 ? 3 : 0}});
      AsyncRequest requests[3];
      for (int i = 0; i < 3; i++)
        requests[i] = {disk, true, i == 1, data[i], SIZE, 0, i == 2 ? SIGUSR1 : 0, &results[i]};
      CHECK_EQ(submit(requests, 3, round % 2 == 0 ? SIGUSR2 : 0), 0);
    });
    RamdiskControl seen;
    // Opened without a Disk, which would set the control and wipe the count of writes.
    ioctl(Fd{open("/tmp/raw", O_RDONLY)}, RAMDISK_GET, &seen);
    REQUIRE_EQ(seen.writes, 3);
  }
  CHECK_LE(syscall(SYS_fsprobe, Probe::pages_in_io), locked);
  CHECK_EQ(in_use("file_cache"), files);
}
