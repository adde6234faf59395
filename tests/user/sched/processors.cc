// Binding, taking processors off line, locality groups, and the record that an LWP shares with the scheduler.
#include <user/lib/lwp.h>
#include <user/lib/signals.h>

#include "support.h"

namespace {

using enum idtype_t;
using enum ProcessorState;

// The slot belongs to the LWP that asks, so a child has to call this itself and not use a pointer
// taken before the spawn. Asking again returns the same slot.
sc_shared_t* own_slot() {
  sc_shared_t* slot = nullptr;
  CHECK_EQ(schedctl(SchedctlFlags::state | SchedctlFlags::preempt, &slot), 0);
  return slot;
}

struct Spinner {
  processorid_t cpu;
  uint32_t laps;
};

// Keeps saying where it runs.
pid_t spinner(volatile Spinner* report) {
  return spawn([=] {
    const sc_shared_t* slot = own_slot();
    for (;;) {
      // The processor is stored before the lap is counted, so a reader who sees the count move
      // knows that a report came first.
      report->cpu = slot->sc_cpu;
      report->laps = report->laps + 1;
    }
  });
}

// Where it is now, not where it was.
processorid_t where(const volatile Spinner* report) {
  const uint32_t before = report->laps;
  // One new lap is not enough, because its processor may have been read before the sample. If
  // before is 10, lap 11 may carry an old report, but by 13 whole laps have begun and ended since.
  // The unsigned difference stays right when the counter wraps.
  CHECK(eventually([=] { return report->laps - before > 2; }));
  return report->cpu;
}

// The call that moves a thread returns before the thread has gone.
bool comes_to(const volatile Spinner* report, processorid_t id) {
  return eventually([=] { return where(report) == id; });
}

bool is_mapped(const void* address) {
  Residency ignored;
  // The address is rounded down to its page, 0x12345 to 0x12000 for example, as mincore needs an
  // aligned start. Whether the page is resident does not matter; success alone says that it is
  // mapped.
  return mincore(reinterpret_cast<void*>(syscall_word(address) & -4096), 1, &ignored) == 0;
}

}  // namespace

