// Catching, holding, queueing and waiting for signals.
#include <abi/mman.h>

#include "support.h"

namespace {

// The signals that have been handled, in order.
struct {
  // Index of the next free entry of info, which has room for 64: a case that takes more has to set
  // it back to 0 on the way. It is volatile because handlers change it while loops in the cases
  // read it.
  volatile int count;
  siginfo_t info[64];
  sigset_t held;  // during the last
} seen;

// Adding an empty set changes nothing, so the call serves to read the mask.
sigset_t held_now() {
  sigset_t set;
  sigprocmask(MaskChange::block, {}, &set);
  return set;
}

// Info is null when a signal came without any, as after a plain kill to a handler installed
// without ActionFlags::info. The count goes up last, because one case polls it from another LWP
// before it reads the entries.
void record(int sig, siginfo_t* info, ucontext_t*) {
  seen.info[seen.count] = info != nullptr ? *info : siginfo_t{.si_signo = sig, .si_code = SI_NOINFO};
  seen.held = held_now();
  seen.count = seen.count + 1;
}

bool equal(const sigset_t& a, const sigset_t& b) { return memcmp(&a, &b, sizeof a) == 0; }
// Goes to the process, not to one LWP. In a process with a single LWP that does not hold the
// signal, the handler has run by the time kill returns, and the checks after a raise count on
// that.
int raise(int sig) { return kill(getpid(), sig); }
int queue(pid_t pid, int sig, int value) { return syscall(SYS_sigqueue, pid, sig, value, SI_QUEUE); }

sigaction_t action_of(int sig) {
  sigaction_t action;
  syscall(SYS_sigaction, sig, nullptr, &action);
  return action;
}

sigset_t pending() {
  sigset_t set;
  syscall(SYS_sigpending, PendingQuery::held, &set);
  return set;
}

// Gives the signal's number, or an error number negated. With no timeout it waits until a signal
// comes. The set has to be held beforehand, or a handler may take the signal instead.
int accept(const sigset_t& set, siginfo_t* info = nullptr, const timespec* timeout = nullptr) {
  return syscall(SYS_sigtimedwait, &set, info, timeout);
}

// Keeps a different value in each frame. Returns how many frames found theirs again.
[[gnu::noinline]] uint32_t recurse(uint32_t depth, uint32_t seed) {
  uint32_t mine = seed * 31 + depth;
  // Makes the compiler assume that the value may have changed, so the comparison below is really
  // made, after the deeper frames have returned.
  asm volatile("" : "+r"(mine));
  // A frame adds 1 if its value survived, so an undamaged run gives depth + 1: recurse(2, 5) keeps
  // 157, 4868 and 150908 in its three frames and returns 3.
  return (depth == 0 ? 0 : recurse(depth - 1, mine)) + (mine == seed * 31 + depth);
}

alignas(8) char alternate_stack[32 * 1024];

}  // namespace

TEST("a handler runs with its mask and its sender's name, and its flags do what they say") {
  isolated([] {
    // SIGKILL cannot be held and drops out of the mask, while the signal being handled joins it.
    // So the handler sees SIGUSR1 and SIGTERM held.
    catch_signal(SIGUSR1, record, ActionFlags::info, signal_set({SIGTERM, SIGKILL}));
    raise(SIGUSR1);
    CHECK(seen.count == 1 && seen.info[0].si_code == SI_USER && seen.info[0].sender.pid == getpid());
    CHECK(equal(seen.held, signal_set({SIGUSR1, SIGTERM})));
    CHECK(held_now().signals.empty());

    // The first flag restores the default action on delivery; the second leaves the signal itself
    // out of the handler's mask, which is why nothing is held there.
    const ActionFlags once = ActionFlags::reset | ActionFlags::no_defer;
    for (const int sig : {SIGUSR2, SIGILL}) {
      catch_signal(sig, record, once);
      raise(sig);
      CHECK(seen.held.signals.empty() && seen.info[seen.count - 1].si_code == SI_NOINFO);
    }
    CHECK_EQ(action_of(SIGUSR2).sa_handler, SIG_DFL);
    CHECK_EQ(action_of(SIGILL).sa_flags, ActionFlags::no_defer);  // it is never reset
  });
}

