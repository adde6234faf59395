// The counter since boot, the time of day, and the clock chip.
//
// The system timer runs free and wraps every two seconds. The time since boot is a base, a reading of the timer and the
// nanoseconds at it, plus what the timer has counted since; the time of day is `hrestime` as of a moment, plus what has
// passed since then, slewed. Both bases are published, so every processor reads the clocks at once without a lock: a
// reader copies a base between two readings of its generation, which is odd while it changes, and again if it changed.
// Changing one takes its lock. The counter's base moves on long before the timer wraps, and that of the time of day at
// each tick, by whichever reader finds it old and the lock free; the time of day also under hr_clock_lock.
#include <kplt/atomic.h>
#include <kplt/spin.h>
#include <kplt/time.h>
#include <os/time/arith.h>
#include <os/time/clock.h>

#include "kplt/boot/board.h"
#include "kplt/boot/internal.h"

timestruc_t hrestime;
int64_t timedelta;
int one_sec = 1;

namespace {

constexpr uint_t SLEW_SHIFT = 4;
constexpr int TM_BASE_YEAR = 1900;

// Long before the timer wraps, and yet seldom.
constexpr uint32_t COUNTER_BASE_AGE = board::TIMER_COUNTS / 4;

// Changed between begin and end by the holder of its lock, at a level no interrupt that reads it can come above.
class Generation {
 public:
  // Returns what `copy` returns once it has run while nothing changed. In a panic the writer may never finish.
  template <typename Copy>
  [[gnu::always_inline]] auto read(Copy copy) const {
    for (;;) {
      const uint32_t before = read_once(count_);
      membar_consumer();
      const auto result = copy();
      membar_consumer();
      if ((before % 2 == 0 && read_once(count_) == before) || panicstr != nullptr) return result;
    }
  }

  void begin() {
    write_once(count_, count_ + 1);
    membar_producer();
  }
  void end() {
    membar_producer();
    write_once(count_, count_ + 1);
  }

 private:
  uint32_t count_ = 0;
};

struct CounterBase {
  uint32_t count;
  hrtime_t since_boot;
};

lock_t counter_lock;
Generation counter_generation;
CounterBase counter_base;

lock_t hrestime_lock;
Generation hrestime_generation;
hrtime_t hrestime_as_of;

uint32_t read_counter() { return board::system_timer().count >> board::TIMER_SHIFT; }

// The counts from one reading to a later one.
uint32_t counts_between(uint32_t earlier, uint32_t later) { return (later - earlier) % board::TIMER_COUNTS; }

// The product fits in 32 bits, which spares the library's 64-bit multiplication.
static_assert(uint64_t{board::TIMER_COUNTS} * board::TIMER_NANOSECONDS <= UINT32_MAX);
hrtime_t since_boot_at(const CounterBase& base, uint32_t count) {
  return base.since_boot + counts_between(base.count, count) * board::TIMER_NANOSECONDS;
}

// Only if nobody else is doing it: a reader that waits for the lock would serialise every processor again.
void try_to_move_counter_base() {
  const int old_level = splr(MAX_LEVEL);
  if (lock_try(&counter_lock)) {
    const uint32_t count = read_counter();
    counter_generation.begin();
    counter_base = {count, since_boot_at(counter_base, count)};
    counter_generation.end();
    lock_clear(&counter_lock);
  }
  splx(old_level);
}

// What the time of day is at `now`, which is not before `hrestime_as_of`, and how much of `timedelta` is slewed in.
struct Extrapolation {
  timestruc_t time;
  int64_t slew;
};

Extrapolation extrapolate(hrtime_t now) {
  const hrtime_t passed = now - hrestime_as_of;
  const int64_t slew = clamp(timedelta, -(passed >> SLEW_SHIFT), passed >> SLEW_SHIFT);
  int64_t nanoseconds = hrestime.tv_nsec + passed + slew;
  uint32_t seconds = hrestime.tv_sec;
  for (; nanoseconds >= NANOSEC; nanoseconds -= NANOSEC) seconds++;  // seldom more than once: it moves on every tick
  return {{time_t(seconds), int32_t(nanoseconds)}, slew};
}

void advance_hrestime();

// As the counter's base.
void try_to_advance_hrestime() {
  const int old_level = splr(TIMER_LEVEL);
  if (lock_try(&hrestime_lock)) {
    advance_hrestime();
    lock_clear(&hrestime_lock);
  }
  splx(old_level);
}

// With hrestime_lock held.
void advance_hrestime() {
  const hrtime_t now = gethrtime();
  const Extrapolation then = extrapolate(now);
  hrestime_generation.begin();
  if (then.time.tv_sec != hrestime.tv_sec) one_sec = 1;
  hrestime = then.time;
  hrestime_as_of = now;
  timedelta -= then.slew;
  hrestime_generation.end();
}

int from_bcd(uint8_t digits) { return (digits >> 4) * 10 + (digits & 0xf); }
uint8_t to_bcd(int value) { return value / 10 << 4 | value % 10; }

}  // namespace

