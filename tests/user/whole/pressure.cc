// On the smallest machine, running out of anything is an error, and the system goes on afterwards.
#include <abi/procset.h>
#include <user/lib/clocks.h>
#include <user/lib/signals.h>

#include "memory.h"

namespace {

constexpr uid_t GLUTTON = 1000;

void check_commands_still_run() {
  int ends[2];
  REQUIRE_EQ(pipe(ends), 0);
  const pid_t child = spawn([&] {
    const char* const argv[] = {"/bin/echo", "alive", nullptr};
    dup2(ends[1], STDOUT);
    exit(execve(argv[0], argv));
  });
  CHECK_EQ(wait_for(child), 0);
  close(ends[1]);
  char answer[16] = {};
  read(ends[0], answer, sizeof answer - 1);
  CHECK_TEXT(answer, "alive\n");
  close(ends[0]);
}

// Runs `body` without privilege in four processes at once.
template <typename Body>
void gluttons(Body body) {
  pid_t children[4];
  for (pid_t& child : children) {
    child = spawn([&] {
      setuid(GLUTTON);
      body();
    });
  }
  for (const pid_t child : children) {
    if (child > 0) CHECK_EQ(wait_for(child), 0);
  }
}

}  // namespace

// Every process of the bomb goes on forking after its refusals, as a real one would; the sweeps must still end it.
TEST("a fork bomb meets a limit, and can be killed") {
  const struct {
    const char* sweep;
    bool by_group;
  } cases[] = {{"every process of the user", false}, {"the bomb's process group", true}};
  for (const auto& c : cases) {
    auto& refused = *reinterpret_cast<volatile int*>(map_pages(1, MapFlags::shared));
    const pid_t first = spawn([&] {
      syscall(SYS_setpgrp, GroupCommand::set_group, 0, 0);
      setuid(GLUTTON);
      for (;;) {
        if (const pid_t result = fork(); result < 0) refused = result;
      }
    });
    while (refused == 0) sleep_ms(20);
    CHECK(refused == -EAGAIN || refused == -ENOMEM);

    const procset_t theirs = procset_of(idtype_t::uid, GLUTTON);
    const auto sweep = [&] { return c.by_group ? kill(-first, SIGKILL) : syscall(SYS_sigsendsys, &theirs, SIGKILL); };
    const hrtime_t start = read_clock();
    int sweeps = 1;
    CHECK_EQ(sweep(), 0);
    CHECK_EQ(wait_for(first), SIGKILL);
    while (sweep() == 0) {
      sweeps++;
      sleep_ms(20);
    }
    test_note("sweeping %s: %d sweeps, %d ms", c.sweep, sweeps, int((read_clock() - start) / 1000000));
    // Those the sweeps reached are gone, not merely signalled.
    while (syscall(SYS_sigsendsys, &theirs, 0) == 0) sleep_ms(20);
  }
  check_commands_still_run();
}

TEST("all the memory that can be reserved can be touched") {
  gluttons([] {
    while (char* memory = map_pages(16)) memset(memory, 1, 16 * PAGE);
  });
  check_commands_still_run();
}

TEST("memory that was never reserved ends in a signal") {
  const pid_t child = spawn([] {
    setuid(GLUTTON);
    constexpr size_t PAGES = 16384;
    memset(map_pages(PAGES, MapFlags::priv | MapFlags::no_reserve), 1, PAGES * PAGE);
  });
  CHECK_EQ(ending_signal(wait_for(child)), SIGBUS);
  check_commands_still_run();
}

TEST("descriptors run out") {
  gluttons([] {
    int ends[2], result;
    while ((result = pipe(ends)) == 0) write(ends[1], "x", 1);
    CHECK_EQ(result, -EMFILE);
  });
  check_commands_still_run();
}

TEST("the root file system fills") {
  static char block[64 * 1024];
  const int fd = open("/tmp/filler", O_WRONLY | O_CREAT | O_APPEND);
  gluttons([=] {
    int result;
    while ((result = write(fd, block, sizeof block)) > 0) continue;
    CHECK_EQ(result, -ENOSPC);
  });
  close(fd);
  CHECK_EQ(unlink("/tmp/filler"), 0);
  check_commands_still_run();
}
