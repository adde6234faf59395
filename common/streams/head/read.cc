// Reading from a stream, and the steps that getmsg shares with it.
//
// A reader takes a whole message off the queue, copies it out without sd_lock, and puts back what it leaves.

#include <fs/file.h>
#include <os/log/cmn_err.h>
#include <os/ranges.h>
#include <streams/queue_inline.h>
#include <streams/sync_io.h>

#include "internal.h"

namespace {

// Asks the synchronous queue for data. Null with no error means that the ordinary queue is to be tried. The caller's
// sd_lock is let go of by rwnext, and held again when this returns.
[[gnu::noinline]] mblk_t* read_synchronously(stdata_t* stp, queue_t* q, uio_t* uiop, int* errorp) {
  struiod_t request;
  request.d_mp = nullptr;
  if (uiodup(uiop, &request.d_uio, request.d_iov, SYNC_UIO_SEGMENTS) != 0) return nullptr;

  stp->sd_struiodnak++;
  const int error = rwnext(q, &request);  // lets go of sd_lock
  mutex_enter(&stp->sd_lock);
  stp->sd_struiodnak--;
  while (stp->sd_struiodnak == 0 && stp->sd_struionak != nullptr) {
    mblk_t* refusal = stp->sd_struionak;
    stp->sd_struionak = std::exchange(refusal->b_next, nullptr);
    Unlocked unlocked{stp->sd_lock};
    reply_or_free(q, refusal);
  }

  if (error == 0 || error == EAGAIN) return request.d_mp;
  if (error != EBUSY && error != EINVAL) *errorp = error;
  return nullptr;
}

// strget, inline in the reader, which calls it at least twice in every read that waits.
[[gnu::always_inline]] inline mblk_t* get_message(stdata_t* stp, queue_t* q, uio_t* uiop, bool first, int* errorp) {
  *errorp = 0;
  // At first the synchronous queue is asked only if it has announced data.
  if (stp->sd_struiordq != nullptr && uiop != nullptr && q->q_first == nullptr &&
      (!first || has(stp->sd_wakeq, SDF_READWAIT))) [[unlikely]] {
    if (first) stp->sd_wakeq &= ~SDF_READWAIT;
    mblk_t* mp = read_synchronously(stp, q, uiop, errorp);
    if (mp != nullptr || *errorp != 0) return mp;
  }
  return getq_noenab_inline(q);
}

// Copies the block's bytes up to `end`, as far as they fit.
[[gnu::always_inline]] inline int copy_out(stdata_t* stp, mblk_t* mp, const uint8_t* end, uio_t* uiop) {
  const size_t count = min<size_t>(end - mp->b_rptr, uiop->uio_resid);
  const dblk_t* dbp = mp->b_datap;
  const bool flip = count >= PAGESIZE && has(stp->sd_flag, SDF_PAGEFLIP) && dbp->db_ref == 1 &&
                    has(dbp->db_struioflag, STRUIOF_FLIPPABLE);
  int error = flip ? uiopageflip(mp->b_rptr, count, uiop) : uiomove(mp->b_rptr, count, UIO_READ, uiop);
  if (flip && error == ENOTSUP) {
    MutexGuard guard{stp->sd_lock};
    stp->sd_flag &= ~SDF_PAGEFLIP;
    error = 0;
  }
  mp->b_rptr += count;
  return error;
}

bool is_partly_delivered(const stdata_t* stp, const mblk_t* mp) {
  const dblk_t* dbp = mp->b_datap;
  return has(dbp->db_struioflag, STRUIOF_SPEC) && stp->sd_struiordq != nullptr && mp->b_rptr <= dbp->db_struiobase &&
         dbp->db_struiolim <= mp->b_wptr;
}

// Gets past the part of a block that the synchronous queue has already put into the reader's memory.
int pass_delivered(stdata_t* stp, mblk_t* mp, uio_t* uiop) {
  dblk_t* dbp = mp->b_datap;
  if (dbp->db_struioptr < dbp->db_struiobase || dbp->db_struioptr > dbp->db_struiolim) {
    panic("struiocopyout: STRUIO %p %lx", mp, uiop->uio_resid);
  }
  if (int error = copy_out(stp, mp, dbp->db_struiobase, uiop)) return error;
  const size_t delivered = min<size_t>(dbp->db_struioptr - dbp->db_struiobase, uiop->uio_resid);
  uioskip(uiop, delivered);
  dbp->db_struiobase += delivered;
  mp->b_rptr += delivered;
  return 0;
}

// struiocopyout, inline in the reader.
[[gnu::always_inline]] inline mblk_t* copy_message_out(stdata_t* stp, mblk_t* mp, uio_t* uiop, int* errorp) {
  do {
    *errorp = is_partly_delivered(stp, mp) ? pass_delivered(stp, mp, uiop) : 0;
    if (*errorp == 0) *errorp = copy_out(stp, mp, mp->b_wptr, uiop);
    if (*errorp != 0) {
      freemsg(mp);
      return nullptr;
    }
    while (mp != nullptr && mp->length() == 0) freeb(std::exchange(mp, mp->b_cont));
  } while (mp != nullptr && uiop->uio_resid > 0);
  return mp;
}

bool is_protocol(const mblk_t* mp) { return mp != nullptr && (mp->type() == MSGT_PROTO || mp->type() == MSGT_PCPROTO); }

// One call of read. Its steps return whether the call goes on.
class Reader {
 public:
  Reader(stdata_t* stp, uio_t* uiop) : stp_{stp}, q_{head_read_queue(stp)}, uio_{uiop} {}

