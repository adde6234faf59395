// Disciplining the clock by a pulse-per-second signal (RFC 1589). Each pulse gives a sample of the phase; every
// 2^pps_shift pulses give one of the frequency. Both pass through a median filter, whose spread measures their quality.
//
// Pulses come from one driver's interrupt, so their state has no lock.
#include "timekeeping.h"

namespace {

constexpr int32_t SIGNAL_LOST_SECONDS = 120;
constexpr int32_t MAX_GLITCHES = 30;  // in a row; then the new phase is believed
constexpr int32_t MAX_SPREAD_USEC = 800;
constexpr int32_t MAX_JITTER = MAX_SPREAD_USEC / 2;
constexpr int32_t MAX_WANDER = MAX_FREQUENCY / 4;
constexpr int32_t MIN_SHIFT = 2;
constexpr int32_t MAX_SHIFT = 8;
constexpr int32_t CALIBRATIONS_TO_LENGTHEN = 4;
constexpr int AVERAGE_WEIGHT = 1 << PPS_AVERAGE_SHIFT;
// The counter runs through one tick; its readings are scaled like frequencies.
constexpr int64_t COUNTER_PERIOD = int64_t{usec_per_tick} << FREQUENCY_SHIFT;

constexpr ClockStatus PULSE_TROUBLE = ClockStatus::pps_jitter | ClockStatus::pps_wander | ClockStatus::pps_error;

}  // namespace

// The last three samples.
struct MedianFilter {
  int32_t stage[3];

  void add(int32_t sample) {
    stage[2] = stage[1];
    stage[1] = stage[0];
    stage[0] = sample;
  }
  int32_t lowest() const { return min(min(stage[0], stage[1]), stage[2]); }
  int32_t highest() const { return max(max(stage[0], stage[1]), stage[2]); }
  int32_t median() const { return clamp(stage[2], min(stage[0], stage[1]), max(stage[0], stage[1])); }
  int32_t spread() const { return highest() - lowest(); }
};

MedianFilter pps_tf;  // phase
MedianFilter pps_ff;  // frequency
int32_t pps_offset;
int32_t pps_jitter = MAX_SPREAD_USEC;
int32_t pps_freq;
int32_t pps_stabil = MAX_FREQUENCY;
int32_t pps_usec;                         // what the counter should read at the next pulse
int32_t pps_valid = SIGNAL_LOST_SECONDS;  // seconds since the last pulse
int32_t pps_glitch;
timeval pps_time;   // when the next calibration is expected
int32_t pps_count;  // pulses since the last one
int32_t pps_shift = MIN_SHIFT;
int32_t pps_intcnt;  // good calibrations in a row
int32_t pps_calcnt, pps_jitcnt, pps_errcnt, pps_stbcnt;

namespace {

// Into [low, low + COUNTER_PERIOD).
int32_t wrap_counter(int64_t value, int64_t low) {
  return static_cast<int32_t>(((value - low) % COUNTER_PERIOD + COUNTER_PERIOD) % COUNTER_PERIOD + low);
}

// A lone pulse far from the others is a glitch, and is replaced by the last offset.
int32_t without_glitches(int32_t offset) {
  if (magnitude(pps_offset - offset) <= usec_per_tick / 2) {
    pps_glitch = 0;
  } else if (pps_glitch > MAX_GLITCHES) {
    pps_glitch = 0;
    pps_tf.stage[0] = pps_tf.stage[1] = offset;
  } else {
    pps_glitch++;
    return pps_offset;
  }
  return offset;
}

void sample_phase(const timeval& pulse) {
  int32_t offset = -pulse.tv_usec;
  if (offset < -MICROSEC / 2) offset += MICROSEC;
  pps_tf.add(without_glitches(offset));
  pps_offset = pps_tf.median();

  if (pps_tf.spread() > MAX_SPREAD_USEC) pps_jitcnt++;
  pps_jitter += (pps_tf.spread() * AVERAGE_WEIGHT - pps_jitter) / AVERAGE_WEIGHT;
  if (pps_jitter > MAX_JITTER) change_clock_status(ClockStatus::pps_jitter, ClockStatus::none);
}

// A longer interval measures more finely, as long as the counter cannot wrap within it.
void adapt_interval(int32_t error) {
  if (int64_t{magnitude(error)} << pps_shift > COUNTER_PERIOD / 4) {
    pps_intcnt = 0;
    pps_shift = max(pps_shift - 1, MIN_SHIFT);
  } else if (pps_intcnt >= CALIBRATIONS_TO_LENGTHEN) {
    pps_intcnt = 0;
    pps_shift = min(pps_shift + 1, MAX_SHIFT);
  } else {
    pps_intcnt++;
  }
}

void calibrate(const timeval& pulse, int counter_usec) {
  pps_count = 0;
  pps_calcnt++;
  const int32_t counter = wrap_counter(int64_t{counter_usec} << FREQUENCY_SHIFT, 0);
  const int32_t error = wrap_counter(int64_t{pps_usec} - counter, -COUNTER_PERIOD / 2) / (1 << pps_shift);
  const hrtime_t lateness = to_nsec(pulse) - to_nsec(pps_time);
  pps_usec = counter;
  pps_time = pulse;

  // Pulses were missed, or the oscillator is beyond correction.
  if (magnitude(lateness) > 2 * nsec_per_tick || magnitude(error) > time_tolerance) {
    pps_errcnt++;
    pps_intcnt = 0;
    pps_shift = MIN_SHIFT;
    return change_clock_status(ClockStatus::pps_error, ClockStatus::none);
  }

  pps_ff.add(error);
  pps_stabil += (pps_ff.spread() / 2 - pps_stabil) / AVERAGE_WEIGHT;
  if (pps_stabil > MAX_WANDER) {
    pps_stbcnt++;
    return change_clock_status(ClockStatus::pps_wander, ClockStatus::none);
  }

  if (has(time_status, ClockStatus::pps_frequency)) {
    pps_freq = clamp(pps_freq + pps_ff.median() / AVERAGE_WEIGHT, -time_tolerance, time_tolerance);
  }
  adapt_interval(pps_ff.median());
  request_tod_sync();
}

}  // namespace

void ddi_hardpps(const timeval* pulse, int counter_usec) {
  change_clock_status(ClockStatus::pps_signal, PULSE_TROUBLE);
  pps_valid = 0;
  sample_phase(*pulse);

  pps_usec = wrap_counter(int64_t{pps_usec} - pps_freq, 0);
  pps_time.tv_sec = saturate(int64_t{pps_time.tv_sec} + 1);
  if (++pps_count >= 1 << pps_shift) calibrate(*pulse, counter_usec);
}

void watch_pulse() {
  if (pps_valid >= SIGNAL_LOST_SECONDS || ++pps_valid < SIGNAL_LOST_SECONDS) return;
  pps_jitter = MAX_SPREAD_USEC;
  pps_stabil = MAX_FREQUENCY;
  change_clock_status(ClockStatus::none, ClockStatus::pps_signal | PULSE_TROUBLE);
}
