// Receiving whole messages, with their control and data parts kept apart.
//
// SDF_GETMSG is set from taking a message until what is left of it is back. Meanwhile an arrival that finds the queue
// empty is not announced as its first message: the getmsg looks when it has finished.

#include <os/copy.h>

#include "internal.h"

extern "C" {
size_t mblk_pull_len = 64;  // a message that starts with less is made one block before it is copied out
}

namespace {

constexpr TransferFlags SELECTORS = MSG_HIPRI | MSG_ANY | MSG_BAND;

struct Request {
  TransferFlags flags;
  uint8_t lowest_band;
  uio_t* uio;  // for the data, or null
  FileFlags fmode;
  clock_t timeout_ms;
  bool may_wait;
};

// The two parts of a message, or of what is left of one.
struct Parts {
  explicit Parts(mblk_t* mp) {
    mblk_t** link = &mp;
    while (*link != nullptr && (*link)->type() != MSGT_DATA) link = &(*link)->b_cont;
    data = std::exchange(*link, nullptr);
    control = mp;
  }

  int more() const { return (control != nullptr ? MORECTL : 0) | (data != nullptr ? MOREDATA : 0); }

  mblk_t* join() const {
    if (control == nullptr) return data;
    linkb(control, data);
    return control;
  }

  mblk_t* control;
  mblk_t* data;
};

bool is_valid(const Request& request) {
  const TransferFlags selector = request.flags & SELECTORS;
  return selector == MSG_ANY || selector == MSG_BAND || (selector == MSG_HIPRI && request.lowest_band == 0);
}

mblk_t* take_if_wanted(stdata_t* stp, const Request& request, bool first, int* errorp) {
  queue_t* q = head_read_queue(stp);
  if (has(request.flags, MSG_ANY)) return strget(stp, q, request.uio, first, errorp);
  const mblk_t* mp = q->q_first;
  if (mp == nullptr) return nullptr;
  const bool wanted = mp->high_priority() || (has(request.flags, MSG_BAND) && mp->b_band >= request.lowest_band);
  return wanted ? getq_noenab(q) : nullptr;
}

SleepFlags wait_flags(TransferFlags flags) {
  SleepFlags wait = WAITF_GET;
  if (has(flags, KMSG_NOSIG)) wait |= WAITF_NOSIG;
  if (has(flags, KMSG_IGNERR)) wait |= WAITF_LINKONLY;
  if (has(flags, KMSG_PEEKERR)) wait |= WAITF_PEEK;
  if (has(flags, KMSG_NOERRCHECK)) wait |= WAITF_NOERRCHECK;
  return wait;
}

// Waits for a message of the kind asked for. Without an error, null in *mpp means that none is coming. sd_lock is held.
int await_message(stdata_t* stp, const Request& request, mblk_t** mpp) {
  const bool peek = has(request.flags, KMSG_PEEKERR);
  const bool postpones_errors = (request.flags & (KMSG_IGNERR | KMSG_NOERRCHECK)) == KMSG_NOERRCHECK;
  int error = pending_error(stp, has(request.flags, KMSG_IGNERR | KMSG_NOERRCHECK) ? SDF_LINKED : SDF_UNREADABLE, peek);
  const TimeLimit limit{request.timeout_ms};

  for (bool first = true; error == 0; first = false) {
    mblk_t* mp = take_if_wanted(stp, request, first, &error);
    if (mp != nullptr && mp->type() == MSGT_SIG) {
      strsignal_nolock(stp, *mp->b_rptr, mp->b_band);
      Unlocked unlocked{stp->sd_lock};
      freemsg(mp);
      continue;
    }
    *mpp = mp;
    if (mp != nullptr || error != 0) break;

    backenable_head(head_read_queue(stp), 0);
    if (postpones_errors) error = pending_error(stp, SDF_UNREADABLE, peek);
    if (error != 0 || has(stp->sd_flag, SDF_EOF | SDF_HANGUP) || !request.may_wait) break;
    bool done;
    error = strwaitq(stp, wait_flags(request.flags), 0, request.fmode, limit.remaining(), &done);
    if (error == 0) error = recheck_access(stp, JCREAD);
  }
  return error;
}

// Tells of a message that has come to the front without anybody having been told.
void announce_next(stdata_t* stp, const Taken& taken) {
  const mblk_t* next = head_read_queue(stp)->q_first;
  while (next != nullptr && has(next->b_flag, MSGF_NOGET)) next = next->b_next;
  if (next == nullptr || has(stp->sd_flag, SDF_PRIMSG)) return;
  const uint8_t band = next->b_band;
  if (!taken.high_priority() && band == taken.band) return;

  post_input(stp, input_poll_events(band));
  post_signals(stp, taken.high_priority() ? input_signals(band) : input_signals(band) & ~S_INPUT, band);
}

// Puts back the rest, if there is any, and ends the getmsg.
void settle(stdata_t* stp, const Taken& taken, mblk_t* rest) {
  if (taken.high_priority() && (rest == nullptr || !rest->high_priority())) stp->sd_flag &= ~SDF_PRIMSG;
  if (rest != nullptr) {
    if (!taken.high_priority() && rest->high_priority()) rest->set_type(taken.type);
    put_back_rest(stp, rest, taken);
  } else {
    pass_marks(stp, taken);
  }
  backenable_head(head_read_queue(stp), taken.band);
  deliver_queued_signals(stp);
  stp->sd_flag &= ~SDF_GETMSG;
  announce_next(stp, taken);
}

// Gets a message and has `consume` take what it wants of its parts, without sd_lock. It is not called if none comes.
template <typename Consume>
int receive(stdata_t* stp, const Request& request, uint8_t* prip, TransferFlags* flagsp, int* morep, Consume consume) {
  *morep = 0;
  if (int error = check_access(stp, JCREAD)) return error;
  if (!is_valid(request)) return EINVAL;

  MutexGuard guard{stp->sd_lock};
  const HeadFlags flags_before = stp->sd_flag;
  mblk_t* mp = nullptr;
  if (int error = await_message(stp, request, &mp)) return error;
  *flagsp = {};
  if (mp == nullptr) return 0;

  const Taken taken{stp, mp, flags_before};
  const bool peek = has(request.flags, KMSG_PEEKERR);
  int error = taken.type == MSGT_PASSFP ? EBADMSG : any(taken.marks) && has(request.flags, KMSG_NOMARK) ? EAGAIN : 0;
  if (error != 0 || peek) {
    mblk_t* copy = error == 0 ? dupmsg(mp) : nullptr;
    putback(stp, head_read_queue(stp), std::exchange(mp, copy), taken.band);
    if (mp == nullptr) return error != 0 ? error : ENOSR;
  } else {
    if (taken.is_the_mark) stp->sd_mark = nullptr;
    stp->sd_flag |= SDF_GETMSG;
  }
  guard.unlock();

  run_enabled_services(stp);
  Parts parts{mp};
  error = consume(parts);
  if (parts.data != nullptr && !msghasdata(parts.data)) freemsg(std::exchange(parts.data, nullptr));
  *morep = parts.more();
  *flagsp = taken.high_priority() ? MSG_HIPRI : MSG_BAND;
  *prip = taken.band;

  mblk_t* rest = parts.join();
  if (error != 0 || has(request.flags, KMSG_PEEKERR | KMSG_DISCARDTAIL)) freemsg(std::exchange(rest, nullptr));
  if (peek) return error;
  guard.lock();
  settle(stp, taken, rest);
  return error;
}

int copy_out_control(mblk_t*& mp, strbuf* part) {
  part->len = part->maxlen < 0 || mp == nullptr ? -1 : 0;
  while (part->len >= 0 && mp != nullptr) {
    const size_t count = min<size_t>(mp->length(), part->maxlen - part->len);
    if (copyout(mp->b_rptr, part->buf + part->len, count) != 0) return EFAULT;
    part->len += count;
    mp->b_rptr += count;
    if (mp->length() != 0) break;
    freeb(std::exchange(mp, mp->b_cont));
  }
  return 0;
}

int copy_out_data(stdata_t* stp, mblk_t*& mp, uio_t* uiop) {
  int error = 0;
  if (mp != nullptr) mp = struiocopyout(stp, mp, uiop, &error);
  return error;
}

}  // namespace

