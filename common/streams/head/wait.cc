// Sleeping at the stream head, and being woken.

#include <kplt/time.h>
#include <os/time/clock.h>

#include "internal.h"

namespace {

constexpr hrtime_t NANOSECONDS_PER_MS = 1'000'000;
constexpr clock_t MARK_PATIENCE_MS = 100;

}  // namespace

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

TimeLimit::TimeLimit(clock_t milliseconds)
    : end_{milliseconds < 0 ? -1 : gethrtime() + milliseconds * NANOSECONDS_PER_MS} {}

clock_t TimeLimit::remaining() const {
  if (end_ < 0) return WAIT_FOREVER;
  return div_round_up(max<hrtime_t>(end_ - gethrtime(), 0), NANOSECONDS_PER_MS);
}

clock_t str_cv_wait(kcondvar_t* cv, kmutex_t* mp, clock_t timeout_ms, SignalMode signals) {
  return wait_on(cv, mp, timeout_ms, signals);
}

int strwaitq(stdata_t* stp, SleepFlags flag, ssize_t count, FileFlags fmode, clock_t timeout_ms, bool* done) {
  return wait_at_head(stp, flag, count, fmode, timeout_ms, done);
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
