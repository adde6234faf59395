// Sending whole messages. Unlike a write, one is never cut: it goes down as it is given, or not at all.

#include <kplt/absent/audit.h>
#include <os/signal/signal.h>

#include "internal.h"

namespace {

// The error that keeps a message from being sent, if any. *sigpipe says whether the stream wants SIGPIPE for it.
int refusal_to_send(stdata_t* stp, HeadFlags errors, bool* sigpipe) {
  MutexGuard guard{stp->sd_lock};
  const int error = pending_error(stp, errors);
  *sigpipe = error != 0 && has(stp->sd_wput_opt, SWO_SIGPIPE) && !has(stp->sd_flag, SDF_LINKED);
  return error;
}

bool is_valid(TransferFlags flag, bool has_control, uint8_t band) {
  const TransferFlags kind = flag & (MSG_HIPRI | MSG_ANY | MSG_BAND);
  return kind == MSG_BAND || (kind == MSG_HIPRI && has_control && band == 0);
}

// A negative size means that there is no data part.
bool fits(const stdata_t* stp, ssize_t size) {
  ssize_t largest = stp->sd_qn_maxpsz;
  if (largest == 0) return false;
  if (largest != ANY_SIZE) largest = max(largest, stp->sd_maxblk);
  return size < 0 || (size >= stp->sd_qn_minpsz && (largest == ANY_SIZE || size <= largest));
}

bool ignores_flow(TransferFlags flag) { return has(flag, MSG_HIPRI | KMSG_NOFLOW); }

// strput consumes the control part even when flow control refuses, so `make_control` is asked anew for each try.
template <typename MakeControl>
int send(stdata_t* stp, uio_t* uiop, ssize_t size, uint8_t band, TransferFlags flag, FileFlags fmode,
         MakeControl make_control) {
  SleepFlags waitflag = WAITF_WRITE;
  if (has(flag, KMSG_NOSIG)) waitflag |= WAITF_NOSIG;
  if (has(flag, KMSG_IGNERR)) waitflag |= WAITF_LINKONLY;

  for (;;) {
    mblk_t* control;
    if (int error = make_control(&control)) return error;
    int error = strput(stp, control, uiop, &size, MessageFlags{}, band,
                       ignores_flow(flag) ? PUTF_WHOLE | PUTF_NOFLOW : PUTF_WHOLE);
    if (error != EAGAIN || ignores_flow(flag)) return error == ENOMEM ? EAGAIN : error;

    MutexGuard guard{stp->sd_lock};
    bool done;
    if ((error = wait_for_room(stp, band, waitflag, fmode, &done)) != 0) return error;
  }
}

// A borrowed buffer may be large, and is shared instead.
int clone_control(mblk_t* mctl, mblk_t** copy) {
  while ((*copy = mctl->b_datap->db_frtnp != nullptr ? dupmsg(mctl) : copymsg(mctl)) == nullptr) {
    if (int error = strwaitbuf(msgdsize(mctl), BlockPriority::medium)) return error;
  }
  return 0;
}

}  // namespace

int strputmsg(vnode_t* vp, strbuf* mctl, strbuf* mdata, uint8_t pri, TransferFlags flag, FileFlags fmode) {
  stdata_t* stp = vp->v_stream;
  if (audit_active) audit_strputmsg(vp, mctl, mdata, pri, flag & ~MSG_XPG4, fmode);
  if (int error = check_access(stp, JCWRITE)) return error;
  bool sigpipe;
  if (int error = refusal_to_send(stp, SDF_UNWRITABLE, &sigpipe)) {
    if (!sigpipe || !has(flag, MSG_XPG4)) return error;
    psignal(curproc(), SIGPIPE);
    return EPIPE;
  }
  if (has(flag, ~(MSG_HIPRI | MSG_BAND | MSG_XPG4)) || !is_valid(flag, mctl->len >= 0, pri)) return EINVAL;
  if (!fits(stp, mdata->len) || mctl->len > strctlsz) return ERANGE;

  SimpleUio data{mdata->buf, static_cast<size_t>(max(mdata->len, 0)), 0, UIO_USERSPACE, fmode};
  return send(stp, &data, mdata->len, pri, flag, fmode,
              [=](mblk_t** control) { return strmakectl(mctl, flag, fmode, CPF_USER, control); });
}

int kstrputmsg(vnode_t* vp, mblk_t* mctl, uio_t* uiop, ssize_t size, uint8_t pri, TransferFlags flag, FileFlags fmode) {
  stdata_t* stp = vp->v_stream;
  ScopeExit consume{[&] { freemsg(mctl); }};
  if (audit_active) audit_strputmsg(vp, nullptr, nullptr, pri, flag, fmode);
  if (int error = check_access(stp, JCWRITE)) return error;
  bool sigpipe;
  if (int error = refusal_to_send(stp, has(flag, KMSG_IGNERR) ? SDF_LINKED : SDF_UNWRITABLE, &sigpipe)) {
    if (sigpipe) psignal(curproc(), SIGPIPE);
    return error;
  }
  if (!is_valid(flag, mctl != nullptr, pri)) return EINVAL;
  if (uiop != nullptr && !fits(stp, size)) return ERANGE;

  return send(stp, uiop, uiop != nullptr ? size : -1, pri, flag, uiop != nullptr ? fmode | uiop->uio_fmode : fmode,
              [&](mblk_t** control) {
                if (mctl != nullptr && !ignores_flow(flag)) return clone_control(mctl, control);
                *control = std::exchange(mctl, nullptr);
                return 0;
              });
}