  int read() {
    {
      MutexGuard guard{stp_->sd_lock};
      error_ = pending_error(stp_, SDF_UNREADABLE);
      for (bool first = true; error_ == 0 && read_message(first); first = false) continue;
    }
    backenable_head(q_, band_);
    return error_;
  }

 private:
  // Null when the call is over.
  mblk_t* next_message(bool first) {
    for (;; first = false) {
      if (mblk_t* mp = get_message(stp_, q_, uio_, first, &error_)) return mp;
      if (error_ != 0 || has(stp_->sd_flag, SDF_EOF | SDF_HANGUP) || uio_->uio_resid == 0) return nullptr;
      if (have_data_ && !has(stp_->sd_flag, SDF_DELIM)) return nullptr;

      backenable_head(q_, 0);
      bool done;
      error_ = wait_at_head(stp_, have_data_ ? WAITF_READ | WAITF_NOINTR : WAITF_READ, uio_->uio_resid, uio_->uio_fmode,
                            WAIT_FOREVER, &done);
      const bool old_style = has(uio_->uio_fmode, FileFlags::no_delay) && has(stp_->sd_flag, SDF_OLDNDELAY);
      if (error_ == EAGAIN && old_style) error_ = 0;
      if (done || (error_ = recheck_access(stp_, JCREAD)) != 0) return nullptr;
    }
  }

  bool read_message(bool first) {
    const HeadFlags flags_before = stp_->sd_flag;
    mblk_t* mp = next_message(first);
    if (mp == nullptr) return false;
    // Every band that gives up a message may have a sender to restart.
    if (mp->b_band != band_) backenable_head(q_, std::exchange(band_, mp->b_band));

    const Taken taken{stp_, mp, flags_before};
    if (taken.is_the_mark && have_data_) return stop_before(mp);  // no read crosses the mark
    switch (taken.type) {
      case MSGT_DATA: return read_data(mp, taken);
      case MSGT_PROTO:
      case MSGT_PCPROTO: return read_protocol(mp, taken);
      case MSGT_PASSFP: return read_passed_file(mp);
      case MSGT_SIG:
        strsignal_nolock(stp_, *mp->b_rptr, band_);
        discard(mp);
        return true;
      default:
        cmn_err(Severity::warning, "bad %x found at stream head\n", raw(taken.type));
        discard(mp);
        return false;
    }
  }

  bool read_protocol(mblk_t* mp, const Taken& taken) {
    if (!has(stp_->sd_read_opt, SRD_PROTDATA | SRD_PROTDISCARD)) return refuse(mp);
    if (taken.high_priority()) stp_->sd_flag &= ~SDF_PRIMSG;

    if (has(stp_->sd_read_opt, SRD_PROTDATA)) {
      for (mblk_t* bp = mp; is_protocol(bp); bp = bp->b_cont) bp->set_type(MSGT_DATA);
      return read_data(mp, taken);
    }
    if (taken.is_the_mark) stp_->sd_mark = nullptr;
    while (is_protocol(mp)) discard(std::exchange(mp, unlinkb(mp)));
    return mp == nullptr || read_data(mp, taken);
  }

  bool read_passed_file(mblk_t* mp) {
    if (!has(stp_->sd_read_opt, SRD_PROTDISCARD)) return refuse(mp);
    Unlocked unlocked{stp_->sd_lock};
    closef(take_passed_reference(mp));
    freemsg(mp);
    return true;
  }

