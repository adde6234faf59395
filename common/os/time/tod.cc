// The time of day: setting and slewing it, keeping it and the battery-backed chip in step, and noticing a chip that
// cannot be trusted. tod_lock guards all of it.
#include <kplt/atomic.h>
#include <os/log/cmn_err.h>
#include <os/proc/cred.h>
#include <os/proc/syscall.h>
#include <os/time/syscalls.h>

#include "timekeeping.h"

// Ways to make the next reading of the chip look wrong.
enum class TodInjection : int { none, add, set_bit, repeat, forget_fault };

kmutex_t tod_lock;
int timechanged;
time_t boot_time;
int tod_needsync;
int dosynctodr = 1;
int tod_broken;

int64_t clock_adj_hist[4];  // the last ticks at which the chip began to slew the clock
uint32_t adj_hist_entry;

int tod_validate_enable;
TodFault tod_faulted = TodFault::none;
int tod_fault_reset_flag;
TodInjection tod_unit_test;
int tod_test_injector;

namespace {

// The chip counts whole seconds, so a drift of one may be no drift at all.
constexpr int SLEWED_DRIFT = 2;

constexpr time_t EARLIEST_SANE_TIME = 365 * SECONDS_PER_DAY;
constexpr time_t FALLBACK_TIME = 17 * 365 * SECONDS_PER_DAY;

constexpr const char* tod_fault_table[] = {"Reversed", "Stalled", "Jumped", "Changed in Clock Rate"};
constexpr hrtime_t STALL_NSEC = NANOSEC + NANOSEC / 2;
constexpr int JUMP_SECONDS = 5;
constexpr int RATE_TOLERANCE = NANOSEC / 4;

// What tod_validate remembers of the readings so far.
struct ChipHistory {
  bool empty = true;
  time_t seconds = 0;
  hrtime_t read_at = 0;
  hrtime_t second_length = NANOSEC;  // a moving average
} history;

// With the clock lock held.
void step_clock(const timespec& ts) {
  hrestime = ts;
  membar_producer();
  timedelta = 0;
  timechanged++;
}

void copy_time_to_chip() {
  tod_set(time_of_day());
  ClockLockGuard guard;
  if (timedelta == 0) tod_needsync = 0;  // else the time is still on its way
}

// Returns whether the chip then keeps it.
bool reset_chip(const timespec& ts) {
  LevelGuard undisturbed{DISP_LEVEL};
  tod_set(ts);
  const int64_t elapsed = int64_t{tod_get().tv_sec} - ts.tv_sec;
  return elapsed == 0 || elapsed == 1;
}

time_t inject_fault(time_t seconds) {
  switch (std::exchange(tod_unit_test, TodInjection::none)) {
    case TodInjection::add: return saturate(int64_t{seconds} + tod_test_injector);
    case TodInjection::set_bit: return seconds | 1u << tod_test_injector % 32;
    case TodInjection::repeat: return history.seconds;
    case TodInjection::forget_fault: tod_fault(TodFault::none, 0); return seconds;
    default: return seconds;
  }
}

// For a chip that has moved by `advance` seconds, not 0, in `elapsed` nanoseconds.
TodFault judge_advance(int64_t advance, hrtime_t elapsed) {
  if (advance < 0) return TodFault::reversed;
  const hrtime_t second_length = elapsed / advance;
  history.second_length += (second_length - history.second_length) / 4;
  if (advance < JUMP_SECONDS) return TodFault::none;
  if (second_length < NANOSEC / 2) return TodFault::jumped;
  return magnitude(history.second_length - NANOSEC) >= RATE_TOLERANCE ? TodFault::rate_changed : TodFault::none;
}

}  // namespace

void set_hrestime(const timespec* ts) {
  ClockLockGuard guard;
  step_clock(*ts);
}

void set_time_of_day(const timespec& ts) {
  MutexGuard guard{tod_lock};
  tod_set(ts);
  set_hrestime(&ts);
}

void synchronise_with_tod() {
  // A comparison that is held up between its two readings would take the delay for a drift.
  const time_t second = time_of_day().tv_sec;
  const timespec chip = tod_get();
  if (time_of_day().tv_sec != second) return;

  const int64_t drift = int64_t{chip.tv_sec} - second;
  if (!tod_needsync && magnitude(drift) < SLEWED_DRIFT) return;

  if (magnitude(drift) > SLEWED_DRIFT) {
    if (tod_broken || tod_faulted != TodFault::none) return;
    ClockLockGuard guard;
    step_clock(chip);
    tod_needsync = 0;
  } else if (tod_needsync || !dosynctodr) {
    copy_time_to_chip();
  } else {
    clock_adj_hist[adj_hist_entry++ % count_of(clock_adj_hist)] = lbolt64_now();
    ClockLockGuard guard;
    timedelta = drift * NANOSEC;
  }
}

