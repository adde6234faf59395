// The LWPs of one process: their making, holding, joining and parking, and what fork and exit do with them.
#include <abi/mman.h>
#include <abi/resource.h>
#include <tests/fixtures/process/report.h>
#include <user/lib/scheduling.h>

#include "support.h"

namespace {

volatile uint32_t turns;

void count_turns(void*) {
  for (;;) turns = turns + 1;
}

void do_nothing(void*) {}
int park(const timespec* timeout = nullptr) { return syscall(SYS_lwp_park, ParkCommand::park, timeout, 0); }
// With wake false it does the opposite: it cancels an unpark that is still remembered.
int unpark(id_t lwp, bool wake = true) { return syscall(SYS_lwp_park, ParkCommand::unpark, lwp, wake); }
// Signal 0 delivers nothing. An LWP that has exited no longer counts as existing, even if nobody
// has joined it yet.
bool exists(id_t lwp) { return syscall(SYS_lwp_kill, lwp, 0) == 0; }

void await_exit(id_t lwp) {
  wait_until([=] { return !exists(lwp); });
}

void await_turns() {
  const uint32_t before = turns;
  wait_until([=] { return turns != before; });
}

// One LWP that spins, one that sleeps, one that parks and one that is suspended: ids 2 to 5.
void start_crowd() {
  start_lwp(count_turns);
  start_lwp(sleep_for_ever);
  start_lwp([](void*) {
    for (;;) park();
  });
  start_lwp(sleep_for_ever, nullptr, LwpCreateFlags::suspended);
}

}  // namespace

TEST("LWPs that spin, sleep and park are suspended and continued") {
  isolated([] {
    start_crowd();
    await_sleep(getpid(), 3);
    await_sleep(getpid(), 4);
    // The call that each of LWPs 2 to 4 was in when suspended; the spinner was in none. The waits
    // above are needed so that the other two have reached theirs.
    const int calls[] = {0, SYS_pause, SYS_lwp_park};
    for (id_t lwp = 2; lwp <= 4; lwp++) {
      const SyscallResult result = syscall_pair(SYS_lwp_suspend, lwp);
      CHECK(result.first == 0 && result.second == calls[lwp - 2]);
      CHECK_EQ(inspect(Inspect::is_stopped, getpid(), lwp), SUSPENDED);
    }
    for (int round = 0; round < 100; round++) {
      const uint32_t before = turns;
      yield();
      CHECK_EQ(turns, before);
      syscall(SYS_lwp_continue, 2);
      await_turns();
      CHECK_EQ(syscall(SYS_lwp_suspend, 2), 0);
    }
    CHECK_EQ(syscall(SYS_lwp_suspend, 99), -ESRCH);
    CHECK_EQ(syscall(SYS_lwp_continue, 99), -ESRCH);
  });
}

TEST("a process whose every LWP is suspended can still be killed") {
  const pid_t child = spawn([] {
    start_lwp(do_nothing, nullptr, LwpCreateFlags::suspended);
    // LWP 2 never started, so once LWP 1 has suspended itself nothing is left running to act on
    // the kill.
    syscall(SYS_lwp_suspend, 1);
  });
  for (const id_t lwp : {1, 2}) wait_until([=] { return inspect(Inspect::is_stopped, child, lwp) == SUSPENDED; });
  kill_and_reap(child);
}

TEST("nor does a kill get lost as the last running LWP suspends itself or exits") {
  for (int round = 0; round < 200; round++) {
    const Channel ready;
    const pid_t child = spawn([&] {
      start_lwp(do_nothing, nullptr, LwpCreateFlags::suspended);
      ready.send();
      for (int n = 0; n < round * 200; n++) asm volatile("");  // a different moment each time
      round % 2 == 0 ? syscall(SYS_lwp_suspend, 1) : syscall(SYS_lwp_exit);
    });
    ready.receive();
    kill_and_reap(child);
  }
}