TEST("a bound process runs on its processor, and is charged for it") {
  for (processorid_t id = 0; id < PROCESSORS; id++) {
    spawn([=] {
      const sc_shared_t* slot = own_slot();
      // A thread that binds itself has to be on the new processor when the call returns, as the
      // loop below checks from its first step. Moving another thread gives no such promise, see
      // comes_to.
      CHECK_EQ(processor_bind(pid, P_MYID, id), 0);
      // Goes on until 10 ticks of user time are charged. The clock is read once in 100,000 checks,
      // so most of the time is spent in user mode and counts.
      for (tms used{}; used.tms_utime < 10; times(&used)) {
        for (int n = 0; n < 100'000; n++) REQUIRE(slot->sc_cpu == id && slot->sc_state == SCHEDCTL_RUNNING);
      }
    });
  }
  int status;
  while (wait(&status) > 0) CHECK_EQ(status, 0);
  tms used;
  times(&used);
  // tms_cutime covers only children that have been waited for, so it is read after the loop above.
  // Four processors with 10 ticks each make at least 40.
  CHECK_GE(used.tms_cutime, PROCESSORS * 10);
}

TEST("bindings are checked, reported, inherited, and applied to whole tasks") {
  const pid_t foreign = sleeper(200);
  as_user(100, [=] {
    // 9 is no processor here, so BIND_NONE below must have been written by the call.
    processorid_t previous = 9;
    CHECK_EQ(processor_bind(lwpid, P_MYID, 2, &previous), 0);
    CHECK_EQ(previous, BIND_NONE);
    // The binding was made for a single LWP, and a process forked from that LWP must start out
    // with it.
    as_user(100, [] {
      processorid_t inherited;
      CHECK_EQ(processor_bind(pid, P_MYID, BIND_QUERY, &inherited), 0);
      CHECK_EQ(inherited, 2);
    });
    CHECK_EQ(processor_bind(pid, foreign, 1), -EPERM);
    CHECK_EQ(processor_bind(pid, 29999, 1), -ESRCH);
    CHECK_EQ(processor_bind(lwpid, 77, 1), -ESRCH);
    CHECK_EQ(processor_bind(taskid, 5000, 1), -ESRCH);
    CHECK_EQ(processor_bind(uid, 100, 1), -EINVAL);
    // Valid numbers run from 0 to 3, so PROCESSORS is the first one past the end.
    for (const processorid_t id : {-3, PROCESSORS, INT32_MAX}) CHECK_EQ(processor_bind(pid, P_MYID, id), -EINVAL);
    CHECK_EQ(p_online(1, query), online);
    CHECK_EQ(p_online(1, offline), -EPERM);
  });
  // The sleeper was forked from this process and shares its task and project, so binding either
  // reaches it. This process is bound too, and the last call of each round frees both.
  for (const idtype_t type : {taskid, projid}) {
    processorid_t now;
    CHECK_EQ(processor_bind(type, P_MYID, 1), 0);
    processor_bind(pid, foreign, BIND_QUERY, &now);
    CHECK_EQ(now, 1);
    CHECK_EQ(processor_bind(type, P_MYID, BIND_NONE), 0);
  }
  end_children({foreign});
}

TEST("a processor goes off line only without bound threads, and its work moves") {
  volatile Spinner* report = shared_with_children<Spinner>();
  const pid_t child = spinner(report);
  CHECK_EQ(processor_bind(pid, child, 2), 0);
  CHECK(comes_to(report, 2));
  CHECK_EQ(p_online(2, offline), -EBUSY);
  CHECK_EQ(p_online(2, query), online);

  processor_bind(pid, child, BIND_NONE);
  // The answer is the state before the change, hence online for a processor that has just gone
  // off. Processor 2 can go now that the child is no longer bound to it.
  for (const processorid_t id : {2, 0, 1}) CHECK_EQ(p_online(id, offline), online);
  CHECK_EQ(where(report), 3);
  CHECK_EQ(processor_bind(pid, child, 2), -EINVAL);
  // Processor 3 is the last one on line. It may not go, and may not stop taking interrupts either,
  // since no other could take over.
  CHECK_EQ(p_online(3, offline), -EBUSY);
  CHECK_EQ(p_online(3, no_interrupts), -EBUSY);
  test_note("the clock and the console have moved");

  processor_info_t info;
  CHECK_EQ(syscall(SYS_processor_info, 0, &info), 0);
  CHECK_EQ(info.pi_state, offline);
  CHECK_EQ(p_online(0, no_interrupts), offline);
  // A processor without interrupts still runs threads, so this binding succeeds where one to an
  // off-line processor was refused.
  CHECK_EQ(processor_bind(pid, child, 0), 0);
  CHECK(comes_to(report, 0));
  CHECK_EQ(p_online(0, online), no_interrupts);
  // Processor 3 never went away and 0 came back above, so these two complete the set for the tests
  // that follow.
  for (const processorid_t id : {1, 2}) CHECK_EQ(p_online(id, online), offline);
  end_children({child});
}

TEST("processors come and go under forks, sleeps, timers and bindings") {
  volatile bool* stop = shared_with_children<bool>();
  for (int worker = 0; worker < 6; worker++) {
    spawn([=] {
      // The timer below sends SIGALRM every 3 milliseconds, which would kill the worker if it were
      // not ignored.
      set_disposition(SIGALRM, SIG_IGN);
      timer_settime(timer_create(CLOCK_HIGHRES), {{0, 3'000'000}, {0, 1}});
      for (int n = 0; !*stop; n++) {
        // Workers 0 and 3 fork, 1 and 4 sleep, 2 and 5 just yield. Worker 4 also binds itself: n
        // of 0, 2, 4 and 6 picks processors 0 to 3, and odd n unbinds, so that it does not block
        // one for good. Its result is not checked, because the processor may be off line.
        if (worker % 3 == 0) CHECK_EQ(wait_for(spawn([] {})), 0);
        if (worker % 3 == 1) sleep_ms(1);
        if (worker == 4) processor_bind(lwpid, P_MYID, n % 2 == 0 ? n / 2 % PROCESSORS : BIND_NONE);
        yield();
      }
    });
  }
  int changes = 0;
  for (int n = 0; n < 120; n++) {
    // Step 0 stops interrupts on processor 0, step 1 takes 2 off line, step 2 puts 0 on line, step
    // 3 takes 3 off line. The previous state is positive, so more than 0 means that the change was
    // made.
    const int result = p_online(n * 7 / 3 % PROCESSORS, n % 3 == 2 ? online : n % 5 == 0 ? no_interrupts : offline);
    CHECK(result > 0 || result == -EBUSY);
    changes += result > 0;
    // After steps 3, 7, 11 and 15 processors 0, 1, 2 and 3 are put on line in turn, which keeps
    // the changes above from running out of processors to take away.
    if (n % 4 == 3) p_online(n / 4 % PROCESSORS, online);
  }
  *stop = true;
  int status;
  while (wait(&status) > 0) CHECK_EQ(status, 0);
  for (processorid_t id = 0; id < PROCESSORS; id++) CHECK_GT(p_online(id, online), 0);
  // 40 of the 120 steps ask for online, so those alone cannot satisfy this; some processor must
  // really have been taken away or had its interrupts stopped.
  CHECK_GT(changes, 40);
}

TEST("the snapshot of the locality groups holds the processors on line, at the caller's own addresses") {
  static uint32_t buffer[64];
  const auto& header = *reinterpret_cast<lgrp_snapshot_header_t*>(buffer);
  for (const int cpus : {PROCESSORS, PROCESSORS - 1}) {
    const int size = lgrpsys(LgrpCall::snapshot, 0);
    // Four processors make 68 + 28 + 16 + 12 = 124 bytes, three make 120. Both fit the 256 bytes
    // of the buffer, which is declared in words to be aligned for the structures read from it.
    REQUIRE_EQ(size, 68 + 28 + 4 * cpus + 3 * 4);
    CHECK_EQ(lgrpsys(LgrpCall::snapshot, size - 1, buffer), -EAGAIN);
    REQUIRE_EQ(lgrpsys(LgrpCall::snapshot, size, buffer), size);
    // The snapshot holds plain pointers into the caller's buffer, not offsets, so it can be
    // followed as it stands but would not survive being copied elsewhere.
    CHECK_EQ(header.ss_magic, buffer);
    CHECK_EQ(header.ss_gen, lgrpsys(LgrpCall::generation, LgrpView::system));
    CHECK_EQ(*reinterpret_cast<uint32_t*>(header.ss_lgrpset), 1);

    const auto& group = *reinterpret_cast<lgrp_info_t*>(header.ss_info);
    CHECK_EQ(group.info_children, header.ss_magic + size - 4);
    CHECK(group.info_mem_free > 0 && group.info_mem_free < group.info_mem_install);
    int seen = 0;
    for (int n = 0; n < group.info_ncpus; n++) seen |= 1 << reinterpret_cast<int*>(group.info_cpuids)[n];
    // Four processors must give the bits 0b1111, three 0b0111.
    CHECK_EQ(seen, (1 << cpus) - 1);
    // The first round takes the last processor off line for the second, which expects one fewer,
    // and the second brings it back. The order of the two counts in the loop matters.
    p_online(PROCESSORS - 1, cpus == PROCESSORS ? offline : online);
  }
}

TEST("affinities are kept for each LWP, and checked") {
  const pid_t foreign = sleeper(200);
  as_user(100, [=] {
    const auto call = [](LgrpCall which, lgrp_affinity_args args) { return lgrpsys(which, 0, &args); };
    const id_t other = start_lwp([](void*) { syscall(SYS_pause); });
    // The whole process is set first and the other LWP after it. In the reverse order the first
    // call's strong would be overwritten by weak.
    CHECK_EQ(call(LgrpCall::set_affinity, {pid, P_MYID, 0, LgrpAffinity::weak}), 0);
    CHECK_EQ(call(LgrpCall::set_affinity, {lwpid, other, 0, LgrpAffinity::strong}), 0);
    CHECK_EQ(call(LgrpCall::get_affinity, {lwpid, P_MYID}), LgrpAffinity::weak);
    CHECK_EQ(call(LgrpCall::get_affinity, {lwpid, other}), LgrpAffinity::strong);
    CHECK_EQ(lgrpsys(LgrpCall::home, lwpid, other), 0);

    CHECK_EQ(call(LgrpCall::set_affinity, {pid, P_MYID, 0, LgrpAffinity{0x20}}), -EINVAL);
    CHECK_EQ(call(LgrpCall::set_affinity, {pid, P_MYID, 1}), -ESRCH);
    CHECK_EQ(call(LgrpCall::get_affinity, {pid, P_MYID, -1}), -EINVAL);
    CHECK_EQ(call(LgrpCall::set_affinity, {pid, foreign, 0, LgrpAffinity::weak}), -EPERM);
    CHECK_EQ(lgrpsys(LgrpCall::latency, 0, 1), -ESRCH);
  });
  end_children({foreign});
}

TEST("LWPs share a page of slots, reuse those of the dead, and do not pass it to a child") {
  as_user(100, [] {
    CHECK_EQ(schedctl(SchedctlFlags{0x20}), -EINVAL);
    CHECK_EQ(schedctl(SchedctlFlags::door | SchedctlFlags::state), -EINVAL);
    CHECK_EQ(schedctl(SchedctlFlags::door), -EINVAL);

    sc_shared_t* mine = own_slot();
    CHECK_EQ(own_slot(), mine);
    sc_shared_t* theirs[2];
    // Each LWP is joined before the next one starts, so the second finds the first one's slot
    // free. The reference lets it write its address straight into the array.
    for (sc_shared_t*& slot : theirs) {
      join_lwp(start_lwp([](void* out) { *static_cast<sc_shared_t**>(out) = own_slot(); }, &slot));
    }
    CHECK_EQ(theirs[0], mine + 1);
    CHECK_EQ(theirs[1], theirs[0]);

    as_user(100, [=] {
      // Has to come before own_slot, which maps a page for this process and might put it at the
      // same address.
      CHECK(!is_mapped(mine));
      CHECK_EQ(own_slot()->sc_state, SCHEDCTL_RUNNING);
    });
  });
}

TEST("an LWP that asks not to be preempted is told to yield, and cannot keep the processor") {
  as_user(100, [] {
    volatile Spinner* rival = shared_with_children<Spinner>();
    // Done before the spawn, so that the rival inherits the binding and the two have to share one
    // processor.
    processor_bind(pid, P_MYID, 1);
    const pid_t child = spinner(rival);
    sc_shared_t* slot = own_slot();
    slot->sc_preemptctl.sc_nopreempt = 1;
    while (slot->sc_preemptctl.sc_yield == 0) continue;
    // Spins without yielding: the rival can move on only if the processor is taken away in spite
    // of sc_nopreempt. Sleeping here would give it up freely and prove nothing.
    for (const uint32_t before = rival->laps; rival->laps == before;) continue;
    slot->sc_preemptctl.sc_nopreempt = 0;
    yield();
    CHECK_EQ(slot->sc_preemptctl.sc_yield, 0);
    end_children({child});
  });
}

TEST("a process hears when its last LWP blocks") {
  as_user(0, [] {
    // Static because the handler is a lambda without captures and could not reach a local
    // variable.
    static volatile int heard;
    catch_signal(
        SIGWAITING, [](int, siginfo_t*, ucontext_t*) { heard = 1; }, ActionFlags::when_waiting);
    CHECK_EQ(schedctl(SchedctlFlags::block), 0);
    // The only LWP blocks here, which raises SIGWAITING. The signal ends the sleep with -EINTR
    // long before the 60 seconds are over.
    CHECK_EQ(nanosleep({60, 0}), -EINTR);
    CHECK(heard);
  });
}
