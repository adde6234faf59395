// Callouts, soft calls, task queues and callbacks.
#include <kplt/atomic.h>
#include <os/defer/callb.h>
#include <os/defer/softcall.h>
#include <os/defer/taskq.h>
#include <os/sync/semaphore.h>
#include <os/sync/sleepq.h>

#include "support.h"

// Exercises timeouts, soft calls, task queues and the callback table through counters that the
// deferred functions raise. A Gate holds such a function on a semaphore once its entry is counted,
// so that a test can look at the system in the middle of the work and then let it go on. Calls
// that are expected to block are made from Background threads, and a test waits until such a
// thread sleeps before it takes the step that should wake it. The global declared here is changed
// by the dynamic queue test, which puts the old value back.
extern "C" int taskq_thread_timeout;

namespace {

// The increment is atomic because parallel dispatchers and several queue threads can run this on
// one counter at the same time.
void count(void* counter) { atomic_add(static_cast<int*>(counter), 1); }

// A task that blocks until it is let through.
struct Gate {
  ksema_t open{};
  int entered = 0;
  int left = 0;

  // The entry is counted before the block and the exit after it, so entered == 1 with left == 0
  // means that the function is held inside. Each sema_v lets one caller through.
  static void pass(void* arg) {
    auto* gate = static_cast<Gate*>(arg);
    count(&gate->entered);
    sema_p(&gate->open);
    count(&gate->left);
  }
};

}  // namespace

TEST("callouts of both kinds run once, and never before their tick") {
  struct Call {
    clock_t due;
    int runs;
  };
  auto calls = KmemBuffer<Call>::zeroed(200);
  const auto ring = [](void* arg) {
    auto* call = static_cast<Call*>(arg);
    CHECK_LE(ticks_until(call->due), 0);
    count(&call->runs);
  };
  on_every_processor([&](int id) {
    for (size_t i = id; i < calls.count(); i += ncpus) {
      // The delays run from -2 to 10: for i = 0 the unsigned result wraps and becomes -2 as a
      // clock_t, and i = 12 gives 10.
      const clock_t ticks = i % 13 - 2;
      // A delay of zero or less is held to the next tick. The due time is stored before the
      // callout is armed, since the function reads it.
      calls[i].due = ticks_from_now(max(ticks, 1));
      (i % 8 < 4 ? timeout : realtime_timeout)(ring, &calls[i], ticks);
    }
  });
  for (Call& call : calls) await([&] { return call.runs != 0; });
  // The extra ticks give a callout that wrongly runs twice the time to show it.
  delay(3);
  for (Call& call : calls) CHECK_EQ(call.runs, 1);
}

TEST("untimeout tells what was left, and waits for a function that is running") {
  OnProcessor stay{0};
  int runs = 0;
  const clock_t earliest = ticks_from_now(16384);
  const timeout_id_t longest_short = timeout(count, &runs, 16384), shortest_long = timeout(count, &runs, 16385);
  // The ids shifted down give 1 for 16384 ticks and 3 for 16385, so the border between short and
  // long lies between these two delays.
  CHECK(longest_short >> 29 == 1 && shortest_long >> 29 == 3);
  for (const timeout_id_t pending : {longest_short, shortest_long}) {
    const clock_t left = untimeout(pending);
    // The lower bound holds for both callouts because earliest was taken before either was armed.
    CHECK(left >= ticks_until(earliest) && left <= 16385);
  }
  CHECK(untimeout(longest_short) == -1 && untimeout(0) == -1 && runs == 0);

  Gate gate;
  const timeout_id_t id = timeout(Gate::pass, &gate, 1);
  await([&] { return gate.entered == 1; });
  // untimeout has to sleep here until the function is out of the gate; left == 1 on its return
  // proves that it waited. The gate is opened only once this thread is seen asleep.
  Background canceller{[&] { CHECK(untimeout(id) == -1 && gate.left == 1); }};
  await([&] { return canceller.thread()->t_state == ThreadState::sleeping; });
  sema_v(&gate.open);
}

TEST("a pending soft call is not queued twice") {
  int first = 0, second = 0;
  {
    // The raised level keeps this processor from taking the soft interrupt until all three calls
    // have been made.
    LevelGuard masked{DISP_LEVEL};
    for (int* counter : {&first, &first, &second}) softcall(count, counter);
  }
  await([&] { return second == 1; });
  // Another processor's soft interrupt may have run the first in between.
  await([&] { return first >= 1; });
  CHECK_LE(first, 2);
}

TEST("a static queue keeps order, refuses beyond its limit, and holds its tasks while suspended") {
  // These are static because in_order captures nothing and is passed as a plain function pointer.
  static int last;
  static taskq_t* tq;
  tq = taskq_create("test", 1, minclsyspri, 2, 5, TaskqFlags::prepopulate);
  const auto in_order = [](void* n) { CHECK(reinterpret_cast<int>(n) == ++last && taskq_member(tq, curthread)); };
  taskq_suspend(tq);
  // Nothing drains the suspended queue, so tasks 1 to 5 fill it to its limit, and the sixth, which
  // may not sleep, gets 0.
  for (int n = 1; n <= 6; n++) {
    CHECK_EQ(taskq_dispatch(tq, in_order, reinterpret_cast<void*>(n), TaskFlags::no_sleep) != 0, n <= 5);
  }
  // A dispatch that may sleep is held back for at least hz ticks at the limit and then accepted,
  // though the queue is still suspended and no task has run.
  const clock_t throttled_until = ticks_from_now(hz);
  taskq_dispatch(tq, in_order, reinterpret_cast<void*>(6), TaskFlags::sleep);
  CHECK(ticks_until(throttled_until) <= 0 && last == 0 && taskq_suspended(tq));
  taskq_resume(tq);
  taskq_destroy(tq);
  CHECK_EQ(last, 6);
}