void clkset(time_t approximate) {
  MutexGuard guard{tod_lock};
  timespec now = tod_get();
  if (now.tv_sec > EARLIEST_SANE_TIME) {
    if (approximate != TIME_UNKNOWN && approximate > now.tv_sec) {
      cmn_err(Severity::warning, "Last shutdown is later than time on time-of-day chip; check date.");
    }
    if (boot_time != 0) return;
  } else {
    now = {approximate != TIME_UNKNOWN ? approximate : FALLBACK_TIME, 0};
    if (reset_chip(now)) {
      cmn_err(Severity::warning, "Time-of-day chip had incorrect date; check and reset.");
    } else {
      tod_broken = 1;
      dosynctodr = 0;
      cmn_err(Severity::warning, "Time-of-day chip unresponsive; dead batteries?");
    }
  }
  if (boot_time == 0) boot_time = now.tv_sec;
  set_hrestime(&now);
}

time_t tod_validate(time_t chip_seconds) {
  if (!tod_validate_enable || tod_faulted != TodFault::none) return chip_seconds;
  const hrtime_t now = gethrtime();
  if (history.empty) history = {.empty = false, .seconds = chip_seconds, .read_at = now};
  if (std::exchange(tod_fault_reset_flag, 0) || tod_needsync) {
    history = {};
    return chip_seconds;
  }

  time_t seconds = inject_fault(chip_seconds);
  const int64_t advance = int64_t{seconds} - history.seconds;
  const hrtime_t elapsed = now - history.read_at;
  if (advance == 0 && elapsed < STALL_NSEC) return seconds;

  const TodFault fault = advance == 0 ? TodFault::stalled : judge_advance(advance, elapsed);
  if (fault != TodFault::none) {
    tod_fault(fault, saturate(magnitude(advance)));
    dosynctodr = 0;
    seconds = read_once(hrestime.tv_sec);
  }
  history.seconds = seconds;
  history.read_at = now;
  return seconds;
}

TodFault tod_fault(TodFault fault, int amount) {
  // The state only ever changes between sound and faulty.
  const bool known = raw(fault) >= 0 && raw(fault) <= raw(TodFault::none);
  if (!known || (fault == TodFault::none) == (tod_faulted == TodFault::none)) return tod_faulted;

  plat_tod_fault(fault);
  if (fault == TodFault::none) {
    cmn_err(Severity::notice, "Restarted tracking Time of Day clock.");
  } else if (fault == TodFault::reversed || fault == TodFault::jumped) {
    cmn_err(Severity::warning, "Time of Day clock error: reason [%s by 0x%x]. --  Stopped tracking Time Of Day clock.",
            tod_fault_table[raw(fault)], amount);
  } else {
    cmn_err(Severity::warning, "Time of Day clock error: reason [%s]. --  Stopped tracking Time Of Day clock.",
            tod_fault_table[raw(fault)]);
  }
  return tod_faulted = fault;
}

void tod_fault_reset() { tod_fault_reset_flag = 1; }

void uniqtime(timeval* tv) {
  // A stamp further ahead than this means that the clock was set back, and is not waited for.
  constexpr int MAX_LEAD_SECONDS = 5;
  static timeval last;

  MutexGuard guard{tod_lock};
  const timespec exact = time_of_day();
  const timeval now{exact.tv_sec, exact.tv_nsec / NSEC_PER_USEC};
  const int64_t lead = int64_t{last.tv_sec} - now.tv_sec;
  if (lead <= MAX_LEAD_SECONDS && (lead > 0 || (lead == 0 && last.tv_usec >= now.tv_usec))) {
    last.tv_usec++;
    timevalfix(&last);
  } else {
    last = now;
  }
  *tv = last;
}

void uniqtime32(timeval* tv) { uniqtime(tv); }

int gtime() { return gethrestime_sec(); }

int gettimeofday(UserPtr<timeval> result) {
  if (!result) return 0;
  timeval now;
  uniqtime(&now);
  return syscall_result(result.write(now));
}

int stime(time_t seconds) {
  if (!suser(curcred())) return set_errno(EPERM);
  if (seconds < 0) return set_errno(EINVAL);
  set_time_of_day({seconds, 0});
  return 0;
}

int adjtime(UserPtr<timeval> delta, UserPtr<timeval> old_delta) {
  if (!suser(curcred())) return set_errno(EPERM);
  timeval wanted;
  if (delta.read(wanted) != 0) return set_errno(EFAULT);
  if (wanted.tv_usec <= -MICROSEC || wanted.tv_usec >= MICROSEC) return set_errno(EINVAL);

  const hrtime_t adjustment = to_nsec(wanted);
  hrtime_t remaining;
  {
    MutexGuard guard{tod_lock};
    ClockLockGuard clock_guard;
    remaining = timedelta;
    if (adjustment != 0) timedelta = adjustment;  // zero only asks
    tod_needsync = 1;
  }
  return old_delta ? syscall_result(old_delta.write(to_timeval(remaining))) : 0;
}