TEST("exited LWPs are waited for once, unless detached, and waits that could never end are refused") {
  isolated([] {
    id_t lwps[40], departed;
    // Waiting for each exit before the next start makes the LWPs depart in the order of their ids;
    // the loop below needs that order.
    for (id_t& lwp : lwps) await_exit(lwp = start_lwp(do_nothing));
    CHECK_EQ(syscall(SYS_lwp_detach, lwps[0]), 0);
    CHECK_EQ(join_lwp(lwps[0]), -ESRCH);
    CHECK_EQ(join_lwp(lwps[39]), 0);
    // Waiting for 0 takes whichever exited LWP has been gone longest. The first was detached and
    // the last already joined, so 1 to 38 remain.
    for (int n = 1; n < 39; n++) CHECK(syscall(SYS_lwp_wait, 0, &departed) == 0 && departed == lwps[n]);

    const id_t daemon = start_lwp(sleep_for_ever, nullptr, LwpCreateFlags::daemon);
    await_exit(start_lwp(do_nothing, nullptr, LwpCreateFlags::detached));
    CHECK_EQ(join_lwp(0), -EDEADLK);
    CHECK_EQ(join_lwp(lwp_self()), -EDEADLK);
    CHECK_EQ(join_lwp(daemon), -EINVAL);
    CHECK_EQ(syscall(SYS_lwp_detach, daemon), -EINVAL);

    // It waits for LWP 1, so LWP 1 may not wait for it in turn. Its own wait ends when LWP 1 exits
    // below.
    const id_t mutual = start_lwp([](void*) { CHECK_EQ(join_lwp(1), 0); });
    await_sleep(getpid(), mutual);
    CHECK_EQ(join_lwp(mutual), -EDEADLK);
    syscall(SYS_lwp_exit);  // the daemon does not keep the process alive
  });
}

TEST("a failed creation leaves no LWP, and ids wrap past those in use") {
  isolated([] {
    const ucontext_t context{};
    CHECK_EQ(start_lwp(do_nothing, nullptr, LwpCreateFlags{0x200}), -EINVAL);
    CHECK_EQ(syscall(SYS_lwp_create, BAD_ADDRESS, 0, nullptr), -EFAULT);
    CHECK_EQ(start_lwp(sleep_for_ever), 2);
    CHECK_EQ(start_lwp(do_nothing), 3);
    CHECK_EQ(syscall(SYS_lwp_create, &context, 0, BAD_ADDRESS), -EFAULT);
    await_exit(3);
    await_exit(4);
    inspect(Inspect::set_last_lwp_id, getpid(), INT32_MAX - 1);
    CHECK_EQ(start_lwp(do_nothing), INT32_MAX);
    // Wrapping passes 1 and 2, which live, and 3, which has exited but was not joined. 4 is free
    // because the creation that could not store its id left nothing behind.
    CHECK_EQ(start_lwp(do_nothing), 4);
  });
}

TEST("an unpark is remembered once, can be cancelled, and reaches every LWP of a list") {
  isolated([] {
    static constexpr timespec SOON{0, 1'000'000}, NEVER{INT32_MAX, 0};
    // Two unparks are remembered as one: the first park returns at once, and the second runs out
    // its millisecond.
    unpark(1), unpark(1);
    CHECK_EQ(park(), 0);
    CHECK_EQ(park(&SOON), -ETIME);
    unpark(1), unpark(1, false);
    CHECK_EQ(park(&SOON), -ETIME);

    static id_t list[1500];  // more than one batch, and nearly all of it unknown
    for (id_t& lwp : list) lwp = 999;
    for (const int n : {0, 1499}) {
      list[n] = start_lwp([](void*) { CHECK_EQ(park(&NEVER), 0); });
      await_sleep(getpid(), list[n]);
    }
    // The unknown ids make the result -ESRCH, yet the LWPs at both ends of the list must still
    // have been woken.
    CHECK_EQ(syscall(SYS_lwp_park, ParkCommand::unpark_all, list, 1500), -ESRCH);
    CHECK(join_lwp(list[0]) == 0 && join_lwp(list[1499]) == 0);
  });
}