int strgetmsg(vnode_t* vp, strbuf* mctl, strbuf* mdata, uint8_t* prip, TransferFlags* flagsp, FileFlags fmode,
              int* morep) {
  if (has(*flagsp, ~SELECTORS)) return EINVAL;
  stdata_t* stp = vp->v_stream;
  SimpleUio uio{mdata->buf, static_cast<size_t>(max(mdata->maxlen, 0)), 0, UIO_USERSPACE, fmode};
  const Request request{*flagsp, *prip, &uio, fmode, WAIT_FOREVER, mctl->maxlen != 0 || mdata->maxlen != 0};

  mctl->len = mdata->len = 0;
  return receive(stp, request, prip, flagsp, morep, [&](Parts& parts) {
    if (int error = copy_out_control(parts.control, mctl)) return error;
    mdata->len = -1;
    if (mdata->maxlen < 0 || parts.data == nullptr) return 0;
    const int error = copy_out_data(stp, parts.data, &uio);
    mdata->len = mdata->maxlen - uio.uio_resid;
    return error;
  });
}

int kstrgetmsg(vnode_t* vp, mblk_t** mctlp, uio_t* uiop, uint8_t* prip, TransferFlags* flagsp, clock_t timeout_ms,
               int* morep) {
  stdata_t* stp = vp->v_stream;
  const FileFlags fmode = uiop != nullptr ? uiop->uio_fmode : FileFlags::none;
  const Request request{*flagsp, *prip, uiop, fmode, timeout_ms, uiop == nullptr || uiop->uio_resid != 0};

  *mctlp = nullptr;
  return receive(stp, request, prip, flagsp, morep, [&](Parts& parts) {
    if (uiop == nullptr) {
      *mctlp = parts.join();
      parts.control = parts.data = nullptr;
      return 0;
    }
    // Blocks that a synchronous queue has partly delivered must keep their windows.
    mblk_t* data = parts.data;
    if (data != nullptr && data->b_cont != nullptr && data->length() < mblk_pull_len && stp->sd_struiordq == nullptr) {
      pullupmsg(data, PULL_UP_ALL);
    }
    const int error = copy_out_data(stp, parts.data, uiop);
    if (error == 0) *mctlp = std::exchange(parts.control, nullptr);
    return error;
  });
}
