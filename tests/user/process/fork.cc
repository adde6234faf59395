// Making processes, ending them, and waiting for them.
#include <abi/system.h>
#include <abi/timer.h>

#include "support.h"

namespace {

// The default initializers run, in this order, when an object is made, so declaring a Counts is
// what takes the snapshot; where it stands in a test decides what it measures.
struct Counts {
  int processes = inspect(Inspect::processes);
  int threads = inspect(Inspect::live_threads);
  int credential_references = inspect(Inspect::credential_references);
  int free_pages = syscall(SYS_sysconfig, ConfigName::free_pages);
};

// Runs in a forked worker, which can report only through its exit status: 1 when a spawned child
// ended wrongly, 2 when the vfork child could not be made or did not end with 0.
void make_children(int rounds) {
  const char* const argv[] = {"/bin/echo", nullptr};
  dup2(open("/dev/null", O_WRONLY), STDOUT);
  for (int round = 0; round < rounds; round++) {
    if (wait_for(spawn([=] { exit(round); })) != exited(round % 256)) exit(1);
    const pid_t borrower = vfork();
    if (borrower == 0) {
      if (round % 2 == 0) execve(argv[0], argv);
      exit(0);
    }
    if (borrower < 0 || wait_for(borrower) != 0) exit(2);
  }
}

// Six workers of 60 rounds with two children each make 6 + 6 * 60 * 2 = 726 processes, which is
// what the margins in the last test are measured against.
void storm() {
  pid_t workers[6];
  for (pid_t& worker : workers) worker = spawn([] { make_children(60); });
  for (const pid_t worker : workers) CHECK_EQ(wait_for(worker), 0);
}

}  // namespace

TEST("a status says how the child ended") {
  // Only the low eight bits of the code survive, moved up a byte: 0x103 becomes 0x03 and then
  // 0x300. A death by signal leaves the bare signal number instead.
  CHECK_EQ(wait_for(spawn([] { exit(0x103); })), 0x300);
  CHECK_EQ(wait_for(spawn([] { kill(getpid(), SIGKILL); })), SIGKILL);
  CHECK_EQ(wait_for(spawn([] { kill(getpid(), SIGTERM); })), SIGTERM);
  CHECK_EQ(wait_for(spawn([] { syscall(SYS_lwp_exit); })), 0);
  const pid_t crasher = spawn([] {
    chdir("/tmp");
    *static_cast<volatile int*>(BAD_ADDRESS) = 0;
  });
  // 0x80 says that a core was written, and 0x0b is SIGSEGV.
  CHECK_EQ(wait_for(crasher), 0x8b);
  CHECK_EQ(unlink("/tmp/core"), 0);
  int status;
  CHECK_EQ(wait(&status), -ECHILD);
}

TEST("waitsys chooses children, can leave a status in place, and does not wait for what cannot come") {
  const pid_t sleeper = spawn([] { sleep_for_ever(); });
  const pid_t quitter = spawn([] { exit(7); });
  for (int look = 0; look < 2; look++) {
    const siginfo_t info = await_change(quitter, WaitFlags::exited | WaitFlags::keep_status);
    CHECK(info.si_signo == SIGCLD && info.si_code == raw(ChildStatus::exited));
    CHECK(info.child.pid == quitter && info.child.status == 7);
  }
  // A zombie can no longer stop, so the call must fail at once instead of sleeping.
  CHECK_EQ(await_change(quitter, WaitFlags::stopped).si_errno, -ECHILD);
  CHECK_EQ(await_change(sleeper, WaitFlags::exited | WaitFlags::no_hang).si_signo, 0);
  CHECK_EQ(await_change(getpid(), WaitFlags::exited).si_errno, -ECHILD);
  CHECK_EQ(await_change(sleeper, WaitFlags::none).si_errno, -EINVAL);
  CHECK_EQ(await_change(sleeper, WaitFlags{0x10}).si_errno, -EINVAL);
  CHECK_EQ(await_change(-5, WaitFlags::exited).si_errno, -EINVAL);
  CHECK_EQ(syscall(SYS_waitsys, idtype_t::uid, 0, nullptr, WaitFlags::exited), -EINVAL);

  siginfo_t info;
  // Both children are in this process's group, but the sleeper has no exit to report, so the
  // quitter is chosen. Without keep_status this look reaps it.
  CHECK_EQ(syscall(SYS_waitsys, idtype_t::pgid, getpid(), &info, WaitFlags::exited), 0);
  CHECK_EQ(info.child.pid, quitter);
  kill_and_reap(sleeper);
}

TEST("a parent's wait ends with EINTR for a caught signal, and with the status for its child's death") {
  isolated([] {
    catch_signal(SIGUSR1, [](int, siginfo_t*, ucontext_t*) {});
    const pid_t parent = getpid();
    const pid_t sleeper = spawn([] { sleep_for_ever(); });
    const pid_t helper = spawn([=] {
      await_sleep(parent);
      kill(parent, SIGUSR1);
      await_sleep(parent);
      kill(sleeper, SIGKILL);
    });
    siginfo_t info{};
    CHECK_EQ(syscall(SYS_waitsys, idtype_t::pid, sleeper, &info, WaitFlags::exited), -EINTR);
    CHECK_EQ(syscall(SYS_waitsys, idtype_t::pid, sleeper, &info, WaitFlags::exited), 0);
    CHECK(info.child.pid == sleeper && info.si_code == raw(ChildStatus::killed) && info.child.status == SIGKILL);
    CHECK_EQ(wait_for(helper), 0);
  });
}