void timers_init() {
  board::system_timer().configuration = 0;  // every processor's timer interrupts
  board::system_timer().limit = 0;
  board::cpu_timer(0).limit = 0;
}

hrtime_t gethrtime() {
  uint32_t count;
  const CounterBase base = counter_generation.read([&] {
    count = read_counter();
    return counter_base;
  });
  if (counts_between(base.count, count) > COUNTER_BASE_AGE) [[unlikely]]
    try_to_move_counter_base();
  return since_boot_at(base, count);
}

void drv_usecwait(clock_t microseconds) {
  int64_t left = int64_t{microseconds} * (NANOSEC / MICROSEC / board::TIMER_NANOSECONDS);
  for (uint32_t last = read_counter(); left >= 0;) {
    const uint32_t count = read_counter();
    left -= counts_between(std::exchange(last, count), count);
  }
}

// The holder may change `hrestime` and `timedelta`, so readers wait for it as for a change of the base.
int hr_clock_lock() {
  uint16_t old_level;
  lock_set_spl(&hrestime_lock, TIMER_LEVEL, &old_level);
  advance_hrestime();
  hrestime_generation.begin();
  return old_level;
}

void hr_clock_unlock(int level) {
  hrestime_generation.end();
  lock_clear_splx(&hrestime_lock, level);
}

void gethrestime(timestruc_t* now) {
  hrtime_t at, as_of;
  *now = hrestime_generation.read([&] {
    as_of = hrestime_as_of;
    at = max(gethrtime(), as_of);
    return extrapolate(at).time;
  });
  if (at - as_of > nsec_per_tick) try_to_advance_hrestime();
}

void gethrestime_at(hrtime_t when, timestruc_t* then) {
  *then = hrestime_generation.read([&] { return extrapolate(max(when, hrestime_as_of)).time; });
}

void gethrestime_lasttick(timestruc_t* then) {
  *then = hrestime_generation.read([] { return hrestime; });
}

time_t gethrestime_sec() { return read_once(hrestime.tv_sec); }

timestruc_t tod_get() {
  volatile board::ClockChip& chip = board::clock_chip();
  todinfo_t date{};
  do {
    date.tod_sec = from_bcd(chip.second & board::CLOCK_SECONDS);
    date.tod_min = from_bcd(chip.minute);
    date.tod_hour = from_bcd(chip.hour);
    date.tod_day = from_bcd(chip.day);
    date.tod_month = from_bcd(chip.month);
    date.tod_year = from_bcd(chip.year) + board::CLOCK_BASE_YEAR - TM_BASE_YEAR;
  } while (date.tod_sec != from_bcd(chip.second & board::CLOCK_SECONDS));
  return {tod_validate(tod_to_utc(date)), 0};
}

// Each field takes effect as it is written, so the day goes through one that every month has.
void tod_set(timestruc_t now) {
  volatile board::ClockChip& chip = board::clock_chip();
  const todinfo_t date = utc_to_tod(now.tv_sec);
  tod_fault_reset();
  chip.second = to_bcd(0);
  chip.day = to_bcd(1);
  chip.year = to_bcd(date.tod_year + TM_BASE_YEAR - board::CLOCK_BASE_YEAR);
  chip.month = to_bcd(date.tod_month);
  chip.day = to_bcd(date.tod_day);
  chip.hour = to_bcd(date.tod_hour);
  chip.minute = to_bcd(date.tod_min);
  chip.second = to_bcd(date.tod_sec);
}
