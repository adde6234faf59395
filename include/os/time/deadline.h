// A program's relative timeout, turned into a time of day so that a wait can be resumed without losing track.
#pragma once

#include <os/sync/condvar.h>
#include <os/time/arith.h>
#include <os/time/clock.h>
#include <os/user_ptr.h>

class Deadline {
 public:
  // A null timeout leaves the deadline at never. Returns 0, EFAULT or EINVAL.
  int set_from(UserPtr<const timespec> timeout) {
    if (!timeout) return 0;
    clock_steps_ = timechanged;
    gethrestime(&when_);
    timespec interval;
    if (const int error = timeout.read(interval)) return error;
    if (const int error = itimerspecfix(&interval)) return error;
    timespecadd(&when_, &interval);
    bounded_ = true;
    return 0;
  }

  // Positive when woken, else CV_TIMED_OUT or CV_INTERRUPTED.
  clock_t wait(kcondvar_t* cv, kmutex_t* held) const {
    return cv_waituntil_sig(cv, held, bounded_ ? &when_ : nullptr, clock_steps_);
  }

 private:
  timespec when_{};
  int clock_steps_ = 0;
  bool bounded_ = false;
};
