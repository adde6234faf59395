// Descriptors: their numbers, what they share, and closing them under other threads.
#include <user/lib/signals.h>

#include "support.h"

namespace {
// Returns the lowest free descriptor that is at least lowest, or a negative error number.
int duplicate_from(int fd, int lowest) { return fcntl(fd, FcntlCommand::duplicate, lowest); }
}  // namespace

TEST("the lowest free descriptor is found, as a model has it, while the table grows") {
  apart([] {
    constexpr int MOST = 600;
    // Mirrors the child's table: 0, 1 and 2 start as open, the rest as free.
    static bool taken[MOST] = {true, true, true};
    REQUIRE_EQ(set_limit(RLIMIT_NOFILE, MOST), 0);
    Random random{1};
    for (int round = 0; round < 6000; round++) {
      // The range grows by one every 8 rounds: round 0 draws 3 to 6, round 800 draws 3 to 106. The
      // cap keeps fd at most 599, inside the model.
      const int fd = 3 + random.below(4 + round / 8 < MOST - 3 ? 4 + round / 8 : MOST - 3);
      if (random.below(3) == 0) {
        REQUIRE_EQ(close(fd), taken[fd] ? 0 : -EBADF);
        taken[fd] = false;
        continue;
      }
      // With 5 and 6 taken, a request from 5 must give 7. If nothing is free from fd up, the call
      // must fail even when lower numbers are free.
      int expected = fd;
      while (expected < MOST && taken[expected]) expected++;
      REQUIRE_EQ(duplicate_from(STDOUT, fd), expected < MOST ? expected : -EMFILE);
      if (expected < MOST) taken[expected] = true;
    }
  });
}

TEST("limits on descriptors hold, and a refusal leaks nothing") {
  const int files = in_use("file_cache");
  apart([] {
    // With 0 to 2 open, this leaves room for descriptor 3 alone. A lowest number of 4 is then out
    // of range, which is EINVAL, while a full table is EMFILE.
    set_limit(RLIMIT_NOFILE, 4);
    CHECK_EQ(open("/tmp", O_RDONLY), 3);
    CHECK_EQ(open("/tmp", O_RDONLY), -EMFILE);
    CHECK_EQ(dup(3), -EMFILE);
    CHECK_EQ(duplicate_from(3, 4), -EINVAL);
    CHECK_EQ(duplicate_from(3, -1), -EINVAL);
    CHECK_EQ(dup2(3, 4), -EBADF);
    CHECK_EQ(close(-1), -EBADF);

    // No memory could hold such a table.
    REQUIRE_EQ(set_limit(RLIMIT_NOFILE, INT32_MAX), 0);
    // Both numbers are now below the limit, so the refusal has to come from growing the table.
    CHECK_EQ(dup2(3, INT32_MAX - 1), -EBADF);
    CHECK_EQ(duplicate_from(3, 1 << 27), -EMFILE);
    CHECK_EQ(poll(nullptr, 1 << 29, 0), -EINVAL);
  });
  CHECK_EQ(in_use("file_cache"), files);
}

TEST("dup and fork share the offset and the flags, but not close-on-exec") {
  Scratch scratch;
  make_file("digits", "0123456789");
  const Fd file = open("digits", O_RDWR);
  const Fd twin = dup(file);
  char digit;
  read(file, &digit, 1);
  // The child's read moves the shared offset from 1 to 2.
  apart([&] { read(twin, &digit, 1); });
  CHECK_EQ(lseek(twin, 0, SEEK_CUR), 2);

  // O_TRUNC and the bit 0x10000 are dropped, O_NONBLOCK wins over O_NDELAY, and the access mode
  // stays.
  CHECK_EQ(fcntl(file, FcntlCommand::set_flags, O_APPEND | O_NDELAY | O_NONBLOCK | O_TRUNC | 0x10000), 0);
  CHECK_EQ(fcntl(twin, FcntlCommand::get_all_flags), O_RDWR | O_APPEND | O_NONBLOCK);
  CHECK_EQ(fcntl(file, FcntlCommand::set_descriptor_flags, 0xff), 0);
  CHECK_EQ(fcntl(file, FcntlCommand::get_descriptor_flags), FD_CLOEXEC);
  CHECK_EQ(fcntl(twin, FcntlCommand::get_descriptor_flags), 0);
  CHECK_EQ(dup2(twin, file), file.fd);
  CHECK_EQ(fcntl(file, FcntlCommand::get_descriptor_flags), 0);
  CHECK_EQ(fcntl(file, FcntlCommand{99}), -EINVAL);
}

TEST("exec closes the descriptors that are marked, and only those") {
  int input[2], marked[2];
  pipe(input);
  pipe(marked);
  fcntl(marked[1], FcntlCommand::set_descriptor_flags, FD_CLOEXEC);
  const pid_t cat = spawn([&] {
    dup2(input[0], STDIN);
    // Otherwise cat would hold its own input open and never reach the end of it.
    close(input[1]);
    const char* const arguments[] = {"cat", nullptr};
    execve("/bin/cat", arguments);
  });
  // Once this copy is gone the child's is the last writer, so the read below returns 0 only after
  // exec has closed it.
  close(marked[1]);
  char byte;
  CHECK_EQ(read(marked[0], &byte, 1), 0);  // while cat still runs
  CHECK_EQ(write(input[1], "", 0), 0);
  for (int fd : {input[0], input[1], marked[0]}) close(fd);
  CHECK_EQ(wait_for(cat), 0);
}

TEST("closing a descriptor ends another thread's read of it with EBADF") {
  for (int round = 0; round < 20; round++) {
    int ends[2];
    pipe(ends);
    on_lwps(2, [&](int who) {
      char byte;
      if (who == 0) return void(CHECK_EQ(read(ends[0], &byte, 1), -EBADF));
      // Pauses of 0 to 30 ms let the close come before the read or while it sleeps; both must give
      // EBADF.
      sleep_ms(round % 4 * 10);
      CHECK_EQ(close(ends[0]), 0);
    });
    close(ends[1]);
  }
}

TEST("threads that duplicate, use and close each other's descriptors while the table grows leak no file") {
  const int files = in_use("file_cache");
  for (int process = 0; process < 6; process++) {
    apart([&] {
      set_limit(RLIMIT_NOFILE, 2048);
      on_lwps(4, [&](int who) {
        Random random{static_cast<uint32_t>(who + 4 * process)};
        for (int round = 0; round < 1000; round++) {
          const int fd = 3 + random.below(8);
          stat64 status;
          switch (random.below(6)) {
            case 0: open("/tmp", O_RDONLY); break;
            case 1: dup2(fd, 3 + random.below(8)); break;
            // Duplicating from round upwards makes the table grow as the rounds pass. If the
            // duplicate fails, close gets a negative number and changes nothing.
            case 2: close(duplicate_from(fd, round)); break;
            case 3: close(fd); break;
            default: CHECK(status_of(fd, &status) == -EBADF || (status.st_mode & S_IFMT) == S_IFDIR);
          }
        }
      });
    });
  }
  CHECK_EQ(in_use("file_cache"), files);
}
