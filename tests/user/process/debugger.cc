// What a debugger can ask of a process: stops at calls and signals, a reservation, and microstate accounting.
#include <abi/system.h>

#include "support.h"

namespace {

void await_stop(pid_t pid, id_t lwp, int reason) {
  // The child gets to its stop in its own time, so this has to poll.
  wait_until([=] { return inspect(Inspect::is_stopped, pid, lwp) == reason; });
}

}  // namespace

TEST("a stop at a call's entry lets its argument be changed, or the call be abandoned") {
  const pid_t child = spawn([] {
    inspect(Inspect::trace_entry, getpid(), SYS_umask);
    syscall(SYS_umask, 5);
    CHECK_EQ(syscall(SYS_umask, 5), -EINTR);
    // umask returns the previous mask. Getting 027 shows that the first call ran with the changed
    // argument, and that the abandoned one changed nothing.
    CHECK_EQ(syscall(SYS_umask, 5), 027);
  });
  for (const Inspect how : {Inspect::resume_with_argument, Inspect::resume_aborting, Inspect::resume_with_argument}) {
    await_stop(child, 1, SYSCALL_ENTRY);
    // The child passes 5 every time, so each stop shows the argument before it is replaced.
    CHECK_EQ(inspect(Inspect::first_argument, child), 5);
    inspect(how, child, 027);
  }
  CHECK_EQ(wait_for(child), 0);
}

TEST("a traced signal stops every LWP, and can be taken away") {
  const Channel survived;
  const pid_t child = spawn([&] {
    start_lwp(spin_for_ever);
    inspect(Inspect::trace_signal, getpid(), SIGTERM);
    // The signal is aimed at LWP 1, so LWP 2 has no reason of its own to stop, and its stop is a
    // requested one.
    syscall(SYS_lwp_kill, 1, SIGTERM);
    survived.send();
    sleep_for_ever();
  });
  await_stop(child, 1, SIGNALLED);
  await_stop(child, 2, REQUESTED);
  // This resumes without the signal. SIGTERM would otherwise end the child before it could send.
  inspect(Inspect::resume_aborting, child);
  survived.receive();
  kill_and_reap(child);
}

TEST("a traced fault that is cleared is tried again, and one that is not becomes its signal") {
  constexpr int BREAKPOINT = 3;
  const pid_t child = spawn([] {
    catch_signal(SIGTRAP, [](int, siginfo_t*, ucontext_t*) { exit(3); });
    inspect(Inspect::trace_fault, getpid(), BREAKPOINT);
    asm volatile("ta 1");
  });
  // The first resume clears the fault and leaves the program at the same trap instruction, which
  // faults again. The second lets the fault become SIGTRAP, whose handler exits with 3.
  for (const Inspect how : {Inspect::resume_aborting, Inspect::resume_with_argument}) {
    await_stop(child, 1, FAULTED);
    inspect(how, child);
  }
  CHECK_EQ(wait_for(child), exited(3));
}

TEST("a pause and a checkpoint stop every LWP where it stands, and interrupt no call") {
  const Channel channel;
  const pid_t child = spawn([&] {
    start_lwp(spin_for_ever);
    int value;
    CHECK_EQ(read(channel.in(), &value, sizeof value), sizeof value);
  });
  for (const Inspect how : {Inspect::pause, Inspect::checkpoint}) {
    // LWP 1 must be back asleep in its read before each stop, or the test would not show that the
    // call goes on undisturbed.
    await_sleep(child);
    inspect(how, child);
    CHECK_EQ(inspect(Inspect::await_checkpoint), 0);
    for (const id_t lwp : {1, 2}) await_stop(child, lwp, how == Inspect::pause ? SUSPENDED : CHECKPOINT);
    inspect(Inspect::release, child);
  }
  // Data comes only after both stops, so a read that either had interrupted would have failed the
  // child's check.
  channel.send();
  CHECK_EQ(wait_for(child), 0);
}

TEST("a debugger's agent LWP makes nothing new, and leaves no gap in the ids") {
  isolated([] {
    const id_t agent = start_lwp([](void*) {
      const char* const argv[] = {nullptr};
      inspect(Inspect::become_agent, getpid());
      CHECK_EQ(fork(), -ENOTSUP);
      CHECK_EQ(start_lwp(spin_for_ever), -ENOTSUP);
      CHECK_EQ(execve("/bin/echo", argv), -ENOTSUP);
    });
    join_lwp(agent);
    // The new LWP gets the very id that the agent had, so that id was given back.
    CHECK_EQ(start_lwp(spin_for_ever), agent);
  });
}

TEST("a window that a debugger has changed is the one that the program goes on with") {
  uint32_t local;
  // The clearing, the trap and the copy are in one statement, so that the compiler cannot use %l0
  // in between. It is 0 before the call, so 77 can only have come from the kernel's change to the
  // saved window.
  asm volatile("clr %%l0; mov %1, %%g1; mov %2, %%o0; mov 77, %%o2; ta 8; mov %%l0, %0"
               : "=r"(local)
               : "i"(SYS_inspect), "i"(raw(Inspect::set_first_local))
               : "l0", "g1", "o0", "o1", "o2", "cc", "memory");
  CHECK_EQ(local, 77);
}

TEST("a reserved process cannot die until it is let go") {
  const pid_t child = spawn([] { spin_for_ever(); });
  CHECK_EQ(inspect(Inspect::reserve, child, 5), 1);
  // The test itself sends no signal, so the SIGKILL comes from the request above.
  CHECK_EQ(wait_for(child), SIGKILL);
}

TEST("microstates add up to the time that has passed, and a child's begin afresh") {
  isolated([] {
    inspect(Inspect::start_microstates, getpid());
    MicrostateTimes times{};
    while (times.user < 20'000'000) {
      // The empty statement keeps the compiler from dropping the loop, which is there to use up
      // user time.
      for (int n = 0; n < 100'000; n++) asm volatile("");
      inspect(Inspect::read_microstates, 0, &times);
    }
    while (times.asleep == 0) {
      sleep_ms(50);
      inspect(Inspect::read_microstates, 0, &times);
    }
    // Every moment is counted in exactly one state, so the sum must equal the elapsed time to the
    // last unit.
    CHECK_EQ(times.all, times.elapsed);
    CHECK_GT(times.system, 0);

    // The copy is taken before the child is made, so a child that had inherited the counts could
    // not show less than this.
    const MicrostateTimes parents = times;
    isolated(
        [&] {
          MicrostateTimes own{};
          inspect(Inspect::read_microstates, 0, &own);
          CHECK_EQ(own.all, own.elapsed);
          CHECK_LT(own.elapsed, parents.elapsed);
          CHECK_LT(own.user, parents.user);
        },
        "the child");

    rusage usage;
    CHECK_EQ(syscall(SYS_rusagesys, RUSAGE_GET, &usage), 0);
    // The seconds are widened before they are multiplied, as 32 bits would overflow after about
    // 2147 seconds. The usage is read later than `times`, so it may be larger but not smaller.
    CHECK_GE(hrtime_t{usage.ru_utime.tv_sec} * MICROSEC + usage.ru_utime.tv_usec, times.user / 1000);
  });
}
