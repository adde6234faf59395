// The clock discipline of RFC 1589: a phase- or frequency-locked loop, fed with offsets by a network time daemon, and
// the leap second. Once a second it works out time_adj, which each tick adds to the time still to be slewed in.
//
// tod_lock guards the loop. time_phase belongs to the tick.
#include <os/proc/cred.h>
#include <os/proc/syscall.h>
#include <os/time/syscalls.h>

#include "timekeeping.h"

namespace {

// Turns the offsets given to ntp_adjtime into small corrections of the clock. clock_update stores
// an offset in time_offset and adjusts time_freq. Once a second discipline_second handles leap
// seconds, takes a share of the offset, adds the frequency and leaves the sum per tick in
// time_adj. On each tick accumulate_phase adds that to time_phase and passes whole microseconds on
// to timedelta, keeping the remainder.
constexpr int OFFSET_SHIFT = 12;  // time_offset is in microseconds scaled by this
constexpr int PHASE_SHIFT = 22;   // time_phase and time_adj by this
constexpr int32_t MAX_OFFSET_USEC = 512'000;
constexpr int32_t MAX_TIME_CONSTANT = 30;
constexpr int PHASE_GAIN_SHIFT = 6;  // the phase-locked loop takes 1/64 of the offset a second
constexpr int FLL_GAIN = 4;          // the frequency-locked loop a quarter of the error it sees
constexpr int FLL_MIN_SECONDS = 16;  // between updates
constexpr int PLL_MAX_SECONDS = 1200;
// 512,000 usec over 16 s is 32,000 usec a second, or 131,072,000 once scaled.
constexpr int64_t MAX_PHASE_STEP = int64_t{MAX_OFFSET_USEC / FLL_MIN_SECONDS} << OFFSET_SHIFT;

constexpr ClockStatus READ_ONLY_STATUS = ClockStatus::pps_signal | ClockStatus::pps_jitter | ClockStatus::pps_wander |
                                         ClockStatus::pps_error | ClockStatus::hardware_fault;

}  // namespace

ClockState time_state;
ClockStatus time_status = ClockStatus::unsynchronised;
int32_t time_offset;  // still to be made up
int32_t time_constant;
int32_t time_tolerance = MAX_FREQUENCY;
int32_t time_precision = 1;  // microseconds, like the next two
int32_t time_maxerror = MAX_OFFSET_USEC;
int32_t time_esterror = MAX_OFFSET_USEC;
int32_t time_phase;
int32_t time_adj;     // added to time_phase each tick
time_t time_reftime;  // of the last update
int32_t time_freq;