  // Inline, so that the reader's state stays in registers across the copy instead of being stored for a call.
  [[gnu::always_inline]] bool read_data(mblk_t* mp, const Taken& taken) {
    if (taken.is_the_mark) stp_->sd_mark = nullptr;
    mp->b_band = band_;
    if (!has_data(mp)) {
      // An empty message is an end of file, and takes a read of its own.
      if (have_data_ && !any(taken.marks) && !taken.delimited) return stop_before(mp);
      discard(mp);
      return false;
    }
    {
      Unlocked unlocked{stp_->sd_lock};
      run_enabled_services(stp_);
      mp = copy_message_out(stp_, mp, uio_, &error_);
    }
    if (error_ != 0) return false;

    if (mp != nullptr && !has(stp_->sd_read_opt, SRD_MSGDISCARD) && has_data(mp)) {
      put_back_rest(stp_, mp, taken);
    } else {
      pass_marks(stp_, taken);
      if (mp != nullptr) discard(mp);
    }
    deliver_queued_signals(stp_);
    have_data_ = true;
    return uio_->uio_resid > 0 && !taken.is_the_mark && !taken.delimited &&
           !has(stp_->sd_read_opt, SRD_MSGDISCARD | SRD_MSGNODISCARD);
  }

  bool stop_before(mblk_t* mp) {
    putback(stp_, q_, mp, band_);
    return false;
  }

  bool refuse(mblk_t* mp) {
    if (!have_data_) error_ = EBADMSG;
    return stop_before(mp);
  }

  void discard(mblk_t* mp) {
    Unlocked unlocked{stp_->sd_lock};
    freemsg(mp);
  }

  stdata_t* stp_;
  queue_t* q_;
  uio_t* uio_;
  int error_ = 0;
  uint8_t band_ = 0;
  bool have_data_ = false;
};

}  // namespace

int strread(vnode_t* vp, uio_t* uiop, cred*) {
  stdata_t* stp = vp->v_stream;
  if (int error = check_access(stp, JCREAD)) return error;
  return Reader{stp, uiop}.read();
}

mblk_t* strget(stdata_t* stp, queue_t* q, uio_t* uiop, bool first, int* errorp) {
  return get_message(stp, q, uiop, first, errorp);
}

mblk_t* struiocopyout(stdata_t* stp, mblk_t* mp, uio_t* uiop, int* errorp) {
  return copy_message_out(stp, mp, uiop, errorp);
}

void putback(stdata_t* stp, queue_t* q, mblk_t* mp, uint8_t band) {
  if (!putbq(q, mp)) return freemsg_flush(mp);  // only a synchronous queue's message can lack its band record

  // What the head knew of the mark is about what follows everything queued.
  if (has(stp->sd_flag, SDF_ATMARK | SDF_NOTMARK)) {
    q->q_last->b_flag &= ~(MSGF_MARKNEXT | MSGF_NOTMARKNEXT);
    q->q_last->b_flag |= has(stp->sd_flag, SDF_ATMARK) ? MSGF_MARKNEXT : MSGF_NOTMARKNEXT;
    stp->sd_flag &= ~(SDF_ATMARK | SDF_NOTMARK);
  }

  // Others may have looked while it was away.
  if (q->q_first != mp) return;
  wake_sleepers(stp, SDF_READWAIT);
  post_input(stp, has(stp->sd_flag, SDF_PRIMSG) ? PollEvents::priority_input : input_poll_events(band));
}

void put_back_rest(stdata_t* stp, mblk_t* rest, const Taken& taken) {
  rest->b_band = taken.band;
  rest->b_flag |= taken.marks;
  if (taken.delimited) rest->b_flag |= MSGF_DELIM;
  if (taken.is_the_mark && stp->sd_mark == nullptr) stp->sd_mark = rest;
  for (mblk_t& block : chain<&mblk_t::b_cont>(rest)) block.b_datap->db_struioflag = {};
  putback(stp, head_read_queue(stp), rest, taken.band);
}

void deliver_signal_messages(stdata_t* stp) {
  queue_t* q = head_read_queue(stp);
  while (q->q_first != nullptr && q->q_first->type() == MSGT_SIG) {
    mblk_t* mp = q->q_first;
    rmvq_noenab(q, mp);
    strsignal_nolock(stp, *mp->b_rptr, mp->b_band);
    Unlocked unlocked{stp->sd_lock};
    freemsg(mp);
    run_enabled_services(stp);
  }
}
