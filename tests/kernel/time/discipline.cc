// The time of day against its chip, and the clock discipline. Holding tod_lock keeps the clock's own once-a-second work
// away, so the tests take those steps themselves, as fast as they like.
#include <common/os/time/timekeeping.h>
#include <tests/check.h>

namespace {

constexpr int OFFSET_UNIT = 1 << 12;  // of time_offset, to a microsecond

// Leaves the time of day, and the loop, as it found them.
class Experiment : Immovable {
 public:
  ~Experiment() {
    change_clock_status(ClockStatus::unsynchronised, ~ClockStatus::none);
    time_state = ClockState::normal;
    time_offset = time_constant = time_adj = pps_freq = 0;
    dosynctodr = 1;
    const timespec chip = tod_get();
    set_hrestime(&chip);
  }

 private:
  MutexGuard guard_{tod_lock};
};

// The system's time is then at the start of a second, so it stays in it for a while.
void set_seconds(time_t seconds) {
  const timespec start{seconds, 0};
  set_hrestime(&start);
}

// For what has to happen within one second. A run that the host held up for that long shows nothing, either way.
template <typename Run>
auto without_a_stall(Run run) {
  for (;;) {
    hrtime_t start = gethrtime();
    const auto outcome = run(start);
    if (gethrtime() - start < NANOSEC / 2) return outcome;
  }
}

struct Correction {
  bool stepped;
  int64_t slew;
  time_t chip_moved;
};

// What one comparison does when the chip is `drift` seconds ahead.
Correction compare_with_chip(int drift, bool must_write_chip) {
  return without_a_stall([=](hrtime_t& start) {
    // From the start of one of the chip's seconds, so that the drift holds still meanwhile.
    const time_t chip = tod_get().tv_sec + 1;
    for (hrtime_t now = start; tod_get().tv_sec < chip; now = gethrtime()) {
      start = now;
      drv_usecwait(1000);
    }
    set_seconds(chip - drift);
    tod_needsync = must_write_chip;
    const int steps = timechanged;
    synchronise_with_tod();
    const time_t chip_moved = tod_get().tv_sec - chip;
    ClockLockGuard guard;
    return Correction{timechanged != steps, timedelta, chip_moved};
  });
}

void send_pulses(int count, int late_usec, int counter_gain_usec) {
  static time_t second = 1000;
  static int counter;
  while (count-- != 0) {
    counter = (counter + counter_gain_usec) % usec_per_tick;
    const timeval pulse{second++, late_usec};
    ddi_hardpps(&pulse, counter);
  }
}

}  // namespace

TEST("a drift from the chip is ignored, slewed or stepped by its size") {
  const Experiment experiment;
  const struct {
    const char* name;
    int drift;
    bool must_write_chip;
    bool stepped;
    int slewed;
    int chip_moved;
  } rows[] = {
      {"one second", 1, false, false, 0, 0},
      {"two behind", -2, false, false, -2, 0},
      {"three", 3, false, true, 0, 0},
      {"after an adjustment", -2, true, false, 0, 2},
  };
  for (const auto& row : rows) {
    const Correction made = compare_with_chip(row.drift, row.must_write_chip);
    CHECK_EQ(made.stepped, row.stepped, row.name);
    CHECK_LT(magnitude(made.slew - int64_t{row.slewed} * NANOSEC), NANOSEC / 8, row.name);
    CHECK_EQ(made.chip_moved, row.chip_moved, row.name);
  }
}

TEST("a chip that reverses, jumps, stalls or races is no longer followed") {
  const Experiment experiment;
  const int was_enabled = std::exchange(tod_validate_enable, 1);
  tod_needsync = 0;
  const struct {
    int hasty_seconds;  // that it counts first, in no time
    int wait_msec;
    int advance;
    TodFault fault;
  } rows[] = {
      {0, 0, 1, TodFault::none},       {0, 0, -1, TodFault::reversed},        {0, 0, 1000, TodFault::jumped},
      {0, 1600, 0, TodFault::stalled}, {20, 2600, 5, TodFault::rate_changed},
  };
  for (const auto& row : rows) {
    // The chip's rate is judged against the time that passes, so a row that the host held up well past its wait shows
    // nothing either way, and is made again.
    for (bool held_up = true; held_up;) {
      time_t chip = 5000;
      tod_fault_reset();
      tod_validate(chip);  // forgets the earlier readings
      tod_validate(chip);
      const hrtime_t due = gethrtime() + hrtime_t{row.wait_msec} * (NANOSEC / MILLISEC);
      for (int n = 0; n < row.hasty_seconds; n++) tod_validate(++chip);
      while (gethrtime() < due) drv_usecwait(1000);
      chip += row.advance;
      const bool believed = tod_validate(chip) == chip;
      held_up = gethrtime() - due > NANOSEC / 2;
      if (!held_up) {
        CHECK_EQ(tod_faulted, row.fault);
        CHECK_EQ(believed, row.fault == TodFault::none);
        CHECK_EQ(dosynctodr, believed);
      }
      tod_fault(TodFault::none, 0);
    }
  }
  tod_fault_reset();
  tod_validate_enable = was_enabled;
}

