// Cyclics, and what runs from them at the timer's level: error queues and profiling.
#include <kplt/atomic.h>
#include <kplt/partition.h>
#include <os/debug/lockstat.h>
#include <os/defer/cyclic.h>
#include <os/defer/errorq.h>
#include <os/sync/sleepq.h>

#include "support.h"

namespace {

// Nanoseconds per second over milliseconds per second, which is 1000000 ns.
constexpr hrtime_t MILLISECOND = NANOSEC / MILLISEC;

// A cyclic that counts its calls, and can say how many it should have had.
struct Ticker {
  cyclic_id_t id;
  hrtime_t start;
  hrtime_t interval;
  // Also tells which expiry is next: with n calls made, the next is due at start + n * interval.
  uint32_t calls;
  processorid_t last_cpu;
  bool fell_behind;  // the host stalled for so long that calls may rightly have been dropped

  // Clears the counts and puts the first expiry one interval ahead. The fields are set before
  // cyclic_add, since the handler may run at once. It keeps a pointer to the Ticker, which must
  // not move until the cyclic is removed.
  void add(cyc_level_t level, hrtime_t every) {
    *this = {.start = gethrtime() + every, .interval = every};
    const cyc_handler_t handler{tick, this, level};
    const cyc_time_t when{start, interval};
    id = cyclic_add(&handler, &when);
  }

  static void tick(void* arg) {
    auto* self = static_cast<Ticker*>(arg);
    // With a start of 100 ms, an interval of 10 ms and three calls made, this one is due at 130
    // ms. A negative result would mean that it came early.
    const hrtime_t lateness = gethrtime() - (self->start + self->calls * self->interval);
    CHECK_GE(lateness, 0);
    // More than a second late, expiries may be skipped, and the count can no longer be held
    // against the clock.
    if (lateness > NANOSEC) self->fell_behind = true;
    self->last_cpu = curcpu()->cpu_id;
    membar_producer();  // whoever sees the call counted sees the rest
    self->calls++;
  }

  // Waits until it has caught up with this moment, which it never would if calls had been lost.
  void await_all_calls() const {
    // Asking for at least one new call keeps a cyclic that has stopped from passing, and makes
    // last_cpu current.
    const uint32_t before = read_once(calls);
    await([&] { return calls > before && (fell_behind || start + calls * interval > gethrtime()); });
  }
};

}  // namespace

TEST("cyclics of every level keep their counts through growth, binding and a processor going off line") {
  auto tickers = KmemBuffer<Ticker>::zeroed(18);
  const auto all_keep_count = [&] {
    // The lock is given up for the wait and taken again afterwards, as the calls around this need
    // it held.
    Unlocked unlocked{cpu_lock};
    for (const Ticker& ticker : tickers) ticker.await_all_calls();
  };
  MutexGuard guard{cpu_lock};
  for (size_t i = 0; i < tickers.count(); i++) {
    // Six cyclics for each of the three levels, with intervals from 5 to 22 ms so that their
    // expiries keep changing order.
    tickers[i].add(cyc_level_t(i % 3), (5 + i) * MILLISECOND);
    cyclic_bind(tickers[i].id, cpu[3], nullptr);
  }
  all_keep_count();
  for (const Ticker& ticker : tickers) CHECK_EQ(ticker.last_cpu, 3);
  // Cyclics bound to the processor cannot be moved elsewhere, so it has to stay on line.
  CHECK_EQ(cpu_offline(cpu[3]), EBUSY);

  for (const Ticker& ticker : tickers) cyclic_bind(ticker.id, nullptr, cpu[3]->cpu_part);
  for (const Ticker& ticker : tickers) cyclic_bind(ticker.id, cpu[3], nullptr);
  // With the last binding gone they are free to move, and the same request now succeeds.
  for (const Ticker& ticker : tickers) cyclic_bind(ticker.id, nullptr, nullptr);
  CHECK_EQ(cpu_offline(cpu[3]), 0);
  all_keep_count();
  for (const Ticker& ticker : tickers) CHECK_NE(ticker.last_cpu, 3);
  CHECK_EQ(cpu_online(cpu[3]), 0);

  cyclic_suspend();
  cyclic_resume();
  all_keep_count();
  for (Ticker& ticker : tickers) {
    cyclic_remove(ticker.id);
    // Cleared only after the removal, when no call can be under way. Any later call would show as
    // a nonzero count.
    ticker.calls = 0;
  }
  delay(5);
  for (const Ticker& ticker : tickers) CHECK_EQ(ticker.calls, 0);
}

