// Asynchronous transfers on raw devices: what drivers, the module that serves the system call, and exit share.
//
// The module allocates a process's aio_t and its requests. For each request it raises aio_pending and aio_outstanding,
// enters it in aio_hash, and keeps its getf hold while calling clear_active_fd; completion releases that hold.
// Lock order: aio_cleanupq_mutex, aio_mutex, the address space's a_contents. The process lock is taken without them.
#pragma once

#include <fs/buf.h>
#include <fs/uio.h>
#include <kplt/mutex.h>
#include <os/sync/condvar.h>
#include <os/user_ptr.h>

struct sigqueue;
struct tnf_probe_control;
struct aio_req_t;

struct aio_result {
  int32_t aio_return;
  int32_t aio_errno;
};
static_assert(sizeof(aio_result) == 8 && offsetof(aio_result, aio_errno) == 4);

// A request, as a driver's asynchronous entries see it.
struct aio_req {
  uio_t* aio_uio;
  aio_req_t* aio_private;
};

// The requests of one list call.
struct aio_lio {
  int lio_nent;    // requests that still refer to it
  int lio_refcnt;  // requests not yet completed
  aio_lio* lio_next;
  kcondvar_t lio_notify;
  sigqueue* lio_sigqp;
};
using aio_lio_t = aio_lio;

enum class AioRequestFlags : uint32_t {
  none = 0,
  polled = 0x1,  // the result is copied out by aio_cleanup
  pending = 0x2,
  unlocked = 0x4,
  copied_out = 0x8,
  on_notify_queue = 0x10,
  on_cleanup_queue = 0x20,
  on_poll_queue = 0x40,
  on_done_queue = 0x80,
  zero_length = 0x100,
  pages_locked = 0x200,
};
KIVRA_FLAG_SET(AioRequestFlags);

struct aio_req_t {
  struct aio_req aio_req;
  int aio_req_fd;
  AioRequestFlags aio_req_flags;
  UserPtr<aio_result> aio_req_resultp;
  int (*aio_req_cancel)(buf_t* bp);
  aio_req_t* aio_req_next;
  aio_req_t* aio_req_prev;
  aio_req_t* aio_hash_next;
  aio_lio_t* aio_req_lio;
  uio_t aio_req_uio;
  iovec_t aio_req_iov;
  buf_t aio_req_buf;
  sigqueue* aio_req_sigqp;
  UserPtr<void> aio_req_iocb;
};

enum class AioFlags : uint32_t {
  none = 0,
  cleanup = 0x1,  // the process is exiting, or a thread of it drains the queues
  counting_waiter = 0x2,
};
KIVRA_FLAG_SET(AioFlags);

constexpr size_t AIO_HASH_SIZE = 8192;
constexpr size_t aio_hash_index(UserPtr<aio_result> result) { return (result.address() >> 3) % AIO_HASH_SIZE; }

struct aio {
  int aio_pending;      // started, not completed
  int aio_notifying;    // completed, but aio_done is still using the process
  int aio_outstanding;  // allocated, not freed
  AioFlags aio_flags;
  aio_req_t* aio_free;
  aio_lio_t* aio_lio_free;
  aio_req_t* aio_doneq;  // four rings
  aio_req_t* aio_pollq;
  aio_req_t* aio_notifyq;
  aio_req_t* aio_cleanupq;
  kmutex_t aio_mutex;  // guards the whole record
  kcondvar_t aio_waitcv;
  kcondvar_t aio_cleanupcv;
  kcondvar_t aio_waitncv;
  void* aio_iocb;
  size_t aio_iocbsz;
  int aio_waitncnt;  // completions that the counting waiter still wants
  aio_req_t* aio_hash[AIO_HASH_SIZE];
  kmutex_t aio_cleanupq_mutex;  // one drainer of the cleanup queue at a time
};
using aio_t = aio;

extern "C" {
// Locks the caller's pages and starts one transfer. `cancel` must be anocancel.
int aphysio(int (*strategy)(buf_t*), int (*cancel)(buf_t*), dev_t device, BufFlags direction, void (*mincnt)(buf_t*),
            struct aio_req* request);
int anocancel(buf_t* bp);

extern tnf_probe_control* const aio_probes;  // chained, for a tracing module

int aio_done(buf_t* bp);
void aio_zerolen(aio_req_t* request);
void aphysio_unlock(aio_req_t* request);
void aio_copyout_result(aio_req_t* request);
void aio_req_free(aio_t* state, aio_req_t* request);  // aio_mutex is held

// These are for a process that has an aio_t.
void aio_cleanup(bool exiting);  // on the way out of the kernel
void aio_cleanup_exit();
int aio_cleanup_dr_delete_memory(proc* p);
}
