// Ioctls that travel down the stream.
//
// One is under way at a time: SDF_IOCWAIT is the turn, waited for on sd_iocmonitor. The read side leaves each reply
// that carries the current id in sd_iocblk and wakes sd_monitor, so the late reply to an ioctl that gave up is never
// taken for another's.

#include <os/copy.h>
#include <os/ranges.h>

#include "internal.h"

namespace {

constexpr clock_t DEFAULT_TIMEOUT_MS = 15000;
constexpr size_t DATA_PIECE_MAX = 1024;

uint32_t ioc_id;

// Chains `count` bytes from `from` behind mp.
int putiocd(mblk_t* mp, const char* from, size_t count, IoctlFlags copyflag, const cred* crp) {
  while (mp->b_cont != nullptr) mp = mp->b_cont;
  // A count of 0 chains nothing. 2500 bytes become pieces of 1024, 1024 and 452.
  while (count > 0) {
    const size_t size = min(count, DATA_PIECE_MAX);
    int error = 0;
    mblk_t* piece = allocb_wait(size, BlockPriority::high, signal_mode(has(copyflag, CPF_NOSIG)), &error);
    if (piece == nullptr) return error;
    // The piece joins the chain before it is filled, so that when the copy fails the caller finds
    // it there and frees it with the rest.
    mp = mp->b_cont = piece;
    if ((error = strcopyin(from, piece->b_wptr, size, copyflag)) != 0) return error;
    piece->b_wptr += size;
    tag_with_caller(piece, crp);
    from += size;
    count -= size;
  }
  return 0;
}

// Copies up to `count` bytes of what is chained behind mp.
int getiocd(const mblk_t* mp, char* to, size_t count, IoctlFlags copyflag) {
  // With blocks of 100 and 50 bytes and a count of 120, this copies 100 and then 20. A chain
  // shorter than the count is no error; the copy ends with it.
  for (const mblk_t& block : chain<&mblk_t::b_cont>(mp->b_cont)) {
    const size_t size = min(count, block.length());
    if (int error = strcopyout(block.b_rptr, to, size, copyflag)) return error;
    to += size;
    count -= size;
  }
  return 0;
}

// Negative means no limit and 0 the default; 5 gives 5000. The product is taken in 64 bits and
// capped, so 3000000 seconds give INT32_MAX instead of overflowing.
clock_t reply_timeout_ms(int seconds) {
  if (seconds < 0) return WAIT_FOREVER;
  return seconds == 0 ? DEFAULT_TIMEOUT_MS : min<int64_t>(seconds * int64_t{1000}, INT32_MAX);
}

// One ioctl from request to result, used for a single run(). The message is built before the turn
// is taken, so that sleeping for memory or on a user page holds up nobody else. Then messages go
// down and replies come up until an acknowledgement of either kind, with any copies that a module
// asks for served in between.
class Dialogue {
 public:
  Dialogue(stdata_t* stp, strioctl_t* request, FileFlags flag, IoctlFlags copyflag, cred* crp)
      : stp_{stp},
        request_{request},
        model_{flag & DATA_MODEL},
        copyflag_{copyflag},
        cred_{Held<cred>::share(crp)},
        transparent_{request->ic_len == -1} {}

  // Consumes `extra` whatever the outcome: it is freed here with the message if building or the
  // turn fails, and is sent down otherwise.
  int run(mblk_t* extra, int* rvalp) {
    mblk_t* mp = nullptr;
    int error = build(extra, &mp);
    if (error == 0) error = take_turn();
    if (error != 0) {
      freemsg(mp);
      return error;
    }

    mp->as<iocblk>().ioc_id = id_;
    for (;;) {
      send_down(stp_, mp);
      // After a failed copy the answer has still gone down, to tell the module, but no further
      // reply is awaited. At the break mp has been sent, so it is not ours to free.
      if (error == 0) error = await_reply(&mp);
      if (error != 0) break;
      if (mp->type() == MSGT_IOCACK || mp->type() == MSGT_IOCNAK) {
        // The turn ends first, so that copying the result out does not delay the next ioctl.
        end_turn();
        error = conclude(mp, rvalp);
        freemsg(mp);
        return error;
      }
      error = serve_copy(mp);
    }
    end_turn();
    return error;
  }

 private:
  SignalMode signals() const { return signal_mode(has(copyflag_, CPF_NOSIG)); }
  int stream_error() const { return pending_error(stp_, has(copyflag_, CPF_NOERROR) ? SDF_LINKED : SDF_UNUSABLE); }
  // The flag alone is not enough: a caller that takes the turn over leaves it set and changes only
  // the id. Needs sd_lock.
  bool has_turn() const { return has(stp_->sd_flag, SDF_IOCWAIT) && stp_->sd_iocid == id_; }