TEST("a cyclic leaves a processor that takes no interrupts, or that leaves its partition, unless it is bound there") {
  Ticker ticker;
  MutexGuard guard{cpu_lock};
  // Where the cyclic runs now, judged by a call made after the question was asked.
  const auto home = [&] {
    Unlocked unlocked{cpu_lock};
    ticker.await_all_calls();
    return ticker.last_cpu;
  };
  cpupart_t* part = cpu[1]->cpu_part;
  ticker.add(cyc_level_t::lock, 10 * MILLISECOND);
  cyclic_bind(ticker.id, cpu[1], part);
  CHECK(!cyclic_move_out(cpu[1]) && home() == 1);
  // Bound to the partition alone, it may go to any other processor there, so moving it out now
  // works.
  cyclic_bind(ticker.id, nullptr, part);
  CHECK(cyclic_move_out(cpu[1]) && home() != 1);

  cyclic_bind(ticker.id, cpu[1], nullptr);
  cpu_intr_disable(cpu[1]);
  // Offering another processor must not draw away a cyclic that is bound to this one.
  cyclic_move_in(cpu[2]);
  CHECK_EQ(home(), 1);
  cyclic_bind(ticker.id, nullptr, nullptr);
  CHECK_NE(home(), 1);
  cpu_intr_enable(cpu[1]);

  // As if it had been the last of its partition, with nowhere to send the cyclic.
  cyclic_bind(ticker.id, cpu[1], part);
  // Going through the processor first puts the cyclic on processor 1, and this then lifts that
  // binding without moving it.
  cyclic_bind(ticker.id, nullptr, part);
  // The flag is changed directly because cpu_intr_disable would move the cyclic away. Here it must
  // still be on processor 1 when processor 2 is offered.
  cpu[1]->cpu_flags &= ~CpuFlags::interrupts_enabled;
  cyclic_move_in(cpu[2]);
  cpu[1]->cpu_flags |= CpuFlags::interrupts_enabled;
  CHECK_EQ(home(), 2);
  cyclic_remove(ticker.id);
}

TEST("removal waits for the calls that a blocked soft level still owes") {
  static kmutex_t obstacle;
  static uint32_t begun, finished;
  const auto call = [](void*) {
    // Counted before the lock is tried, so begun runs ahead of finished while a call is blocked.
    write_once(begun, begun + 1);
    MutexGuard passing{obstacle};
    finished++;
  };
  // No sleeping here: the blocked level is also the one that ends delays.
  const auto spin_until = [](auto holds) {
    while (!holds()) compiler_barrier();
  };
  cyclic_id_t id;
  MutexGuard in_the_way{obstacle};
  // Expiries were due 45, 35, 25, 15 and 5 ms ago.
  const cyc_time_t when{gethrtime() - 45 * MILLISECOND, 10 * MILLISECOND};  // five are past
  {
    // Released again before the remover starts, which needs this lock itself.
    MutexGuard guard{cpu_lock};
    const cyc_handler_t handler{call, nullptr, cyc_level_t::low};
    id = cyclic_add(&handler, &when);
  }
  spin_until([] { return begun != 0; });
  // From a second behind, the backlog is dropped and only one call is certain.
  const uint32_t owed = gethrtime() - when.cyt_when < NANOSEC ? 5 : 1;  // after a long stall they are skipped
  {
    Background remover{[&] {
      MutexGuard guard{cpu_lock};
      cyclic_remove(id);
      CHECK(finished >= owed && finished == begun);
      // The removal is over, so a call that came later would make this nonzero again for the final
      // check.
      begun = 0;
    }};
    // Asleep on a semaphore, the remover is waiting for the owed calls. Letting go of the obstacle
    // earlier would leave nothing to wait for.
    spin_until([&] { return remover.thread()->t_sobj_ops == &sema_sobj_ops; });
    in_the_way.unlock();
  }
  delay(3);
  CHECK_EQ(begun, 0);
}

TEST("a cyclic moves off a processor that takes its timer and the cross-call that moves it only together") {
  // A thread on processor 2 keeps interrupts out for longer than the cyclic's interval, again and again, as a halt or
  // a stalled host does. Whenever it lets them in, the expiry and the removal's cross-call are both due.
  constexpr int STALLS = 300;
  static int stalls_left;
  // Processor 2 is about to be stalled, and this thread has to keep running to ask for the move.
  OnProcessor away{0};
  Ticker ticker;
  {
    MutexGuard guard{cpu_lock};
    ticker.add(cyc_level_t::low, MILLISECOND);
    cyclic_bind(ticker.id, cpu[2], nullptr);
  }
  ticker.await_all_calls();
  REQUIRE_EQ(ticker.last_cpu, 2);
  write_once(stalls_left, STALLS);
  Background staller{[] {
    OnProcessor here{2};
    for (; read_once(stalls_left) > 0; write_once(stalls_left, stalls_left - 1)) {
      const int level = spl8();
      // The argument is in microseconds, so this lasts 3 ms, three intervals of the cyclic.
      drv_usecwait(3 * MILLISEC);
      splx(level);
    }
  }};
  // At least one stall has ended, so the move below starts while they are going on.
  await([] { return read_once(stalls_left) < STALLS; });
  {
    MutexGuard guard{cpu_lock};
    cyclic_bind(ticker.id, cpu[1], nullptr);
    CHECK_GT(read_once(stalls_left), 0);  // it did not have to wait for the stalls to end
    cyclic_remove(ticker.id);
  }
  // Ends the loop early. A stall still under way may take the count to -1, which stops it as well.
  write_once(stalls_left, 0);
}

