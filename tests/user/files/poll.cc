// poll, and the cache that lets it leave idle descriptors alone.
#include <user/lib/signals.h>

#include "support.h"

namespace {

// Drives poll through a character device whose readiness a test sets by ioctl, and compares
// results, revents and kernel counters with values worked out beforehand. A test opens a device
// with beacon, changes it with set, and learns from asked and statistic what the cache did, since
// a remembered answer looks like a fresh one from outside. The single-threaded tests run in a
// child process, because they rearrange descriptors or limits. The last three share descriptors
// between LWPs, to race waits against wake-ups, closes and exits.
constexpr PollEvents NONE = PollEvents::none, IN = PollEvents::input, OUT = PollEvents::output;
constexpr PollEvents INVALID = PollEvents::invalid;

// The result of mknod is ignored, so a node that is already there is simply opened again. The
// caller owns the descriptor.
int beacon(int minor) {
  char path[32];
  snprintf(path, sizeof path, "/tmp/beacon%d", minor);
  mknod(path, S_IFCHR | 0600, BEACON | minor);
  return open(path, O_RDWR);
}

void set(int fd, PollEvents events) { ioctl(fd, BEACON_SET, events); }
// Reading the count also starts it over: a test throws one reading away and can then expect 0.
int asked(int fd) { return ioctl(fd, BEACON_ASKED); }

// The low word of one of the kernel's four named counters.
int statistic(int index) { return kernel_word("pollstats", index * 12 + 9); }

}  // namespace

TEST("each entry is counted once, at the first call and at later ones") {
  apart([] {
    const int ready = beacon(0), idle = beacon(1), file = open("/etc/system", O_RDONLY);
    set(ready, IN | OUT);
    // Four entries count: `ready` under three different requests or places, and the plain file.
    // The negative descriptor is skipped, yet its stale OUT must be cleared, as must that of the
    // idle one.
    pollfd entries[] = {{ready, IN, OUT}, {idle, IN, OUT},
                        {-5, IN, OUT},    {ready, OUT, {}},
                        {ready, IN, {}},  {file, IN | PollEvents::priority_input | PollEvents{0x200}, {}}};
    // The first call has nothing remembered for this array; the later two must give the same
    // answer from what it left behind.
    for (int call = 0; call < 3; call++) {
      CHECK_EQ(poll(entries, 6, -1), 4);
      const PollEvents expected[] = {IN, NONE, NONE, OUT, IN, IN};
      for (int i = 0; i < 6; i++) CHECK_EQ(entries[i].revents, expected[i]);
    }
    pollfd with_bad[] = {{99, IN, {}}, {ready, IN, {}}};
    CHECK(poll(with_bad, 2, -1) == 2 && with_bad[0].revents == INVALID);
    CHECK(poll(with_bad, 2, -1) == 2 && with_bad[0].revents == INVALID);
  });
}

TEST("an idle descriptor is not asked again until it is woken, even by a new pollhead") {
  apart([] {
    const int fd = beacon(0);
    pollfd entry{fd, IN, {}};
    // Makes the descriptor known as idle. The reading after it is dropped, so that only later
    // questions to the driver are counted.
    poll(&entry, 1, 0);
    asked(fd);
    set(fd, OUT);
    CHECK_EQ(poll(&entry, 1, 0) | poll(&entry, 1, 10), 0);
    CHECK_EQ(asked(fd), 0);

    // The remembered link is to the old pollhead. Unless the next poll asks the driver again and
    // joins the new one, the set below wakes nobody and the endless wait hangs.
    ioctl(fd, BEACON_MOVE);
    CHECK_EQ(poll(&entry, 1, 0), 0);
    set(fd, IN);
    CHECK_EQ(poll(&entry, 1, -1), 1);
    ioctl(fd, BEACON_FAIL, EIO);
    CHECK_EQ(poll(&entry, 1, -1), -EIO);
  });
}

TEST("two arrays are remembered, and a third takes the place of the less used") {
  apart([] {
    const int fd = beacon(0);
    pollfd a{fd, IN, {}}, b = a, c = a;
    const int replaced = statistic(0), hits = statistic(1);
    // The arrays have equal contents and differ only in address. When c comes, a has been polled
    // three times and b twice, so b must go; if a went instead, the last poll would cause a second
    // replacement.
    for (pollfd* entry : {&a, &b, &a, &a, &b, &c, &a}) poll(entry, 1, 0);
    CHECK_EQ(statistic(0) - replaced, 1);
    CHECK_EQ(statistic(1) - hits, 5);
  });
}

