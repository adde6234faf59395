// Seconds since 1970 to and from the calendar fields of the time-of-day chip. Within the range of a time_t every fourth
// year is a leap year. tod_lock guards the remembered conversion.
#include "timekeeping.h"

namespace {

constexpr int EPOCH_YEAR = 70;
constexpr int EPOCH_WEEKDAY = 4;  // days after a Sunday

// The days of a year before each month, counting months from 1; after the twelfth, the year's length.
constexpr int16_t days_thru_month[2][14] = {
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
};

const int16_t* months_of(int year) { return days_thru_month[year % 4 != 0]; }

int days_before(int year) { return 365 * (year - EPOCH_YEAR) + ((year - (EPOCH_YEAR - 1)) >> 2); }

// The chip is mostly asked about the minute that it was last asked about.
todinfo_t saved_tod;
time_t saved_utc = -60;

todinfo_t convert(time_t utc) {
  const int days = utc / SECONDS_PER_DAY;
  int year = EPOCH_YEAR + days / 365;
  while (days_before(year) > days) year--;

  const int day_of_year = days - days_before(year);
  const int16_t* months = months_of(year);
  int month = 1;
  while (day_of_year >= months[month + 1]) month++;

  return {
      .tod_sec = utc % 60,
      .tod_min = utc / 60 % 60,
      .tod_hour = utc / (60 * 60) % 24,
      .tod_dow = (days + EPOCH_WEEKDAY) % 7 + 1,
      .tod_day = day_of_year - months[month] + 1,
      .tod_month = month,
      .tod_year = year,
  };
}

}  // namespace

todinfo_t utc_to_tod(time_t utc) {
  utc = max(utc, 0);
  const int64_t second = int64_t{saved_tod.tod_sec} + utc - std::exchange(saved_utc, utc);
  if (second >= 0 && second < 60) {
    saved_tod.tod_sec = static_cast<int>(second);
  } else {
    saved_tod = convert(utc);
  }
  return saved_tod;
}

time_t tod_to_utc(todinfo_t date) {
  // A chip that has lost its power may hold anything.
  const int month = clamp(date.tod_month, 1, 12);
  const int64_t days = days_before(date.tod_year) + months_of(date.tod_year)[month] + date.tod_day - 1;
  return saturate(((days * 24 + date.tod_hour) * 60 + date.tod_min) * 60 + date.tod_sec);
}
