// Cross-calls, timers, interrupt levels, register windows and fault recovery.
#include <kplt/copy.h>
#include <kplt/interrupt.h>
#include <os/defer/cyclic.h>
#include <os/sync/semaphore.h>
#include <os/time/clock.h>
#include <tests/check.h>
#include <tests/kernel/threads.h>

namespace {

// Keeps a different value in each frame's registers across the call.
[[gnu::noinline]] uint32_t recurse(uint32_t depth, uint32_t seed) {
  uint32_t mine = seed * 31 + depth;
  asm volatile("" : "+r"(mine));
  const uint32_t below = depth == 0 ? 0 : recurse(depth - 1, mine);
  return below + (mine == seed * 31 + depth);
}

hrtime_t in_nanoseconds(const timestruc_t& time) { return hrtime_t{time.tv_sec} * NANOSEC + time.tv_nsec; }

hrtime_t time_of_day() {
  timestruc_t now;
  gethrestime(&now);
  return in_nanoseconds(now);
}

hrtime_t time_of_day_at(hrtime_t when) {
  timestruc_t then;
  gethrestime_at(when, &then);
  return in_nanoseconds(then);
}

// A thread on processor 1 and one on processor 2 wake each other, after pauses of every length up to 40 µs, so that
// each wake-up finds the other processor going idle, about to halt, or halted. A lost one hangs the suite.
void wake_back_and_forth(int rounds) {
  ksema_t there{}, back{};
  sema_init(&there, 0);
  sema_init(&back, 0);
  in_parallel(2, [&](int id) {
    OnProcessor stay{1 + id};
    for (int round = 0; round < rounds; round++) {
      if (id == 0) {
        sema_p(&there);
        sema_v(&back);
      } else {
        drv_usecwait(round % 41);
        sema_v(&there);
        sema_p(&back);
      }
    }
  });
}

}  // namespace

TEST("a thread woken for an idle processor runs there, whether it halted or held back an interrupt") {
  wake_back_and_forth(2000);

  // An interrupt thread of processor 1 blocks on a mutex that this thread holds, and an interrupt of a lower level
  // comes behind it: processor 1 goes idle with that one pending and masked, which ends any halt at once.
  static kmutex_t lock;
  static bool lower_ran;
  SoftInterrupt* blocking = add_soft_interrupt(
      4, [](caddr_t) { return INTERRUPT_CLAIMED; }, nullptr, &lock);
  SoftInterrupt* lower = add_soft_interrupt(
      2,
      [](caddr_t) {
        write_once(lower_ran, true);
        return INTERRUPT_CLAIMED;
      },
      nullptr);
  MutexGuard guard{lock};
  {
    OnProcessor stay{1};
    trigger_soft_interrupt(blocking);
    trigger_soft_interrupt(lower);
  }
  {
    OnProcessor away{2};
    wake_back_and_forth(500);
    CHECK(!read_once(lower_ran));
  }
  guard.unlock();
  while (!read_once(lower_ran)) delay(1);
  remove_soft_interrupt(lower);
  remove_soft_interrupt(blocking);
}