TEST("a cyclic far behind skips its backlog, and one meant to fire once does") {
  int calls = 0;
  const cyc_handler_t handler{[](void* counter) { ++*static_cast<int*>(counter); }, &calls, cyc_level_t::high};
  // The first is 1000 s behind with an interval of 100 s, so about ten expiries are past, yet one
  // call must do for them. The second has an interval too long to expire again.
  for (const cyc_time_t when : {cyc_time_t{gethrtime() - hrtime_t{1000} * NANOSEC, hrtime_t{100} * NANOSEC},
                                cyc_time_t{gethrtime(), INT64_MAX}}) {
    MutexGuard guard{cpu_lock};
    calls = 0;
    const cyclic_id_t id = cyclic_add(&handler, &when);
    await([&] { return calls != 0; });
    // Removed before the count is checked, so no further call can change it.
    cyclic_remove(id);
    CHECK_EQ(calls, 1);
  }
}

TEST("reports from every processor's timer are each drained once, in order, or counted as dropped") {
  struct Report {
    uint32_t cpu;
    uint32_t serial;
    // Left out of the length given to errorq_dispatch and set to all ones by the sender. The drain
    // must find zeros there, not the sender's bytes nor those of an earlier report.
    uint32_t padding;
  };
  static uint32_t sent[NCPU], last_seen[NCPU], seen, offline_calls;
  static errorq_t* queue;
  const auto drain = [](void*, const void* data) {
    const auto* report = static_cast<const Report*>(data);
    // Serials of one processor start at 1 and must rise. Gaps are allowed, because reports may be
    // dropped, but repeats and reversals are not.
    CHECK(report->serial > std::exchange(last_seen[report->cpu], report->serial) && report->padding == 0);
    seen++;
  };
  // Room for six reports against bursts of eight, so that some are certain to be dropped.
  queue = errorq_create("test_errors", drain, nullptr, 6, sizeof(Report), 2, ErrorqFlags::none);
  REQUIRE(queue != nullptr);

  const cyc_omni_handler_t producers{
      .cyo_online =
          [](void*, cpu_t* cp, cyc_handler_t* handler, cyc_time_t* when) {
            const auto produce = [](void* home) {
              CHECK_EQ(home, curcpu());
              for (int burst = 0; burst < 8; burst++) {
                const Report report{uint32_t(curcpu()->cpu_id), ++sent[curcpu()->cpu_id], ~0u};
                errorq_dispatch(queue, &report, offsetof(Report, padding), ErrorqDelivery::async);
              }
            };
            *handler = {produce, cp, cyc_level_t::high};
            *when = {0, 2 * MILLISECOND};
          },
      .cyo_offline = [](void*, cpu_t*, void*) { offline_calls++; },
  };
  {
    MutexGuard guard{cpu_lock};
    const cyclic_id_t id = cyclic_add_omni(&producers);
    // The online handler runs a second time for this processor. The serials carry on because sent
    // is static.
    CHECK(cpu_offline(cpu[2]) == 0 && cpu_online(cpu[2]) == 0);
    for (const uint32_t& count : sent) await([&] { return count > 2000; });
    cyclic_remove(id);
  }
  // Everything queued has to be delivered before seen can be compared with the statistics.
  errorq_drain(queue);
  uint64_t dropped, logged;
  kstat_read_named("kplt", 0, "test_errors", "dropped", &dropped);
  kstat_read_named("kplt", 0, "test_errors", "logged", &logged);
  // One offline call came from taking processor 2 off line, the others from removing the cyclic on
  // each processor.
  CHECK(seen == logged && dropped != 0 && offline_calls == NCPU + 1);
  CHECK_EQ(seen + dropped, sent[0] + sent[1] + sent[2] + sent[3]);
  errorq_destroy(queue);
}

TEST("the profiling interrupt reports from every processor") {
  static uint32_t samples[NCPU];
  // The hook is in place before its event is enabled, and is put back only after the event is off,
  // so that a sample never meets the wrong one.
  lockstat_record_op = [](const void*, const void*, LockEvent event, uintptr_t, hrtime_t) {
    CHECK(event == LockEvent::profile && lockstat_depth() == 1);
    samples[curcpu()->cpu_id]++;
  };
  lockstat_event[raw(LockEvent::profile)] = LockProbes::record;
  lockstat_interrupt_on(5 * MILLISECOND);
  for (const uint32_t& count : samples) await([&] { return count > 5; });
  lockstat_interrupt_off();
  lockstat_event[raw(LockEvent::profile)] = LockProbes::none;
  lockstat_record_op = lockstat_record_nop;
  // No thread may still be counted as inside a probe once the profiling has ended.
  CHECK_EQ(lockstat_active_threads(), 0);
}
