// Where deferred work runs: service procedures, perimeter drains, and the release of borrowed buffers and of files
// that were flushed in passing.
//
// Normally each is a task, and a stream has at most one task for all of its enabled queues. A writer runs the services
// that it enables itself. When no task can be had, the work goes on a list for one of two background threads, so none
// is ever lost. service_queue guards those lists and is never held over the work.

#include <fs/file.h>
#include <os/defer/callb.h>
#include <os/proc/proc.h>
#include <os/ranges.h>
#include <os/thread/lifecycle.h>
#include <os/time/clock.h>
#include <streams/framework.h>

extern "C" {

taskq_t* streams_taskq;
int streams_dispatch_fails = 0;
pri_t streams_lopri = 60;

kthread_t* bc_bkgrnd_thread;
kthread_t* streams_qbkgrnd_thread;
kthread_t* streams_sqbkgrnd_thread;
queue_t* qhead;

}  // extern "C"

namespace {

using QueueList = FifoList<queue_t, &queue_t::q_link>;

kmutex_t service_queue;
kcondvar_t services_to_run;
kcondvar_t syncqs_to_run;
queue_t* qtail;
syncq_t* sqhead;
syncq_t* sqtail;
mblk_t* freebs_list;    // blocks whose free routine is due
mblk_t* flushed_files;  // MSGT_PASSFP messages whose file is to be closed

QueueList stray_queues() { return {qhead, qtail}; }
QueueList enabled_queues(stdata_t* stp) { return {stp->sd_qhead, stp->sd_qtail}; }
FifoList<syncq_t, &syncq_t::sq_next> stray_perimeters() { return {sqhead, sqtail}; }

template <typename T, void (*Task)(T*)>
taskqid_t dispatch(T* argument) {
  if (streams_dispatch_fails != 0) return 0;
  return taskq_dispatch(
      streams_taskq, [](void* arg) { Task(static_cast<T*>(arg)); }, argument,
      TaskFlags::no_sleep | TaskFlags::no_queue);
}

// Has Task(mp) run by a task, or else by a background thread that serves `fallback`.
template <void (*Task)(mblk_t*)>
void defer(mblk_t* mp, mblk_t*& fallback) {
  if (dispatch<mblk_t, Task>(mp) != 0) return;
  MutexGuard guard{service_queue};
  mp->b_next = std::exchange(fallback, mp);
  cv_signal(&services_to_run);
}

void runservice(queue_t* q) {
  for (;;) {
    syncq_t* sq = q->q_syncq;
    entersq(sq, SQE_SVC);
    if (!has(q->q_flag, QF_PROCSOFF)) q->q_qinfo->qi_srvp(q);
    leavesq(sq, SQE_SVC);

    MutexGuard guard{q->q_lock};
    if (has(q->q_flag, QF_ENABLED)) {
      q->q_flag &= ~QF_ENABLED;
      continue;
    }
    q->q_flag &= ~(QF_INSERVICE | QF_BACKENABLED);
    for (qband_t& band : chain<&qband_t::qb_next>(q->q_bandp)) band.qb_flag &= ~QBF_BACKENABLED;
    cv_broadcast(&q->q_wait);
    return;
  }
}

// With sd_qlock held.
void run_enabled_queues(stdata_t* stp) {
  while (queue_t* q = enabled_queues(stp).pop()) {
    stp->sd_nqueues--;
    Unlocked unlocked{stp->sd_qlock};
    queue_service(q);
  }
}

void stream_service(stdata_t* stp) {
  MutexGuard guard{stp->sd_qlock};
  run_enabled_queues(stp);
  stp->sd_svcflags &= ~SSVC_QUEUED;
  stp->sd_servid = 0;
  cv_signal(&stp->sd_qcv);
}

void syncq_service(syncq_t* sq) {
  mutex_enter(&sq->sq_lock);
  sq->sq_svcflags = (sq->sq_svcflags & ~SQS_BGLIST) | SQS_DRAINING;
  drain_syncq(sq);  // lets go of sq_lock
}

void mblk_free(mblk_t* mp) { dblk_lastfree_desb(mp, mp->b_datap); }

void close_passed_file(mblk_t* mp) {
  closef(take_passed_reference(mp));
  freemsg(mp);
}

// These two are called with service_queue held.

void run_deferred(mblk_t*& list, void (*task)(mblk_t*)) {
  while (mblk_t* mp = list) {
    list = std::exchange(mp->b_next, nullptr);
    Unlocked unlocked{service_queue};
    task(mp);
  }
}

void run_stray_queues() {
  while (queue_t* q = stray_queues().pop()) {
    Unlocked unlocked{service_queue};
    queue_service(q);
  }
}

void streams_qbkgrnd_service() {
  callb_cpr_t cpr;
  callb_cpr_init(&cpr, &service_queue, "streams_bkgrnd_service");
  MutexGuard guard{service_queue};
  for (;;) {
    while (freebs_list == nullptr && qhead == nullptr && flushed_files == nullptr) {
      callb_cpr_wait(&cpr, &services_to_run);
    }
    run_deferred(freebs_list, mblk_free);
    run_stray_queues();
    // Not on the other thread: closing a stream may wait for a drain.
    run_deferred(flushed_files, close_passed_file);
  }
}

void streams_sqbkgrnd_service() {
  callb_cpr_t cpr;
  callb_cpr_init(&cpr, &service_queue, "streams_bkgrnd_service");
  MutexGuard guard{service_queue};
  for (;;) {
    while (freebs_list == nullptr && sqhead == nullptr) callb_cpr_wait(&cpr, &syncqs_to_run);
    run_deferred(freebs_list, mblk_free);
    while (syncq_t* sq = stray_perimeters().pop()) {
      Unlocked unlocked{service_queue};
      syncq_service(sq);
    }
  }
}

kthread_t* start_thread(void (*body)()) {
  kthread_t* t = thread_create(nullptr, 0, body, nullptr, 0, &p0, ThreadState::runnable, streams_lopri);
  if (t == nullptr) panic("strinit: No memory for thread creation!\n");
  return t;
}

// With q_lock held.
void remove_runlist(queue_t* q) {
  if (!has(q->q_flag, QF_ENABLED)) return;
  MutexGuard guard{service_queue};
  if (stray_queues().remove(q)) q->q_flag &= ~QF_ENABLED;
}

void switch_procedures(queue_t* rq, bool off) {
  for (queue_t* q : {rq, WR(rq)}) {
    MutexGuard guard{q->q_lock};
    q->q_flag = off ? q->q_flag | QF_PROCSOFF : q->q_flag & ~QF_PROCSOFF;
  }
}

}  // namespace

