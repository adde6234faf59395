// The ioctls that look at the read queue and leave it as it is. Messages marked MSGF_NOGET do not count.

#include <os/ranges.h>
#include <streams/sync_io.h>

#include "internal.h"

namespace {

// Holds the read queue still for a scope.
class [[nodiscard]] ReadQueue : Immovable {
 public:
  // q_ must be declared before guard_, because members are initialised in declaration order and
  // the guard locks through q_.
  explicit ReadQueue(const IoctlCall& call) : q_{head_read_queue(call.stp)}, guard_{q_->q_lock} {}
  const queue_t* operator->() const { return q_; }
  auto messages() const { return chain<&mblk_t::b_next>(q_->q_first); }

 private:
  queue_t* q_;
  MutexGuard guard_;
};

int clamp_to_int(size_t count) { return min<size_t>(count, INT_MAX); }

// What the synchronous queue, if there is one, has to say.
infod_t ask_synchronous_queue(stdata_t* stp, InfoFlags question) {
  // The other members start at zero, so without a synchronous queue the callers can add the counts
  // and test d_res without a special case.
  infod_t info{.d_cmd = question};
  if (stp->sd_struiordq != nullptr) infonext(head_read_queue(stp), &info);
  return info;
}

// Copies the leading blocks that are data, or that are not, and moves `block` past them.
int peek_part(const IoctlCall& call, const mblk_t*& block, bool data, strbuf& part) {
  const auto belongs = [&] { return block != nullptr && (block->type() == MSGT_DATA) == data; };
  const bool present = belongs();
  // A negative maxlen makes an empty buffer: nothing is copied, yet the loop still walks past this
  // part's blocks, so that the next call starts at the right one.
  SimpleUio uio{part.buf, static_cast<size_t>(max(part.maxlen, 0)), 0, call.space()};
  for (; belongs(); block = block->b_cont) {
    if (int error = uiomove(block->b_rptr, block->length(), UIO_READ, &uio)) return error;
  }
  // With maxlen 100 and blocks of 30 and 20 bytes, 50 is left over and len becomes 50. A part that
  // is absent gives -1, but one that is present and empty gives 0.
  part.len = part.maxlen == 0 ? 0 : part.maxlen < 0 || !present ? -1 : part.maxlen - uio.uio_resid;
  return 0;
}

int peek_message(const IoctlCall& call, const mblk_t* mp, strpeek& peek) {
  peek.flags = mp->type() == MSGT_PCPROTO ? RS_HIPRI : TransferFlags{};
  if (int error = peek_part(call, mp, false, peek.ctlbuf)) return error;
  return peek_part(call, mp, true, peek.databuf);
}

int peek_synchronous_queue(const IoctlCall& call, strpeek& peek) {
  peek.flags = {};
  peek.ctlbuf.len = peek.ctlbuf.maxlen == 0 ? 0 : -1;
  peek.databuf.len = peek.databuf.maxlen == 0 ? 0 : -1;
  if (peek.databuf.maxlen <= 0) return 0;

  SimpleUio uio{peek.databuf.buf, static_cast<size_t>(peek.databuf.maxlen), 0, call.space()};
  infod_t info{.d_cmd = INFOF_COPY, .d_uiop = &uio};
  const int error = infonext(head_read_queue(call.stp), &info);
  // len keeps its preset value unless bytes were moved: with maxlen 100 and 60 left over it
  // becomes 40.
  if (uio.uio_resid != peek.databuf.maxlen) peek.databuf.len = peek.databuf.maxlen - uio.uio_resid;
  return error == EINVAL || error == EBUSY ? 0 : error;
}

// A duplicate of the first message, or null in *copy when there is none of the kind that is wanted.
int duplicate_first(const IoctlCall& call, bool urgent_only, mblk_t** copy) {
  *copy = nullptr;
  // Only the duplicating is done under q_lock. The caller copies out of the duplicate afterwards,
  // when a page fault can no longer hold up the queue.
  const ReadQueue queue{call};
  for (mblk_t& message : queue.messages()) {
    if (has(message.b_flag, MSGF_NOGET) || message.type() == MSGT_SIG) continue;
    // High-priority messages stand ahead of the others in a queue, so an ordinary one here means
    // that no urgent one follows.
    if (urgent_only && !message.high_priority()) return 0;
    if (message.type() == MSGT_PASSFP) return EBADMSG;
    *copy = dupmsg(&message);
    return *copy != nullptr ? 0 : ENOSR;
  }
  return 0;
}

}  // namespace