TEST("held signals wait, come in their order, and go when ignored") {
  isolated([] {
    const sigset_t all = signal_set({SIGHUP, SIGUSR1, SIGPROF, SIGTERM});
    // With all four in the handlers' mask, none of them interrupts another, so the order in seen
    // is the order in which the kernel picked the signals.
    for (const int sig : {SIGHUP, SIGUSR1, SIGPROF, SIGTERM}) catch_signal(sig, record, ActionFlags::info, all);
    sigprocmask(MaskChange::set, all);
    // SIGUSR1 is sent twice but handled once: an ordinary signal that is already pending is not
    // kept a second time.
    for (const int sig : {SIGUSR1, SIGUSR1, SIGTERM, SIGHUP, SIGPROF}) raise(sig);
    CHECK(equal(pending(), all));
    // Ignoring a signal discards its pending instance, so three of the four are left to handle.
    set_disposition(SIGTERM, SIG_IGN);
    sigprocmask(MaskChange::unblock, all);
    REQUIRE_EQ(seen.count, 3);
    // SIGPROF goes ahead of the others. SIGHUP, with its lower number, then comes before SIGUSR1,
    // although it was sent later.
    CHECK(seen.info[0].si_signo == SIGPROF && seen.info[1].si_signo == SIGHUP && seen.info[2].si_signo == SIGUSR1);

    sigprocmask(MaskChange::set, signal_set({SIGTSTP, SIGCONT, SIGSTOP}));
    CHECK(equal(held_now(), signal_set({SIGTSTP, SIGCONT})));
    // A stop signal and SIGCONT discard each other's pending instances when they are sent, even
    // while held, so the last one sent is the one that stays.
    raise(SIGTSTP), raise(SIGCONT);
    CHECK(equal(pending(), signal_set({SIGCONT})));
    raise(SIGTSTP);
    CHECK(equal(pending(), signal_set({SIGTSTP})));
  });
}

TEST("bad requests are refused") {
  const sigaction_t misaligned{.sa_handler = 0x10002}, ignore{.sa_handler = SIG_IGN};
  // One byte too small, with valid flags; the next has a valid size and a wrong flag. Each can
  // thus be refused for one reason alone.
  const stack_t small{alternate_stack, MINSIGSTKSZ - 1, StackFlags::none};
  const stack_t claims_use{alternate_stack, MINSIGSTKSZ, StackFlags::on_stack};
  // SIGKILL cannot be waited for, which leaves this set empty.
  const sigset_t only_kill = signal_set({SIGKILL});
  const procset_t self = procset_of(idtype_t::pid, P_MYID);
  // Nanoseconds run from 0 to NANOSEC - 1, so this is the first value out of range.
  const timespec bad_time{0, NANOSEC};
  const signotify_id_t negative_index{.sn_pid = getpid(), .sn_index = -1};
  // The calls are made while the table is being built, from top to bottom and in the test's own
  // process. As they are all expected to fail, they should leave its dispositions, mask and stack
  // alone.
  const struct {
    const char* name;
    int result, error;
  } rows[] = {
      {"kill, negative", kill(getpid(), -1), EINVAL},
      {"kill, too large", kill(getpid(), MAXSIG + 1), EINVAL},
      {"kill, no process", kill(29999, 0), ESRCH},
      {"kill, no group", kill(INT32_MIN, 0), ESRCH},
      {"kill init", kill(1, SIGKILL), EPERM},
      {"lwp_kill, negative", syscall(SYS_lwp_kill, 1, -1), EINVAL},
      {"sigsendsys, negative", syscall(SYS_sigsendsys, &self, -1), EINVAL},
      {"sigqueue, negative", queue(getpid(), -1, 0), EINVAL},
      {"sigqueue, plain code", syscall(SYS_sigqueue, getpid(), SIGUSR1, 0, SI_USER), EINVAL},
      {"signotify, negative", syscall(SYS_signotify, NotifyCommand::send, nullptr, &negative_index), EINVAL},
      {"sigaction, 0", syscall(SYS_sigaction, 0, nullptr, nullptr), EINVAL},
      {"sigaction, SIGSTOP", syscall(SYS_sigaction, SIGSTOP, &ignore, nullptr), EINVAL},
      {"sigaction, misaligned", syscall(SYS_sigaction, SIGHUP, &misaligned, nullptr), EINVAL},
      {"sigaction, bad address", syscall(SYS_sigaction, SIGHUP, BAD_ADDRESS, nullptr), EFAULT},
      {"sigaltstack, small", syscall(SYS_sigaltstack, &small, nullptr), ENOMEM},
      {"sigaltstack, flags", syscall(SYS_sigaltstack, &claims_use, nullptr), EINVAL},
      {"sigprocmask, how", sigprocmask(MaskChange{4}, {}), EINVAL},
      {"sigtimedwait, empty", accept(only_kill), EINVAL},
      {"sigtimedwait, time", accept(signal_set({SIGHUP}), nullptr, &bad_time), EINVAL},
      {"signotifywait", syscall(SYS_signotifywait), EINVAL},
  };
  for (const auto& row : rows) CHECK_EQ(row.result, -row.error, row.name);
}

