// Sleeping at the stream head, and being woken.

#include <kplt/time.h>
#include <os/time/clock.h>

#include "internal.h"

namespace {

constexpr hrtime_t NANOSECONDS_PER_MS = 1'000'000;
constexpr clock_t MARK_PATIENCE_MS = 100;

clock_t ticks_of(clock_t milliseconds) {
  if constexpr (msec_per_tick != 0) {
    return (milliseconds - 1) / msec_per_tick + 1;
  } else {
    return min<int64_t>(int64_t{milliseconds} * tick_per_msec, INT32_MAX);
  }
}

// Tells the driver how much a reader is about to wait for. Drops sd_lock meanwhile.
int send_read_request(stdata_t* stp, ssize_t count, SignalMode signals) {
  Unlocked unlocked{stp->sd_lock};
  int error = 0;
  mblk_t* mp = allocb_wait(sizeof count, BlockPriority::medium, signals, &error);
  if (mp == nullptr) return error;
  mp->set_type(MSGT_READ);
  mp->append(&count, sizeof count);
  send_down(stp, mp);
  return 0;
}

bool has_news_for_reader(const stdata_t* stp, HeadFlags errors) {
  const mblk_t* mp = head_read_queue(stp)->q_first;
  while (mp != nullptr && has(mp->b_flag, MSGF_NOGET)) mp = mp->b_next;
  return mp != nullptr || has(stp->sd_flag, errors | SDF_HANGUP | SDF_EOF) || has(stp->sd_wakeq, SDF_READWAIT);
}

}  // namespace

TimeLimit::TimeLimit(clock_t milliseconds)
    : end_{milliseconds < 0 ? -1 : gethrtime() + milliseconds * NANOSECONDS_PER_MS} {}

clock_t TimeLimit::remaining() const {
  if (end_ < 0) return WAIT_FOREVER;
  return div_round_up(max<hrtime_t>(end_ - gethrtime(), 0), NANOSECONDS_PER_MS);
}

namespace {

// Positive when woken, else CV_INTERRUPTED or CV_TIMED_OUT. Inline in strwaitq, so that a reader or writer that sleeps
// holds one register window fewer.
[[gnu::always_inline]] inline clock_t wait_on(kcondvar_t* cv, kmutex_t* mp, clock_t timeout_ms, SignalMode signals) {
  const bool interruptible = signals == SignalMode::interruptible;
  if (timeout_ms == 0) return CV_TIMED_OUT;
  if (timeout_ms > 0)
    return (interruptible ? cv_timedwait_sig : cv_timedwait)(cv, mp, ticks_from_now(ticks_of(timeout_ms)));
  if (interruptible) return cv_wait_sig(cv, mp) ? 1 : CV_INTERRUPTED;
  cv_wait(cv, mp);
  return 1;
}

}  // namespace

clock_t str_cv_wait(kcondvar_t* cv, kmutex_t* mp, clock_t timeout_ms, SignalMode signals) {
  return wait_on(cv, mp, timeout_ms, signals);
}

int strwaitq(stdata_t* stp, SleepFlags flag, ssize_t count, FileFlags fmode, clock_t timeout_ms, bool* done) {
  const bool reading = has(flag, WAITF_READ | WAITF_GET);
  const HeadFlags sleeper = reading ? SDF_READWAIT : SDF_WRITEWAIT;
  const HeadFlags errors = has(flag, WAITF_LINKONLY) ? SDF_LINKED : reading ? SDF_UNREADABLE : SDF_UNWRITABLE;
  const SignalMode signals = signal_mode(has(flag, WAITF_NOSIG));
  const auto give_up = [=](int reason) {
    *done = true;
    return has(flag, WAITF_NOINTR) ? 0 : reason;
  };
  const auto outcome = [=](int error) {
    *done = error != 0;
    return error;
  };

  if (has(stp->sd_wakeq, sleeper)) {
    stp->sd_wakeq &= ~sleeper;
    return outcome(0);
  }
  if (may_not_wait(fmode)) return give_up(EAGAIN);
  if (int error = pending_error(stp, errors, has(flag, WAITF_PEEK))) return outcome(error);
  if (has(flag, WAITF_READ) && has(stp->sd_flag, SDF_SENDREAD)) {
    const HeadFlags new_errors = errors & ~stp->sd_flag;
    if (int error = send_read_request(stp, count, signals)) return outcome(error);
    if (has_news_for_reader(stp, new_errors)) return outcome(0);
  }

  stp->sd_flag |= sleeper;
  kcondvar_t* cv = reading ? &head_read_queue(stp)->q_wait : &stp->sd_wrq->q_wait;
  const clock_t result = wait_on(cv, &stp->sd_lock, timeout_ms, signals);
  if (result == CV_TIMED_OUT) return give_up(ETIME);
  if (result == CV_INTERRUPTED) {
    // The flag stands for every sleeper: the others will set it again.
    wake_sleepers(stp, sleeper);
    return give_up(EINTR);
  }
  return outcome(has(flag, WAITF_NOERRCHECK) ? 0 : pending_error(stp, errors, has(flag, WAITF_PEEK)));
}

void strwakeq(queue_t* q, QueueFlags flag) {
  stdata_t* stp = q->q_stream;
  const bool readers = flag == QF_READWAIT;
  const HeadFlags sleeper = readers ? SDF_READWAIT : SDF_WRITEWAIT;

  MutexGuard guard{stp->sd_lock};
  if (!wake_sleepers(stp, sleeper) && (readers || flag == QF_SYNCWAIT)) stp->sd_wakeq |= sleeper;
  {
    Unlocked unlocked{stp->sd_lock};
    pollwakeup(&stp->sd_pollist, readers ? POLL_NORMAL_INPUT : PollEvents::output);
  }
  post_signals(stp, readers ? input_signals(0) : S_OUTPUT);
}

int strwaitmark(vnode_t* vp) {
  stdata_t* stp = vp->v_stream;
  queue_t* q = head_read_queue(stp);
  MutexGuard guard{stp->sd_lock};
  while (q->q_first == nullptr && !has(stp->sd_flag, SDF_EOF | SDF_ATMARK | SDF_NOTMARK)) {
    stp->sd_flag |= SDF_READWAIT;
    if (str_cv_wait(&q->q_wait, &stp->sd_lock, MARK_PATIENCE_MS, SignalMode::uninterruptible) == CV_TIMED_OUT)
      return -1;
  }
  return has(stp->sd_flag, SDF_ATMARK) || (q->q_first != nullptr && has(q->q_first->b_flag, MSGF_MARK));
}
