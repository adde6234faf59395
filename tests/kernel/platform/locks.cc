// The platform's locks and atomics, contended from every processor and from interrupts.
#include <kplt/atomic.h>
#include <kplt/cpu.h>
#include <kplt/interrupt.h>
#include <os/time/clock.h>
#include <tests/check.h>
#include <tests/kernel/threads.h>

namespace {

// An increment that loses counts unless it is alone.
void slow_increment(uint32_t& counter) {
  const uint32_t seen = read_once(counter);
  for (int turn = 0; turn < 20; turn++) compiler_barrier();
  write_once(counter, seen + 1);
}

// How many interrupt threads have blocked, on every processor.
uint32_t interrupt_threads_blocked() {
  uint32_t blocked = 0;
  for (const cpu_t* cp : cpu) {
    if (cp != nullptr) blocked += read_once(cp->cpu_sysinfo.intrblk);
  }
  return blocked;
}

}  // namespace

TEST("four processors count exactly under each kind of lock") {
  constexpr int ROUNDS = 20000;
  REQUIRE_EQ(ncpus, 4);
  lock_t spin = 0;
  kmutex_t adaptive{}, high = spin_mutex(DISP_LEVEL);
  uint32_t under_spin = 0, under_adaptive = 0, under_high = 0, added = 0, swapped = 0;
  uint64_t wide = 0xffffff00;

  on_every_processor([&](int) {
    for (int round = 0; round < ROUNDS; round++) {
      {
        SpinGuard guard{spin, DISP_LEVEL};
        slow_increment(under_spin);
      }
      {
        MutexGuard guard{adaptive};
        slow_increment(under_adaptive);
      }
      {
        MutexGuard guard{high};
        slow_increment(under_high);
      }
      atomic_add_32(&added, 1);
      atomic_add_64(&wide, 1);
      for (uint32_t seen = read_once(swapped); cas32(&swapped, seen, seen + 1) != seen;) seen = read_once(swapped);
    }
  });
  for (const uint32_t count : {under_spin, under_adaptive, under_high, added, swapped}) CHECK_EQ(count, 4 * ROUNDS);
  CHECK_EQ(wide, 0xffffff00ull + 4 * ROUNDS);
}

TEST("an interrupt thread blocks on a mutex that the thread it pinned holds") {
  static kmutex_t lock;
  static uint32_t count, interrupts;
  SoftInterrupt* soft = add_soft_interrupt(
      5,
      [](caddr_t) {
        slow_increment(count);
        interrupts++;
        return INTERRUPT_CLAIMED;
      },
      nullptr, &lock);

  constexpr int ROUNDS = 2000;
  const uint32_t blocked_before = interrupt_threads_blocked();
  on_every_processor([&](int) {
    for (int round = 0; round < ROUNDS; round++) {
      MutexGuard guard{lock};
      trigger_soft_interrupt(soft);
      slow_increment(count);
    }
  });
  remove_soft_interrupt(soft);
  // Triggers that arrive while one is pending merge, more often on a busy host, so only blocking itself is counted on.
  CHECK_GT(interrupt_threads_blocked() - blocked_before, 0u);
  CHECK_GT(interrupts, 0u);
  CHECK_EQ(count, 4 * ROUNDS + interrupts);
}

// The thread that the interrupt pins may hold the lock either way, or be changing its word, when the interrupt comes.
TEST("an interrupt thread blocks on a reader/writer lock that the thread it pinned holds") {
  static krwlock_t lock;
  static uint32_t count, interrupts;
  SoftInterrupt* soft = add_soft_interrupt(
      5,
      [](caddr_t) {
        WriteGuard guard{lock};
        slow_increment(count);
        interrupts++;
        return INTERRUPT_CLAIMED;
      },
      nullptr);

  constexpr int ROUNDS = 2000;
  const uint32_t blocked_before = interrupt_threads_blocked();
  on_every_processor([&](int) {
    for (int round = 0; round < ROUNDS; round++) {
      const bool writes = round % 2 == 0;
      RwGuard guard{lock, writes ? RwMode::writer : RwMode::reader};
      trigger_soft_interrupt(soft);
      if (writes) slow_increment(count);
    }
    CHECK_EQ(curthread->t_kpri_req, 0);
  });
  remove_soft_interrupt(soft);
  CHECK_GT(interrupt_threads_blocked() - blocked_before, 0u);
  CHECK_GT(interrupts, 0u);
  CHECK_EQ(count, 4 * ROUNDS / 2 + interrupts);
  CHECK_EQ(lock.rw_word, 0);
}

TEST("readers share a lock, writers have it alone, and it passes between them") {
  constexpr int ROUNDS = 3000;
  krwlock_t lock{};
  uint32_t first = 0, second = 0, writes = 0;
  in_parallel(12, [&](int index) {
    for (int round = 0; round < ROUNDS; round++) {
      const int choice = (round + index) % 8;
      RwGuard guard{lock, choice == 0 ? RwMode::writer : RwMode::reader};
      if (choice == 0 || (choice == 1 && rw_tryupgrade(&lock))) {
        slow_increment(first);
        if (round % 1000 == 0) delay(1);
        slow_increment(second);
        atomic_add_32(&writes, 1);
        if (round % 3 == 0) rw_downgrade(&lock);
      }
      REQUIRE_EQ(read_once(first), read_once(second));
    }
    CHECK_EQ(curthread->t_kpri_req, 0);
  });
  CHECK_EQ(first, writes);
  CHECK_EQ(lock.rw_word, 0);
}

// Processor 0 waits until the others have entered the lock `first` times between them, then enters it as `waiter`;
// the others keep entering it the other way, each holding it as `hold` says, until it is in. Holders that always
// overlap would keep it out for good, unless the lock holds new ones back while it waits.
template <typename Hold>
void enter_among_holders(RwMode waiter, uint32_t first, Hold hold) {
  const RwMode holders = waiter == RwMode::writer ? RwMode::reader : RwMode::writer;
  krwlock_t lock{};
  uint32_t entries = 0;
  bool entered = false;
  on_every_processor([&](int id) {
    if (id == 0) {
      while (read_once(entries) < first) continue;
      RwGuard guard{lock, waiter};
      write_once(entered, true);
      return;
    }
    while (!read_once(entered)) {
      RwGuard guard{lock, holders};
      hold(entries, atomic_add_32_nv(&entries, 1));
    }
  });
  CHECK_EQ(lock.rw_word, 0);
}

// Each reader leaves once another has come in, or after a while.
TEST("a waiting writer gets in though readers take turns holding the lock") {
  constexpr int PATIENCE = 100000;
  enter_among_holders(RwMode::writer, 100, [](const uint32_t& entries, uint32_t mine) {
    for (int turn = 0; turn < PATIENCE && read_once(entries) == mine; turn++) continue;
  });
}

// Writers sleep while they hold the lock, so there is always a writer that wants it.
TEST("a waiting reader gets in though writers take turns holding the lock") {
  enter_among_holders(RwMode::reader, 3, [](const uint32_t&, uint32_t) { delay(1); });
}
