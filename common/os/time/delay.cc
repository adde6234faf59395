// Sleeping for a while: by ticks for the kernel, by the time of day for user programs.
#include <os/proc/syscall.h>
#include <os/time/syscalls.h>

#include "timekeeping.h"

namespace {

// Sleeps the calling thread on its own t_delay_cv, under its t_delay_lock. For delay the wakeup
// comes from a timeout running this handler, which takes the lock so that its signal cannot slip
// in before the sleeper waits. The other sleeps use timed waits that a signal can end. All of them
// loop until a fixed deadline, so a stray wakeup does not cut them short.
void delay_wakeup(void* thread) {
  auto* t = static_cast<kthread_t*>(thread);
  MutexGuard guard{t->t_delay_lock};
  cv_signal(&t->t_delay_cv);
}

// False if a signal came first.
bool sleep_until(const timespec& deadline, int time_generation) {
  kthread_t* t = curthread;
  MutexGuard guard{t->t_delay_lock};
  clock_t result;
  do {
    result = cv_waituntil_sig(&t->t_delay_cv, &t->t_delay_lock, &deadline, time_generation);
  } while (result > 0);
  return result != CV_INTERRUPTED;
}

}  // namespace

void delay(clock_t ticks) {
  // After a panic clock returns before it schedules callouts, so the timeout would never come and
  // the wait has to spin.
  if (panicstr != nullptr && ticks > 0) return drv_usecwait(saturate(int64_t{ticks} * usec_per_tick));

  kthread_t* t = curthread;
  const clock_t deadline = ticks_from_now(ticks);
  for (clock_t left = ticks; left > 0; left = ticks_until(deadline)) {
    MutexGuard guard{t->t_delay_lock};
    const timeout_id_t id = timeout(delay_wakeup, t, left);
    cv_wait(&t->t_delay_cv, &t->t_delay_lock);
    // untimeout may wait for a running delay_wakeup, which needs this lock.
    guard.unlock();
    untimeout(id);
  }
}

int delay_sig(clock_t ticks) {
  kthread_t* t = curthread;
  const clock_t deadline = ticks_from_now(ticks);
  MutexGuard guard{t->t_delay_lock};
  clock_t result;
  do {
    result = cv_timedwait_sig(&t->t_delay_cv, &t->t_delay_lock, deadline);
  } while (result > 0);
  return result == CV_INTERRUPTED ? EINTR : 0;
}

int nanosleep(UserPtr<timespec> request, UserPtr<timespec> remainder) {
  timespec length;
  if (request.read(length) != 0) return set_errno(EFAULT);
  if (itimerspecfix(&length) != 0) return set_errno(EINVAL);

  timespec left{};
  bool interrupted = false;
  if (!is_zero(length)) {
    // Sampled before the time of day is read, so that a clock change between the two is still seen
    // as one.
    const int time_generation = timechanged;
    const hrtime_t deadline = to_nsec(time_of_day()) + to_nsec(length);
    interrupted = !sleep_until(to_timespec(deadline), time_generation);
    if (interrupted) left = to_timespec(max<hrtime_t>(deadline - to_nsec(time_of_day()), 0));
  }
  if (remainder && remainder.write(left) != 0) return set_errno(EFAULT);
  return interrupted ? set_errno(EINTR) : 0;
}
