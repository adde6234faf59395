// Timeouts and bufcalls whose functions run inside a perimeter.
//
// Cancelling waits for a callback that has fired, and is usually done from inside the perimeter, where that callback
// cannot get in. So the canceller posts the id in the perimeter, and a callback that finds its own while it waits to
// enter gives up. One cancellation is posted at a time.

#include <os/ranges.h>

#include "occupancy.h"

struct callbparams {
  syncq_t* cbp_sq;
  void (*cbp_func)(void*);
  void* cbp_arg;
  callbparams_id_t cbp_id;
  CallbackFlags cbp_flags;  // which kind it is
  callbparams* cbp_next;
};
static_assert(sizeof(callbparams_t) == STREAM_EVENT_SIZE);

namespace {

// A new record on the perimeter's list. Unless it fails, it returns with sq_lock held, so that the callback cannot
// look for its id before the caller has stored it.
callbparams_t* callbparams_alloc(syncq_t* sq, void (*func)(void*), void* arg, CallbackFlags kind, AllocFlags kmflags) {
  auto* cbp = kmem_cache_new<callbparams_t>(callbparams_cache, kmflags);
  if (cbp == nullptr) return nullptr;
  mutex_enter(&sq->sq_lock);
  *cbp = {sq, func, arg, 0, kind, sq->sq_callbpend};
  sq->sq_callbpend = cbp;
  return cbp;
}

void callbparams_free(syncq_t* sq, callbparams_t* cbp) {
  unlink_from_chain<&callbparams_t::cbp_next>(sq->sq_callbpend, cbp);
  kmem_cache_free(callbparams_cache, cbp);
}

void callbparams_free_id(syncq_t* sq, callbparams_id_t id, CallbackFlags kind) {
  for (callbparams_t& record : chain<&callbparams_t::cbp_next>(sq->sq_callbpend)) {
    if (record.cbp_id == id && record.cbp_flags == kind) return callbparams_free(sq, &record);
  }
}

void qcallbwrapper(void* arg) {
  auto* cbp = static_cast<callbparams_t*>(arg);
  syncq_t* sq = cbp->cbp_sq;
  MutexGuard guard{sq->sq_lock};
  const callbparams_t call = *cbp;
  const bool admitted = await_admission(
      sq, SQE_CALLBACK, [&] { return has(sq->sq_callbflags, call.cbp_flags) && sq->sq_cancelid == call.cbp_id; });
  callbparams_free(sq, cbp);
  if (!admitted) {
    sq->sq_callbflags |= CallbackFlags::discarded;
    return;
  }
  sq->sq_count++;
  guard.unlock();

  call.cbp_func(call.cbp_arg);
  leavesq(sq, SQE_CALLBACK);
}

// Posts the cancellation around `revoke`, after which the callback neither is pending nor runs in another thread.
// Returns whether it had been waiting to enter.
template <typename Revoke>
bool cancel(syncq_t* sq, callbparams_id_t id, CallbackFlags kind, Revoke revoke) {
  MutexGuard guard{sq->sq_lock};
  await(sq, [sq] { return !any(sq->sq_callbflags); });
  sq->sq_cancelid = id;
  sq->sq_callbflags = kind;
  wake_waiters(sq);
  {
    Unlocked unlocked{sq->sq_lock};
    revoke();
  }
  callbparams_free_id(sq, id, kind);
  const bool discarded = has(std::exchange(sq->sq_callbflags, CallbackFlags::none), CallbackFlags::discarded);
  wake_waiters(sq);
  return discarded;
}

}  // namespace

timeout_id_t qtimeout(queue_t* q, void (*func)(void*), void* arg, clock_t ticks) {
  syncq_t* sq = q->q_syncq;
  callbparams_t* cbp =
      callbparams_alloc(sq, func, arg, CallbackFlags::timeout, AllocFlags::no_sleep | AllocFlags::must_succeed);
  MutexGuard guard{sq->sq_lock, already_held};  // callbparams_alloc's
  const timeout_id_t id = timeout(qcallbwrapper, cbp, ticks);
  cbp->cbp_id = id;
  return id;
}

bufcall_id_t qbufcall(queue_t* q, size_t size, BlockPriority pri, void (*func)(void*), void* arg) {
  syncq_t* sq = q->q_syncq;
  callbparams_t* cbp = callbparams_alloc(sq, func, arg, CallbackFlags::bufcall, AllocFlags::no_sleep);
  if (cbp == nullptr) return 0;
  MutexGuard guard{sq->sq_lock, already_held};  // callbparams_alloc's
  const bufcall_id_t id = bufcall(size, pri, qcallbwrapper, cbp);
  cbp->cbp_id = id;
  if (id == 0) callbparams_free(sq, cbp);
  return id;
}

clock_t quntimeout(queue_t* q, timeout_id_t id) {
  clock_t left = 0;
  return cancel(q->q_syncq, id, CallbackFlags::timeout, [&] { left = untimeout(id); }) ? 0 : left;
}

void qunbufcall(queue_t* q, bufcall_id_t id) {
  cancel(q->q_syncq, id, CallbackFlags::bufcall, [id] { unbufcall(id); });
}
