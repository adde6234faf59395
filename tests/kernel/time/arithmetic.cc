// Times, dates and averages, against values worked out elsewhere.
#include <common/os/time/timekeeping.h>
#include <tests/check.h>

// Feeds fixed inputs to the time conversions, timer steps and decaying averages and compares the
// results with known values. Most cases sit at an edge, such as a year's end, a borrow or the
// 32-bit limit. The date rows depend on their order, since a conversion may reuse the minute
// remembered from the row before.
TEST("dates convert both ways, also from the remembered minute") {
  const struct {
    const char* name;
    time_t utc;
    todinfo_t date;
  } rows[] = {
      {"the epoch", 0, {0, 0, 0, 5, 1, 1, 70}},
      {"a leap day", 68'169'600, {0, 0, 0, 3, 29, 2, 72}},
      {"the end of a leap year", 94'694'399, {59, 59, 23, 1, 31, 12, 72}},
      {"the second after", 94'694'400, {0, 0, 0, 2, 1, 1, 73}},
      {"later in that minute", 94'694'459, {59, 0, 0, 2, 1, 1, 73}},
      {"back over the new year", 94'694'398, {58, 59, 23, 1, 31, 12, 72}},
      {"March 2000", 951'868'800, {0, 0, 0, 4, 1, 3, 100}},
      {"the last second", INT32_MAX, {7, 14, 3, 3, 19, 1, 138}},
  };
  MutexGuard guard{tod_lock};
  for (const auto& row : rows) {
    const todinfo_t date = utc_to_tod(row.utc);
    CHECK_EQ(memcmp(&date, &row.date, sizeof date), 0, row.name);
    CHECK_EQ(tod_to_utc(row.date), row.utc, row.name);
  }
}

TEST("waits are rounded up to ticks, and extreme ones do not wrap") {
  const struct {
    const char* name;
    timespec target, now;
    // At least one tick comes back, even for a target in the past, and a wait too long to count is
    // held at INT32_MAX.
    clock_t ticks;
  } rows[] = {
      {"a nanosecond more than a tick", {5, nsec_per_tick + 1}, {5, 0}, 2},
      {"with a borrow", {7, 0}, {5, NANOSEC / 2}, 3 * hz / 2},
      {"past", {4, 0}, {5, 0}, 1},
      {"far", {INT32_MAX, NANOSEC - 1}, {0, 0}, INT32_MAX},
      {"far past", {INT32_MIN, 0}, {INT32_MAX, 1}, 1},
  };
  for (const auto& row : rows) CHECK_EQ(timespectohz(&row.target, row.now), row.ticks, row.name);

  timespec sum{INT32_MAX, NANOSEC - 1};
  timespecadd(&sum, &sum);
  CHECK_EQ(sum.tv_sec, INT32_MAX);
}

TEST("a periodic timer carries its overshoot into the next period") {
  // The first step leaves 3,000 microseconds. The second overshoots by 7,000, so the next period
  // is 1,000,000 - 7,000 = 993,000.
  itimerval timer{.it_interval = {1, 0}, .it_value = {0, 13'000}};
  CHECK(itimerdecr(&timer, 10'000));
  CHECK(!itimerdecr(&timer, 10'000));
  CHECK_EQ(to_nsec(timer.it_value), 993'000'000);
}

TEST("loads and shares age at their stated rates") {
  // After a minute at load 1: 1 - e^-1, 1 - e^-1/5 and 1 - e^-1/15, in thousandths.
  constexpr int EXPECTED[LOAD_AVERAGES] = {632, 181, 64};
  int averages[LOAD_AVERAGES] = {};
  for (int second = 0; second < 60; second++) calcloadavg(1, averages);
  // The averages have 16 fraction bits, so 65536 is a load of 1. The tolerance of 1 covers
  // truncation.
  for (int i = 0; i < LOAD_AVERAGES; i++) CHECK_LE(magnitude((averages[i] * 1000 >> 16) - EXPECTED[i]), 1);

  constexpr uint32_t WHOLE = 1u << 31, PERCENT = WHOLE / 100;
  uint32_t share = 0;
  for (int tick = 0; tick < 60 * hz; tick++) share = cpu_grow(share, 1);
  CHECK_EQ(share / PERCENT, 95);
  // One decay over a minute must roughly agree with the growth tick by tick: 95 percent gained
  // there, about 5 left here.
  CHECK(cpu_decay(WHOLE, 60 * hz) > 3 * PERCENT && cpu_decay(WHOLE, 60 * hz) < 5 * PERCENT);
  CHECK_EQ(cpu_decay(WHOLE, INT32_MAX), 0);
}
