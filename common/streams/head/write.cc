// Writing to a stream: cutting the caller's data into messages and sending them down as flow control allows.
//
// A writer tests flow control again under sd_lock before it sleeps, and strwsrv takes that lock to wake it, so no
// back-enable is missed.

#include <os/lib/bitmap.h>
#include <os/resource/project.h>
#include <os/signal/signal.h>
#include <streams/sync_io.h>

#include "internal.h"

extern "C" {
ssize_t strzc_write_threshold = 16384;  // the smallest write that is worth mapping
}

namespace {

// Room for a driver to turn a request into its reply.
constexpr size_t MIN_CONTROL_BLOCK = 64;

// Waits for a buffer, unless the mode forbids it.
int allocate_block(size_t size, FileFlags fmode, mblk_t** mpp) {
  while ((*mpp = allocb(size, BlockPriority::medium)) == nullptr) {
    if (may_not_wait(fmode)) return EAGAIN;
    if (int error = strwaitbuf(size, BlockPriority::medium)) return error;
  }
  return 0;
}

// Marks `length` bytes as to be fetched by the synchronous queue.
void open_window(mblk_t* mp, size_t length) {
  dblk_t* dbp = mp->b_datap;
  dbp->db_struioflag = STRUIOF_SPEC;
  dbp->db_struiobase = dbp->db_struioptr = mp->b_rptr;
  dbp->db_struiolim = mp->b_rptr + length;
  dbp->db_struioun.enforce_alignment = 0;
}

[[gnu::always_inline]] inline bool has_room(stdata_t* stp, uint8_t band) {
  return band == 0 ? canputnext_inline(stp->sd_wrq) : bcanputnext(stp->sd_wrq, band);
}

// Offers a message of unfilled windows to the synchronous queue. Unless that takes it or there is an error, it is
// left in *mpp, filled and fit to be sent the ordinary way.
[[gnu::noinline]] int write_synchronously(stdata_t* stp, mblk_t** mpp, uio_t* uiop, size_t size, PutFlags flags) {
  struiod_t request;
  request.d_mp = std::exchange(*mpp, nullptr);
  uiodup(uiop, &request.d_uio, request.d_iov, SYNC_UIO_SEGMENTS);

  int error = rwnext(stp->sd_wrq, &request);
  if (request.d_mp == nullptr) {
    uioskip(uiop, size);
    return error;
  }
  if (error == 0 || error == EINVAL || error == EBUSY || error == EAGAIN) {
    const bool refused = !has(flags, PUTF_NOFLOW) && !has_room(stp, request.d_mp->b_band);
    error = refused ? EAGAIN : struioget(stp->sd_wrq, request.d_mp, &request, false);
  }
  if (error != 0) {
    freemsg(request.d_mp);
    return error;
  }
  uioskip(uiop, size);
  *mpp = request.d_mp;
  return 0;
}

PutFlags choose_transfer(const stdata_t* stp, const uio_t* uiop) {
  if (has(stp->sd_flag, SDF_ZCWRITE) && uiop->uio_resid >= strzc_write_threshold && uiop->uio_segflg != UIO_SYSSPACE) {
    return PUTF_ZEROCOPY;
  }
  return stp->sd_struiowrq != nullptr && uiop->uio_iovcnt <= SYNC_UIO_SEGMENTS ? PUTF_SYNCUIO : PutFlags{};
}

bool raises_sigpipe(const stdata_t* stp) {
  return has(stp->sd_wput_opt, SWO_SIGPIPE) && !has(stp->sd_flag, SDF_LINKED);
}

// Why a write cannot begin, if it cannot.
int refusal_to_write(stdata_t* stp) {
  if (!has(stp->sd_flag, SDF_UNWRITABLE)) [[likely]]
    return 0;
  MutexGuard guard{stp->sd_lock};
  const int error =
      (stp->sd_flag & (SDF_HANGUP | SDF_LINKED)) == SDF_HANGUP ? EIO : strgeterr(stp, SDF_UNWRITABLE, false);
  guard.unlock();
  if (error == 0 || !raises_sigpipe(stp)) return error;
  psignal(curproc(), SIGPIPE);
  return EPIPE;
}

int error_between_messages(stdata_t* stp) {
  if (!has(stp->sd_wput_opt, SWO_RECHECKERR)) return 0;
  MutexGuard guard{stp->sd_lock};
  const int error = pending_error(stp, SDF_UNWRITABLE);
  guard.unlock();
  if (error != 0 && raises_sigpipe(stp)) psignal(curproc(), SIGPIPE);
  return error;
}

FileFlags waiting_mode(const stdata_t* stp, FileFlags fmode) {
  return has(stp->sd_flag, SDF_OLDNDELAY) ? fmode & ~FileFlags::no_delay : fmode;
}

void announce_room(stdata_t* stp, PollEvents events, StreamEvents signals, uint8_t band) {
  pollwakeup(&stp->sd_pollist, events);
  if (!has(stp->sd_sigflags, signals)) return;
  MutexGuard guard{stp->sd_lock};
  post_signals(stp, signals, band);
}

// strmakedata. When memory runs out the message is cut short, and *iosize with it, unless the flags ask for the
// whole. Inline in the writer, which makes a message in every call.
[[gnu::always_inline]] inline int make_data(ssize_t* iosize, uio_t* uiop, stdata_t* stp, PutFlags flags, mblk_t** mpp) {
  *mpp = nullptr;
  ssize_t left = *iosize;
  if (left < 0) return 0;
  if (has(flags, PUTF_ZEROCOPY) && left > 0) left = struiomapin(stp, uiop, left, mpp);

  mblk_t** end = mpp;
  while (*end != nullptr) end = &(*end)->b_cont;
  const size_t headroom = stp->sd_wroff;
  const ssize_t limit = stp->sd_maxblk > 0 ? stp->sd_maxblk : left;

  int error = 0;
  for (; error == 0 && (left > 0 || *mpp == nullptr); end = &(*end)->b_cont) {
    const size_t length = min(left, limit);
    error = allocate_block(headroom + length, uiop->uio_fmode, end);
    if (error != 0 && *mpp != nullptr && !has(flags, PUTF_WHOLE)) {
      *iosize -= left;
      return 0;
    }
    if (error != 0) break;

    mblk_t* mp = *end;
    tag_with_caller(mp, curcred());
    mp->b_rptr += headroom;
    mp->b_wptr = mp->b_rptr + length;
    if (has(flags, PUTF_SYNCUIO)) {
      open_window(mp, length);
    } else {
      error = uiomove(mp->b_rptr, length, UIO_WRITE, uiop);
    }
    left -= length;
  }
  if (error != 0) freemsg(std::exchange(*mpp, nullptr));
  return error;
}

}  // namespace

