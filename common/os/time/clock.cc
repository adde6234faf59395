// The clock tick: charges each processor and its running thread, advances lbolt, hands out callouts, and once a second
// keeps the time of day, the statistics and the daemons going.
//
// It runs as an interrupt thread on one processor at a time, and may block. It takes thread_free_lock before a
// process's lock.
#include <fs/vfs.h>
#include <kplt/atomic.h>
#include <kplt/dispatch.h>
#include <kplt/lgrp.h>
#include <kplt/memory.h>
#include <kplt/rctlproc.h>
#include <os/defer/cyclic.h>
#include <os/resource/task.h>
#include <os/sched/class.h>
#include <os/signal/signal.h>
#include <os/thread/lifecycle.h>
#include <os/time/itimer.h>
#include <vm/anon.h>
#include <vm/as.h>
#include <vm/pageout.h>

#include "timekeeping.h"

// A cyclic set up by clock_init runs clock once every nsec_per_tick. It latches one_sec into a
// Tick, then walks the partitions, the processors' queues and the processors themselves, gathering
// a Census on the way. The partitions must come first, because on a new second that walk resets
// the counts to which the other two add. Once the running threads are charged, lbolt moves on and
// callouts are scheduled, and on a new second once_a_second uses up the census.
volatile clock_t lbolt;
int64_t lbolt64;
time_t time;
kcondvar_t lbolt_cv;

uint8_t runin, runout;
// Requests to wake the swapper. The first is looked at on every tick, the second once a second and
// only while runout is set.
uint8_t wake_sched, wake_sched_sec;
int fsflushcnt;

void (*cmm_clock_callout)();
cyclic_id_t clock_cyclic;

