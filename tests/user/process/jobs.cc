// Process groups, sessions, job control, and the news that a parent gets of its children.
#include <tests/fixtures/process/report.h>

#include "support.h"

namespace {

constexpr WaitFlags STOP_OR_CONTINUE = WaitFlags::stopped | WaitFlags::continued;

int group_call(GroupCommand command, pid_t pid = 0) { return syscall(SYS_setpgrp, command, pid); }

// Takes one report and then looks again without waiting: si_signo of 0 there proves that the
// change was reported once.
void expect_change(pid_t child, ChildStatus code, int sig) {
  const siginfo_t info = await_change(child, STOP_OR_CONTINUE);
  CHECK_EQ(info.si_code, code);
  CHECK_EQ(info.child.status, sig);
  CHECK_EQ(await_change(child, STOP_OR_CONTINUE | WaitFlags::no_hang).si_signo, 0);
}

volatile int reaped;

// Reaps the very child that the signal names, so a second signal for the same child would fail the
// check.
void reap_announced_child(int, siginfo_t* info, ucontext_t*) {
  CHECK_EQ(wait_for(info->child.pid), exited(info->child.status));
  reaped = reaped + 1;
}

}  // namespace

TEST("groups and sessions change hands only as the rules allow") {
  isolated([] {
    const Channel ready;
    const pid_t self = getpid();
    const pid_t plain = spawn([] { sleep_for_ever(); });
    const pid_t leader = spawn([&] {
      ready.send(group_call(GroupCommand::new_session));
      sleep_for_ever();
    });
    CHECK_EQ(ready.receive(), leader);
    const pid_t execed = spawn([] {
      const char* const argv[] = {nullptr};
      execve(REPORT_PROGRAM, argv);
    });
    // Once it has exited, it has surely done its exec. keep_status leaves it as a zombie, so its
    // id still names a child for the check below.
    await_change(execed, WaitFlags::exited | WaitFlags::keep_status);

    CHECK_EQ(set_group(execed, 0), -EACCES);
    CHECK_EQ(set_group(leader, 0), -EPERM);
    CHECK_EQ(set_group(plain, leader), -EPERM);
    CHECK_EQ(set_group(plain, self), -EPERM);  // there is no such group yet
    CHECK_EQ(set_group(getppid(), 0), -ESRCH);
    CHECK_EQ(set_group(plain, -1), -EINVAL);
    CHECK_EQ(group_call(GroupCommand::get_session, leader), leader);

    CHECK_EQ(set_group(0, 0), 0);
    CHECK_EQ(set_group(plain, self), 0);
    CHECK_EQ(group_call(GroupCommand::get_group, plain), self);
    CHECK_EQ(group_call(GroupCommand::new_session), -EPERM);
    // try_new_session reports a refusal by returning the current session, here still the one
    // shared with the parent. With plain gone from the group, the later try succeeds and returns
    // the caller's own id.
    CHECK_EQ(group_call(GroupCommand::try_new_session), group_call(GroupCommand::get_session, getppid()));
    kill_and_reap(plain);
    CHECK_EQ(group_call(GroupCommand::try_new_session), self);
    kill_and_reap(leader);
    wait_for(execed);
  });
}

TEST("a process of three LWPs stops whole and continues, each reported once, and can be killed while stopped") {
  const pid_t child = spawn([] {
    // In its own group, with a parent in another group of the same session, the child is not
    // orphaned; otherwise SIGTSTP would not stop it.
    set_group(0, 0);
    start_lwp(spin_for_ever);
    start_lwp(sleep_for_ever);
    for (;;) getpid();
  });
  await_sleep(child, 3);
  for (int round = 0; round < 50; round++) {
    const int sig = round % 2 == 0 ? SIGSTOP : SIGTSTP;
    kill(child, sig);
    expect_change(child, ChildStatus::stopped, sig);
    for (const id_t lwp : {1, 2, 3}) CHECK_EQ(inspect(Inspect::is_stopped, child, lwp), JOB_CONTROL);
    kill(child, SIGCONT);
    expect_change(child, ChildStatus::continued, SIGCONT);
  }
  kill(child, SIGSTOP);
  expect_change(child, ChildStatus::stopped, SIGSTOP);
  kill_and_reap(child);
}