void tag_with_caller(mblk_t* mp, const cred* crp) {
  mp->b_datap->db_uid = crp->cr_uid;
  mp->b_datap->db_projid = curprojid();
}

int strmakectl(const strbuf* mctl, TransferFlags flag, FileFlags fflag, IoctlFlags copyflag, mblk_t** mpp) {
  *mpp = nullptr;
  if (mctl == nullptr || mctl->len < 0) return 0;

  mblk_t* mp;
  if (int error = allocate_block(max<size_t>(mctl->len, MIN_CONTROL_BLOCK), fflag, &mp)) return error;
  if (int error = strcopyin(mctl->buf, mp->b_wptr, mctl->len, copyflag)) {
    freeb(mp);
    return error;
  }
  mp->b_wptr += mctl->len;
  mp->set_type(has(flag, MSG_HIPRI) ? MSGT_PCPROTO : MSGT_PROTO);
  *mpp = mp;
  return 0;
}

int strmakedata(ssize_t* iosize, uio_t* uiop, stdata_t* stp, PutFlags flags, mblk_t** mpp) {
  return make_data(iosize, uiop, stp, flags, mpp);
}

int strmakemsg(const strbuf* mctl, ssize_t* iosize, uio_t* uiop, stdata_t* stp, TransferFlags flag, mblk_t** mpp) {
  const IoctlFlags copyflag = uiop->uio_segflg == UIO_SYSSPACE ? CPF_KERNEL : CPF_USER;
  if (int error = strmakectl(mctl, flag, uiop->uio_fmode, copyflag, mpp)) return error;
  const int error = strmakedata(iosize, uiop, stp, PUTF_WHOLE, *mpp != nullptr ? &(*mpp)->b_cont : mpp);
  if (error != 0) freemsg(std::exchange(*mpp, nullptr));
  return error;
}

namespace {

// strput, inline in strwrite, so that a writer holds one register window fewer on its way down the stream and on to
// the reader that it wakes.
[[gnu::always_inline]] inline int put_data(stdata_t* stp, mblk_t* mctl, uio_t* uiop, ssize_t* iosize,
                                           MessageFlags b_flag, uint8_t pri, PutFlags flags) {
  const ssize_t wanted = *iosize;
  if (wanted < 0 && mctl == nullptr) return 0;
  if (wanted >= 0) flags |= choose_transfer(stp, uiop);

  if (!has(flags, PUTF_SYNCUIO | PUTF_NOFLOW) && !has_room(stp, pri)) {
    freemsg(mctl);
    return EAGAIN;
  }
  mblk_t* mp;
  if (int error = make_data(iosize, uiop, stp, flags, &mp)) {
    freemsg(mctl);
    return error == EAGAIN ? ENOMEM : error;
  }
  if (mctl != nullptr) {
    linkb(mctl, mp);
    tag_with_caller(mctl, curcred());
    mp = mctl;
  }
  mp->b_flag |= *iosize == wanted ? b_flag : b_flag & ~MSGF_DELIM;
  mp->b_band = pri;

  if (has(flags, PUTF_SYNCUIO)) {
    const int error = write_synchronously(stp, &mp, uiop, *iosize, flags);
    if (mp == nullptr) return error;
  }
  if (has(flags, PUTF_NOFLOW)) {
    putnext(stp->sd_wrq, mp);
  } else {
    send_down(stp, mp);
  }
  return 0;
}

}  // namespace