namespace {

constexpr int LGROUP_SAMPLE_TICKS = hz / 10;

struct Tick {
  bool new_second;
  Census census;
};

// What cp was doing when the tick came. Null on the clock's own processor once the clock has blocked, since the thread
// it displaced has then gone its own way.
kthread_t* thread_found_on(const cpu_t* cp) { return cp == curcpu() ? curthread->t_intr : read_once(cp->cpu_thread); }

// On the clock's own processor, no high-level handler can have been displaced.
bool serving_high_interrupt(const cpu_t* cp) { return cp != curcpu() && on_high_interrupt(cp); }

bool lgroup_sample_due() {
  static int ticks;
  if (ticks++ < LGROUP_SAMPLE_TICKS) return false;
  ticks = 0;
  return true;
}

void sample_lgroup_load(cpu_t* cp, int runnable) {
  MutexGuard guard{thread_free_lock};
  const kthread_t* t = thread_found_on(cp);
  // A high-level handler makes the processor count as running even if it displaced the idle
  // thread.
  const bool running = t != nullptr && (t != cp->cpu_idle_thread || serving_high_interrupt(cp));
  lpl_t* home = running ? read_once(t->t_lpl) : nullptr;
  const bool visiting = home != nullptr && home != cp->cpu_lpl;
  if (visiting) lgrp_loadavg(home, 1, false);
  // A running thread is counted once, at its home. With 2 threads queued here, a visitor adds 1 to
  // its own group and leaves 2 for this one; a local thread makes it 3.
  lgrp_loadavg(cp->cpu_lpl, runnable + (running && !visiting ? 1 : 0), true);
}

void count_partition_queues(Tick& tick) {
  for (cpupart_t& part : ring<&cpupart_t::cp_next>(cp_list_head)) {
    const int runnable = read_once(part.cp_kp_queue.disp_nrunnable);
    part.cp_updates++;
    part.cp_nrunnable_cum += runnable;
    tick.census.runnable += runnable;
    if (!tick.new_second) continue;
    // Both start afresh each second. A partition queue of 1 and processor queues of 2 and 0 bring
    // cp_nrunnable to 3 after count_processor_queues; count_activity builds up cp_nrunning.
    part.cp_nrunning = 0;
    part.cp_nrunnable = runnable;
  }
}

void count_processor_queues(Tick& tick) {
  static int known_rechoose_interval;
  const int interval = rechoose_interval;
  // The remembered interval starts at 0, so the first tick that sees another value sets
  // cpu_rechoose on every processor, and later ticks do so only after a change.
  const bool interval_changed = std::exchange(known_rechoose_interval, interval) != interval;
  const bool sample_lgroups = lgroup_sample_due();

  for (cpu_t& cp : ring<&cpu_t::cpu_next>(cpu_list)) {
    const int runnable = read_once(cp.cpu_disp.disp_nrunnable);
    const int waiting = read_once(cp.cpu_syswait.iowait);
    tick.census.runnable += runnable;
    tick.census.waiting_for_io += waiting;
    cp.cpu_part->cp_nrunnable_cum += runnable;
    cp.cpu_part->cp_nwaiting_cum += waiting;
    if (tick.new_second) cp.cpu_part->cp_nrunnable += runnable;

    if (sample_lgroups && has(cp.cpu_flags, CpuFlags::exists)) sample_lgroup_load(&cp, runnable);
    if (interval_changed) cp.cpu_rechoose = max(interval + cp.cpu_chip.chip_rechoose_adj, 0);
  }
}

enum class Activity { idle, kernel, user };

// t is kept from being freed.
Activity activity_of(const cpu_t* cp, const kthread_t* t) {
  if (has(cp->cpu_flags, CpuFlags::quiesced)) return Activity::idle;
  // Tested before the idle thread, so that an interrupt taken on an otherwise idle processor
  // counts as kernel time. A null t means that the clock itself has blocked here, which is kernel
  // work too.
  if (t == nullptr || has(t->t_flag, ThreadFlags::interrupt) || serving_high_interrupt(cp)) return Activity::kernel;
  if (read_once(cp->cpu_dispthread) == cp->cpu_idle_thread) return Activity::idle;
  const klwp_t* lwp = read_once(t->t_lwp);
  return lwp != nullptr && lwp->lwp_state == LwpState::user ? Activity::user : Activity::kernel;
}

void count_activity(Tick& tick, cpu_t* cp, Activity activity) {
  cpu_sysinfo_t& counts = cp->cpu_sysinfo;
  if (activity != Activity::idle) {
    (activity == Activity::user ? counts.user_ticks : counts.kernel_ticks)++;
    // Running processors are counted once a second, unlike the tick counters above, since
    // cp_nrunning is reset only then.
    if (!tick.new_second) return;
    tick.census.running++;
    cp->cpu_part->cp_nrunning++;
  } else if (cp->cpu_syswait.iowait != 0 && !has(cp->cpu_flags, CpuFlags::quiesced)) {
    counts.wait_ticks++;
    counts.wait_io++;
  } else {
    counts.idle_ticks++;
  }
}

bool is_live_lwp(const kthread_t* t) {
  return t != nullptr && t->t_lwp != nullptr && !has(t->t_flag, ThreadFlags::interrupt) &&
         !has(t->t_proc_flag, LwpFlags::exited);
}

// With its process's lock held.
void charge_lwp(kthread_t* t) {
  const clock_t elapsed = ticks_since(t->t_lbolt);
  if (elapsed == 0) return;  // already met on another processor in this tick
  // The ticks for which the thread was not charged decay its share, and the present one then
  // raises it: after 3 ticks, that is a decay over 2 and a growth of 1.
  if (elapsed > 1) t->t_pctcpu = cpu_decay(t->t_pctcpu, elapsed - 1);
  t->t_pctcpu = cpu_grow(t->t_pctcpu, 1);
  t->t_lbolt = lbolt;
  clock_tick(t);
}

void charge_processor(Tick& tick, cpu_t* cp) {
  MutexGuard keep_threads{thread_free_lock};
  kthread_t* t = thread_found_on(cp);
  count_activity(tick, cp, activity_of(cp, t));
  if (!is_live_lwp(t)) return;

  kmutex_t* process_lock = read_once(t->t_plockp);
  MutexGuard keep_process{*process_lock};
  // Taking the process's lock may have blocked, and meanwhile the LWP may have exited or come
  // under another lock, so both are tested again now that the lock is held.
  if (!is_live_lwp(t) || t->t_plockp != process_lock) return;
  keep_threads.unlock();  // it cannot exit now
  charge_lwp(t);
}

// The swapper sleeps by stopping itself.
void wake_swapper(uint8_t& request) {
  ThreadLockGuard guard{&t0};
  // The request stays set if the swapper is not stopped yet, so a later tick tries again.
  if (t0.t_state != ThreadState::stopped) return;
  request = runin = runout = 0;
  t0.t_whystop = StopReason::none;
  t0.t_whatstop = 0;
  t0.t_schedflag &= ~SchedFlags::start_all;
  thread_transition(&t0);
  setfrontdq(&t0);
}

void keep_time_of_day() {
  MutexGuard guard{tod_lock};
  discipline_second();
  synchronise_with_tod();
  time = gethrestime_sec();
}

void once_a_second(const Census& census) {
  keep_time_of_day();
  cv_broadcast(&lbolt_cv);
  update_statistics(census);
  // With t_fsflushr at 5, fsflush is signalled every fifth second. The count starts at 0, so the
  // first second signals it too.
  if (--fsflushcnt <= 0) {
    fsflushcnt = tune.t_fsflushr;
    cv_signal(&fsflush_cv);
  }
  vmmeter();
  update_load_averages(census);
  if (runin || (runout && (avefree < desfree || wake_sched_sec))) wake_swapper(wake_sched_sec);
}

void clock(void*) {
  if (panicstr != nullptr) return;
  set_anoninfo();
  set_freemem();
  accumulate_phase();

  Tick tick{.new_second = read_once(one_sec) != 0};
  if (tick.new_second) write_once(one_sec, 0);
  count_partition_queues(tick);
  count_processor_queues(tick);
  // Its own processor first: waiting for another's process lock lets the displaced thread escape uncharged.
  for (cpu_t& cp : ring<&cpu_t::cpu_next>(curcpu())) {
    if (has(cp.cpu_flags, CpuFlags::exists)) charge_processor(tick, &cp);
  }

  // Must follow the charging of all processors: charge_lwp takes an lbolt equal to t_lbolt to mean
  // that the thread has already been charged in this tick.
  advance_lbolt(1);
  if (cmm_clock_callout != nullptr) cmm_clock_callout();
  callout_schedule();

  if (tick.new_second) once_a_second(tick.census);
  if (wake_sched) wake_swapper(wake_sched);
}

// Returns whether the timer sent its signal.
bool count_down(kthread_t* t, IntervalTimer kind, int signal) {
  itimerval& timer = t->t_lwp->lwp_timer[raw(kind)];
  if (is_zero(timer.it_value) || itimerdecr(&timer, usec_per_tick)) return false;
  sigtoproc(t->t_procp, t, signal);
  return true;
}

}  // namespace