TEST("a chip that has lost the date is set to the best guess") {
  const timespec before = time_of_day();
  const time_t booted = boot_time;
  for (const auto& [known, guess] :
       {std::pair<time_t, time_t>{TIME_UNKNOWN, 536'112'000}, {900'000'000, 900'000'000}}) {
    set_time_of_day({1000, 0});
    clkset(known);
    MutexGuard guard{tod_lock};
    for (const time_t now : {gethrestime_sec(), tod_get().tv_sec}) CHECK(now >= guess && now < guess + 1000);
    tod_broken = 0;  // as it is thought to be if the host stalls
    dosynctodr = 1;
  }
  CHECK_EQ(boot_time, booted);
  set_time_of_day(before);
}

TEST("an offset is made up in full and never overshot, whatever the time constant") {
  const Experiment experiment;
  for (const int constant : {0, 10}) {
    for (const int offset_usec : {512'000, -100'000}) {
      time_constant = constant;
      time_offset = offset_usec * OFFSET_UNIT;
      int64_t made_up = 0;  // microseconds, scaled by 2^22
      for (int second = 0; second < 1000; second++) {
        discipline_second();
        made_up += int64_t{time_adj} * hz;
        if (second == 0 && constant == 0) CHECK_EQ(time_offset, offset_usec * (OFFSET_UNIT / 64) * 63);
        REQUIRE(int64_t{time_offset} * offset_usec >= 0);
      }
      CHECK_LE(magnitude((made_up >> 22) - offset_usec), 2);
    }
  }
}

TEST("a leap second repeats or skips the last second of the day") {
  const Experiment experiment;
  constexpr time_t MIDNIGHT = 20'000 * SECONDS_PER_DAY;
  using enum ClockState;
  const struct {
    ClockStatus request;
    int second;  // from midnight, before the step and after it
    int becomes;
    ClockState state;
  } steps[] = {
      {ClockStatus::insert_leap, -2, -2, insert_pending},  {ClockStatus::insert_leap, -1, -1, insert_pending},
      {ClockStatus::insert_leap, 0, -1, leap_in_progress}, {ClockStatus::insert_leap, 0, 0, leap_done},
      {ClockStatus::insert_leap, 1, 1, leap_done},         {ClockStatus::none, 2, 2, normal},
      {ClockStatus::delete_leap, -2, -2, delete_pending},  {ClockStatus::delete_leap, -1, 0, leap_done},
  };
  for (const auto& step : steps) {
    change_clock_status(step.request, ~ClockStatus::none);
    const time_t second = without_a_stall([&, state = time_state](hrtime_t) {
      time_state = state;
      set_seconds(MIDNIGHT + step.second);
      discipline_second();
      return gethrestime_sec();
    });
    CHECK_EQ(second - MIDNIGHT, step.becomes);
    CHECK_EQ(time_state, step.state);
  }
}

TEST("pulses give the phase and the frequency, and their loss is noticed") {
  const Experiment experiment;
  change_clock_status(ClockStatus::pps_frequency, ~ClockStatus::none);
  send_pulses(8000, 250, 20);
  CHECK_EQ(pps_offset, -250);
  CHECK_LT(magnitude(pps_freq + (20 << FREQUENCY_SHIFT)), 1 << FREQUENCY_SHIFT, "20 parts in a million fast");
  CHECK_EQ(time_status, ClockStatus::pps_frequency | ClockStatus::pps_signal);
  CHECK_EQ(pps_shift, 8);

  send_pulses(3, 300'000, 20);
  CHECK_EQ(pps_offset, -250, "a glitch");
  for (int second = 0; second < 120; second++) discipline_second();
  CHECK_EQ(time_status, ClockStatus::pps_frequency);
}