  // What has been built is left in *mpp even on failure.
  int build(mblk_t* extra, mblk_t** mpp) {
    *mpp = extra;
    // A length of -1 marks a transparent ioctl; anything lower is refused.
    if (request_->ic_len < -1) return EINVAL;
    int error = 0;
    mblk_t* mp = allocb_wait(IOCTL_BLOCK_SIZE, BlockPriority::high, signals(), &error);
    if (mp == nullptr) return error;
    *mpp = mp;

    memset(mp->b_rptr, 0, IOCTL_BLOCK_SIZE);
    mp->as<iocblk>() = {.ioc_cmd = request_->ic_cmd,
                        .ioc_cr = cred_.get(),
                        .ioc_count = transparent_ ? TRANSPARENT_IOCTL : request_->ic_len,
                        .ioc_flag = model_};
    mp->b_wptr += sizeof(iocblk);
    mp->set_type(MSGT_IOCTL);
    mp->b_cont = extra;
    tag_with_caller(mp, cred_.get());
    // Here ic_dp points at the argument itself in kernel memory, so the caller's copy flags do not
    // apply, except the one about signals.
    if (transparent_)
      return putiocd(mp, request_->ic_dp, sizeof(intptr_t), CPF_KERNEL | (copyflag_ & CPF_NOSIG), cred_.get());
    return putiocd(mp, request_->ic_dp, request_->ic_len, copyflag_, cred_.get());
  }

  int take_turn() {
    // Taken before sd_lock, so the two locks are not nested. If the turn never comes, the number
    // is simply skipped.
    const uint32_t id = getiocseqno();
    MutexGuard guard{stp_->sd_lock};
    for (;;) {
      if (int error = stream_error()) return error;
      if (!has(stp_->sd_flag, SDF_IOCWAIT)) break;
      const clock_t result = str_cv_wait(&stp_->sd_iocmonitor, &stp_->sd_lock, DEFAULT_TIMEOUT_MS, signals());
      if (result == CV_INTERRUPTED) return EINTR;
      // Another waiter may have been quicker, so look again, with a full wait ahead.
      if (result != CV_TIMED_OUT) continue;
      // An ordinary caller gives up here. With CPF_NOERROR it seizes the turn instead: the new
      // sd_iocid makes has_turn() false for the old holder, which returns ETIME.
      if (!has(copyflag_, CPF_NOERROR)) return ETIME;
      cv_broadcast(&stp_->sd_monitor);  // the holder finds that it has lost its turn
      break;
    }
    // This may be the marker of a reply already consumed, or a reply that an ousted holder never
    // read. Disposal can send a message down, so it waits until the lock is dropped.
    mblk_t* stale = std::exchange(stp_->sd_iocblk, nullptr);
    stp_->sd_flag |= SDF_IOCWAIT;
    stp_->sd_iocid = id_ = id;
    guard.unlock();
    dispose_of(stale);
    return 0;
  }

  void end_turn() {
    MutexGuard guard{stp_->sd_lock};
    // Somebody else has taken over, and the flag and the reply slot are now theirs.
    if (!has_turn()) return;
    mblk_t* unread = stp_->sd_iocblk != reply_consumed() ? std::exchange(stp_->sd_iocblk, nullptr) : nullptr;
    stp_->sd_flag &= ~SDF_IOCWAIT;
    cv_broadcast(&stp_->sd_iocmonitor);
    guard.unlock();
    dispose_of(unread);
  }

  // A module that has asked for a copy waits for the answer.
  void dispose_of(mblk_t* reply) {
    if (reply == nullptr || reply == reply_consumed()) return;
    if (reply->type() != MSGT_COPYIN && reply->type() != MSGT_COPYOUT) return freemsg(reply);
    refuse_copy(reply);
    send_down(stp_, reply);
  }