void streams_threads_init() {
  streams_taskq = system_taskq;
  if (streams_taskq == nullptr) panic("strinit: no memory for streams taskq!\n");
  bc_bkgrnd_thread = start_thread(streams_bufcall_service);
  streams_qbkgrnd_thread = start_thread(streams_qbkgrnd_service);
  streams_sqbkgrnd_thread = start_thread(streams_sqbkgrnd_service);
}

void qenable_locked(queue_t* q) {
  if (!has_service(q) || has(q->q_flag, QF_ENABLED | QF_PROCSOFF)) return;
  q->q_flag |= QF_ENABLED;
  if (has(q->q_flag, QF_INSERVICE)) return;  // runservice will see the flag and go round again
  q->q_qtstamp = lbolt;

  stdata_t* stp = q->q_stream;
  MutexGuard guard{stp->sd_qlock};
  if (!has(stp->sd_svcflags, SSVC_WILL | SSVC_QUEUED)) {
    stp->sd_servid = dispatch<stdata_t, stream_service>(stp);
    if (stp->sd_servid == 0) {
      MutexGuard strays{service_queue};
      stray_queues().push(q);
      cv_signal(&services_to_run);
      return;
    }
    stp->sd_svcflags |= SSVC_QUEUED;
  }
  enabled_queues(stp).push(q);
  stp->sd_nqueues++;
}