TEST("a dynamic queue grows under blocking tasks, releases every waiter, and shrinks again") {
  constexpr int TASKS = 10;
  const int usual_timeout = std::exchange(taskq_thread_timeout, 1);
  taskq_t* tq = taskq_create("test", TASKS, minclsyspri, 0, INT_MAX, TaskqFlags::dynamic);
  const auto threads = [&] {
    // The lock keeps the ring of all threads unchanged during the walk.
    MutexGuard guard{pidlock};
    int members = 0;
    for (kthread_t& t : ring<&kthread_t::t_next>(allthreads))
      members += taskq_member(tq, &t) && t.t_state == ThreadState::sleeping;
    return members;
  };
  Gate gate;
  // With no_queue a task is accepted only if a thread can take it at once, and as each one blocks
  // in the gate, ten tasks need ten threads.
  for (int n = 0; n < TASKS; n++) CHECK_NE(taskq_dispatch(tq, Gate::pass, &gate, TaskFlags::no_queue), 0);
  await([&] { return gate.entered == TASKS; });
  {
    const auto wait = [&] {
      taskq_wait(tq);
      CHECK_EQ(gate.left, TASKS);
    };
    Background a{wait}, b{wait};
    // Both waiters must be asleep before the gate opens, or the release of more than one would go
    // untested.
    await([&] { return a.thread()->t_state == ThreadState::sleeping && b.thread()->t_state == ThreadState::sleeping; });
    for (int n = 0; n < TASKS; n++) sema_v(&gate.open);
  }
  await([&] { return threads() == 1; });
  taskq_thread_timeout = usual_timeout;
  taskq_destroy(tq);
}

TEST("queues made, flooded from four processors and destroyed run every task and leave nothing") {
  const uint64_t queues = buffers_in_use("taskq_cache");
  for (int round = 0; round < 12; round++) {
    // The flags go through 0 to 7 and then 0 to 3 again, which covers every combination of the
    // three lowest bits.
    taskq_t* tq = taskq_create("test", 6, minclsyspri, 4, INT_MAX, TaskqFlags(round % 8));
    int runs = 0;
    in_parallel(4, [&](int) {
      for (int n = 0; n < 200; n++) taskq_dispatch(tq, count, &runs, TaskFlags::sleep);
    });
    // No taskq_wait comes first: the destroy itself must finish all 4 * 200 tasks, which still use
    // the local counter.
    taskq_destroy(tq);
    CHECK_EQ(runs, 800);
  }
  CHECK_EQ(buffers_in_use("taskq_cache"), queues);
}

TEST("a callback deleted while two runs of its class are at it leaves the rest to be run") {
  constexpr CallbClass CLASS = CallbClass::before_unmount;
  Gate gate;
  int rest = 0;
  const callb_id_t last =
      callb_add([](void* runs, int) { return count(runs), false; }, &rest, CLASS, "a name that is too long to be kept");
  const callb_id_t first = callb_add([](void* arg, int) { return Gate::pass(arg), true; }, &gate, CLASS, "first");
  {
    // The callback that returns false ends up as the result, by its name cut to 23 characters.
    const auto run = [] { CHECK_TEXT(callb_execute_class(CLASS, 0), "a name that is too long"); };
    Background running{run};
    running.await_sleep_on(&gate.open);
    Background waiting{run};
    await([&] { return waiting.thread()->t_state == ThreadState::sleeping; });
    Background deleting{[&] { callb_delete(first); }};
    await([&] { return deleting.thread()->t_state == ThreadState::sleeping; });
    sema_v(&gate.open);
  }
  // Both runs reached the second callback, but only one entered the first: the other run slept
  // until it was deleted. A second entry would have hung, since the gate is opened once.
  CHECK(rest == 2 && gate.entered == 1);
  callb_delete(last);
  CHECK_EQ(callb_execute_class(CLASS, 0), nullptr);
}

TEST("nothing is added to a locked table of callbacks") {
  callb_id_t id = nullptr;
  callb_lock_table();
  {
    Background adding{[&] { id = callb_add(callb_generic_cpr_safe, nullptr, CallbClass::before_unmount, "late"); }};
    // The test of id ends the wait if the add wrongly succeeds, so the next check fails instead of
    // the test hanging.
    await([&] { return adding.thread()->t_sobj_ops == &cv_sobj_ops || id != nullptr; });
    CHECK_EQ(id, nullptr);
    callb_unlock_table();
  }
  callb_delete(id);
}

TEST("a daemon does no work between a checkpoint and the resume") {
  kmutex_t lock{};
  kcondvar_t work{};
  callb_cpr_t handshake;
  bool worked = false;
  Background daemon{[&] {
    callb_cpr_init(&handshake, &lock, "test daemon");
    mutex_enter(&lock);
    callb_cpr_wait(&handshake, &work);
    worked = true;
    callb_cpr_exit(&handshake);
  }};
  daemon.await_sleep_on(&work);
  // The daemon sleeps in callb_cpr_wait at this point, which is where a checkpoint may find it.
  CHECK(callb_generic_cpr(&handshake, CALLB_CHECKPOINT));
  cv_signal(&work);
  // The signal gets the daemon out of its wait for work but not past the checkpoint: it sleeps
  // again, now on the stop condition, until the resume.
  daemon.await_sleep_on(&handshake.cc_stop_cv);
  const char* name;
  CHECK(callb_is_stopped(daemon.thread(), &name) && strings_equal(name, "test daemon") && !worked);
  CHECK(!callb_is_stopped(curthread, &name), "it never registered");
  callb_generic_cpr(&handshake, CALLB_RESUME);
}