TEST("a signal needs its sender's permission, except SIGCONT within a session") {
  const Channel ready;
  // The message goes out after the group and the user id are set, so the checks below cannot meet
  // the target in its earlier state. A group of its own lets it be named as -target.
  const pid_t target = spawn([&] {
    set_group(0, 0);
    setuid(10);
    ready.send();
    sleep_for_ever();
  });
  ready.receive();
  isolated([=] {
    setuid(11);
    const procset_t of_user = procset_of(idtype_t::uid, 10);
    CHECK_EQ(kill(target, SIGTERM), -EPERM);
    // Signal 0 delivers nothing but still has its permission checked.
    CHECK_EQ(kill(-target, 0), -EPERM);
    CHECK_EQ(syscall(SYS_sigsendsys, &of_user, SIGTERM), -EPERM);
    CHECK_EQ(kill(target, SIGCONT), 0);
  });
  isolated([] {
    setuid(10);
    // A kill of -1 goes to whatever this user may signal. Ignoring SIGTERM keeps the sender alive
    // even if that includes itself.
    set_disposition(SIGTERM, SIG_IGN);
    CHECK_EQ(kill(-1, SIGTERM), 0);
  });
  CHECK_EQ(wait_for(target), SIGTERM);
}

TEST("handlers interrupt deep recursion on the alternate stack, and every frame survives") {
  const pid_t child = spawn([] {
    const stack_t stack{alternate_stack, sizeof alternate_stack, StackFlags::none};
    syscall(SYS_sigaltstack, &stack, nullptr);
    const SignalHandler handler = [](int, siginfo_t*, ucontext_t*) {
      stack_t now;
      // The difference is unsigned, so an address below the stack wraps to a huge number and one
      // comparison covers both ends.
      const auto here = uintptr_t(&now) - uintptr_t(alternate_stack);
      syscall(SYS_sigaltstack, nullptr, &now);
      CHECK(here < sizeof alternate_stack && now.ss_flags == StackFlags::on_stack && recurse(20, 5) == 21);
      // The stack cannot be replaced while a handler is running on it.
      CHECK_EQ(syscall(SYS_sigaltstack, &now, nullptr), -EPERM);
      // The handler does not call record, since the 200 signals awaited below would not fit into
      // its 64 entries.
      seen.count = seen.count + 1;
    };
    catch_signal(SIGUSR1, handler, ActionFlags::on_stack);
    // Keeps signalling the first LWP, the one with the alternate stack, until the process ends.
    start_lwp([](void*) {
      for (;;) syscall(SYS_lwp_kill, 1, SIGUSR1), yield();
    });
    // The depth goes round from 0 to 49, so signals land at many depths. Round 73 recurses to
    // depth 23 and must find 24 frames intact.
    for (uint32_t round = 0; seen.count < 200; round++) REQUIRE_EQ(recurse(round % 50, round), round % 50 + 1);
  });
  CHECK_EQ(wait_for(child), 0);

  const pid_t no_room = spawn([] {
    // Nothing is expected to be mapped here. The fault comes when the signal's frame has to be
    // written, and ends the process with SIGSEGV before record can run.
    const stack_t unmapped{reinterpret_cast<char*>(0x50000000), 8192, StackFlags::none};
    syscall(SYS_sigaltstack, &unmapped, nullptr);
    catch_signal(SIGUSR1, record, ActionFlags::on_stack);
    raise(SIGUSR1);
  });
  CHECK_EQ(wait_for(no_room) & ~WSTATUS_CORE, SIGSEGV);
  unlink("core");
}

