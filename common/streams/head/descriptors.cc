// The ioctls that name another descriptor: passing an open file to the other end of a stream, and telling a driver
// which of its queues another stream is.
//
// A passed file that nobody receives keeps its stream open, with whatever that stream holds in turn. Streams that held
// each other's files round a cycle would never close, so no send may close such a cycle: a file of a stream is not
// passed into a stream that it holds open, itself included. passing_lock guards the lists of what each stream holds,
// and makes the look for a cycle and the entry in the list one step, so that two sends cannot close a cycle between
// them. Nothing is taken under it.

#include <fs/file.h>
#include <kplt/absent/audit.h>
#include <os/ranges.h>
#include <streams/mux.h>

#include "internal.h"

namespace {

kmutex_t passing_lock;

stdata_t* stream_of(const file_t* fp) { return fp->f_vnode->v_stream; }

// Whether `from` holds `wanted` open through the files that the messages queued at it carry, however indirectly. Every
// stream met is chained once through sd_walk_next, in the order met, and looked into in that order. Under passing_lock.
bool holds_open(stdata_t* from, const stdata_t* wanted) {
  bool found = false;
  stdata_t* last = from;
  from->sd_walked = true;
  for (const stdata_t* stp = from; stp != nullptr && !found; stp = stp->sd_walk_next) {
    found = stp == wanted;
    for (const passed_file& held : chain<&passed_file::next_held>(stp->sd_holding)) {
      stdata_t* further = stream_of(held.fp);
      if (std::exchange(further->sd_walked, true)) continue;
      last = last->sd_walk_next = further;
    }
  }
  for (stdata_t* stp = from; stp != nullptr; stp = std::exchange(stp->sd_walk_next, nullptr)) stp->sd_walked = false;
  return found;
}

// Enters the message in the target's list, unless the target is held open by the stream whose file it carries.
bool hold_unless_cycle(stdata_t* target, passed_file& passed) {
  stdata_t* carried = stream_of(passed.fp);
  MutexGuard guard{passing_lock};
  if (holds_open(carried, target)) return false;
  passed.next_held = target->sd_holding;
  if (passed.next_held != nullptr) passed.next_held->held_link = &passed.next_held;
  passed.held_link = &target->sd_holding;
  target->sd_holding = &passed;
  carried->sd_carried++;
  return true;
}

// A passed file goes straight to the far head, past any modules. The caller has claimed both streams.
int deliver_file(queue_t* target, file_t* fp, const cred* sender) {
  if (target->q_qinfo != &strdata && target->q_qinfo != &fifo_strdata) return EINVAL;
  mblk_t* mp = has(target->q_flag, QF_FULL) ? nullptr : allocb(sizeof(passed_file), BlockPriority::medium);
  if (mp == nullptr) return EAGAIN;
  const passed_file contents{fp, sender->cr_uid, sender->cr_gid, nullptr, nullptr};
  mp->set_type(MSGT_PASSFP);
  mp->append(&contents, sizeof contents);
  if (stream_of(fp) != nullptr && !hold_unless_cycle(target->q_stream, mp->as<passed_file>())) {
    freeb(mp);
    return ELOOP;
  }
  file_hold(fp);
  put(target, mp);
  return 0;
}

// A driver may connect its streams to each other, and part them, from its put procedure.
queue_t* beyond_driver(queue_t* wq) {
  entersq(wq->q_syncq, SQE_PUT);
  queue_t* next = wq->q_next;
  leavesq(wq->q_syncq, SQE_PUT);
  return next;
}

// Waits for a message, which is a passed file unless there is an error. sd_lock is held.
int take_passed_file(const IoctlCall& call, mblk_t** mpp) {
  stdata_t* stp = call.stp;
  queue_t* q = head_read_queue(stp);
  while ((*mpp = getq(q)) == nullptr) {
    if (has(stp->sd_flag, SDF_EOF | SDF_HANGUP)) return ENXIO;
    bool done;
    if (int error = strwaitq(stp, WAITF_GET, 0, call.flag, WAIT_FOREVER, &done)) return error;
    if (int error = recheck_access(stp, JCREAD)) return error;
  }
  if ((*mpp)->type() == MSGT_PASSFP) return 0;
  putback(stp, q, *mpp, (*mpp)->b_band);
  return EBADMSG;
}

int describe(const IoctlCall& call, int fd, const passed_file& passed) {
  if (call.cmd == I_RECVFD) return call.write(strrecvfd{fd, passed.uid, passed.gid, {}});
  const uint16_t uid = passed.uid;
  const uint16_t gid = passed.gid;
  return uid != passed.uid || gid != passed.gid ? EOVERFLOW : call.write(o_strrecvfd{fd, uid, gid, {}});
}

// On success the descriptor has taken over the message's reference.
int install(const IoctlCall& call, mblk_t* mp) {
  const passed_file& passed = mp->as<passed_file>();
  const int fd = ufalloc(0);
  if (fd == -1) return EMFILE;
  if (int error = describe(call, fd, passed)) {
    setf(fd, nullptr);
    return error;
  }
  if (audit_active) audit_fdrecv(fd, passed.fp);
  setf(fd, take_passed_reference(mp));
  return 0;
}

// The read queue of the last pair that writing to a stream leads to.
int find_far_queue(int fd, queue_t** found) {
  const FileRef file{fd};
  stdata_t* stp = file ? file->f_vnode->v_stream : nullptr;
  if (stp == nullptr) return EINVAL;
  {
    MutexGuard guard{stp->sd_lock};
    if (int error = pending_error(stp, SDF_UNUSABLE)) return error;
  }
  // Mates are plumbed as one, so the claim holds beyond the twist too.
  queue_t* q = stp->sd_wrq;
  StreamClaim claim{q};
  while (q->q_next != nullptr) q = q->q_next;
  *found = RD(q);
  return 0;
}

int check_insertion(const stdata_t* stp, const strfdinsert& request) {
  constexpr int POINTER_SIZE = sizeof(queue_t*);
  if (request.ctlbuf.len < POINTER_SIZE || request.offset > request.ctlbuf.len - POINTER_SIZE) return EINVAL;
  if (has(request.flags, ~RS_HIPRI)) return EINVAL;

  const ssize_t size = max(request.databuf.len, 0);
  const ssize_t largest = stp->sd_qn_maxpsz;
  if (largest == 0 || size < stp->sd_qn_minpsz || (largest != ANY_SIZE && size > largest)) return ERANGE;
  return request.ctlbuf.len > strctlsz ? ERANGE : 0;
}

}  // namespace

