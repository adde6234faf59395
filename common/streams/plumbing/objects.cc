// The start of STREAMS, and the caches of its heads, queue pairs, perimeters and band records.
//
// A zeroed lock or condition variable is ready for use, so an object keeps nothing that is worth caching: it is
// constructed as it is handed out and destroyed as it comes back, and no field can survive from its last life.

#include <devices/driver.h>
#include <os/lib/bitmap.h>
#include <os/ranges.h>
#include <streams/framework.h>
#include <streams/module.h>
#include <streams/mux.h>
#include <streams/tpi.h>

extern "C" {

// With max_n_ciputctrl, bounds the length of a slot array. When create_slot_cache works out fewer
// slots than this minimum, it makes no cache for them.
int min_n_ciputctrl = 2;
int max_n_ciputctrl = 16;
// The constructor and destructor of the slot cache both take the array length from here, so it
// must not change once the cache exists.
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

void stream_head_constructor(stdata_t* stp) { memset(stp, 0, sizeof *stp); }

void stream_head_destructor(stdata_t* stp) {
  for (kmutex_t* lock : {&stp->sd_lock, &stp->sd_reflock, &stp->sd_qlock}) mutex_destroy(lock);
  for (kcondvar_t* cv : {&stp->sd_monitor, &stp->sd_iocmonitor, &stp->sd_qcv}) cv_destroy(cv);
}

void syncq_constructor(syncq_t* sq) { memset(sq, 0, sizeof *sq); }

void syncq_destructor(syncq_t* sq) {
  mutex_destroy(&sq->sq_lock);
  cv_destroy(&sq->sq_wait);
  cv_destroy(&sq->sq_exitwait);
}

// Both queues start in the perimeter embedded in the pair, and each is its own q_nfsrv, so canput
// on a queue that is not yet linked tests that queue itself.
void queue_constructor(queinfo_t* pair) {
  syncq_constructor(&pair->qu_syncq);
  for (queue_t* q : {&pair->qu_rqueue, &pair->qu_wqueue}) {
    memset(q, 0, sizeof *q);
    q->q_syncq = &pair->qu_syncq;
    q->q_nfsrv = q;
  }
}

void queue_destructor(queinfo_t* pair) {
  for (queue_t* q : {&pair->qu_rqueue, &pair->qu_wqueue}) {
    mutex_destroy(&q->q_lock);
    cv_destroy(&q->q_wait);
    cv_destroy(&q->q_sync);
  }
  syncq_destructor(&pair->qu_syncq);
}

// Unlike the other objects here, slot arrays are constructed and destroyed through callbacks given
// to their cache.
int ciputctrl_constructor(void* buf, void*, AllocFlags) {
  memset(buf, 0, n_ciputctrl * sizeof(ciputctrl_t));
  return 0;
}

void ciputctrl_destructor(void* buf, void*) {
  for (int i = 0; i < n_ciputctrl; i++) mutex_destroy(&static_cast<ciputctrl_t*>(buf)[i].ciput_lck);
}

void create_slot_cache() {
  const int processors = boot_max_ncpus == -1 ? max_ncpus : boot_max_ncpus;
  // Rounds the processors up to a power of two, then caps the result. For 6, highbit(5) is 3 and
  // gives 8 slots; 40 gives 64, cut to 16 by the default maximum; 1 gives a single slot, too few
  // for a cache.
  n_ciputctrl = min(1 << highbit(processors - 1), max_n_ciputctrl);
  if (n_ciputctrl < min_n_ciputctrl) return;
  ciputctrl_cache = kmem_cache_create("ciputctrl_cache", n_ciputctrl * sizeof(ciputctrl_t), alignof(ciputctrl_t),
                                      ciputctrl_constructor, ciputctrl_destructor);
}

// A null pointer leaves ciputctrl_cache alone, which matters because that cache may never have
// been created. Clearing the owner's fields makes a second call harmless.
void free_slots(ciputctrl_t*& slots, uint32_t& mask) {
  if (slots != nullptr) kmem_cache_free(ciputctrl_cache, slots);
  slots = nullptr;
  mask = 0;
}

// Valid only for a read queue from allocq, whose address is also that of its pair.
queinfo_t* pair_of(queue_t* rq) { return reinterpret_cast<queinfo_t*>(rq); }

// The last to have used a perimeter, or to have waited for it on q's behalf, may not have left yet.
void wait_until_unused(queue_t* q) {
  syncq_t* sq = q->q_syncq;
  // A QF_MODPERIM perimeter does not belong to this queue alone, so there only the references to q
  // itself are waited for.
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
  // Three kinds of object share one cache, so each of them has to fit in STREAM_EVENT_SIZE.
  callbparams_cache = bufcall_cache = strsig_cache = kmem_cache_create("strevent_cache", STREAM_EVENT_SIZE, 0);
  create_slot_cache();

  streams_threads_init();
  zckstat_create();
  tpi_init();
}

void mp_strinit() {}

int mp_dr_strinit() { return 0; }

stdata_t* shalloc(queue_t* q) {
  auto* stp = kmem_cache_new<stdata_t>(stream_head_cache);
  stream_head_constructor(stp);
  stp->sd_wrq = WR(q);
  stp->sd_holds = 1;
  stp->sd_rprotofunc = strrput_proto;
  stp->sd_rmiscfunc = strrput_misc;
  return stp;
}

// Drops one hold, and only the caller that drops the last one goes on to tear the head down. The
// count changes under sd_reflock, so two callers cannot both see it reach zero.
void shfree(stdata_t* stp) {
  {
    MutexGuard guard{stp->sd_reflock};
    if (--stp->sd_holds > 0) return;
  }
  ASSERT(stp->sd_carried == 0);        // a message that carries a file of the stream holds it open
  ASSERT(stp->sd_holding == nullptr);  // its queues have been emptied
  stp->sd_wrq = nullptr;
  {
    // stream_service still uses the head until it clears SSVC_QUEUED and signals sd_qcv, both
    // under sd_qlock. Freeing the head sooner would leave that task with a dangling pointer.
    MutexGuard guard{stp->sd_qlock};
    while (has(stp->sd_svcflags, SSVC_QUEUED)) cv_wait(&stp->sd_qcv, &stp->sd_qlock);
  }
  free_slots(stp->sd_ciputctrl, stp->sd_nciputctrl);
  stream_head_destructor(stp);
  kmem_cache_free(stream_head_cache, stp);
}

queue_t* allocq() {
  auto* pair = kmem_cache_new<queinfo_t>(queue_cache);
  queue_constructor(pair);
  pair->qu_rqueue.q_flag = QF_INUSE | QF_READSIDE;
  pair->qu_wqueue.q_flag = QF_INUSE;
  return &pair->qu_rqueue;
}

// Puts both queues back in the pair's embedded perimeter. The caller must first have waited for
// users of the old ones and flushed them, as freeq does.
void drop_perimeters(queue_t* rq) {
  syncq_t* own = &pair_of(rq)->qu_syncq;
  for (queue_t* q : {rq, WR(rq)}) {
    syncq_t* sq = std::exchange(q->q_syncq, own);
    if (sq->sq_outer != nullptr) outer_remove(sq->sq_outer, sq);
    // The embedded perimeter goes with the pair, and a QF_MODPERIM one outlives the queue; any
    // other was allocated separately and is freed here.
    if (sq != own && !has(q->q_flag, QF_MODPERIM)) free_syncq(sq);
  }
  // queue_destructor does not release slots, so those of the embedded perimeter have to go now.
  free_slots(own->sq_ciputctrl, own->sq_nciputctrl);
}

void freeq(queue_t* rq) {
  // Both sides are waited for and flushed while q_syncq still names the perimeter in use;
  // drop_perimeters overwrites that pointer.
  for (queue_t* q : {rq, WR(rq)}) {
    wait_until_unused(q);
    flush_syncq(q->q_syncq, q);
  }
  drop_perimeters(rq);
  for (queue_t* q : {rq, WR(rq)}) {
    ASSERT(q->q_first == nullptr);
    for (qband_t& band : chain_removable<&qband_t::qb_next>(q->q_bandp)) freeband(&band);
  }
  queue_destructor(pair_of(rq));
  kmem_cache_free(queue_cache, rq);
}

syncq_t* new_syncq() {
  auto* sq = kmem_cache_new<syncq_t>(syncq_cache);
  syncq_constructor(sq);
  return sq;
}

void free_syncq(syncq_t* sq) {
  free_slots(sq->sq_ciputctrl, sq->sq_nciputctrl);
  syncq_destructor(sq);
  kmem_cache_free(syncq_cache, sq);
}

// Callers such as access_field hold a queue lock, so this does not sleep for memory and may return
// null.
qband_t* allocband() {
  auto* qbp = kmem_cache_new<qband_t>(qband_cache, AllocFlags::no_sleep);
  if (qbp != nullptr) *qbp = {};
  return qbp;
}

void freeband(qband_t* qbp) { kmem_cache_free(qband_cache, qbp); }
