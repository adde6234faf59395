// Asynchronous raw transfers: starting one, sorting it onto a queue when it ends, and cleaning up after it.
//
// A transfer ends in an interrupt, where neither can its pages be unlocked nor its result be copied out. Usually it
// goes on the done queue, and the call that reaps it does both. One whose result nobody will ask for, or whose process
// is cleaning up, goes on one of three other queues, which aio_cleanup drains from the process itself.
#include <fs/aio.h>
#include <fs/file.h>
#include <kplt/segkmem.h>
#include <os/debug/tnf.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>
#include <os/ranges.h>
#include <os/signal/siginfo.h>
#include <os/signal/signal.h>
#include <vm/as.h>

namespace {

using Flags = AioRequestFlags;

// A request is on one queue at a time, and aio_enq replaces whichever of these flags was set. Code
// that needs to know where a request came from, such as Cleanup::finish, must read the flag before
// queuing it again.
constexpr Flags ON_A_QUEUE =
    Flags::on_notify_queue | Flags::on_cleanup_queue | Flags::on_poll_queue | Flags::on_done_queue;
constexpr BufFlags IN_TRANSFER = BufFlags::busy | BufFlags::physical | BufFlags::wanted | BufFlags::shadow;

constexpr tnf_probe_control transfer_probe(const char* attributes, tnf_probe_control* next) {
  return tnf_probe<TnfSlot::opaque, TnfSlot::device, TnfSlot::number, TnfSlot::size, TnfSlot::number>(attributes, next);
}
constinit auto end_probe = transfer_probe(TNF_ATTRS("aphysio_end", "bp device blkno size rw ", "kaio"), nullptr);
constinit auto start_probe = transfer_probe(TNF_ATTRS("aphysio_start", "bp device blkno size rw ", "kaio"), &end_probe);

aio_t* state_of(const proc_t* p) { return static_cast<aio_t*>(p->p_aio); }

// Reading from the device writes to memory.
seg_rw access_for(const buf_t* bp) { return has(bp->b_flags, BufFlags::read) ? S_WRITE : S_READ; }

// aio_done gets nothing but the buffer and may run in an interrupt, so the request and its process
// are stored in the buffer here. The process that owns the request has to make this call.
void claim_buffer(aio_req_t* request) {
  request->aio_req_buf.b_forw = reinterpret_cast<buf_t*>(request);
  request->aio_req_buf.b_proc = curproc();
}

// Says whether this is the first time.
bool once(aio_req_t* request, Flags step) {
  return !has(std::exchange(request->aio_req_flags, request->aio_req_flags | step), step);
}

// aio_mutex must be held, and the request must be off its former queue. A queue is a ring whose
// head is the oldest request, so inserting before the head appends. The first request is made its
// own predecessor beforehand, which gives the insertion a valid neighbour.
void aio_enq(aio_req_t*& queue, aio_req_t* request, Flags which) {
  if (queue == nullptr) queue = request->aio_req_prev = request;
  ring_insert_before<&aio_req_t::aio_req_next, &aio_req_t::aio_req_prev>(queue, request);
  request->aio_req_flags = (request->aio_req_flags & ~ON_A_QUEUE) | which;
}

// Goes through a queue that has been taken out of the aio_t; `visit` may put the request on another.
template <typename Visit>
void drain(aio_req_t* queue, Visit visit) {
  if (queue == nullptr) return;
  // The head's predecessor is the last request; cutting its forward link turns the ring into a
  // chain that ends.
  queue->aio_req_prev->aio_req_next = nullptr;
  for (aio_req_t& request : chain_removable<&aio_req_t::aio_req_next>(queue)) visit(&request);
}

// The signals that a request's completion sends: its own, and its list's if it was the last of that.
class Notices {
 public:
  // aio_mutex is held.
  explicit Notices(aio_req_t* request) : own_{std::exchange(request->aio_req_sigqp, nullptr)} {
    // From a count of three, the first two completions leave 2 and 1 and take nothing; the third
    // leaves 0 and takes the list's signal. Because this counts down, Notices may be built just
    // once for a request.
    aio_lio_t* const list = request->aio_req_lio;
    if (list == nullptr || --list->lio_refcnt != 0) return;
    cv_signal(&list->lio_notify);
    of_list_ = std::exchange(list->lio_sigqp, nullptr);
  }

  // aio_mutex is not held. Says whether there were any.
  bool send(proc_t* p) const {
    for (sigqueue* signal : {own_, of_list_}) {
      if (signal == nullptr) continue;
      MutexGuard guard{p_lock(p)};
      sigaddqa(p, nullptr, signal);
    }
    return own_ != nullptr || of_list_ != nullptr;
  }