void clock_init() {
  const cyc_handler_t handler{clock, nullptr, cyc_level_t::lock};
  const cyc_time_t when{0, nsec_per_tick};
  MutexGuard guard{cpu_lock};
  clock_cyclic = cyclic_add(&handler, &when);
}

void advance_lbolt(clock_t ticks) {
  // lbolt is stored without a lock, which relies on there being one caller at a time: clock, or
  // after a panic the deadman on the panicking processor, when clock returns at once.
  lbolt = ticks_from_now(ticks);
  atomic_add(&lbolt64, ticks);
}

int64_t lbolt64_now() { return atomic_read(&lbolt64); }

void clock_tick(kthread_t* t) {
  klwp_t* lwp = t->t_lwp;
  if (lwp == nullptr) panic("clock_tick: no lwp");
  proc_t* p = t->t_procp;
  t->t_clfuncs->cl_tick(t);

  const bool in_user_mode = lwp->lwp_state == LwpState::user;
  clock_t& process_ticks = in_user_mode ? p->p_utime : p->p_stime;
  clock_t& lwp_ticks = in_user_mode ? lwp->lwp_utime : lwp->lwp_stime;
  process_ticks = ticks_after(process_ticks, 1);
  lwp_ticks = ticks_after(lwp_ticks, 1);
  p->p_task->tk_cpu_time++;

  bool must_look = false;
  if (p->p_prof.pr_scale != 0) {
    // The owed tick is counted in both modes, but only a thread in user mode is made to look at
    // once.
    atomic_add(&lwp->lwp_oweupc, 1);
    must_look = in_user_mode;
    if (in_user_mode) aston(t);
  }
  if (in_user_mode) must_look |= count_down(t, IntervalTimer::user, SIGVTALRM);
  // The profiling timer runs in both modes, the user timer above only in user mode. With |= the
  // countdown happens whatever must_look already holds; a short-circuiting || would lose ticks.
  must_look |= count_down(t, IntervalTimer::profile, SIGPROF);

  const uint32_t seconds = static_cast<uint32_t>(ticks_after(p->p_utime, p->p_stime)) / hz;
  // The process limit is tested against the total in seconds, the task's below against an
  // increment of one tick.
  rctl_test(rctlproc_legacy[RLIMIT_CPU], p->p_rctls, p, seconds, RctlMode::no_sleep);
  rctl_test(rc_task_cpu_time, p->p_task->tk_rctls, p, 1, RctlMode::no_sleep);
  p->p_user.u_mem += rm_asrss(p->p_as);

  const cpu_t* its_processor = read_once(t->t_cpu);
  // A thread running on another processor would not notice the signal or the profiling tick until
  // it next entered the kernel, so that processor is interrupted.
  if (must_look && its_processor != curcpu()) poke_cpu(its_processor->cpu_id);
}
