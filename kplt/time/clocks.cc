// The counter since boot, the time of day, and the clock chip.
//
// The system timer runs free and wraps every two seconds; each reading adds what has passed since the last. The time of
// day is brought up to date the same way, by whoever takes its lock.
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

lock_t counter_lock;
uint32_t last_count;
hrtime_t since_boot;

lock_t hrestime_lock;
hrtime_t hrestime_as_of;

uint32_t read_counter() { return board::system_timer().count >> board::TIMER_SHIFT; }

// The counts from one reading to a later one.
uint32_t counts_between(uint32_t earlier, uint32_t later) { return (later - earlier) % board::TIMER_COUNTS; }

void advance_hrestime() {
  const hrtime_t now = gethrtime();
  const hrtime_t passed = now - std::exchange(hrestime_as_of, now);
  const int64_t slew = clamp(timedelta, -(passed >> SLEW_SHIFT), passed >> SLEW_SHIFT);
  timedelta -= slew;

  int64_t nanoseconds = hrestime.tv_nsec + passed + slew;
  for (; nanoseconds >= NANOSEC; nanoseconds -= NANOSEC) {
    hrestime.tv_sec = uint32_t(hrestime.tv_sec) + 1;
    one_sec = 1;
  }
  hrestime.tv_nsec = nanoseconds;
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
  SpinGuard guard{counter_lock, MAX_LEVEL};
  const uint32_t count = read_counter();
  since_boot += counts_between(std::exchange(last_count, count), count) * board::TIMER_NANOSECONDS;
  return since_boot;
}

void drv_usecwait(clock_t microseconds) {
  int64_t left = int64_t{microseconds} * (NANOSEC / MICROSEC / board::TIMER_NANOSECONDS);
  for (uint32_t last = read_counter(); left >= 0;) {
    const uint32_t count = read_counter();
    left -= counts_between(std::exchange(last, count), count);
  }
}

int hr_clock_lock() {
  uint16_t old_level;
  lock_set_spl(&hrestime_lock, TIMER_LEVEL, &old_level);
  advance_hrestime();
  return old_level;
}

void hr_clock_unlock(int level) { lock_clear_splx(&hrestime_lock, level); }

void gethrestime(timestruc_t* now) {
  SpinGuard guard{hrestime_lock, TIMER_LEVEL};
  advance_hrestime();
  *now = hrestime;
}

void gethrestime_lasttick(timestruc_t* then) {
  SpinGuard guard{hrestime_lock, TIMER_LEVEL};
  *then = hrestime;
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
