// Advice on powering a disk off. A disk is good for so many power cycles, and they are to last it five years: more are
// allowed early in its life than late.
#include <kplt/time.h>

#include "private.h"

namespace {

constexpr int64_t DAY = 24 * 60 * 60;
constexpr int64_t WEEK = 7 * DAY;
constexpr int64_t YEAR = 365 * DAY;
constexpr int EPOCH_YEAR = 1970;
constexpr int LEAP_YEAR_BEFORE_EPOCH = 1968;
constexpr int LAST_WEEK = 52;

constexpr int SERVICE_YEARS = 5;
constexpr int PERCENT_ALLOWED[SERVICE_YEARS + 1] = {0, 30, 55, 75, 90, 100};  // by the start of each year

constexpr time_t LONGEST_INTERVAL = INT32_MAX / hz;  // that a callout can wait

constexpr int NOT_A_NUMBER = -1;

int read_digits(const char* text, int count) {
  int value = 0;
  for (const char digit : std::span{text, static_cast<size_t>(count)}) {
    if (!is_digit(digit)) return NOT_A_NUMBER;
    value = value * 10 + (digit - '0');
  }
  return value;
}

// Seconds since the disk went into service; negative for a date that is impossible.
int64_t service_age(const pm_scsi_cycles& disk) {
  const int year = read_digits(disk.svc_date, 4);
  const int week = read_digits(disk.svc_date + 4, 2);
  if (year < EPOCH_YEAR || week == NOT_A_NUMBER || week > LAST_WEEK) return -1;
  return gethrestime_sec() - ((year - EPOCH_YEAR) * YEAR + week * WEEK + (year - LEAP_YEAR_BEFORE_EPOCH) / 4 * DAY);
}

// The age at which the allowance, which grows evenly within each year, reaches the cycles used.
int64_t age_allowing(const pm_scsi_cycles& disk) {
  const auto allowance = [&](int year) { return int64_t{disk.lifemax} * PERCENT_ALLOWED[year] / 100; };
  int year = 0;
  while (allowance(year + 1) < disk.ncycles) year++;
  const int64_t beyond = disk.ncycles - allowance(year);
  return year * YEAR + (beyond > 0 ? div_round_up(beyond * YEAR, allowance(year + 1) - allowance(year)) : 0);
}

}  // namespace

CycleAdvice pm_trans_check(const pm_trans_data* data, time_t* interval) {
  if (data == nullptr || data->format != PM_CYCLES_FORMAT) return CycleAdvice::invalid;
  const pm_scsi_cycles& disk = data->cycles;
  if (disk.ncycles < 0 || disk.flag != 0) return CycleAdvice::invalid;
  if (disk.ncycles > disk.lifemax) {
    *interval = LONGEST_INTERVAL;
    return CycleAdvice::wait;
  }

  const int64_t age = service_age(disk);
  if (age < 0) return CycleAdvice::invalid;
  const int64_t wait = age_allowing(disk) - age;
  if (wait <= 0) return CycleAdvice::allowed;
  *interval = static_cast<time_t>(min(wait, LONGEST_INTERVAL));
  return CycleAdvice::wait;
}