void queue_service(queue_t* q) {
  {
    MutexGuard guard{q->q_lock};
    q->q_flag = (q->q_flag & ~QF_ENABLED) | QF_INSERVICE;
  }
  runservice(q);
}

void stream_willservice(stdata_t* stp) {
  MutexGuard guard{stp->sd_qlock};
  stp->sd_svcflags |= SSVC_WILL;
}

void stream_runservice(stdata_t* stp) {
  {
    MutexGuard guard{stp->sd_qlock};
    stp->sd_svcflags |= SSVC_WILL;
    if (stp->sd_qhead != nullptr) run_enabled_queues(stp);
    stp->sd_svcflags &= ~SSVC_WILL;
  }
  // Without service_queue: a queue put on the global list after an empty look has woken a background thread for it.
  if (read_once(qhead) == nullptr) [[likely]]
    return;
  MutexGuard guard{service_queue};
  run_stray_queues();
}

void sqenable(syncq_t* sq) {
  if (has(sq->sq_svcflags, SQS_BGLIST | SQS_CLOSEWAIT)) return;
  // Only the queues of different streams are worth draining side by side.
  const uint32_t useful = has(sq->sq_type, SQT_SHARED) ? min<uint32_t>(sq->sq_nqueues, ncpus_online) : 0;
  if (sq->sq_servcount != 0 && sq->sq_servcount >= useful) return;

  sq->sq_tstamp = lbolt;
  sq->sq_servid = dispatch<syncq_t, syncq_service>(sq);
  if (sq->sq_servid != 0) {
    sq->sq_servcount++;
  } else if (sq->sq_servcount == 0) {
    sq->sq_svcflags |= SQS_BGLIST;
    sq->sq_servcount = 1;
    MutexGuard guard{service_queue};
    stray_perimeters().push(sq);
    cv_signal(&syncqs_to_run);
  }
}

void freebs_enqueue(mblk_t* mp, dblk_t* dbp) {
  if (dbp->db_frtnp == nullptr || dbp->db_frtnp->free_func == nullptr) {
    panic("freebs_enqueue: dblock %p has a NULL free callback", dbp);
  }
  defer<mblk_free>(mp, freebs_list);
}

// The file may be the last reference to the very stream that is being flushed, or to one that carries further files.
// So it is never closed here, under whatever locks and perimeters the caller is in.
void freemsg_flush(mblk_t* mp) {
  if (mp->type() != MSGT_PASSFP) return freemsg(mp);
  forget_passed_file(mp);
  defer<close_passed_file>(mp, flushed_files);
}

void disable_svc(queue_t* rq) { switch_procedures(rq, true); }

void enable_svc(queue_t* rq) { switch_procedures(rq, false); }

void wait_svc(queue_t* rq) {
  queue_t* wq = WR(rq);
  if (!has(rq->q_flag, QF_MODPERIM)) {
    wait_sq_svc(rq->q_syncq);
    if (wq->q_syncq != rq->q_syncq) wait_sq_svc(wq->q_syncq);
  }
  for (queue_t* q : {rq, wq}) {
    MutexGuard guard{q->q_lock};
    remove_runlist(q);
    while (has(q->q_flag, QF_ENABLED | QF_INSERVICE)) cv_wait(&q->q_wait, &q->q_lock);
  }
}

void wait_sq_svc(syncq_t* sq) {
  MutexGuard guard{sq->sq_lock};
  sq->sq_svcflags |= SQS_CLOSEWAIT;

  bool taken_over = false;
  if (has(sq->sq_svcflags, SQS_BGLIST)) {
    MutexGuard strays{service_queue};
    taken_over = stray_perimeters().remove(sq);
  }
  if (taken_over) {
    // A service procedure may be waiting for this drain before it can enter.
    Unlocked unlocked{sq->sq_lock};
    syncq_service(sq);
  }
  while (sq->sq_servcount != 0) {
    sq->sq_flags |= SQF_WAKEWAIT;
    cv_wait(&sq->sq_wait, &sq->sq_lock);
  }
}

// Old drivers call these to hurry their services along, which needs no doing.
void runqueues() {}
void queuerun() {}