TEST("queued values arrive in order, 32 at a time, and outlive their sender") {
  isolated([] {
    catch_signal(SIGRTMIN, record);
    sigprocmask(MaskChange::set, signal_set({SIGRTMIN}));
    // The sender has exited and been waited for when this returns, so what is handled below has
    // outlived it.
    isolated([] {
      for (int n = 0; n < 32; n++) CHECK_EQ(queue(getppid(), SIGRTMIN, n), 0);
      CHECK_EQ(queue(getppid(), SIGRTMIN, 32), -EAGAIN);
    });
    sigprocmask(MaskChange::set, {});
    REQUIRE_EQ(seen.count, 32);
    for (int n = 0; n < 32; n++) CHECK(seen.info[n].si_code == SI_QUEUE && seen.info[n].sender.value.sival_int == n);

    // SIGRTMIN is no longer held, so each value is handled at once and its entry is free for the
    // next; otherwise the 33rd would fail. Setting the count to 0 first keeps record in its first
    // slot.
    for (int n = 0; n < 100; n++) seen.count = 0, CHECK_EQ(queue(getpid(), SIGRTMIN, n), 0);  // entries come back
  });
}

TEST("sigtimedwait takes a signal without its handler, times out, or is interrupted by another") {
  isolated([] {
    const sigset_t set = signal_set({SIGUSR1});
    const timespec now{0, 0}, soon{0, 1'000'000}, never{INT32_MAX, 0};
    catch_signal(SIGUSR1, record);
    catch_signal(SIGUSR2, record);
    // SIGUSR1 is held and can be accepted. SIGUSR2 stays open, so its handler runs and cuts the
    // wait short with EINTR.
    sigprocmask(MaskChange::set, set);
    CHECK_EQ(accept(set, nullptr, &now), -EAGAIN);
    CHECK_EQ(accept(set, nullptr, &soon), -EAGAIN);
    siginfo_t info;
    queue(getpid(), SIGUSR1, 42);
    CHECK_EQ(accept(set, &info, &now), SIGUSR1);
    CHECK_EQ(info.sender.value.sival_int, 42);

    for (const int sig : {SIGUSR1, SIGUSR2}) {
      // Waiting until the parent sleeps makes the signal arrive during its wait, not before it.
      const pid_t sender = spawn([=] { await_sleep(getppid()), kill(getppid(), sig); });
      CHECK_EQ(accept(set, nullptr, &never), sig == SIGUSR1 ? SIGUSR1 : -EINTR);
      wait_for(sender);
    }
    // The accepted SIGUSR1 instances left no trace in seen, and the waits left the mask as it was.
    CHECK(seen.count == 1 && seen.info[0].si_signo == SIGUSR2 && equal(held_now(), set));
  });
}

TEST("signals that come together reach as many waiters, although the first was woken for them all") {
  isolated([] {
    // Static, so that the lambda for the new LWPs can use it without a capture.
    static constexpr sigset_t SET = signal_set({SIGRTMIN});
    catch_signal(SIGRTMIN, record);
    sigprocmask(MaskChange::set, SET);
    for (int round = 0; round < 20; round++) {
      id_t waiters[3];
      // The id is assigned while the arguments are evaluated, so each LWP is asleep in its wait
      // before the next one starts, and all three before the first signal is queued.
      for (id_t& lwp : waiters) await_sleep(getpid(), lwp = start_lwp([](void*) { CHECK_EQ(accept(SET), SIGRTMIN); }));
      // One signal for each waiter, back to back. As the waits have no timeout, a waiter passed
      // over would keep join_lwp from returning.
      for (const id_t lwp : waiters) queue(getpid(), SIGRTMIN, lwp);
      for (const id_t lwp : waiters) join_lwp(lwp);
    }
  });
}

