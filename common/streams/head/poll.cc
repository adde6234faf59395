// Polling a stream. The whole scan is made under sd_lock, which keeps the plumbing still, and keeps a message from
// arriving between finding the queue empty and asking to be told.

#include <os/ranges.h>

#include "internal.h"

namespace {

constexpr PollEvents ANY_INPUT = POLL_NORMAL_INPUT | POLL_BAND_INPUT | PollEvents::priority_input;
constexpr PollEvents ANY_OUTPUT = PollEvents::output | PollEvents::band_output;

// Each of these, when the answer is no, arranges to hear when it changes.

bool can_write(stdata_t* stp) {
  queue_t* synchronous = stp->sd_struiowrq;
  if (synchronous == nullptr) return canput(stp->sd_wrq->q_next);
  MutexGuard guard{synchronous->q_lock};
  if (has(synchronous->q_flag, QF_FULL)) synchronous->q_flag |= QF_SYNCWAIT;
  return !has(synchronous->q_flag, QF_FULL);
}

bool can_write_some_band(stdata_t* stp) {
  queue_t* tested = stp->sd_wrq->q_next->q_nfsrv;
  MutexGuard guard{tested->q_lock};
  bool room = tested->q_bandp == nullptr;
  for (qband_t& band : chain<&qband_t::qb_next>(tested->q_bandp)) {
    if (has(band.qb_flag, QBF_FULL)) {
      band.qb_flag |= QBF_WRITEWAIT;
    } else {
      room = true;
    }
  }
  return room;
}

bool has_data_block(const mblk_t* mp) {
  while (mp != nullptr && mp->type() != MSGT_DATA) mp = mp->b_cont;
  return mp != nullptr;
}

PollEvents available_input(stdata_t* stp, bool data_only) {
  if (has(stp->sd_flag, SDF_PRIMSG)) return PollEvents::priority_input;

  PollEvents ready{};
  if (has(stp->sd_wakeq, SDF_READWAIT) || has(stp->sd_flag, SDF_EOF)) ready = POLL_NORMAL_INPUT;
  queue_t* q = head_read_queue(stp);
  MutexGuard guard{q->q_lock};
  for (const mblk_t& message : chain<&mblk_t::b_next>(q->q_first)) {
    if (data_only && !has_data_block(&message)) continue;
    ready |= input_poll_events(message.b_band);
    if (!has(message.b_flag, MSGF_NOGET)) break;
  }
  return ready;
}

bool has_failed(const stdata_t* stp, PollEvents events) {
  if (has(events, POLL_NO_ERRORS)) return false;
  return (has(events, ANY_INPUT) && has(stp->sd_flag, SDF_READERR)) ||
         (has(events, ANY_OUTPUT) && has(stp->sd_flag, SDF_WRITEERR));
}

}  // namespace

int strpoll(stdata_t* stp, PollEvents events, bool anyyet, PollEvents* reventsp, pollhead** phpp) {
  polllock(&stp->sd_pollist, &stp->sd_lock);
  MutexGuard guard{stp->sd_lock, already_held};  // polllock's
  if (has(stp->sd_flag, SDF_LINKED)) {
    *reventsp = PollEvents::invalid;
    return EINVAL;
  }
  if (has_failed(stp, events)) {
    *reventsp = PollEvents::error;
    return 0;
  }

  PollEvents ready{};
  if (has(stp->sd_flag, SDF_HANGUP)) {
    ready = PollEvents::hangup;
  } else {
    if (has(events, PollEvents::output) && can_write(stp)) ready |= PollEvents::output;
    if (has(events, PollEvents::band_output) && can_write_some_band(stp)) ready |= PollEvents::band_output;
  }
  if (has(events, ANY_INPUT)) ready |= events & available_input(stp, has(events, POLL_DATA_ONLY));

  *reventsp = ready;
  if (any(ready)) return 0;
  // Even with `anyyet`: the poller may be on the pollhead from an earlier call.
  stp->sd_rput_opt |= SRO_POLLIN;
  if (!anyyet) *phpp = &stp->sd_pollist;
  return 0;
}

void strpollwakeup(vnode_t* vp, PollEvents events) { pollwakeup(&vp->v_stream->sd_pollist, events); }