 private:
  sigqueue* own_;
  sigqueue* of_list_ = nullptr;
};

void post_sigio_if_caught(proc_t* p) {
  MutexGuard guard{p_lock(p)};
  // Signals are numbered from 1, the table from 0. SIGPOLL would by default end a process that has
  // no handler for it, so it is not sent then.
  const sighandler_t handler = p->p_user.u_signal[SIGPOLL - 1];
  if (handler != SIG_DFL && handler != SIG_IGN) sigtoproc(p, nullptr, SIGPOLL);
}

// These two are entered with aio_mutex held, and drop it while they use the process lock.

void leave_for_cleanup(proc_t* p, aio_t* state, aio_req_t* request) {
  if (has(request->aio_req_flags, Flags::polled)) {
    aio_enq(state->aio_pollq, request, Flags::on_poll_queue);
  } else if (request->aio_req_sigqp != nullptr || request->aio_req_lio != nullptr) {
    aio_enq(state->aio_notifyq, request, Flags::on_notify_queue);
  } else {
    aio_enq(state->aio_cleanupq, request, Flags::on_cleanup_queue);
  }

  if (has(state->aio_flags, AioFlags::cleanup)) {
    MutexGuard guard{p->p_as->a_contents};  // a cleanup thread waits with this lock
    cv_signal(&state->aio_cleanupcv);
    return;
  }
  cv_broadcast(&state->aio_waitcv);
  // The flag set on the process brings it into the kernel to clean up. Meanwhile aio_notifying,
  // raised by aio_done, keeps the process from going away while the mutex is dropped.
  Unlocked unlocked{state->aio_mutex};
  MutexGuard guard{p_lock(p)};
  set_proc_ast(p);
}

bool satisfies_waiter(aio_t* state) {
  if (!has(state->aio_flags, AioFlags::counting_waiter)) return true;
  if (state->aio_waitncnt > 0) state->aio_waitncnt--;
  // If a waiter wants three and two are pending, the first completion leaves 2 wanted and 1
  // pending and wakes nobody. The second leaves 1 and 0 and wakes the waiter, as nothing else is
  // coming.
  return state->aio_waitncnt == 0 || state->aio_pending == 0;
}

void announce(proc_t* p, aio_t* state, aio_req_t* request) {
  aio_enq(state->aio_doneq, request, Flags::on_done_queue);
  // Read while the mutex is held: once it is dropped, the request can be reaped and freed, so
  // nothing after that may touch it.
  const bool single = request->aio_req_lio == nullptr;
  const Notices notices{request};
  if (single && satisfies_waiter(state)) cv_broadcast(&state->aio_waitcv);

  Unlocked unlocked{state->aio_mutex};
  if (!notices.send(p) && single) post_sigio_if_caught(p);
}

void aio_lio_free(aio_t* state, aio_lio_t* list) {
  if (list->lio_sigqp != nullptr) siginfofree(std::exchange(list->lio_sigqp, nullptr));
  list->lio_next = std::exchange(state->aio_lio_free, list);
}

// Drains the queues that aio_done has left to the process.
class Cleanup : Immovable {
 public:
  Cleanup(proc_t* p, bool exiting) : process_{p}, state_{state_of(p)}, exiting_{exiting} {}

  // Returns how many of the queues had anything on them. Results can be copied out only by the process itself.
  int run(bool reopen_done_queue, bool copy_results) {
    // Held until the plain requests are finished, so that a second caller who finds the queues
    // empty returns after their pages are unlocked, not before. It is taken before aio_mutex, and
    // dropped before signals are sent or results copied out.
    MutexGuard one_at_a_time{state_->aio_cleanupq_mutex};
    MutexGuard guard{state_->aio_mutex};
    // Requests on the done queue may still have their pages locked. Queued as plain ones, they get
    // those unlocked without sending signals or counting down their lists a second time.
    if (reopen_done_queue) {
      drain(std::exchange(state_->aio_doneq, nullptr),
            [&](aio_req_t* request) { aio_enq(state_->aio_cleanupq, request, Flags::on_cleanup_queue); });
    }
    aio_req_t* const plain = std::exchange(state_->aio_cleanupq, nullptr);
    aio_req_t* const notifying = std::exchange(state_->aio_notifyq, nullptr);
    aio_req_t* const polled = copy_results ? std::exchange(state_->aio_pollq, nullptr) : nullptr;
    guard.unlock();
    const int queues = (plain != nullptr) + (notifying != nullptr) + (polled != nullptr);
    if (queues == 0) return 0;

    drain(plain, [&](aio_req_t* request) { finish(request); });
    one_at_a_time.unlock();
    drain(notifying, [&](aio_req_t* request) { finish(request); });
    drain(polled, [&](aio_req_t* request) { finish(request); });
    if (exiting_) return queues;

    guard.lock();
    cv_broadcast(&state_->aio_waitcv);
    guard.unlock();
    if (!signalled_) post_sigio_if_caught(process_);
    return queues;
  }

