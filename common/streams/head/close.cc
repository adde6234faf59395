// Closing a stream.
//
// One end of a pipe cannot take its head and queues with it, for the other end still points at them. They stay, as a
// dead end that swallows what arrives, until the other end closes and frees both.

#include <kplt/absent/audit.h>
#include <streams/mux.h>

#include "internal.h"

namespace {

void strsink(queue_t* q, mblk_t* mp) {
  switch (mp->type()) {
    case MSGT_IOCTL:
      freemsg(unlinkb(mp));
      mp->set_type(MSGT_IOCNAK);
      return reply_or_free(q, mp);
    case MSGT_COPYIN:
    case MSGT_COPYOUT: refuse_copy(mp); return reply_or_free(q, mp);
    case MSGT_FLUSH: return turn_flush_around(q, mp);
    default: return freemsg_flush(mp);
  }
}

constexpr qinit deadrend{.qi_putp = strsink, .qi_minfo = &strm_info};
constexpr qinit deadwend{.qi_minfo = &stwm_info};

void dismiss_watchers(vnode_t* vp) {
  stdata_t* stp = vp->v_stream;
  {
    MutexGuard guard{stp->sd_lock};
    stp->sd_flag |= SDF_HANGUP;
  }
  if (stp->sd_pollist.ph_list != nullptr) {
    pollwakeup(&stp->sd_pollist, PollEvents::error);
    pollhead_clean(&stp->sd_pollist);
  }
  if (stp->sd_siglist != nullptr) strcleanall(vp);
}

// Nobody else has this stream open, but its mate may be in the middle of a change that involves both.
void begin_closing(stdata_t* stp) {
  MatesGuard guard{stp};
  while (stdata_t* busy = mate_of(stp) != nullptr ? guard.changing() : nullptr) {
    guard.await(busy, SignalMode::uninterruptible);
  }
  stp->sd_flag |= SDF_CLOSING;
}

// Whether q has yet to pass on some output; if so it will back-enable the head as it does.
bool holds_output(queue_t* q, clock_t patience_ms) {
  wait_q_syncq(q);
  MutexGuard guard{q->q_lock};
  // A running service procedure may have the last message in hand, and put it back.
  while (has(q->q_flag, QF_INSERVICE) && q->q_mblkcnt == 0) {
    if (str_cv_wait(&q->q_wait, &q->q_lock, patience_ms, SignalMode::interruptible) <= 0) return false;
  }
  if (q->q_mblkcnt != 0) q->q_flag |= QF_WRITEWAIT;
  return q->q_mblkcnt != 0;
}

// Gives up at a signal, or when the queue below makes no progress for sd_closetime.
void drain_output(stdata_t* stp) {
  MutexGuard guard{stp->sd_lock};
  for (bool waiting = true; waiting;) {
    stp->sd_flag |= SDF_WRITEWAIT;
    {
      Unlocked unlocked{stp->sd_lock};
      waiting = holds_output(stp->sd_wrq->q_next, stp->sd_closetime);
    }
    if (waiting && has(stp->sd_flag, SDF_WRITEWAIT)) {
      waiting = str_cv_wait(&stp->sd_wrq->q_wait, &stp->sd_lock, stp->sd_closetime, SignalMode::interruptible) > 0;
    }
  }
  stp->sd_flag &= ~SDF_WRITEWAIT;
}

void detach_everything(stdata_t* stp, FileFlags flag, cred* crp) {
  while (SAMESTR(stp->sd_wrq)) {
    if (!may_not_wait(flag) && stp->sd_closetime > 0) drain_output(stp);
    queue_t* rq = RD(stp->sd_wrq->q_next);
    if (has(rq->q_flag, QF_DRIVER)) {
      wait_sq_svc(head_read_queue(stp)->q_syncq);
      qdetach(rq, true, flag, crp, false);
    } else {
      detach_module(rq, flag, crp, false);
    }
  }
}

// Frees the head's queues, and a dead mate with them, and returns true; or leaves them as a dead end.
bool dispose_of_queues(stdata_t* stp) {
  queue_t* rq = head_read_queue(stp);
  queue_t* beyond = stp->sd_wrq->q_next;
  const bool mate_is_dead = beyond != nullptr && beyond->q_qinfo == &deadrend;
  const bool survives = beyond != nullptr && beyond != rq && !mate_is_dead;

  if (survives) {
    disable_svc(rq);
    wait_svc(rq);
    MutexGuard guard{rq->q_syncq->sq_lock};
    rq->q_qinfo = &deadrend;
    stp->sd_wrq->q_qinfo = &deadwend;
  }
  retire_head_queues(stp);
  if (survives) return false;

  if (mate_is_dead) {
    stdata_t* mate = beyond->q_stream;
    flushq(beyond, FlushScope::all);  // of what was on its way in when it closed
    freeq(beyond);
    shfree(mate);
  }
  freeq(rq);
  return true;
}

}  // namespace

void retire_head_queues(stdata_t* stp) {
  queue_t* rq = head_read_queue(stp);
  disable_svc(rq);
  wait_svc(rq);
  flushq(rq, FlushScope::all);
  flushq(stp->sd_wrq, FlushScope::all);
}

int strclose(vnode_t* vp, FileFlags flag, cred* crp) {
  if (audit_active) audit_strclose(vp, flag, crp);
  stdata_t* stp = vp->v_stream;

  dismiss_watchers(vp);
  begin_closing(stp);
  if (has(stp->sd_flag, SDF_LINKS)) {
    int unused;
    munlinkall(stp, LinkFlags::normal | LinkFlags::closing, crp, &unused);
  }
  detach_everything(stp, flag, crp);
  const bool queues_freed = dispose_of_queues(stp);
  {
    MutexGuard guard{vp->v_lock};
    vp->v_stream = nullptr;
  }

  // Once SDF_CLOSING is clear, a dead end is its mate's to free.
  MutexGuard guard{stp->sd_lock};
  mblk_t* reply = std::exchange(stp->sd_iocblk, nullptr);
  vnode_t* held = std::exchange(stp->sd_vnfifo, nullptr);
  kmap_cache* window = std::exchange(stp->sd_kcp, nullptr);
  stp->sd_vnode = nullptr;
  stp->sd_flag &= ~SDF_CLOSING;
  cv_broadcast(&stp->sd_monitor);
  guard.unlock();

  if (reply != reply_consumed()) freemsg(reply);
  if (window != nullptr) kmap_cache_free(window);
  if (held != nullptr) vn_rele(held);
  if (queues_freed) shfree(stp);
  return 0;
}