TEST("sigsuspend puts the mask back, after a handler and after another LWP's fork, in parent and child") {
  isolated([] {
    const sigset_t outside = signal_set({SIGUSR1}), inside = signal_set({SIGTERM});
    catch_signal(SIGUSR1, record);
    sigprocmask(MaskChange::set, outside);
    // Stays pending while held. The mask given to sigsuspend lets it through, so the call returns
    // without needing another sender.
    raise(SIGUSR1);
    CHECK_EQ(syscall(SYS_sigsuspend, &inside), -EINTR);
    // During the handler the temporary mask applies, with the signal itself added; the former mask
    // is back once sigsuspend has returned.
    CHECK(equal(seen.held, signal_set({SIGUSR1, SIGTERM})) && equal(held_now(), outside));

    // No signal is sent this time: the fork itself ends the wait. The child has a copy of the
    // waiting LWP, which makes the same checks, and its exit status brings their outcome to the
    // parent.
    const id_t forker = start_lwp([](void*) {
      await_sleep(getpid());
      const pid_t child = fork();
      if (child > 0) CHECK_EQ(wait_for(child), 0);
    });
    CHECK_EQ(syscall(SYS_sigsuspend, &inside), -EINTR);
    CHECK(equal(held_now(), outside));
    join_lwp(forker);
  });
}

TEST("the older interface holds, releases, ignores and installs") {
  isolated([] {
    // The command and the signal's number travel together in one argument.
    const auto ssig = [](SsigCommand command, sighandler_t disposition = 0) {
      return syscall(SYS_signal, raw(command) | SIGUSR1, disposition);
    };
    CHECK_EQ(ssig(SsigCommand::hold), 0);
    raise(SIGUSR1);
    CHECK_EQ(ssig(SsigCommand::set, SIG_HOLD), SIG_HOLD);
    CHECK_EQ(ssig(SsigCommand::ignore), 0);
    // Ignoring has also released the signal, and the instance raised above is gone: its default
    // action would have ended the process.
    CHECK(held_now().signals.empty());
    CHECK_EQ(ssig(SsigCommand::signal, 0x10000), SIG_IGN);
    // A handler installed this way serves for one signal and does not hold it meanwhile.
    CHECK_EQ(action_of(SIGUSR1).sa_flags, ActionFlags::reset | ActionFlags::no_defer);
    CHECK_EQ(ssig(SsigCommand::set, 0x10001), -EINVAL);
    CHECK_EQ(ssig(SsigCommand{0x300}), -EINVAL);
  });
}

TEST("a notification is sent once, and only by a process that shares the memory of its id") {
  isolated([] {
    const MapFlags flags = MapFlags::shared | MapFlags::anon | MapFlags::modern;
    // Shared memory, so that the child below reaches the very same id as its parent and not a
    // copy.
    auto* id = reinterpret_cast<signotify_id_t*>(syscall(SYS_mmap, nullptr, 4096, Prot::read_write, flags, -1, 0));
    const siginfo_t info{.si_signo = SIGUSR1, .si_code = SI_MESGQ, .sender = {.value = {5}}};
    const auto notify = [&](NotifyCommand command, signotify_id_t* at) {
      return syscall(SYS_signotify, command, &info, at);
    };
    catch_signal(SIGUSR1, record);
    CHECK_EQ(notify(NotifyCommand::register_id, id), 0);
    CHECK_EQ(notify(NotifyCommand::register_id, id), -EBUSY);
    isolated([&] {
      // Taken before the notification is sent. The copy has the right contents in the wrong
      // memory, so it is refused; written back after the sending, it cannot revive a registration
      // that has been used up.
      signotify_id_t copy = *id;
      CHECK_EQ(notify(NotifyCommand::send, &copy), -EINVAL);
      CHECK_EQ(notify(NotifyCommand::send, id), 0);
      *id = copy;
      CHECK_EQ(notify(NotifyCommand::send, id), -EINVAL);
    });
    CHECK(seen.count == 1 && seen.info[0].sender.value.sival_int == 5);
    // Errors are negative, so the sum is 0 only if both calls succeed. A registration left behind
    // by a cancel would make the next one fail with EBUSY.
    for (int n = 0; n < 40; n++)
      CHECK_EQ(notify(NotifyCommand::register_id, id) + notify(NotifyCommand::cancel, id), 0);
    CHECK_EQ(seen.count, 1);
  });
}