  // sd_monitor is woken for much else, which must not start the time anew.
  int await_reply(mblk_t** mpp) {
    // Set once per reply, so each copy served starts a new period. With a timeout of 5 seconds, a
    // stray wakeup after 2 leaves 3 to wait.
    const TimeLimit limit{reply_timeout_ms(request_->ic_timout)};
    MutexGuard guard{stp_->sd_lock};
    while (has_turn() && stp_->sd_iocblk == nullptr) {
      if (int error = stream_error()) return error;
      const clock_t remaining = limit.remaining();
      if (remaining == 0) return ETIME;
      if (str_cv_wait(&stp_->sd_monitor, &stp_->sd_lock, remaining, signals()) == CV_INTERRUPTED) return EINTR;
    }
    if (!has_turn()) return ETIME;

    *mpp = stp_->sd_iocblk;
    const bool final = (*mpp)->type() == MSGT_IOCACK || (*mpp)->type() == MSGT_IOCNAK;
    // After a copy request the slot is emptied, so that the next wait sleeps until the module's
    // next message. After a final reply the marker stays, and must never be freed as a message.
    stp_->sd_iocblk = final ? reply_consumed() : nullptr;
    return 0;
  }

  // Does the copy that mp asks for, and turns mp into the answer.
  int serve_copy(mblk_t* mp) {
    // A copy, because the answer is written over the request in the same block.
    const copyreq request = mp->as<copyreq>();
    int error;
    if (mp->type() == MSGT_COPYIN) {
      freemsg(unlinkb(mp));
      error = putiocd(mp, request.cq_addr, request.cq_size, copyflag_, cred_.get());
      // Drops a partly filled chain, so the module gets the error without data.
      if (error != 0) freemsg(unlinkb(mp));
    } else {
      copied_out_ = request.cq_size;
      error = getiocd(mp, request.cq_addr, request.cq_size, copyflag_);
      freemsg(unlinkb(mp));
    }

    mp->set_type(MSGT_IOCDATA);
    mp->b_wptr = mp->b_rptr + sizeof(copyresp);
    mp->as<copyresp>().cp_rval = error;
    mp->as<copyresp>().cp_flag = model_;
    tag_with_caller(mp, cred_.get());
    return error;
  }

  int conclude(const mblk_t* mp, int* rvalp) {
    const iocblk& reply = mp->as<iocblk>();
    // An error in the reply counts even in an acknowledgement; a refusal that names none becomes
    // EINVAL.
    if (reply.ioc_error != 0) return reply.ioc_error;
    if (mp->type() == MSGT_IOCNAK) return EINVAL;

    *rvalp = reply.ioc_rval;
    if (transparent_ || has(copyflag_, CPF_NO_RESULT)) return 0;
    // A kernel caller's buffer holds ic_len bytes, which a driver that replies with more must not overrun.
    const size_t count = has(copyflag_, CPF_USER) ? reply.ioc_count : min<size_t>(reply.ioc_count, request_->ic_len);
    // If a module had 64 bytes copied out and then acknowledged with a count of 0, the caller sees
    // 64.
    request_->ic_len = copied_out_ != 0 ? copied_out_ : count;
    return count != 0 ? getiocd(mp, request_->ic_dp, count, copyflag_) : 0;
  }

  stdata_t* stp_;
  strioctl_t* request_;
  FileFlags model_;
  IoctlFlags copyflag_;
  // The messages carry a bare pointer to it, so this reference is kept for the whole exchange.
  Held<cred> cred_;
  bool transparent_;
  uint32_t id_ = 0;
  size_t copied_out_ = 0;  // by the last MSGT_COPYOUT
};

}  // namespace

uint32_t getiocseqno() {
  MutexGuard guard{strresources};
  return ++ioc_id;
}

// Only a user address can give EFAULT; a kernel address must be valid, as memcpy reports nothing.
int strcopyin(const void* from, void* to, size_t len, IoctlFlags copyflag) {
  if (has(copyflag, CPF_USER)) return copyin(from, to, len) != 0 ? EFAULT : 0;
  memcpy(to, from, len);
  return 0;
}

int strcopyout(const void* from, void* to, size_t len, IoctlFlags copyflag) {
  if (has(copyflag, CPF_USER)) return copyout(from, to, len) != 0 ? EFAULT : 0;
  memcpy(to, from, len);
  return 0;
}

// The data model is ignored: the structure is copied in one layout for all callers.
int strcopyin_strioctl(const void* from, strioctl_t* to, FileFlags, IoctlFlags copyflag) {
  return strcopyin(from, to, sizeof *to, copyflag);
}

int strcopyout_strioctl(const strioctl_t* from, void* to, FileFlags, IoctlFlags copyflag) {
  return strcopyout(from, to, sizeof *from, copyflag);
}

int strdoioctl(stdata_t* stp, strioctl_t* strioc, mblk_t* ebp, FileFlags flag, IoctlFlags copyflag, cred* crp,
               int* rvalp) {
  return Dialogue{stp, strioc, flag, copyflag, crp}.run(ebp, rvalp);
}