int strput(stdata_t* stp, mblk_t* mctl, uio_t* uiop, ssize_t* iosize, MessageFlags b_flag, uint8_t pri,
           PutFlags flags) {
  return put_data(stp, mctl, uiop, iosize, b_flag, pri, flags);
}

int wait_for_room(stdata_t* stp, uint8_t band, SleepFlags flag, FileFlags fmode, bool* done) {
  *done = false;
  while (!has_room(stp, band)) {
    const int error = strwaitq(stp, flag, 0, fmode, WAIT_FOREVER, done);
    if (*done) return error;
  }
  const int error = recheck_access(stp, JCWRITE);
  *done = error != 0;
  return error;
}

int strwrite(vnode_t* vp, uio_t* uiop, cred*) {
  stdata_t* stp = vp->v_stream;
  if (int error = check_access(stp, JCWRITE)) return error;
  if (int error = refusal_to_write(stp)) return error;

  const ssize_t smallest = read_once(stp->sd_qn_minpsz);
  ssize_t largest = read_once(stp->sd_qn_maxpsz);
  if (largest == 0) return 0;
  if (largest == ANY_SIZE) largest = uiop->uio_resid;
  // With a minimum, a write cannot be cut: the last piece might be too small.
  if (smallest > 0 && (uiop->uio_resid < smallest || uiop->uio_resid > largest)) return ERANGE;

  for (SleepFlags waitflag = WAITF_WRITE;;) {
    ssize_t size = min(uiop->uio_resid, largest);
    const bool delimits = has(stp->sd_flag, SDF_DELIM) && size == uiop->uio_resid;
    int error = put_data(stp, nullptr, uiop, &size, delimits ? MSGF_DELIM : MessageFlags{}, 0, PutFlags{});
    if (error == EAGAIN) {
      MutexGuard guard{stp->sd_lock};
      bool done;
      error = wait_for_room(stp, 0, waitflag, waiting_mode(stp, uiop->uio_fmode), &done);
      if (error == EAGAIN && is_fifo(stp) && has(uiop->uio_fmode, FileFlags::no_delay)) return 0;
      if (!done) continue;
    } else if (error == 0 && uiop->uio_resid > 0) {
      waitflag |= WAITF_NOINTR;
      error = error_between_messages(stp);
      if (error == 0) continue;
    } else if ((error == ENOMEM || error == ENOSR) && has(waitflag, WAITF_NOINTR)) {
      return 0;  // a short count: told of a failure, the writer would send again what has already gone
    }
    return error == ENOMEM ? EAGAIN : error;
  }
}

int kstrwritemp(vnode_t* vp, mblk_t* mp, FileFlags fmode) {
  stdata_t* stp = vp->v_stream;
  if (int error = refusal_to_write(stp)) return error;
  if (!canputnext(stp->sd_wrq)) {
    MutexGuard guard{stp->sd_lock};
    bool done;
    const int error = wait_for_room(stp, 0, WAITF_WRITE, waiting_mode(stp, fmode), &done);
    if (error != 0) return error == ENOMEM ? EAGAIN : error;
  }
  putnext(stp->sd_wrq, mp);
  return 0;
}

// The head queues nothing for writing: this runs when it is back-enabled, to pass the news on. A band that has filled
// up again meanwhile will back-enable it once more.
void strwsrv(queue_t* q) {
  stdata_t* stp = q->q_stream;
  {
    MutexGuard guard{stp->sd_lock};
    wake_sleepers(stp, SDF_WRITEWAIT);
  }

  bool ordinary;
  int highest;
  uint32_t bands[bitmap_words(MAX_BAND + 1)] = {};
  {
    MutexGuard guard{q->q_lock};
    ordinary = has(q->q_flag, QF_BACKENABLED);
    highest = q->q_nband;
    const qband_t* qbp = q->q_bandp;
    for (int band = 1; band <= highest; band++, qbp = qbp->qb_next) {
      if (has(qbp->qb_flag, QBF_BACKENABLED)) bitmap_set(bands, band);
    }
  }

  StreamClaim claim{q};
  if (q->q_next == nullptr) return;
  if (ordinary && canput(q->q_next)) announce_room(stp, PollEvents::output, S_OUTPUT, 0);
  for (int band = highest; band > 0; band--) {
    if (bitmap_test(bands, band) && bcanput(q->q_next, band))
      announce_room(stp, PollEvents::band_output, S_WRBAND, band);
  }
}