 private:
  void finish(aio_req_t* request) {
    const bool notifies = has(request->aio_req_flags, Flags::on_notify_queue);
    aphysio_unlock(request);
    if (!exiting_ && has(request->aio_req_flags, Flags::on_poll_queue)) aio_copyout_result(request);

    MutexGuard guard{state_->aio_mutex};
    // In an exiting process nobody will reap the request or take its signal, so it goes straight
    // to the free list.
    if (exiting_) return aio_req_free(state_, request);
    aio_enq(state_->aio_doneq, request, Flags::on_done_queue);
    if (!notifies) return;
    const Notices notices{request};
    guard.unlock();
    signalled_ |= notices.send(process_);
  }

  proc_t* const process_;
  aio_t* const state_;
  const bool exiting_;
  bool signalled_ = false;
};

}  // namespace

tnf_probe_control* const aio_probes = &start_probe;

int anocancel(buf_t*) { return ENXIO; }

int aphysio(int (*strategy)(buf_t*), int (*cancel)(buf_t*), dev_t device, BufFlags direction, void (*mincnt)(buf_t*),
            struct aio_req* driver_request) {
  aio_req_t* const request = driver_request->aio_private;
  const offset_t offset = driver_request->aio_uio->_uio_offset;
  const iovec_t segment = *driver_request->aio_uio->uio_iov;
  buf_t* const bp = &request->aio_req_buf;
  if (offset < 0 || offset >= RAW_OFFSET_LIMIT) return EINVAL;
  tnf_fire(start_probe, bp, device, offset >> DEV_BSHIFT, segment.iov_len, direction);
  cpu_sysinfo_t& counts = curcpu()->cpu_sysinfo;
  (has(direction, BufFlags::read) ? counts.phread : counts.phwrite)++;

  sema_init(&bp->b_sem, 0);
  sema_init(&bp->b_io, 0);
  bp->b_error = 0;
  bp->b_flags = direction | BufFlags::busy | BufFlags::physical | BufFlags::async;
  bio_set_device(bp, device);
  bp->_b_blkno = offset >> DEV_BSHIFT;
  bp->b_un.b_addr = segment.iov_base;
  bp->b_bcount = segment.iov_len;
  if (bp->b_iodone == nullptr) {
    claim_buffer(request);
    bp->b_iodone = aio_done;
  }
  mincnt(bp);
  // The transfer is not split: if mincnt cuts a 1 MB request to 128 KB, it is refused. No pages
  // are locked yet, so there is nothing to undo.
  if (bp->b_bcount != static_cast<size_t>(segment.iov_len)) return ENOTSUP;

  if (int error = as_pagelock(curproc()->p_as, &bp->b_shadow, segment.iov_base, segment.iov_len, access_for(bp))) {
    bioerror(bp, error);
    bp->b_flags &= ~IN_TRANSFER;
    return error;
  }
  request->aio_req_flags |= Flags::pages_locked;
  if (bp->b_shadow != nullptr) bp->b_flags |= BufFlags::shadow;

  if (cancel != anocancel) cmn_err(Severity::panic, "aphysio: cancellation not supported, use anocancel");
  request->aio_req_cancel = cancel;
  // The transfer may end, and aio_done run, before this returns, so the request has to be fully
  // set up by here and left alone afterwards.
  return strategy(bp);
}

int aio_done(buf_t* bp) {
  auto* const request = reinterpret_cast<aio_req_t*>(bp->b_forw);
  proc_t* const p = bp->b_proc;
  aio_t* const state = state_of(p);
  tnf_fire(end_probe, bp, bp->b_edev, request->aio_req_uio._uio_offset >> DEV_BSHIFT, request->aio_req_iov.iov_len,
           bp->b_flags & (BufFlags::read | BufFlags::write));
  if (has(bp->b_flags, BufFlags::remapped)) bp_mapout(bp);
  areleasef(request->aio_req_fd, &p->p_user.u_finfo);

  MutexGuard guard{state->aio_mutex};
  // One count goes down and the other up under the same hold of the mutex. Their sum, which
  // aio_cleanup_exit waits to see at 0, therefore cannot get there while the mutex is dropped
  // further down.
  state->aio_pending--;
  state->aio_notifying++;  // keeps the process from being freed
  request->aio_req_flags &= ~Flags::pending;
  if (has(state->aio_flags, AioFlags::cleanup) || has(request->aio_req_flags, Flags::polled)) {
    leave_for_cleanup(p, state, request);
  } else {
    announce(p, state, request);
  }
  if (--state->aio_notifying == 0) cv_broadcast(&state->aio_cleanupcv);
  return 0;
}