TEST("the asynchronous-signal LWP collects the process's signals and hands them on") {
  isolated([] {
    static volatile id_t handled_by;
    catch_signal(SIGRTMIN, [](int sig, siginfo_t* info, ucontext_t* context) {
      handled_by = lwp_self();
      record(sig, info, context);
    });
    static id_t target;
    target = start_lwp(sleep_for_ever);
    const auto collect = [](void*) {
      CHECK_EQ(syscall(SYS_signotifywait), SIGRTMIN);
      // The change of user id is the go-ahead: the first LWP makes it after queueing both values,
      // and the whole process sees it.
      wait_until([] { return syscall(SYS_getuid) == 1; });  // both instances have been sent by then
      for (const int expected_more : {1, 0}) {
        // Starts at a value that neither answer has, so a call that stores nothing is noticed.
        int more = -1;
        CHECK_EQ(syscall(SYS_lwp_sigredirect, target, SIGRTMIN, &more), 0);
        CHECK_EQ(more, expected_more);
      }
      CHECK_EQ(syscall(SYS_lwp_sigredirect, target, SIGRTMIN, nullptr), -EINVAL);
    };
    const id_t collector = start_lwp(collect, nullptr, LwpCreateFlags::async_signals);
    // A process may have one such LWP. The first cannot have finished yet, since nothing has been
    // queued for it.
    CHECK_EQ(start_lwp(collect, nullptr, LwpCreateFlags::async_signals), -EINVAL);
    queue(getpid(), SIGRTMIN, 1);
    queue(getpid(), SIGRTMIN, 2);
    setuid(1);
    join_lwp(collector);
    // Redirecting only passes a signal on; the target runs the handler in its own time.
    wait_until([] { return seen.count == 2; });
    CHECK(handled_by == target && seen.info[0].sender.value.sival_int == 1 && seen.info[1].sender.value.sival_int == 2);
  });
}

TEST("a guarded wait in the kernel ends only for the signals that end programs, and puts off the others and stops") {
  const pid_t child = spawn([] {
    for (const int sig : {SIGINT, SIGUSR1, SIGTERM}) catch_signal(sig, record);
    // SIGSTOP is in the answer, so the stop was still outstanding when the wait ended.
    CHECK_EQ(inspect(Inspect::guarded_sleep), signal_set({SIGINT, SIGUSR1, SIGSTOP, SIGTERM}).signals.words[0]);
    CHECK(seen.count == 3 && held_now().signals.empty());
  });
  // The child has to be asleep again before the next signal goes out, so that each one meets the
  // wait and not the way into it.
  for (const int sig : {SIGINT, SIGUSR1, SIGSTOP, SIGTERM}) await_sleep(child), kill(child, sig);
  CHECK_EQ(await_change(child, WaitFlags::stopped).child.status, SIGSTOP);
  kill(child, SIGCONT);
  CHECK_EQ(wait_for(child), 0);
}

TEST("a driver's reference to a process signals it, and is harmless once it has gone") {
  const pid_t child = spawn([] {
    inspect(Inspect::remember_caller);
    // The stop tells the parent that the reference has been taken, and keeps the process in being
    // until it is used.
    kill(getpid(), SIGSTOP);
  });
  await_change(child, WaitFlags::stopped);
  CHECK_EQ(inspect(Inspect::signal_remembered, 0, SIGKILL), 1);
  CHECK_EQ(wait_for(child), SIGKILL);
  // The child has been waited for and no longer exists, so the reference finds nobody to signal.
  CHECK_EQ(inspect(Inspect::signal_remembered, 0, SIGKILL), 0);
}
