// Bufcalls: callbacks for clients that could not get a message, run by one thread when memory may be available.
//
// strbcall_lock guards the list. bcall_monitor comes before it and is held over each run of the list, so that whoever
// holds it knows that no callback is running.

#include <kplt/time.h>
#include <os/defer/callb.h>
#include <os/proc/proc.h>
#include <os/ranges.h>
#include <os/time/clock.h>
#include <streams/framework.h>
#include <vm/pageout.h>

struct strbufcall {
  void (*bc_func)(void*);
  void* bc_arg;
  size_t bc_size;
  bufcall_id_t bc_id;
  strbufcall* bc_next;
  kthread_t* bc_executor;  // who is running the callback
};
using strbufcall_t = strbufcall;
static_assert(sizeof(strbufcall_t) == STREAM_EVENT_SIZE);

namespace {

constexpr clock_t RETRY_SECONDS = 60;

struct {
  strbufcall_t* head;
  strbufcall_t* tail;
} strbcalls;

kmutex_t strbcall_lock;
kmutex_t bcall_monitor;
kcondvar_t strbcall_cv;    // a bufcall has been made
kcondvar_t bcall_cv;       // a callback has finished
bufcall_id_t next_id = 1;  // odd, so never 0

FifoList<strbufcall_t, &strbufcall_t::bc_next> pending() { return {strbcalls.head, strbcalls.tail}; }

strbufcall_t* find_bufcall(bufcall_id_t id) {
  for (strbufcall_t& call : chain<&strbufcall_t::bc_next>(strbcalls.head)) {
    if (call.bc_id == id) return &call;
  }
  return nullptr;
}

void retire(strbufcall_t* call) {
  pending().remove(call);
  kmem_cache_free(bufcall_cache, call);
}

void run(strbufcall_t* call) {
  call->bc_executor = curthread;
  {
    Unlocked unlocked{strbcall_lock};
    call->bc_func(call->bc_arg);
  }
  cv_broadcast(&bcall_cv);
  retire(call);
}

void wait_for_memory(callb_cpr_t* cpr) {
  callb_cpr_safe_begin(cpr);
  cv_timedwait(&memavail_cv, &strbcall_lock, ticks_from_now(RETRY_SECONDS * hz));
  callb_cpr_safe_end(cpr);
}

}  // namespace

bufcall_id_t bufcall(size_t size, BlockPriority, void (*func)(void*), void* arg) {
  auto* call = kmem_cache_new<strbufcall_t>(bufcall_cache, AllocFlags::no_sleep);
  if (call == nullptr) return 0;

  MutexGuard guard{strbcall_lock};
  *call = {func, arg, size, next_id, nullptr, nullptr};
  next_id += 2;
  pending().push(call);
  cv_signal(&strbcall_cv);
  return call->bc_id;
}

bufcall_id_t esbbcall(BlockPriority pri, void (*func)(void*), void* arg) { return bufcall(1, pri, func, arg); }

void unbufcall(bufcall_id_t id) {
  MutexGuard guard{strbcall_lock};
  while (strbufcall_t* call = find_bufcall(id)) {
    if (call->bc_executor == nullptr) return retire(call);
    if (call->bc_executor == curthread) return;
    cv_wait(&bcall_cv, &strbcall_lock);
  }
}

int strwaitbuf(size_t size, BlockPriority pri) {
  kcondvar_t* cv = &curproc()->p_flag_cv;
  MutexGuard guard{bcall_monitor};
  const bufcall_id_t id = bufcall(
      size, pri, [](void* arg) { cv_broadcast(static_cast<kcondvar_t*>(arg)); }, cv);
  if (id == 0) return ENOSR;
  const bool woken = cv_wait_sig(cv, &bcall_monitor);
  unbufcall(id);
  return woken ? 0 : EINTR;
}

// Visits no more entries than there were at the start: a callback may well make another bufcall.
void runbufcalls() {
  MutexGuard monitor{bcall_monitor};
  MutexGuard guard{strbcall_lock};
  int visits = 0;
  for (const strbufcall_t* call = strbcalls.head; call != nullptr; call = call->bc_next) visits++;

  const size_t available = kmem_avail();
  for (; visits > 0 && !pending().empty(); visits--) {
    if (strbcalls.head->bc_size <= available) {
      run(strbcalls.head);
    } else {
      pending().push(pending().pop());
    }
  }
}

void streams_bufcall_service() {
  callb_cpr_t cpr;
  callb_cpr_init(&cpr, &strbcall_lock, "streams_bufcall_service");
  MutexGuard guard{strbcall_lock};
  for (;;) {
    while (pending().empty()) callb_cpr_wait(&cpr, &strbcall_cv);
    {
      Unlocked unlocked{strbcall_lock};
      if (kmem_avail() != 0) runbufcalls();
    }
    // Those left, and those made meanwhile, wait for the allocator to say that memory has come free: a client whose
    // callback cannot get its message after all, and asks again, is called back no more often than that.
    if (!pending().empty()) wait_for_memory(&cpr);
  }
}