namespace {

ClockState reported_state() {
  using enum ClockStatus;
  const ClockStatus status = time_status;
  const bool failed = has(status, unsynchronised | hardware_fault) ||
                      (has(status, pps_frequency | pps_time) && !has(status, pps_signal)) ||
                      has_all(status, pps_time | ClockStatus::pps_jitter) ||
                      (has(status, pps_frequency) && has(status, pps_wander | pps_error));
  return failed ? ClockState::error : time_state;
}

int32_t tolerated(int64_t frequency) {
  return static_cast<int32_t>(clamp<int64_t>(frequency, -time_tolerance, time_tolerance));
}

int64_t frequency_correction(int32_t offset_usec, int64_t seconds) {
  if (has(time_status, ClockStatus::fll)) {
    if (seconds < FLL_MIN_SECONDS) return 0;
    // Needs the time_offset that clock_update has just stored. An offset of 1,600 usec built up
    // over 16 s is a drift of 100 usec a second, of which a quarter, 25, is corrected.
    return time_offset / seconds * (1 << (FREQUENCY_SHIFT - OFFSET_SHIFT)) / FLL_GAIN;
  }
  // An offset of 1,000 usec after 64 s with a time constant of 2 gives 64,000 / 16 = 4,000, in
  // units of time_freq. Each step of the constant makes the correction four times weaker.
  return seconds < PLL_MAX_SECONDS ? offset_usec * seconds / (int64_t{1} << 2 * time_constant) : 0;
}

void clock_update(int32_t offset_usec) {
  if (!has(time_status, ClockStatus::pll | ClockStatus::pps_time)) return;
  if (has_all(time_status, ClockStatus::pps_time | ClockStatus::pps_signal)) offset_usec = pps_offset;
  // The limit keeps the scaled value within 32 bits: 512,000 * 4,096 is 2,097,152,000.
  time_offset = clamp(offset_usec, -MAX_OFFSET_USEC, MAX_OFFSET_USEC) * (1 << OFFSET_SHIFT);

  const time_t now = read_once(hrestime.tv_sec);
  const bool measured = !has(time_status, ClockStatus::hold_frequency) && time_reftime != 0;
  // On the first update, or while the frequency is held, the zero makes frequency_correction
  // return 0. time_reftime still moves on, so the next interval is measured from here.
  const int64_t seconds = measured ? int64_t{now} - time_reftime : 0;
  time_reftime = now;
  time_freq = tolerated(time_freq + frequency_correction(offset_usec, seconds));
  request_tod_sync();
}

// Steps the time if the day has just ended, or is `early` seconds from its end.
bool leap_at_midnight(int early, int step) {
  ClockLockGuard guard;
  // An insertion steps back at midnight, from 86,400 to 86,399, so the day's last second is
  // repeated. A deletion acts one second early and goes from 86,399 straight to 86,400, skipping
  // it.
  if ((int64_t{hrestime.tv_sec} + early) % SECONDS_PER_DAY != 0) return false;
  hrestime.tv_sec += step;
  return true;
}

ClockState next_leap_state() {
  const bool insert = has(time_status, ClockStatus::insert_leap);
  const bool remove = has(time_status, ClockStatus::delete_leap);
  switch (time_state) {
    case ClockState::insert_pending: return leap_at_midnight(0, -1) ? ClockState::leap_in_progress : time_state;
    case ClockState::delete_pending: return leap_at_midnight(1, +1) ? ClockState::leap_done : time_state;
    case ClockState::leap_in_progress: return ClockState::leap_done;
    // Waits until both request bits are cleared. Otherwise a bit left set would bring on another
    // leap at the next midnight.
    case ClockState::leap_done: return insert || remove ? time_state : ClockState::normal;
    default: return insert ? ClockState::insert_pending : remove ? ClockState::delete_pending : time_state;
  }
}

// Takes this second's share out of time_offset: never more than there is.
int64_t take_phase_step() {
  // The magnitude lets the shift and the cap treat both signs alike; the sign is put back before
  // the subtraction. When frequency-locked, a full offset of 512,000 usec is used up in 16 steps
  // of 32,000.
  const int64_t whole = magnitude(int64_t{time_offset});
  int64_t step = whole;
  if (!has(time_status, ClockStatus::fll) && time_constant < PHASE_GAIN_SHIFT)
    step >>= PHASE_GAIN_SHIFT + time_constant;
  step = min(step, MAX_PHASE_STEP);
  if (time_offset < 0) step = -step;
  time_offset -= static_cast<int32_t>(step);
  return step;
}

void apply_request(const timex& request) {
  using enum TimexModes;
  // Callers see the sum of time_freq and pps_freq, as describe_loop reports it, so the pulse's
  // part is taken off again here.
  if (has(request.modes, frequency)) time_freq = saturate(int64_t{request.freq} - pps_freq);
  if (has(request.modes, max_error)) time_maxerror = request.maxerror;
  if (has(request.modes, estimated_error)) time_esterror = request.esterror;
  if (has(request.modes, status)) change_clock_status(request.status & ~READ_ONLY_STATUS, ~READ_ONLY_STATUS);
  if (has(request.modes, TimexModes::time_constant)) ::time_constant = request.constant;
  // Comes last, because clock_update depends on the status and time constant that the same request
  // may have set.
  if (has(request.modes, offset)) clock_update(request.offset);
}

timex describe_loop(TimexModes modes) {
  return {
      .modes = modes,
      .offset = time_offset / (1 << OFFSET_SHIFT),
      .freq = saturate(int64_t{time_freq} + pps_freq),
      .maxerror = time_maxerror,
      .esterror = time_esterror,
      .status = time_status,
      .constant = time_constant,
      .precision = time_precision,
      .tolerance = time_tolerance,
      .ppsfreq = pps_freq,
      .jitter = pps_jitter >> PPS_AVERAGE_SHIFT,
      .shift = pps_shift,
      .stabil = pps_stabil,
      .jitcnt = pps_jitcnt,
      .calcnt = pps_calcnt,
      .errcnt = pps_errcnt,
      .stbcnt = pps_stbcnt,
  };
}

}  // namespace

void change_clock_status(ClockStatus set, ClockStatus clear) {
  ClockLockGuard guard;
  time_status = (time_status & ~clear) | set;
}

void discipline_second() {
  time_maxerror = saturate(int64_t{time_maxerror} + time_tolerance / (1 << FREQUENCY_SHIFT));
  time_state = next_leap_state();
  // Spreads the step over the ticks of a second. One microsecond is a step of 4,096, and with hz
  // at 100 it becomes 41,943 a tick, which adds up to about 1 << PHASE_SHIFT after 100 ticks.
  const int64_t phase = take_phase_step() * (1 << PHASE_SHIFT) / hz / (1 << OFFSET_SHIFT);
  watch_pulse();
  const int64_t frequency = (int64_t{time_freq} + pps_freq) * (1 << PHASE_SHIFT) / (hz << FREQUENCY_SHIFT);
  time_adj = saturate(phase + frequency);
}

void accumulate_phase() {
  const int64_t phase = int64_t{time_phase} + time_adj;
  const int64_t microseconds = phase / (1 << PHASE_SHIFT);
  // The remainder keeps its sign and goes into the next tick: at 1.5 usec a tick, the first passes
  // on 1 and the second 2.
  time_phase = static_cast<int32_t>(phase % (1 << PHASE_SHIFT));
  if (microseconds == 0) return;
  ClockLockGuard guard;
  timedelta += microseconds * NSEC_PER_USEC;
}

int ntp_gettime(UserPtr<ntptimeval> result) {
  const timespec now = time_of_day();
  const ntptimeval reading{{now.tv_sec, now.tv_nsec / NSEC_PER_USEC}, time_maxerror, time_esterror};
  return result.write(reading) != 0 ? set_errno(EFAULT) : raw(reported_state());
}

int ntp_adjtime(UserPtr<timex> request) {
  timex record;
  if (request.read(record) != 0) return set_errno(EFAULT);
  if (any(record.modes) && !suser(curcred())) return set_errno(EPERM);
  // Checked even if the request does not set the constant. The bound of 30 keeps the shift by
  // twice the constant in frequency_correction at 60, within 64 bits.
  if (record.constant < 0 || record.constant > MAX_TIME_CONSTANT) return set_errno(EINVAL);
  {
    MutexGuard guard{tod_lock};
    apply_request(record);
    // Filled in under the same hold of tod_lock, so the reply describes the loop just as this
    // request left it.
    record = describe_loop(record.modes);
  }
  return request.write(record) != 0 ? set_errno(EFAULT) : raw(reported_state());
}
