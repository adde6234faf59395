// What the clock, the time of day, the clock discipline and the timers share among themselves.
#pragma once

#include <abi/timex.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/time/arith.h>
#include <os/time/clock.h>

constexpr int NSEC_PER_USEC = NANOSEC / MICROSEC;
constexpr int SECONDS_PER_DAY = 24 * 60 * 60;
constexpr hrtime_t HRTIME_MAX = INT64_MAX;

template <typename T>
constexpr T magnitude(T value) {
  return value < 0 ? -value : value;
}

constexpr int32_t saturate(int64_t value) { return static_cast<int32_t>(clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

constexpr bool is_zero(const timespec& ts) { return ts.tv_sec == 0 && ts.tv_nsec == 0; }
constexpr bool is_zero(const timeval& tv) { return tv.tv_sec == 0 && tv.tv_usec == 0; }

inline timespec time_of_day() {
  timespec now;
  gethrestime(&now);
  return now;
}

inline timespec to_timespec(hrtime_t ns) {
  timespec ts;
  hrt2ts(ns, &ts);
  return ts;
}

inline timeval to_timeval(hrtime_t ns) {
  timeval tv;
  hrt2tv(ns, &tv);
  return tv;
}

inline hrtime_t to_nsec(const timespec& ts) { return ts2hrt(&ts); }
inline hrtime_t to_nsec(const timeval& tv) { return tv2hrt(&tv); }

// The first of expiry + n * period, n at least 1, that lies after now.
constexpr hrtime_t next_period(hrtime_t expiry, hrtime_t period, hrtime_t now) {
  return expiry + (max<hrtime_t>(now - expiry, 0) / period + 1) * period;
}

// Cancels a callout whose function takes `lock`, which is held, and may arm its successor in the same word. Nobody else
// may arm one meanwhile.
inline void cancel_callout(timeout_id_t& id, kmutex_t& lock) {
  while (const timeout_id_t pending = std::exchange(id, 0)) {
    Unlocked unlocked{lock};
    untimeout(pending);
  }
}

class [[nodiscard]] ClockLockGuard : Immovable {
 public:
  ClockLockGuard() : level_{hr_clock_lock()} {}
  ~ClockLockGuard() { hr_clock_unlock(level_); }

 private:
  int level_;
};

inline void request_tod_sync() {
  ClockLockGuard guard;
  tod_needsync = 1;
}

// Steps the system's time and the chip's together. Takes tod_lock.
void set_time_of_day(const timespec& ts);

// Once a second, with tod_lock held.
void synchronise_with_tod();
void discipline_second();

void advance_lbolt(clock_t ticks);

// Every tick: turns time_adj into timedelta.
void accumulate_phase();

// One tick's count of the threads that want a processor.
struct Census {
  int running;
  int runnable;
  int waiting_for_io;
};

// Once a second.
void update_statistics(const Census& census);
void update_load_averages(const Census& census);

// The clock discipline. Frequencies are in parts per million, scaled by 2^FREQUENCY_SHIFT.
constexpr int FREQUENCY_SHIFT = 16;
constexpr int32_t MAX_FREQUENCY = 512 << FREQUENCY_SHIFT;

// With the clock lock, because pulses change time_status without tod_lock.
void change_clock_status(ClockStatus set, ClockStatus clear);
// Once a second: notices that the pulses have stopped.
void watch_pulse();

extern "C" {

extern ClockState time_state;
extern ClockStatus time_status;
extern int32_t time_offset;
extern int32_t time_constant;
extern int32_t time_tolerance;
extern int32_t time_adj;

extern int tod_validate_enable;
extern TodFault tod_faulted;

extern int32_t pps_offset;  // microseconds
extern int32_t pps_jitter;  // microseconds, scaled by 2^PPS_AVERAGE_SHIFT
extern int32_t pps_freq;
extern int32_t pps_stabil;
extern int32_t pps_shift;  // a calibration spans 2^pps_shift pulses
extern int32_t pps_calcnt, pps_jitcnt, pps_errcnt, pps_stbcnt;

}  // extern "C"

constexpr int PPS_AVERAGE_SHIFT = 2;  // each sample weighs a quarter