TEST("a vfork child has its parent's memory, and the parent waits for it even when signalled") {
  static volatile int steps;
  isolated([] {
    // The handler must run after the child's last step: 1 * 10 + 2 = 12. Run while the child still
    // slept, it would make 2, which the child would then overwrite with 1.
    catch_signal(SIGUSR1, [](int, siginfo_t*, ucontext_t*) { steps = steps * 10 + 2; });
    const pid_t child = vfork();
    if (child == 0) {
      kill(getppid(), SIGUSR1);
      sleep_ms(30);
      steps = 1;
      exit(0);
    }
    CHECK_EQ(steps, 12);
    CHECK_EQ(wait_for(child), 0);
  });
}

TEST("orphans go to init, and their times to their nearest living ancestor") {
  const Channel to_orphan, from_orphan;
  const int processes = inspect(Inspect::processes);
  isolated([&] {
    spawn([] {});  // a zombie, or soon one
    spawn([&] {
      // Held here until the parent has gone, so the time used below cannot be handed on through
      // that parent.
      to_orphan.receive();
      tms used{};
      while (used.tms_utime + used.tms_stime < 5) syscall(SYS_times, &used);
      from_orphan.send(getppid());
    });
  });
  // Taken after the isolated process has ended and before the orphan is let go, so the difference
  // holds the orphan's ticks but not the earlier work.
  tms before, after;
  syscall(SYS_times, &before);
  to_orphan.send();
  CHECK_EQ(from_orphan.receive(), 1);
  // The count is back only when the orphan has been reaped, and by then its times have been passed
  // on.
  wait_until([=] { return inspect(Inspect::processes) == processes; });
  syscall(SYS_times, &after);
  CHECK_GE(after.tms_cutime + after.tms_cstime, before.tms_cutime + before.tms_cstime + 5);
}

TEST("a user meets his limit of processes, and gets it back; the superuser has none") {
  constexpr uid_t USER = 77;
  constexpr int LIMIT = 12;
  constexpr int REFUSALS = 20;
  const auto fill = [](int most) {
    pid_t children[2 * LIMIT];
    int count = 0;
    while (count < most && (children[count] = spawn([] { sleep_for_ever(); })) > 0) count++;
    if (count < most) {
      CHECK_EQ(children[count], -EAGAIN);
      // A refused child gives back the hold it took on the credential: a leak would show once for each refusal.
      const int held = inspect(Inspect::credential_references);
      int refused = 0;
      for (int n = 0; n < REFUSALS; n++) refused += spawn([] {}) == -EAGAIN;
      CHECK_EQ(refused, REFUSALS);
      CHECK_LE(inspect(Inspect::credential_references), held);
    }
    for (int n = 0; n < count; n++) kill_and_reap(children[n]);
    return count;
  };
  isolated([&] {
    setuid(USER);
    // The process itself counts towards the limit, so 12 leaves room for 11 children. The second
    // call shows that reaping them gave the room back.
    CHECK_EQ(fill(2 * LIMIT), LIMIT - 1);
    CHECK_EQ(fill(2 * LIMIT), LIMIT - 1);
  });
  CHECK_EQ(inspect(Inspect::processes_of_user, 0, USER), 0);
  CHECK_EQ(fill(2 * LIMIT), 2 * LIMIT);
}

TEST("ids wrap, stepping over those of living processes and of groups whose leader has gone") {
  const Channel channel;
  const pid_t leader = spawn([&] {
    // The group must exist before the fork, so that the member is born into it and keeps the
    // leader's id in use as a group id after the leader has been reaped.
    set_group(0, 0);
    channel.send(spawn([] { sleep_for_ever(); }));
  });
  const pid_t member = channel.receive();
  CHECK_EQ(wait_for(leader), 0);
  const int processes = inspect(Inspect::processes);

  const pid_t limit = syscall(SYS_sysconfig, ConfigName::max_pid);
  for (int n = 0; n < limit + 10; n++) {
    const pid_t child = spawn([] {});
    REQUIRE(child > 3 && child < limit && child != leader && child != member);
    wait_for(child);
  }
  CHECK_EQ(kill(-leader, SIGKILL), 0);
  wait_until([=] { return inspect(Inspect::processes) == processes - 1; });
}

TEST("a storm of fork, vfork, exec and wait leaves everything as it was") {
  storm();  // fills the caches
  const Counts before;
  storm();
  const Counts after;
  CHECK_EQ(after.processes, before.processes);
  CHECK_EQ(after.threads, before.threads);
  // Dead threads keep their credentials and stacks until the reaper has a batch. A leak would be one for each child.
  CHECK_LT(after.credential_references, before.credential_references + 60);
  // With 726 processes to each storm, even one page lost for each would go past 500.
  CHECK_GT(after.free_pages, before.free_pages - 500);
}
