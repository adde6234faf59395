// Clocks, timers of every kind, and sleeps.
#include <user/lib/lwp.h>
#include <user/lib/signals.h>

#include "../sched/support.h"

namespace {

// A 32-bit count, so an int times MS overflows past 2147 milliseconds; longer spans need an
// hrtime_t operand.
constexpr int32_t MS = NANOSEC / MILLISEC;
constexpr hrtime_t TICK = 10 * MS;

// The handler writes this and the waiting loops poll it; without volatile a loop could read it
// once and spin for ever.
volatile int signals_taken;
clockid_t signal_clock = CLOCK_HIGHRES;  // "never early" holds by a timer's own clock: the time of day may be corrected
volatile hrtime_t last_signal_time;
siginfo_t last_info;

// The clock and the count are set before the handler goes in, since the first signal may come at
// once and uses both.
void count_signals(int sig, clockid_t clock = CLOCK_HIGHRES) {
  signal_clock = clock;
  signals_taken = 0;
  catch_signal(sig, [](int, siginfo_t* info, ucontext_t*) {
    if (info != nullptr) last_info = *info;
    // The time is stored before the count is raised, so whoever sees the new count also finds a
    // time at least as late as that signal's.
    last_signal_time = read_clock(signal_clock);
    signals_taken = signals_taken + 1;
  });
}

// Spins rather than sleeps, since the user and profile timers advance only while the process is
// charged for running. It has no time limit.
void spin_until_signals(int count) {
  while (signals_taken < count) continue;
}

itimerspec setting_of(timer_t id) {
  itimerspec setting{};
  CHECK_EQ(syscall(SYS_timer_gettime, id, &setting), 0);
  return setting;
}

// An interrupted nanosleep writes its remainder back into `left`, and the loop goes on from there.
// `milliseconds` must be below 1000: a whole second of nanoseconds is refused with EINVAL, which
// would end the loop without a sleep.
void sleep_through_signals(int milliseconds) {
  for (timespec left{0, milliseconds * MS}; nanosleep(left, &left) == -EINTR;) continue;
}

}  // namespace