void forget_passed_file(mblk_t* mp) {
  passed_file& passed = mp->as<passed_file>();
  // Only the message's owner empties the link, which others only move when they take out a message before it.
  if (read_once(passed.held_link) == nullptr) return;  // it carries a file of no stream, or is out already
  MutexGuard guard{passing_lock};
  *passed.held_link = passed.next_held;
  if (passed.next_held != nullptr) passed.next_held->held_link = passed.held_link;
  passed.held_link = nullptr;
  // The reference holds the stream open, so it is there to be told.
  stream_of(passed.fp)->sd_carried--;
}

file_t* take_passed_reference(mblk_t* mp) {
  forget_passed_file(mp);
  return mp->as<passed_file>().fp;
}

int do_sendfp(stdata_t* stp, file_t* fp, cred*) {
  if (has(stp->sd_flag, SDF_HANGUP)) return ENXIO;
  StreamClaim claim{stp->sd_wrq};
  if (const stdata_t* mate = mate_of(stp)) return deliver_file(head_read_queue(mate), fp, curcred());

  queue_t* end = getendq(stp->sd_wrq);
  queue_t* next = has(end->q_flag, QF_DRIVER) ? beyond_driver(end) : nullptr;
  if (next == nullptr || next->q_stream == stp) return EINVAL;
  StreamClaim far_claim{next};
  return end->q_next == next ? deliver_file(head_read_queue(next->q_stream), fp, curcred()) : EINVAL;
}

int ioctl_send_file(const IoctlCall& call) {
  const FileRef file{call.arg};
  if (!file) return EBADF;
  const int error = do_sendfp(call.stp, file.get(), call.crp);
  if (audit_active) audit_fdsend(call.arg, file.get(), call.stp);
  return error;
}

int ioctl_receive_file(const IoctlCall& call) {
  MutexGuard guard{call.stp->sd_lock};
  mblk_t* mp;
  if (int error = take_passed_file(call, &mp)) return error;
  guard.unlock();

  if (int error = install(call, mp)) {
    guard.lock();
    putback(call.stp, head_read_queue(call.stp), mp, mp->b_band);
    return error;
  }
  freemsg(mp);
  return 0;
}

int ioctl_insert_file(const IoctlCall& call) {
  if (call.hung_up()) return ENXIO;
  strfdinsert request;
  if (int error = call.read(request)) return error;
  if (request.offset < 0 || !is_aligned(request.offset, alignof(queue_t*))) return EINVAL;
  queue_t* far_queue;
  if (int error = find_far_queue(request.fildes, &far_queue)) return error;
  if (int error = check_insertion(call.stp, request)) return error;

  if (!has(request.flags, RS_HIPRI)) {
    MutexGuard guard{call.stp->sd_lock};
    bool done;
    if (int error = wait_for_room(call.stp, 0, WAITF_WRITE, call.flag, &done)) return error;
  }
  ssize_t size = request.databuf.len;
  SimpleUio data{request.databuf.buf, static_cast<size_t>(max(size, 0)), 0, call.space(), call.flag};
  mblk_t* mp;
  if (int error = strmakemsg(&request.ctlbuf, &size, &data, call.stp, request.flags, &mp)) return error;
  memcpy(mp->b_rptr + request.offset, &far_queue, sizeof far_queue);
  send_down(call.stp, mp);
  return 0;
}