// A thread on processor 3 is woken from processor 1 again and again, so that processor 3 keeps choosing it. Meanwhile a
// thread on processor 2 wakes one that has to wait behind it there, and so tells an idle processor, the next one round
// from 2, that there is work to take elsewhere. The telling looks whether processor 3 is idle and then tells it,
// without its lock; cross-calls from processor 0 hold processor 2 up between the two, now and then, for long enough
// that processor 3 can choose its thread in between. What the telling sets must not say that the chosen thread has been
// asked to give way: a later request to preempt it would take itself for a repeat, and send the processor no poke.
TEST("a processor that has chosen a thread is asked to preempt it only by whoever tells that thread") {
  constexpr processorid_t HOLDER = 0, WAKER = 1, TELLER = 2, CHOOSER = 3;
  constexpr int ROUNDS = 20'000;
  ksema_t chosen_go{}, chosen_back{}, waiter_go{}, waiter_back{};
  for (ksema_t* sp : {&chosen_go, &chosen_back, &waiter_go, &waiter_back}) sema_init(sp, 0);
  bool done = false;
  int unannounced = 0;
  in_parallel(5, [&](int id) {
    if (id == 0) {
      OnProcessor stay{CHOOSER};
      for (int round = 0; round < ROUNDS; round++) {
        sema_p(&chosen_go);
        for (int look = 0; look < 20; look++) {
          cpu_t* cp = curcpu();
          SpinGuard as_a_request_is_made{cp->cpu_disp.disp_lock, DISP_LEVEL};
          if (!cp->cpu_runrun) {
            curthread->_tu._t_astflag = 0;  // no request is outstanding; a kernel thread never reads it
          } else if (!curthread->_tu._t_astflag) {
            unannounced++;
          }
        }
        sema_v(&chosen_back);
      }
    } else if (id == 1) {
      OnProcessor stay{WAKER};
      for (int round = 0; round < ROUNDS; round++) {
        sema_v(&chosen_go);
        sema_p(&chosen_back);
      }
      write_once(done, true);
    } else if (id == 4) {
      OnProcessor stay{HOLDER};
      while (!read_once(done)) {
        cross_call(
            cpuset_t{1} << TELLER, [](void*) { drv_usecwait(4); }, nullptr);
        drv_usecwait(8);
      }
    } else {
      OnProcessor stay{TELLER};  // the teller and the waiter take turns there
      while (!read_once(done)) {
        if (id == 2) {
          sema_v(&waiter_go);
          sema_p(&waiter_back);
        } else {
          sema_p(&waiter_go);
          sema_v(&waiter_back);
        }
      }
      sema_v(id == 2 ? &waiter_go : &waiter_back);  // the other may be waiting for one more turn
    }
  });
  CHECK_EQ(unannounced, 0);
}

TEST("processors that cross-call each other at once all get through") {
  constexpr int ROUNDS = 200;
  static uint32_t calls[NCPU];
  on_every_processor([](int) {
    for (int round = 0; round < ROUNDS; round++)
      cross_call(
          ~0u, [](void*) { calls[curcpu()->cpu_id]++; }, nullptr);
  });
  for (const uint32_t count : calls) CHECK_EQ(count, 4 * ROUNDS);
}

TEST("each processor's timer fires, never early, while deep recursion goes on under it") {
  constexpr hrtime_t INTERVAL = NANOSEC / 1000;
  static uint32_t fired[NCPU];
  static hrtime_t start;
  static bool early;
  const cyc_omni_handler_t omni = {.cyo_online = [](void*, cpu_t*, cyc_handler_t* handler, cyc_time_t* when) {
    handler->cyh_func = [](void*) { early |= gethrtime() < start + INTERVAL * fired[curcpu()->cpu_id]++; };
    handler->cyh_level = cyc_level_t::high;
    *when = {start, INTERVAL};
  }};

  MutexGuard guard{cpu_lock};
  start = gethrtime() + INTERVAL;
  const cyclic_id_t id = cyclic_add_omni(&omni);
  guard.unlock();
  on_every_processor([](int cpu_id) {
    while (read_once(fired[cpu_id]) < 100) REQUIRE_EQ(recurse(100, cpu_id), 101);
  });
  guard.lock();
  cyclic_remove(id);
  CHECK(!early);
}