TEST("each interval timer sends its signal, periodically and never early") {
  constexpr clockid_t CHARGED_TICKS = -1;  // a tick is charged whole to whoever it finds
  const struct {
    const char* name;
    IntervalTimer kind;
    int sig;
    clockid_t clock;
  } rows[] = {
      {"real", IntervalTimer::real, SIGALRM, CLOCK_REALTIME},
      {"user", IntervalTimer::user, SIGVTALRM, CHARGED_TICKS},
      {"profile", IntervalTimer::profile, SIGPROF, CHARGED_TICKS},
      {"real-time profile", IntervalTimer::real_time_profile, SIGPROF, CLOCK_HIGHRES},
  };
  for (const auto& row : rows) {
    const bool by_ticks = row.clock == CHARGED_TICKS;
    count_signals(row.sig, by_ticks ? CLOCK_HIGHRES : row.clock);
    tms before, after;
    times(&before);
    // Rounded down, so that a timer that drops the odd nanoseconds does not seem early: 1,234,567
    // becomes 1,234,000.
    const hrtime_t start = read_clock(signal_clock) / 1000 * 1000;  // the timers count microseconds
    // The interval comes first, then the first expiry: signals are due at 50, 80 and 110 ms, hence
    // the bound of 110 ms below, or 11 ticks of 10 ms.
    CHECK_EQ(setitimer(row.kind, {{0, 30'000}, {0, 50'000}}), 0, row.name);
    spin_until_signals(3);
    itimerval old{};
    CHECK_EQ(setitimer(row.kind, {}, &old), 0, row.name);
    times(&after);
    CHECK_EQ(old.it_interval.tv_usec, 30'000, row.name);
    CHECK_LE(old.it_value.tv_usec, 30'000, row.name);
    if (!by_ticks) CHECK_GE(last_signal_time - start, 110 * MS, row.name);
    if (by_ticks) CHECK_GE(after.tms_utime + after.tms_stime - before.tms_utime - before.tms_stime, 11, row.name);

    // Lets a signal already on its way arrive before the count is noted; the 60 ms after it span
    // two periods, in which a real-time timer still armed would show itself.
    sleep_through_signals(20);
    const int taken = signals_taken;
    sleep_through_signals(60);
    CHECK_EQ(signals_taken, taken, row.name);
  }
}

TEST("interval timers check and round their values") {
  itimerval old;
  // An interval of 1 microsecond reads back as 10,000, a whole tick. The first expiry is 50
  // seconds off, so nothing fires meanwhile.
  CHECK_EQ(setitimer(IntervalTimer::user, {{0, 1}, {50, 0}}), 0);
  CHECK_EQ(setitimer(IntervalTimer::user, {}, &old), 0);
  CHECK_EQ(old.it_interval.tv_usec, 10'000);
  // A negative second, one second past the limit of 100,000,000, a full second of microseconds,
  // and a negative microsecond.
  for (const timeval bad : {timeval{-1, 0}, {100'000'001, 0}, {0, MICROSEC}, {0, -1}}) {
    CHECK_EQ(setitimer(IntervalTimer::real, {{}, bad}), -EINVAL);
    CHECK_EQ(setitimer(IntervalTimer::real, {bad, {1, 0}}), -EINVAL);
    // With a zero value the call only disarms, and the bad interval is not held against it.
    CHECK_EQ(setitimer(IntervalTimer::real, {bad, {}}), 0);
  }
  CHECK_EQ(setitimer(IntervalTimer{4}, {}), -EINVAL);
  CHECK_EQ(setitimer(IntervalTimer{-1}, {}, &old), -EINVAL);
}

TEST("an alarm reports what was left of the last, and is never early") {
  count_signals(SIGALRM);
  CHECK_EQ(alarm(100'000), 0);
  const int left = alarm(UINT32_MAX);
  CHECK(left > 99'000 && left <= 100'000);
  sleep_ms(30);
  CHECK_EQ(signals_taken, 0);

  sleep_ms(1);
  // The sleep wakes near a tick, and 7.5 ms of spinning then leads far into the 10 ms. An alarm
  // that counted whole ticks from the last one would come about 7.5 ms early and fail the check
  // below.
  for (const hrtime_t woken = read_clock(); read_clock() - woken < TICK * 3 / 4;) continue;  // to late in a tick
  const hrtime_t start = read_clock();
  // The alarm set with UINT32_MAX is still reported as INT32_MAX seconds, the most that the signed
  // result can hold.
  CHECK_EQ(alarm(1), INT32_MAX);
  spin_until_signals(1);
  CHECK_GE(last_signal_time - start, NANOSEC);
  CHECK_EQ(alarm(0), 0);
}

TEST("a sleep is never short, unless a signal ends it; then it gives its remainder") {
  count_signals(SIGALRM);
  // Periodic, so that if the first signal comes before the sleep has begun, a later one still ends
  // it.
  setitimer(IntervalTimer::real, {{0, 30'000}, {0, 30'000}});
  timespec left{};
  CHECK_EQ(nanosleep({INT32_MAX, NANOSEC - 1}, &left), -EINTR);
  CHECK_GT(left.tv_sec, INT32_MAX - 1000);
  setitimer(IntervalTimer::real, {});

  const hrtime_t start = read_clock(CLOCK_REALTIME);
  CHECK_EQ(nanosleep({0, 25 * MS}, &left), 0);
  CHECK_GE(read_clock(CLOCK_REALTIME) - start, 25 * MS);
  // The interrupted sleep left a large remainder here, so zeros show that a completed sleep writes
  // its remainder too.
  CHECK_EQ(left.tv_sec | left.tv_nsec, 0);
  CHECK_EQ(nanosleep({0, NANOSEC}), -EINVAL);
  CHECK_EQ(nanosleep({-1, 0}), -EINVAL);
}

TEST("a timer of either clock sends its value, never early, and counts the expiries that it could not send") {
  for (const clockid_t clock : {CLOCK_REALTIME, CLOCK_HIGHRES}) {
    count_signals(SIGUSR1, clock);
    // The value differs with the clock, so what the first pass left in last_info cannot satisfy
    // the second.
    const sigevent event{Notification::signal, SIGUSR1, {42 + clock}};
    const timer_t id = timer_create(clock, &event);
    const hrtime_t due = read_clock(clock) + 35 * MS;
    CHECK_EQ(timer_settime(id, {{}, {time_t(due / NANOSEC), int32_t(due % NANOSEC)}}, TimerFlags::absolute), 0);
    spin_until_signals(1);
    CHECK_GE(last_signal_time, due);
    CHECK_EQ(last_info.si_code, SI_TIMER);
    CHECK_EQ(last_info.sender.value.sival_int, 42 + clock);
    CHECK_EQ(setting_of(id).it_value.tv_nsec, 0);

    // While the signal is blocked one instance waits in the queue, and later expiries can only be
    // counted as overruns.
    sigprocmask(MaskChange::block, signal_set({SIGUSR1}));
    const hrtime_t armed = read_clock(clock);
    timer_settime(id, {{0, TICK}, {0, TICK}});
    for (int n = 0; n < 10; n++) sleep_ms(20);
    timer_settime(id, {});
    // Read before arming and after disarming, so this is no less than the number of expiries. Over
    // 205 ms it is 20: one expiry is the queued signal and at most 19 are overruns, hence the
    // strict bound below.
    const hrtime_t periods = (read_clock(clock) - armed) / TICK;
    CHECK_EQ(setting_of(id).it_value.tv_nsec, 0);
    sigprocmask(MaskChange::unblock, signal_set({SIGUSR1}));
    // One from the absolute setting and one from the queue, delivered before the unblocking call
    // returned.
    CHECK_EQ(signals_taken, 2);
    const int overrun = syscall(SYS_timer_getoverrun, id);
    CHECK(overrun >= 3 && overrun < periods);
    CHECK_EQ(timer_delete(id), 0);
    CHECK_EQ(timer_delete(id), -EINVAL);
  }
}

TEST("a queued signal outlives its timer, and its process") {
  for (const bool deleted : {true, false}) {
    as_user(0, [=] {
      count_signals(SIGALRM);
      sigprocmask(MaskChange::block, signal_set({SIGALRM}));
      const timer_t id = timer_create(CLOCK_REALTIME);
      timer_settime(id, {{}, {0, 1}});
      timer_settime(timer_create(CLOCK_HIGHRES), {{50, 0}, {50, 0}});
      sigset_t pending{};
      while (pending.signals.empty()) syscall(SYS_sigpending, PendingQuery::held, &pending);
      // The second pass leaves with the signal still queued and the 50-second timer still armed.
      if (!deleted) return;
      CHECK_EQ(timer_delete(id), 0);
      sigprocmask(MaskChange::unblock, signal_set({SIGALRM}));
      CHECK_EQ(signals_taken, 1);
    });
  }
}

TEST("extreme times neither hang nor fire") {
  count_signals(SIGALRM);
  const timespec forever{INT32_MAX, NANOSEC - 1};
  for (const clockid_t clock : {CLOCK_REALTIME, CLOCK_HIGHRES}) {
    signals_taken = 0;
    const timer_t id = timer_create(clock);
    CHECK_EQ(timer_settime(id, {forever, forever}), 0);
    sleep_ms(30);
    CHECK_EQ(signals_taken, 0);
    CHECK_GT(setting_of(id).it_value.tv_sec, 100'000'000);

    // Long past: once, and then not before the next period.
    CHECK_EQ(timer_settime(id, {forever, {1, 0}}, TimerFlags::absolute), 0);
    spin_until_signals(1);
    // The periods missed since that long past time must not be made up with further signals.
    sleep_through_signals(50);
    CHECK_EQ(signals_taken, 1);
    timer_delete(id);
  }

  const timer_t id = timer_create(CLOCK_REALTIME);
  // Each second since the start time holds a billion periods of 1 ns, so the kernel cannot step
  // through them one at a time; yet the signals must keep coming.
  CHECK_EQ(timer_settime(id, {{0, 1}, {1, 0}}, TimerFlags::absolute), 0);
  spin_until_signals(4);
  timer_delete(id);
}

TEST("bad clocks, events and ids are refused, and so is one timer too many") {
  as_user(100, [] {
    timespec now{};
    for (const clockid_t clock : {-1, 1, CLOCK_COUNT}) {
      CHECK_EQ(syscall(SYS_clock_gettime, clock, &now), -EINVAL);
      CHECK_EQ(timer_create(clock), -EINVAL);
    }
    // With nowhere to put the resolution, even clock number 9 is accepted.
    CHECK_EQ(syscall(SYS_clock_getres, 9, nullptr), 0);
    for (const sigevent bad : {sigevent{Notification::signal, 0}, {Notification::signal, 47}, {Notification{3}, 1}}) {
      CHECK_EQ(timer_create(CLOCK_REALTIME, &bad), -EINVAL);
    }
    CHECK_EQ(timer_create(CLOCK_HIGHRES), -EPERM);
    CHECK_EQ(syscall(SYS_timer_create, CLOCK_REALTIME, nullptr, 4), -EFAULT);
    // Ids are given out from 0 upwards, so this also shows that the refused creations above kept
    // no slot.
    for (timer_t id = 0; id < 32; id++) CHECK_EQ(timer_create(CLOCK_REALTIME_OLD), id);
    CHECK_EQ(timer_create(CLOCK_REALTIME), -EAGAIN);
    for (const timer_t id : {-1, 32}) CHECK_EQ(timer_settime(id, {}), -EINVAL);

    timex request{};
    const timeval delta{};
    // A request that changes nothing is open to user 100 and returns the clock's state; setting
    // any mode takes privilege.
    CHECK_EQ(ntp_adjtime(request), ClockState::error);
    request.modes = TimexModes::offset;
    CHECK_EQ(ntp_adjtime(request), -EPERM);
    CHECK_EQ(syscall(SYS_clock_settime, CLOCK_REALTIME, &now), -EPERM);
    CHECK_EQ(syscall(SYS_stime, 0), -EPERM);
    CHECK_EQ(syscall(SYS_adjtime, &delta, nullptr), -EPERM);
  });
}

TEST("LWPs arm, read and delete the same timers at once") {
  as_user(0, [] {
    count_signals(SIGALRM);
    const auto churn = [](void* seed) {
      // Each LWP starts one number further on, so at any moment they tend to do different things
      // to the same three ids.
      for (uint32_t n = syscall_word(seed); n < 3000; n++) {
        const timer_t id = n % 3;
        itimerspec old;
        if (n % 5 == 0) timer_delete(id);
        if (n % 5 == 1 && timer_create(n % 2 ? CLOCK_HIGHRES : CLOCK_REALTIME) > 2) timer_delete(3);
        // The result is not checked, because another LWP may have deleted the timer just before.
        timer_settime(id, {{0, 2 * MS}, {0, 1}}, TimerFlags::none, &old);
        setitimer(n % 2 ? IntervalTimer::real : IntervalTimer::user, {{0, 1}, {0, 1}});
        alarm(n % 2);
      }
    };
    // The user timer armed in the loop sends SIGVTALRM, whose default action would end the
    // process.
    set_disposition(SIGVTALRM, SIG_IGN);
    id_t lwps[PROCESSORS];
    for (int n = 0; n < PROCESSORS; n++) lwps[n] = start_lwp(churn, reinterpret_cast<void*>(n));
    for (const id_t lwp : lwps) CHECK_EQ(join_lwp(lwp), 0);
    CHECK_GT(signals_taken, 0);
  });
}

TEST("the clock's ticks fill a profile") {
  static uint16_t bucket;
  constexpr int ONE_BUCKET = 2;
  CHECK_EQ(syscall(SYS_profil, &bucket, sizeof bucket, 0, ONE_BUCKET), 0);
  while (*static_cast<volatile uint16_t*>(&bucket) < 3) continue;
  syscall(SYS_profil, nullptr, 0, 0, 0);

  static uintptr_t samples[4];
  CHECK_GE(syscall(SYS_pcsample, samples, 3), 0);
  while (*static_cast<volatile uintptr_t*>(&samples[2]) == 0) continue;
  // Five more ticks, time for a fourth sample to be written past the three asked for.
  for (const hrtime_t start = read_clock(); read_clock() - start < 5 * TICK;) continue;
  CHECK_EQ(samples[3], 0);
  // The samples are program counters, and the text lies below the static data that holds `bucket`.
  CHECK_LT(samples[0], syscall_word(&bucket), "is in the text");
}

TEST("the time of day is stepped and slewed, and its stamps only go forward") {
  timeval previous{}, now;
  // The stamps must differ even when two calls fall in one microsecond. After the loop `previous`
  // equals the last `now`, the reference for the step below.
  for (int n = 0; n < 2000; n++, previous = now) {
    syscall(SYS_gettimeofday, &now);
    REQUIRE(now.tv_sec > previous.tv_sec || (now.tv_sec == previous.tv_sec && now.tv_usec > previous.tv_usec));
  }

  CHECK_EQ(syscall(SYS_stime, now.tv_sec - 1000), 0);
  sleep_ms(1200);  // the chip has been set too, and does not step it back
  syscall(SYS_gettimeofday, &now);
  // About 998 seconds back is expected; a clock put right again from the chip would fail this.
  CHECK_LT(now.tv_sec, previous.tv_sec - 900);

  // clock_settime steps it as well; the high-resolution clock counts from the boot and cannot be set.
  const timespec later{now.tv_sec + 5000, 0};
  CHECK_EQ(syscall(SYS_clock_settime, CLOCK_REALTIME, &later), 0);
  CHECK_GE(read_clock(CLOCK_REALTIME), hrtime_t{later.tv_sec} * NANOSEC);
  CHECK_EQ(syscall(SYS_clock_settime, CLOCK_HIGHRES, &later), -EINVAL);

  // A delay between the two readings can only make it seem less.
  const auto lead = [] {
    const hrtime_t time_of_day = read_clock(CLOCK_REALTIME);
    return time_of_day - read_clock();
  };
  const hrtime_t lead_before = lead();
  const timeval forward{0, 20'000}, only_ask{}, too_many{0, MICROSEC};
  CHECK_EQ(syscall(SYS_adjtime, &too_many, nullptr), -EINVAL);
  CHECK_EQ(syscall(SYS_adjtime, &forward, nullptr), 0);
  CHECK(eventually([&] {
    timeval left;
    // Asking with a zero delta must not cancel the slew under way, or the lead checked next would
    // not build up.
    return syscall(SYS_adjtime, &only_ask, &left) == 0 && left.tv_usec == 0;
  }));
  CHECK(eventually([&] { return lead() - lead_before > 15 * MS; }));
}

TEST("an offset corrects the frequency, by either loop, as far as the oscillator's tolerance") {
  using enum ClockStatus;
  // Frequencies are in parts per million with 16 fraction bits, so this is 512 ppm, or 33,554,432.
  constexpr int TOLERANCE = 512 << 16;
  const auto update = [](ClockStatus status, int32_t offset, TimexModes also = TimexModes::none) {
    timex request{.modes = TimexModes::status | TimexModes::offset | also, .offset = offset, .status = status};
    CHECK_EQ(ntp_adjtime(request), has(status, unsynchronised) ? ClockState::error : ClockState::normal);
    return request;
  };
  // Phase-locked, 100 microseconds times 1000 to 1100 seconds gives 100,000 to 110,000.
  // Frequency-locked, -1100 microseconds over 1000 seconds is -1.1 ppm, or -72,090 scaled, and a
  // quarter of that is about -18,022; over 1100 seconds it is -16,384.
  const struct {
    const char* name;
    ClockStatus status;
    int32_t offset;  // microseconds, gathered over 1000 seconds and as much as 100 more
    int32_t least, most;
  } rows[] = {
      {"phase-locked", pll, 100, 100'000, 110'000},
      {"frequency-locked", pll | fll, -1100, -18'024, -16'384},
      {"held", pll | hold_frequency, 100, 0, 0},
      {"extreme", pll, INT32_MAX, TOLERANCE, TOLERANCE},
  };
  for (const auto& row : rows) {
    // `freq` is left at zero in the request, so this clears what the previous row gathered.
    update(row.status, 0, TimexModes::frequency);
    ntptimeval now;
    CHECK_EQ(syscall(SYS_ntp_gettime, &now), ClockState::normal);
    // Stepping the clock makes 1000 seconds seem to have passed since the last update, without the
    // wait.
    syscall(SYS_stime, now.time.tv_sec + 1000);
    const timex loop = update(row.status, row.offset);
    // The offset is cut to 512,000 microseconds; times 1000 seconds that still exceeds the
    // tolerance, so the extreme row ends exactly on it.
    CHECK_EQ(loop.offset, row.offset < 512'000 ? row.offset : 512'000, row.name);
    CHECK(loop.freq >= row.least && loop.freq <= row.most, row.name);
  }
  // Leaves the frequency at zero and the clock unsynchronised, the state in which ntp_adjtime
  // returns ClockState::error.
  update(pll | unsynchronised, 0, TimexModes::frequency);
}