int ioctl_peek(const IoctlCall& call) {
  strpeek peek;
  if (int error = call.read(peek)) return error;
  // Read this now: peek_message overwrites the flags with those of the message found.
  const bool urgent_only = has(peek.flags, RS_HIPRI);
  mblk_t* copy;
  if (int error = duplicate_first(call, urgent_only, &copy)) return error;
  if (copy == nullptr && (urgent_only || call.stp->sd_struiordq == nullptr)) return call.answer(0);

  int error = copy != nullptr ? peek_message(call, copy, peek) : peek_synchronous_queue(call, peek);
  freemsg(copy);
  if (error == 0) error = call.write(peek);
  return error != 0 ? error : call.answer(peek.ctlbuf.len != -1 || peek.databuf.len != -1);
}

int ioctl_count_messages(const IoctlCall& call) {
  int count = 0;
  size_t first_size = 0;
  {
    // The scope ends before the synchronous queue is asked and the result copied out, so neither
    // happens under q_lock.
    const ReadQueue queue{call};
    for (const mblk_t& message : queue.messages()) {
      // The increment comes after the test for MSGF_NOGET, so first_size is that of the first
      // message that counts.
      if (!has(message.b_flag, MSGF_NOGET) && count++ == 0) first_size = msgdsize(&message);
    }
  }
  // The synchronous queue's first message is the stream's first only if nothing counted here.
  const infod_t info = ask_synchronous_queue(call.stp, count == 0 ? INFOF_COUNT | INFOF_FIRSTBYTES : INFOF_COUNT);
  if (has(info.d_res, INFOF_FIRSTBYTES)) first_size = info.d_bytes;
  if (int error = call.write(clamp_to_int(first_size))) return error;
  // Two messages here and three in the synchronous queue answer 5.
  return call.answer(count + info.d_count);
}

int ioctl_count_bytes(const IoctlCall& call, bool copy_out) {
  size_t bytes = ask_synchronous_queue(call.stp, INFOF_BYTES).d_bytes;
  {
    const ReadQueue queue{call};
    for (const mblk_t& message : queue.messages()) {
      if (!has(message.b_flag, MSGF_NOGET)) bytes += msgdsize(&message);
    }
  }
  call.answer(copy_out ? 0 : clamp_to_int(bytes));
  return copy_out ? call.write(clamp_to_int(bytes)) : 0;
}

int ioctl_check_band(const IoctlCall& call) {
  if (call.arg < 0 || call.arg > MAX_BAND) return EINVAL;
  const ReadQueue queue{call};
  if (call.arg > queue->q_nband) return call.answer(0);
  if (call.arg == 0) return call.answer(queue->q_first != nullptr);
  const qband_t* qbp = queue->q_bandp;
  // The list begins with band 1, so band 3 is two steps along. The check against q_nband keeps the
  // walk inside the list.
  for (int band = 1; band < call.arg; band++) qbp = qbp->qb_next;
  return call.answer(qbp->qb_first != nullptr);
}

int ioctl_get_band(const IoctlCall& call) {
  int band;
  {
    const ReadQueue queue{call};
    if (queue->q_first == nullptr) return ENODATA;
    band = queue->q_first->b_band;
  }
  return call.write(band);
}

int ioctl_at_mark(const IoctlCall& call) {
  if ((call.arg & ~(ANYMARK | LASTMARK)) != 0) return EINVAL;
  // sd_lock is taken before q_lock, and keeps sd_flag and sd_mark steady while the queue is
  // searched.
  MutexGuard guard{call.stp->sd_lock};
  if (call.arg == ANYMARK && has(call.stp->sd_flag, SDF_ATMARK)) return call.answer(1);

  const ReadQueue queue{call};
  for (const mblk_t& message : queue.messages()) {
    // A message that is not to be got is passed over only if it bears no mark.
    if ((message.b_flag & (MSGF_NOGET | MSGF_MARK)) == MSGF_NOGET) continue;
    if (!has(message.b_flag, MSGF_MARK)) break;
    return call.answer(call.arg == ANYMARK || (call.arg == LASTMARK && &message == call.stp->sd_mark));
  }
  return call.answer(0);
}