TEST("fork copies every LWP as it stands, and fork1 only the caller") {
  isolated([] {
    start_crowd();
    // This becomes LWP 6, exited but not joined, and the forker becomes LWP 7.
    await_exit(start_lwp(do_nothing));
    const id_t forker = start_lwp([](void*) {
      for (int round = 0; round < 20; round++) {
        isolated([] {
          CHECK(lwp_self() == 7 && exists(1) && exists(3) && exists(4));
          await_turns();
          wait_until([] { return inspect(Inspect::is_stopped, getpid(), 5) == SUSPENDED; });
          // Even an exited LWP is copied, and can be joined in each child, since the parent never
          // joins its own.
          CHECK_EQ(join_lwp(6), 0);
          CHECK_EQ(start_lwp(do_nothing), 8);
        });
        // The caller is LWP 1 here whatever its id was, and has no other to wait for.
        const pid_t alone = fork1([] { CHECK(lwp_self() == 1 && !exists(2) && join_lwp(0) == -EDEADLK); });
        CHECK_EQ(wait_for(alone), 0);
        await_turns();
      }
    });
    join_lwp(forker);
  });
}

TEST("the child of fork1 runs even if its parent is being suspended") {
  isolated([] {
    start_lwp([](void*) {
      for (;;) syscall(SYS_lwp_suspend, 1), syscall(SYS_lwp_continue, 1), yield();
    });
    // A child born suspended would have nobody to continue it, and this wait would never end.
    for (int round = 0; round < 100; round++) CHECK_EQ(wait_for(fork1([] {})), 0);
  });
}

TEST("the last LWP to block raises SIGWAITING while another is unparking it") {
  isolated([] {
    catch_signal(
        SIGWAITING, [](int, siginfo_t*, ucontext_t*) { turns = turns + 1; }, ActionFlags::when_waiting);
    CHECK_EQ(schedctl(SchedctlFlags::block), 0);
    sigprocmask(MaskChange::set, signal_set({SIGWAITING}));
    start_lwp([](void*) {
      for (;;) unpark(1, false);
    });
    // Here turns changes only in the handler, so the loop below counts signals and not parks.
    sigprocmask(MaskChange::set, {});
    while (turns < 1000) park();
  });
}

TEST("at its task's limit of LWPs a process can neither make one nor fork, and a failed fork leaves nothing behind") {
  isolated([] {
    constexpr int LIMIT = 7;  // the crowd and its maker are five: fork fails half way
    const rctl_opaque_t limit{
        .rcq_privilege = rctl_priv_t::privileged, .rcq_value = LIMIT, .rcq_local_flagaction = RctlLocalFlags::deny};
    // In a new task, the limit counts the LWPs of this process alone.
    REQUIRE(syscall(SYS_tasksys, TaskCall::set_task_id, 0, 0) > 0);
    REQUIRE_EQ(syscall(SYS_rctlsys, RctlCall::set, "task.max-lwps", nullptr, &limit, 0, RctlSet::insert), 0);
    start_crowd();
    const int processes = inspect(Inspect::processes), threads = inspect(Inspect::live_threads);
    // Five LWPs exist and five copies would make ten, so the fork runs into the limit of 7 after
    // two.
    for (int round = 0; round < 5; round++) CHECK_EQ(fork(), -EAGAIN);
    CHECK(inspect(Inspect::processes) == processes && inspect(Inspect::live_threads) == threads);
    await_turns();

    // These two bring the process to 7; from there even the single LWP of a vfork child is too
    // many.
    for (int n = 0; n < 2; n++) CHECK_GT(start_lwp(sleep_for_ever), 0);
    CHECK_EQ(start_lwp(do_nothing), -EAGAIN);
    CHECK_EQ(vfork(), -EAGAIN);
    await_turns();
  });
}