TEST("stops race with continues, forks and the coming and going of LWPs, and the last one always holds") {
  const pid_t child = spawn([] {
    for (;;) {
      const id_t passer = start_lwp([](void*) {});
      const pid_t grandchild = fork1([] {});
      if (grandchild > 0) wait_for(grandchild);
      join_lwp(passer);
    }
  });
  for (int round = 0; round < 100; round++) {
    // Up to three pairs of stop and continue come first, none when round is a multiple of 4; the
    // SIGSTOP after them must win.
    for (int race = 0; race < round % 4; race++) kill(child, SIGSTOP), yield(), kill(child, SIGCONT);
    kill(child, SIGSTOP);
    CHECK_EQ(await_change(child, WaitFlags::stopped).si_code, ChildStatus::stopped);
    kill(child, SIGCONT);
    yield();
  }
  kill_and_reap(child);
}

TEST("a stopped group that is orphaned is hung up and continued, and then ignores terminal stops") {
  static const Channel* news;
  const Channel channel;
  // A handler cannot capture, so it reaches the channel through this pointer, which must be set
  // before the forks that copy it.
  news = &channel;
  isolated([] {
    const pid_t job = spawn([] {
      set_group(0, 0);
      catch_signal(SIGHUP, [](int sig, siginfo_t*, ucontext_t*) { news->send(sig); });
      kill(getpid(), SIGTSTP);
      kill(getpid(), SIGTSTP);
      news->send(0);
    });
    // The job must have stopped before its parent ends, since it is the end of that parent that
    // orphans a stopped group.
    CHECK_EQ(await_change(job, WaitFlags::stopped).child.status, SIGTSTP);
  });
  CHECK_EQ(channel.receive(), SIGHUP);
  // The 0 arrives only if the second SIGTSTP did not stop the job.
  CHECK_EQ(channel.receive(), 0);
  // NOLINTNEXTLINE(clang-analyzer-core.StackAddressEscape): only the child used `news`, and it has gone
}

TEST("every exit brings its own SIGCLD, however many come at once or before there is a handler") {
  isolated([] {
    constexpr int CHILDREN = 20;
    const Channel start;
    // A zombie from before there was a handler: its SIGCLD must come when the handler is set,
    // which is why reaped is 1 straight after.
    await_change(spawn([] { exit(99); }), WaitFlags::exited | WaitFlags::keep_status);
    for (int n = 1; n < CHILDREN; n++) REQUIRE(spawn([&] { exit(start.receive()); }) > 0);
    catch_signal(SIGCLD, reap_announced_child);
    CHECK_EQ(reaped, 1);
    for (int n = 1; n < CHILDREN; n++) start.send(n);
    wait_until([] { return reaped == CHILDREN; });
  });
}

TEST("a wait can take its child's SIGCLD along, which makes way for the next child's") {
  isolated([] {
    reaped = 0;
    catch_signal(SIGCLD, reap_announced_child);
    // Both signals are held back until the first child's has been taken along with its status.
    // Only the second child's then arrives, so reaped ends at 1.
    sigprocmask(MaskChange::set, signal_set({SIGCLD}));
    pid_t children[2];
    for (pid_t& child : children) await_change(child = spawn([] {}), WaitFlags::exited | WaitFlags::keep_status);
    await_change(children[0], WaitFlags::exited | WaitFlags::drop_sigcld);
    sigprocmask(MaskChange::set, {});
    CHECK_EQ(reaped, 1);
    CHECK_EQ(kill(children[1], 0), -ESRCH);
  });
}

TEST("a parent that ignores SIGCLD has no zombies, old or new") {
  isolated([] {
    const pid_t zombie = spawn([] {});
    await_change(zombie, WaitFlags::exited | WaitFlags::keep_status);
    set_disposition(SIGCLD, SIG_IGN);
    CHECK_EQ(kill(zombie, 0), -ESRCH);
    // The sleep makes it likely that the wait below begins first; it must then end without a
    // status when the last child goes.
    spawn([] { sleep_ms(10); });
    int status;
    CHECK_EQ(wait(&status), -ECHILD);
  });
}