TEST("arrays that keep changing, over descriptors that are closed and reopened, agree with a model") {
  apart([] {
    constexpr int FDS = 6, FIRST = 3, LONGEST = 10;
    static pollfd arrays[3][LONGEST];
    uint32_t lengths[3] = {1, 1, 1};
    bool is_open[FDS] = {};
    PollEvents ready[FDS] = {};
    int error[FDS] = {};
    for (auto& array : arrays) {
      for (pollfd& entry : array) entry.fd = -1;
    }
    // The temporary closes the original, while the copy at 20 + i stays open. Through it a beacon
    // can still be changed when its polled descriptor, FIRST + i, is closed.
    for (int i = 0; i < FDS; i++) dup2(Fd{beacon(i)}, 20 + i);

    Random random{11};
    const auto any_events = [&] { return static_cast<PollEvents>(random.below(8)); };
    for (int round = 0; round < 20000; round++) {
      const int which = random.below(3), i = random.below(FDS);
      switch (random.below(8)) {
        // Two times in three this opens the descriptor, or replaces an open one in a single step;
        // otherwise it closes it, and the comma expression yields false.
        case 0: is_open[i] = random.below(3) != 0 ? dup2(20 + i, FIRST + i) >= 0 : (close(FIRST + i), false); break;
        case 1: lengths[which] = 1 + random.below(LONGEST); break;
        case 2: ioctl(20 + i, BEACON_MOVE); break;
        case 3: ioctl(20 + i, BEACON_FAIL, error[i] = random.below(16) == 0 ? EIO : 0); break;
        case 4:
        case 5: set(20 + i, ready[i] = random.below(2) ? any_events() : NONE); break;
        default: arrays[which][random.below(LONGEST)] = {random.below(6) != 0 ? FIRST + i : -1, any_events(), {}};
      }
      const int result = poll(arrays[which], lengths[which], 0);
      int count = 0;
      // An error is permitted but not demanded, since a descriptor remembered as idle may not be
      // asked and so cannot report it.
      bool may_fail = false;
      for (uint32_t k = 0; k < lengths[which]; k++) {
        const pollfd& entry = arrays[which][k];
        const int index = entry.fd - FIRST;
        const PollEvents expected = entry.fd < 0 ? NONE : is_open[index] ? entry.events & ready[index] : INVALID;
        may_fail |= entry.fd >= 0 && error[index] != 0;
        count += any(expected);
        if (result >= 0) REQUIRE_EQ(entry.revents, expected);
      }
      REQUIRE(result == count || (may_fail && result == -EIO));
    }
  });
}

TEST("thousands of descriptors, and more entries than there may be descriptors") {
  apart([] {
    constexpr int COUNT = 3000;
    static pollfd entries[COUNT];
    set_limit(RLIMIT_NOFILE, 4000);
    const int idle = beacon(0), ready = beacon(1);
    // Lets the array be remembered with one entry, before it grows to 3000.
    poll(entries, 1, 0);
    for (int i = 0; i < COUNT; i++) entries[i] = {dup(i == COUNT - 1 ? ready : idle), IN, {}};
    CHECK_EQ(poll(entries, COUNT, 0), 0);
    set(ready, IN);
    CHECK(poll(entries, COUNT, -1) == 1 && entries[COUNT - 1].revents == IN);
    CHECK_EQ(poll(entries, 4001, 0), -EINVAL);
    CHECK_EQ(poll(reinterpret_cast<pollfd*>(BAD_ADDRESS), 1, 0), -EFAULT);
  });
}

TEST("a wait ends at its time and not before, or with a signal") {
  apart([] {
    pollfd entry{beacon(0), IN, {}};
    for (const uint32_t count : {0, 1}) {
      timespec start, end;
      syscall(SYS_clock_gettime, 3, &start);
      CHECK_EQ(poll(&entry, count, 55), 0);
      syscall(SYS_clock_gettime, 3, &end);
      // The product needs 64 bits. From 4.98 s to 5.04 s gives 1'000'000'000 + 40'000'000 -
      // 980'000'000 = 60'000'000.
      CHECK_GE((end.tv_sec - start.tv_sec) * int64_t{NANOSEC} + end.tv_nsec - start.tv_nsec, 55'000'000);

      catch_signal(SIGUSR1, [](int, siginfo_t*, ucontext_t*) {});
      // Signals keep coming, because a single one could arrive before poll has begun to wait and
      // leave it waiting for ever.
      const pid_t pest = spawn([] {
        while (sleep_ms(10), kill(getppid(), SIGUSR1) == 0) continue;
      });
      CHECK_EQ(poll(&entry, count, -1), -EINTR);
      kill(pest, SIGKILL);
      wait_for(pest);
    }
  });
}

TEST("closing a descriptor wakes all who wait for it") {
  for (int round = 0; round < 40; round++) {
    const int fd = beacon(0);
    on_lwps(4, [&](int who) {
      pollfd entry{fd, IN, {}};
      if (who != 3) return void(CHECK(poll(&entry, 1, -1) == 1 && entry.revents == INVALID));
      // Odd rounds give the others time to fall asleep; even rounds race the close with their
      // calls. A late caller finds the descriptor closed and gets the same answer.
      if (round % 2 != 0) sleep_ms(10);
      close(fd);
    });
  }
}

TEST("no wake-up is lost between processors, from a driver or from a pipe") {
  const Fd beacons[] = {beacon(0), beacon(1)};
  int ends[2];
  pipe(ends);
  set(beacons[0], IN);
  write(ends[1], "", 1);
  on_lwps(4, [&](int who) {
    const int side = who % 2;
    pollfd entry{who < 2 ? beacons[side].fd : ends[side], IN, {}};
    for (int round = 0; round < 4000; round++) {
      char byte;
      REQUIRE_EQ(poll(&entry, 1, -1), 1);
      // Clears its own side before waking the other. In the reverse order the partner could answer
      // first, and its wake-up would then be wiped out.
      if (who < 2) set(beacons[side], NONE), set(beacons[1 - side], IN);
      if (who >= 2) read(ends[side], &byte, 1), write(ends[side], &byte, 1);
    }
  });
  for (const int end : ends) close(end);
}

TEST("threads exit while they are being woken and their descriptors closed") {
  const Fd fd = beacon(0);
  volatile bool finished = false;
  on_lwps(3, [&](int who) {
    while (who == 0 && !finished) set(fd, IN), set(fd, NONE);
    while (who == 1 && !finished) dup2(fd, 30);
    for (int round = 0; who == 2 && round < 300; round++) {
      const id_t poller = start_lwp(
          [](void* beacon_fd) {
            pollfd entries[] = {{*static_cast<int*>(beacon_fd), IN, {}}, {30, IN, {}}};
            for (int call = 0; call < 3; call++) poll(entries, 2, 0);
          },
          const_cast<int*>(&fd.fd));
      join_lwp(poller);
    }
    // All three get here, but the first two leave their loops only once the third has finished.
    finished = true;
  });
  close(30);
}
