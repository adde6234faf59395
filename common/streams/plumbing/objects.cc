// The start of STREAMS, and the caches of its heads, queue pairs, perimeters and band records.
//
// A zeroed lock or condition variable is ready for use, so these caches need no constructors: an object is cleared
// when it is handed out.

#include <devices/driver.h>
#include <os/lib/bitmap.h>
#include <os/ranges.h>
#include <streams/framework.h>
#include <streams/module.h>
#include <streams/mux.h>
#include <streams/tpi.h>

extern "C" {

int min_n_ciputctrl = 2;
int max_n_ciputctrl = 16;
int n_ciputctrl;

kmem_cache_t* bufcall_cache;
kmem_cache_t* callbparams_cache;
kmem_cache_t* strsig_cache;
kmem_cache_t* linkinfo_cache;
kmem_cache_t* ciputctrl_cache;

perdm_t* perdev_syncq;
perdm_t* permod_syncq;
kmutex_t strresources;

}  // extern "C"

namespace {

kmem_cache_t* stream_head_cache;
kmem_cache_t* queue_cache;
kmem_cache_t* syncq_cache;
kmem_cache_t* qband_cache;

template <typename T>
T* allocate_cleared(kmem_cache_t* cache, AllocFlags kmflags = AllocFlags::sleep) {
  T* object = kmem_cache_new<T>(cache, kmflags);
  if (object != nullptr) memset(object, 0, sizeof(T));
  return object;
}

int ciputctrl_constructor(void* buf, void*, AllocFlags) {
  memset(buf, 0, n_ciputctrl * sizeof(ciputctrl_t));
  return 0;
}

void create_slot_cache() {
  const int processors = boot_max_ncpus == -1 ? max_ncpus : boot_max_ncpus;
  n_ciputctrl = min(1 << highbit(processors - 1), max_n_ciputctrl);
  if (n_ciputctrl < min_n_ciputctrl) return;
  ciputctrl_cache = kmem_cache_create("ciputctrl_cache", n_ciputctrl * sizeof(ciputctrl_t), alignof(ciputctrl_t),
                                      ciputctrl_constructor);
}

void free_slots(ciputctrl_t*& slots, uint32_t& mask) {
  if (slots != nullptr) kmem_cache_free(ciputctrl_cache, slots);
  slots = nullptr;
  mask = 0;
}

syncq_t* own_perimeter(queue_t* rq) { return &reinterpret_cast<queinfo_t*>(rq)->qu_syncq; }

// The last to have used a perimeter, or to have waited for it on q's behalf, may not have left yet.
void wait_until_unused(queue_t* q) {
  syncq_t* sq = q->q_syncq;
  if (!has(q->q_flag, QF_MODPERIM)) wait_syncq(sq);
  MutexGuard guard{sq->sq_lock};
  while (q->q_refcnt != 0) cv_wait(&q->q_sync, &sq->sq_lock);
}

}  // namespace

void strinit() {
  mux_init();
  perdev_syncq = kmem_new_array<perdm_t>(devcnt);
  permod_syncq = kmem_new_array<perdm_t>(fmodcnt);

  stream_head_cache = kmem_cache_create("stream_head_cache", sizeof(stdata_t), 0);
  queue_cache = kmem_cache_create("queue_cache", sizeof(queinfo_t), 0);
  syncq_cache = kmem_cache_create("syncq_cache", sizeof(syncq_t), 0);
  qband_cache = kmem_cache_create("qband_cache", sizeof(qband_t), 0);
  linkinfo_cache = kmem_cache_create("linkinfo_cache", sizeof(linkinfo_t), 0);
  callbparams_cache = bufcall_cache = strsig_cache = kmem_cache_create("strevent_cache", STREAM_EVENT_SIZE, 0);
  create_slot_cache();

  streams_threads_init();
  zckstat_create();
  tpi_init();
}

void mp_strinit() {}

int mp_dr_strinit() { return 0; }

stdata_t* shalloc(queue_t* q) {
  auto* stp = allocate_cleared<stdata_t>(stream_head_cache);
  stp->sd_wrq = WR(q);
  stp->sd_holds = 1;
  stp->sd_rprotofunc = strrput_proto;
  stp->sd_rmiscfunc = strrput_misc;
  return stp;
}

void shfree(stdata_t* stp) {
  {
    MutexGuard guard{stp->sd_reflock};
    if (--stp->sd_holds > 0) return;
  }
  stp->sd_wrq = nullptr;
  {
    MutexGuard guard{stp->sd_qlock};
    while (has(stp->sd_svcflags, SSVC_QUEUED)) cv_wait(&stp->sd_qcv, &stp->sd_qlock);
  }
  free_slots(stp->sd_ciputctrl, stp->sd_nciputctrl);
  for (kmutex_t* lock : {&stp->sd_lock, &stp->sd_reflock, &stp->sd_qlock}) mutex_destroy(lock);
  kmem_cache_free(stream_head_cache, stp);
}

queue_t* allocq() {
  auto* pair = allocate_cleared<queinfo_t>(queue_cache);
  pair->qu_rqueue.q_flag = QF_INUSE | QF_READSIDE;
  pair->qu_wqueue.q_flag = QF_INUSE;
  for (queue_t* q : {&pair->qu_rqueue, &pair->qu_wqueue}) {
    q->q_syncq = &pair->qu_syncq;
    q->q_nfsrv = q;
  }
  return &pair->qu_rqueue;
}

void drop_perimeters(queue_t* rq) {
  syncq_t* own = own_perimeter(rq);
  for (queue_t* q : {rq, WR(rq)}) {
    syncq_t* sq = std::exchange(q->q_syncq, own);
    if (sq->sq_outer != nullptr) outer_remove(sq->sq_outer, sq);
    if (sq != own && !has(q->q_flag, QF_MODPERIM)) free_syncq(sq);
  }
  free_slots(own->sq_ciputctrl, own->sq_nciputctrl);
}

void freeq(queue_t* rq) {
  for (queue_t* q : {rq, WR(rq)}) {
    wait_until_unused(q);
    flush_syncq(q->q_syncq, q);
  }
  drop_perimeters(rq);
  for (queue_t* q : {rq, WR(rq)}) {
    ASSERT(q->q_first == nullptr);
    for (qband_t& band : chain_removable<&qband_t::qb_next>(q->q_bandp)) freeband(&band);
    mutex_destroy(&q->q_lock);
  }
  kmem_cache_free(queue_cache, rq);
}

syncq_t* new_syncq() { return allocate_cleared<syncq_t>(syncq_cache); }

void free_syncq(syncq_t* sq) {
  free_slots(sq->sq_ciputctrl, sq->sq_nciputctrl);
  mutex_destroy(&sq->sq_lock);
  kmem_cache_free(syncq_cache, sq);
}

qband_t* allocband() { return allocate_cleared<qband_t>(qband_cache, AllocFlags::no_sleep); }

void freeband(qband_t* qbp) { kmem_cache_free(qband_cache, qbp); }