// Past a wrap of the timer, so that the bases of both clocks move on many times under the readers.
// The time of day at a reading of the time since boot lies between the times of day read before and after it.
TEST("time since boot and of day never go back, from one processor to another, and they keep pace") {
  constexpr hrtime_t SPAN = hrtime_t{5} * NANOSEC / 2;
  kmutex_t lock{};
  hrtime_t latest = 0;
  hrtime_t latest_of_day = 0;
  const hrtime_t start = gethrtime();
  const hrtime_t start_of_day = time_of_day();
  on_every_processor([&](int) {
    for (hrtime_t now = start; now < start + SPAN;) {
      MutexGuard guard{lock};
      now = gethrtime();
      const hrtime_t then_of_day = time_of_day_at(now);
      const hrtime_t now_of_day = time_of_day();
      REQUIRE(now >= latest);
      REQUIRE(then_of_day >= latest_of_day);
      REQUIRE(now_of_day >= then_of_day);
      latest = now;
      latest_of_day = now_of_day;
    }
  });
  const hrtime_t passed = latest - start;
  const hrtime_t passed_of_day = latest_of_day - start_of_day;
  CHECK_GE(passed_of_day, passed - passed / 16);
  CHECK_LE(passed_of_day, passed + passed / 16);
}

TEST("an interrupt waits for the level to fall below its own") {
  static uint32_t ran;
  SoftInterrupt* soft = add_soft_interrupt(
      6,
      [](caddr_t) {
        ran++;
        return INTERRUPT_CLAIMED;
      },
      nullptr);
  {
    OnProcessor stay{1};
    LevelGuard level{8};
    trigger_soft_interrupt(soft);
    drv_usecwait(1000);
    splx(6);
    drv_usecwait(1000);
    CHECK_EQ(read_once(ran), 0);
    splx(5);
    while (read_once(ran) == 0) continue;
  }
  remove_soft_interrupt(soft);
}

// Each offset of either side, each length around a word or two, and limits short of, at and past the terminator: the
// result, the count, the bytes copied, and nothing stored after them.
TEST("a string copy stops at its terminator or its limit, however the two sides are aligned") {
  for (size_t from_at = 0; from_at < 4; from_at++) {
    for (size_t to_at = 0; to_at < 4; to_at++) {
      for (size_t length = 0; length < 12; length++) {
        for (size_t limit : {length / 2, length, length + 1, length + 6}) {
          alignas(8) char from[24], to[24];
          memset(from, 'x', sizeof from);
          for (size_t i = 0; i < length; i++) from[from_at + i] = char('a' + i);
          from[from_at + length] = '\0';
          memset(to, '#', sizeof to);
          size_t copied = 99;
          const int error = copystr(from + from_at, to + to_at, limit, &copied);
          const bool fits = limit > length;
          const size_t moved = fits ? length + 1 : limit;
          CHECK_EQ(error, fits ? 0 : ENAMETOOLONG);
          CHECK_EQ(copied, moved);
          CHECK_EQ(memcmp(to + to_at, from + from_at, moved), 0);
          size_t untouched = to_at + moved;
          while (untouched < sizeof to && to[untouched] == '#') untouched++;
          CHECK_EQ(untouched, sizeof to);
        }
      }
    }
  }
}

TEST("a bad address is survived by each kind of recovery") {
  char* const unmapped = reinterpret_cast<char*>(HEAP_BASE + HEAP_SIZE - PAGESIZE);
  char buffer[16] = "text";
  uint32_t value;
  CHECK_EQ(kcopy(unmapped, buffer, 8), EFAULT);
  CHECK_EQ(kzero(unmapped, 8), EFAULT);
  CHECK_EQ(default_copyin(buffer, &value, sizeof value), -1);
  CHECK_EQ(default_suword32(&value, 1), -1);
  CHECK_EQ(default_copyinstr(buffer, buffer + 8, 8, nullptr), EFAULT);
  CHECK_EQ(copystr(buffer, buffer + 8, 4, nullptr), ENAMETOOLONG);
  CHECK_EQ(copystr(buffer, buffer + 8, 5, nullptr), 0);

  label_t label;
  if (!on_fault(&label)) CHECK(read_once(*unmapped) && false);
  no_fault();

  on_trap_data_t trap;
  if (!on_trap(&trap)) CHECK(read_once(*unmapped) && false);
  no_trap();
}