TEST("exit, exec and a fatal signal remove LWPs whatever they are doing, even when several try at once") {
  static int round;
  const auto end_process = [](void*) {
    const char* const argv[] = {REPORT_PROGRAM, nullptr};
    // The LWPs that run this have ids from 6 up, so neighbours choose different ways. In round 4
    // there are two: (4 + 6) % 5 = 0 exits and (4 + 7) % 5 = 1 calls execve.
    switch ((round + lwp_self()) % 5) {
      case 0: exit(1);
      case 1: execve(argv[0], argv); break;
      case 2: kill(getpid(), SIGTERM); break;
      case 3: fork1([] {}); break;
      default:
        if (fork() == 0) kill(getpid(), SIGKILL);
    }
    // Also reached after a fork, and by an LWP whose SIGTERM has not yet taken effect.
    exit(1);
  };
  const int threads = inspect(Inspect::live_threads);
  for (round = 0; round < 100; round++) {
    const int status = wait_for(spawn([=] {
      start_crowd();
      for (int n = 0; n <= round % 3; n++) start_lwp(end_process);
      for (int n = 0; n < 50; n++) start_lwp(do_nothing, nullptr, LwpCreateFlags::detached);
      sleep_for_ever();
    }));
    CHECK(status == exited(1) || status == SIGTERM);
  }
  wait_until([=] { return inspect(Inspect::live_threads) <= threads; });
}

TEST("SIGKILL ends a process whose close waits for a suspended reader") {
  static int ends[2];
  int ready[2];
  REQUIRE_EQ(pipe(ready), 0);
  const pid_t child = spawn([&] {
    pipe(ends);
    const id_t reader = start_lwp([](void*) { read(ends[0], ends, 1); });
    // The second result names the call in which the reader was suspended. Until that is SYS_read,
    // the reader gets 10 ms more to reach it.
    while (syscall_pair(SYS_lwp_suspend, reader).second != SYS_read) {
      syscall(SYS_lwp_continue, reader);
      sleep_ms(10);
    }
    // Sent before the close, which may not return while the suspended reader still uses the
    // descriptor.
    write(ready[1], "", 1);
    close(ends[0]);
    // Should the close return, the child still does not exit, so only the kill can end it.
    for (;;) syscall(SYS_pause);
  });
  char byte;
  CHECK_EQ(read(ready[0], &byte, 1), 1);
  sleep_ms(50);  // not needed to pass, only to make the close likely to have begun
  kill(child, SIGKILL);
  CHECK_EQ(wait_for(child), SIGKILL);
  close(ready[0]);
  close(ready[1]);
}

// The process forks every LWP over and over, a suspended one among them, with enough memory that most kills come
// while a fork is copying them; forklwp checks that each LWP it copies is stopped.
TEST("SIGKILL leaves a suspended LWP as it is while a fork copies it") {
  constexpr size_t PAGES = 2048;
  for (int round = 0; round < 40; round++) {
    const Channel ready;
    const pid_t child = spawn([&] {
      constexpr size_t PAGE = 4096;
      const int memory = syscall(SYS_mmap, nullptr, PAGES * PAGE, Prot::read_write,
                                 MapFlags::priv | MapFlags::anon | MapFlags::modern, -1, 0);
      REQUIRE(!is_error(memory));
      // Touching each page gives the fork 2048 pages, or 8 MB, of real memory to deal with.
      for (size_t n = 0; n < PAGES; n++) reinterpret_cast<char*>(memory)[n * PAGE] = 1;
      start_lwp(sleep_for_ever, nullptr, LwpCreateFlags::suspended);
      ready.send();
      for (;;) {
        const pid_t copy = fork();
        if (copy == 0) exit(0);
        wait_for(copy);
      }
    });
    ready.receive();
    for (int n = 0; n < round * 2000; n++) asm volatile("");  // a different moment each time
    kill_and_reap(child);
  }
}
