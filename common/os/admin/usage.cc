// The calls by which a process measures itself: its use of resources, and profiling of where its time goes.

#include <os/admin/syscalls.h>
#include <os/guards.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>
#include <os/time/arith.h>
#include <os/time/clock.h>

namespace {

// Both are values of pr_scale: 0 turns profiling off, and 1 marks a buffer of samples set up by
// pcsample rather than a scale.
constexpr uint32_t PROFILE_OFF = 0;
constexpr uint32_t PROFILE_SAMPLES = 1;

bool is_live(const kthread_t& t) { return !has(t.t_proc_flag, LwpFlags::exited); }

// With hz at 100 and 10000 microseconds to a tick, 250 ticks give 2 seconds and 50 * 10000 =
// 500000 microseconds.
timeval ticks_to_time(clock_t ticks) { return {ticks / hz, int32_t(ticks % hz * usec_per_tick)}; }

// Starts from the total kept in the process and adds what each live thread has gathered so far.
// The caller holds p_lock, which covers the walk over the threads.
hrtime_t time_in(const proc_t* p, Microstate state) {
  hrtime_t total = p->p_acct[raw(state)];
  for (const kthread_t& t : threads_of(p)) {
    if (is_live(t)) total += t.t_lwp->lwp_mstate.ms_acct[raw(state)];
  }
  return total;
}

rusage getrusage(const proc_t* p) {
  MutexGuard guard{p_lock(p)};
  lrusage sum = p->p_ru;
  for (const kthread_t& t : threads_of(p)) {
    if (is_live(t)) add_usage(sum, t.t_lwp->lwp_ru);
  }
  rusage usage{.ru_utime = ticks_to_time(p->p_utime),
               .ru_stime = ticks_to_time(p->p_stime),
               .ru_minflt = int32_t(sum.minflt),
               .ru_majflt = int32_t(sum.majflt),
               .ru_nswap = int32_t(sum.nswap),
               .ru_inblock = int32_t(sum.inblock),
               .ru_oublock = int32_t(sum.oublock),
               .ru_msgsnd = int32_t(sum.msgsnd),
               .ru_msgrcv = int32_t(sum.msgrcv),
               .ru_nsignals = int32_t(sum.nsignals),
               .ru_nvcsw = int32_t(sum.nvcsw),
               .ru_nivcsw = int32_t(sum.nivcsw)};
  // The times counted in ticks are replaced by finer ones when the calling thread keeps
  // microstates. Time spent in traps is reported as system time.
  if (has(curthread->t_proc_flag, LwpFlags::microstates)) {
    hrt2tv(time_in(p, Microstate::user), &usage.ru_utime);
    hrt2tv(time_in(p, Microstate::system) + time_in(p, Microstate::trap), &usage.ru_stime);
  }
  return usage;
}

// Returns how many samples the last buffer took.
long set_profile(const prof& profile) {
  proc_t* p = curproc();
  MutexGuard profiling{p->p_pflock};
  // The new settings go in and the old come out under one hold of p_pflock, so no sample falls
  // between them. Callers leave pr_samples unset, which makes it zero, so each new buffer counts
  // from the start.
  const long samples = std::exchange(p->p_prof, profile).pr_samples;
  // Released before p_lock is taken, so the two are not held together here.
  profiling.unlock();

  MutexGuard guard{p_lock(p)};
  set_proc_post_sys(p);  // ticks taken in the kernel are recorded on the way out
  return samples;
}

}  // namespace

int rusagesys(int code, UserPtr<rusage> result) {
  return syscall_result(code == RUSAGE_GET ? result.write(getrusage(curproc())) : EINVAL);
}

int profil(void* buffer, size_t size, uintptr_t offset, uint32_t scale) {
  set_profile({.pr_base = buffer,
               .pr_off = offset,
               .pr_size = size,
               .pr_scale = scale == PROFILE_SAMPLES ? PROFILE_OFF : scale});
  return 0;
}

int pcsample(void* buffer, int samples) {
  // Must precede the cast to size_t, which would turn a negative count into an enormous one.
  if (samples < 0) return set_errno(EINVAL);
  return set_profile({.pr_base = buffer, .pr_size = size_t(samples), .pr_scale = PROFILE_SAMPLES});
}