// Completes a request without a driver but along the usual path: aio_done lowers aio_pending and
// releases the file, so the caller must have counted the request and held the file as for a real
// transfer. The flag tells aphysio_unlock that there are no pages to unlock.
void aio_zerolen(aio_req_t* request) {
  claim_buffer(request);
  request->aio_req_flags |= Flags::zero_length;
  request->aio_req_buf.b_resid = 0;
  request->aio_req_buf.b_flags = BufFlags::none;
  aio_done(&request->aio_req_buf);
}

void aphysio_unlock(aio_req_t* request) {
  // A request can come here twice, for instance when aio_cleanup has finished it and put it back
  // on the done queue to be reaped; the second call does nothing.
  if (!once(request, Flags::unlocked) || has(request->aio_req_flags, Flags::zero_length)) return;
  buf_t* const bp = &request->aio_req_buf;
  if (has(request->aio_req_flags, Flags::pages_locked)) {
    as_pageunlock(bp->b_proc->p_as, has(bp->b_flags, BufFlags::shadow) ? bp->b_shadow : nullptr,
                  request->aio_req_iov.iov_base, request->aio_req_iov.iov_len, access_for(bp));
    request->aio_req_flags &= ~Flags::pages_locked;
  }
  // The shadow flag is among those cleared, so this has to follow the unlocking, which reads it.
  bp->b_flags = (bp->b_flags & ~IN_TRANSFER) | BufFlags::done;
}

// The count goes last: a program polls it.
void aio_copyout_result(aio_req_t* request) {
  // A request for 8192 bytes with 512 left over reports 7680 and error 0; a failed one reports -1
  // and its error. This has to run in the process whose memory it writes.
  if (!once(request, Flags::copied_out)) return;
  const int error = geterror(&request->aio_req_buf);
  caddr_t const result = request->aio_req_resultp.caddr();
  suword32(result + offsetof(aio_result, aio_errno), error);
  suword32(result + offsetof(aio_result, aio_return),
           error != 0 ? -1 : request->aio_req_iov.iov_len - request->aio_req_buf.b_resid);
}

// aio_mutex must be held and the request must be off its queue, since aio_req_next now links the
// free list. Unlike lio_refcnt, which falls at completion, lio_nent falls here, so the list
// outlives its notice until its last request is freed.
void aio_req_free(aio_t* state, aio_req_t* request) {
  aio_lio_t* const list = std::exchange(request->aio_req_lio, nullptr);
  if (list != nullptr && --list->lio_nent == 0) aio_lio_free(state, list);
  if (request->aio_req_sigqp != nullptr) siginfofree(std::exchange(request->aio_req_sigqp, nullptr));

  unlink_from_chain<&aio_req_t::aio_hash_next>(state->aio_hash[aio_hash_index(request->aio_req_resultp)], request);
  request->aio_req_next = std::exchange(state->aio_free, request);
  if (--state->aio_outstanding == 0) cv_broadcast(&state->aio_waitcv);
}

void aio_cleanup(bool exiting) { Cleanup{curproc(), exiting}.run(false, true); }

// Results are left alone because `p` need not be the current process, so polled requests stay
// queued. The done queue is included so that its pages are let go too.
int aio_cleanup_dr_delete_memory(proc_t* p) { return Cleanup{p, false}.run(true, false); }

void aio_cleanup_exit() {
  proc_t* const p = curproc();
  aio_t* const state = state_of(p);
  {
    MutexGuard guard{state->aio_mutex};
    state->aio_flags |= AioFlags::cleanup;
    while (state->aio_pending + state->aio_notifying != 0) cv_wait(&state->aio_cleanupcv, &state->aio_mutex);
  }
  // Nothing is pending any more, so this moves the requests on all four queues to the free list,
  // which is emptied below. Asking for results serves just to take the poll queue along; an
  // exiting Cleanup copies nothing out.
  Cleanup{p, true}.run(true, true);
  {
    MutexGuard guard{p_lock(p)};
    p->p_aio = nullptr;
  }

  for (aio_req_t& request : chain_removable<&aio_req_t::aio_req_next>(state->aio_free)) kmem_delete(&request);
  for (aio_lio_t& list : chain_removable<&aio_lio::lio_next>(state->aio_lio_free)) kmem_delete(&list);
  if (state->aio_iocb != nullptr) kmem_free(state->aio_iocb, state->aio_iocbsz);
  kmem_delete(state);
}
