// Task queues.
//
// Every queue has a list of tasks and workers that take them in order. A dynamic queue has just one such worker, as a
// last resort: before it stand buckets of idle threads, each parked on its own entry, so that a dispatch there takes
// one bucket's lock and wakes one thread. A bucket grows when it is found empty, and its threads die when long idle.
//
// `tq_lock` guards the list, the spare entries and the queue's counts; a bucket's lock guards the bucket. They are
// never held together, nor while a task runs. Tasks of the list run holding `tq_threadlock` as reader, which is how
// they are suspended.
#include <kplt/dispatch.h>
#include <kplt/memory.h>
#include <os/defer/callb.h>
#include <os/defer/taskq.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/mem/kmem.h>
#include <os/proc/proc.h>
#include <os/ranges.h>
#include <os/thread/lifecycle.h>
#include <os/time/clock.h>
#include <vm/pageout.h>

#include <bit>
#include <span>

struct taskq_bucket;

struct taskq_ent {
  taskq_ent* tqent_next;
  taskq_ent* tqent_prev;
  task_func_t tqent_func;
  void* tqent_arg;
  taskq_bucket* tqent_bucket;
  kthread_t* tqent_thread;  // in a bucket: the thread that is parked here
  kcondvar_t tqent_cv;
};
using taskq_ent_t = taskq_ent;

enum class BucketFlags : uint16_t { none = 0, closing = 0x1, suspended = 0x2 };
KIVRA_FLAG_SET(BucketFlags);

// Some are counted without the bucket's lock, and are approximate.
struct tqstat_t {
  uint32_t tqs_hits;
  uint32_t tqs_misses;
  uint32_t tqs_overflow;
  uint32_t tqs_tcreates;
  uint32_t tqs_tdeaths;
  uint32_t tqs_maxthreads;
  uint32_t tqs_nomem;
  uint32_t tqs_disptcreates;
};

struct taskq_bucket {
  kmutex_t tqbucket_lock;
  taskq_t* tqbucket_taskq;
  taskq_ent_t tqbucket_freelist;  // heads the ring of idle entries, the longest idle first
  uint32_t tqbucket_nalloc;       // entries with a task
  uint32_t tqbucket_nfree;
  kcondvar_t tqbucket_cv;  // a task has finished
  BucketFlags tqbucket_flags;
  tqstat_t tqbucket_stat;
};
using taskq_bucket_t = taskq_bucket;

struct taskq {
  char tq_name[32];
  kmutex_t tq_lock;
  krwlock_t tq_threadlock;
  kcondvar_t tq_dispatch_cv;  // there is a task
  kcondvar_t tq_wait_cv;      // the workers are idle, or a thread has gone
  TaskqFlags tq_flags;
  int tq_active;    // workers that are not idle
  int tq_nthreads;  // workers
  int tq_nalloc;    // entries for the list, spare ones included
  int tq_minalloc;
  int tq_maxalloc;
  taskq_ent_t* tq_freelist;
  taskq_ent_t tq_task;  // heads the ring of pending tasks
  int tq_maxsize;       // the number of threads asked for
  pri_t tq_pri;
  taskq_bucket_t* tq_buckets;
  size_t tq_nbuckets;
  union {  // the workers, for debuggers
    kthread_t* _tq_thread;
    kthread_t** _tq_threadlist;
  } tq_thr;
  int tq_tcreates;  // of the buckets' threads
  int tq_tdeaths;
  int tq_maxthreads;
  int tq_overflows;
};

taskq_t* system_taskq;

extern "C" {
int system_taskq_size = 64;      // threads for each processor
int taskq_thread_timeout = 300;  // seconds
int taskq_maxbuckets = 128;
int taskq_search_depth = 4;
}

namespace {

kmem_cache_t* taskq_cache;
kmem_cache_t* taskq_ent_cache;

// ---- Rings of entries

void make_empty(taskq_ent_t* head) { head->tqent_next = head->tqent_prev = head; }

bool is_empty(const taskq_ent_t* head) { return head->tqent_next == head; }

void append(taskq_ent_t* head, taskq_ent_t* ent) {
  ent->tqent_next = head;
  ent->tqent_prev = std::exchange(head->tqent_prev, ent);
  ent->tqent_prev->tqent_next = ent;
}

taskq_ent_t* unlink(taskq_ent_t* ent) {
  ent->tqent_prev->tqent_next = ent->tqent_next;
  ent->tqent_next->tqent_prev = ent->tqent_prev;
  return ent;
}

int construct_taskq(void* buf, void*, AllocFlags) {
  auto* tq = static_cast<taskq_t*>(buf);
  *tq = {};
  make_empty(&tq->tq_task);
  return 0;
}

int construct_ent(void* buf, void*, AllocFlags) {
  *static_cast<taskq_ent_t*>(buf) = {};
  return 0;
}

// ---- The list

// This and the next need tq_lock, and may drop it.
taskq_ent_t* taskq_ent_alloc(taskq_t* tq, TaskFlags flags) {
  if (tq->tq_freelist != nullptr && tq->tq_nalloc >= tq->tq_minalloc) {
    return std::exchange(tq->tq_freelist, tq->tq_freelist->tqent_next);
  }
  const bool no_sleep = has(flags, TaskFlags::no_sleep);
  const bool over_limit = tq->tq_nalloc >= tq->tq_maxalloc;
  if (over_limit && no_sleep) return nullptr;

  taskq_ent_t* ent;
  {
    Unlocked unlocked{tq->tq_lock};
    // Waiting for an entry could deadlock, if the tasks wait for this caller. Slow it down instead.
    if (over_limit) delay(hz);
    ent = kmem_cache_new<taskq_ent_t>(taskq_ent_cache, no_sleep ? AllocFlags::no_sleep : AllocFlags::sleep);
  }
  if (ent != nullptr) tq->tq_nalloc++;
  return ent;
}

void taskq_ent_free(taskq_t* tq, taskq_ent_t* ent) {
  if (tq->tq_nalloc <= tq->tq_minalloc) {
    ent->tqent_next = std::exchange(tq->tq_freelist, ent);
    return;
  }
  tq->tq_nalloc--;
  Unlocked unlocked{tq->tq_lock};
  kmem_cache_free(taskq_ent_cache, ent);
}

taskq_ent_t* enqueue(taskq_t* tq, task_func_t func, void* arg, TaskFlags flags) {
  MutexGuard guard{tq->tq_lock};
  taskq_ent_t* ent = taskq_ent_alloc(tq, flags);
  if (ent == nullptr) return nullptr;
  ent->tqent_func = func;
  ent->tqent_arg = arg;
  append(&tq->tq_task, ent);
  cv_signal(&tq->tq_dispatch_cv);
  return ent;
}

void run_first_task(taskq_t* tq) {
  taskq_ent_t* ent = unlink(tq->tq_task.tqent_next);
  {
    Unlocked unlocked{tq->tq_lock};
    ReadGuard running{tq->tq_threadlock};
    ent->tqent_func(ent->tqent_arg);
  }
  taskq_ent_free(tq, ent);
}

void taskq_thread(taskq_t* tq) {
  // A checkpoint looks only at the shared record of an always-safe thread, whose own handshake therefore never starts.
  callb_cpr_t handshake{.cc_lockp = &tq->tq_lock};
  if (has(tq->tq_flags, TaskqFlags::checkpoint_safe)) {
    handshake.cc_id = callb_add(callb_generic_cpr_safe, &callb_cprinfo_safe, CallbClass::daemon, tq->tq_name);
  } else {
    callb_cpr_init(&handshake, &tq->tq_lock, tq->tq_name);
  }

  mutex_enter(&tq->tq_lock);  // callb_cpr_exit lets go of it
  while (has(tq->tq_flags, TaskqFlags::active)) {
    if (!is_empty(&tq->tq_task)) {
      run_first_task(tq);
      continue;
    }
    if (--tq->tq_active == 0) cv_broadcast(&tq->tq_wait_cv);
    callb_cpr_wait(&handshake, &tq->tq_dispatch_cv);
    tq->tq_active++;
  }
  callb_cpr_exit(&handshake);  // lets go of tq_lock

  // Last, because the queue may be freed as soon as this is seen.
  MutexGuard guard{tq->tq_lock};
  tq->tq_nthreads--;
  cv_broadcast(&tq->tq_wait_cv);
}

int worker_count(const taskq_t* tq) { return has(tq->tq_flags, TaskqFlags::dynamic) ? 1 : tq->tq_maxsize; }

bool create_workers(taskq_t* tq) {
  const int count = worker_count(tq);
  kthread_t** slots =
      count > 1 ? tq->tq_thr._tq_threadlist = kmem_new_array<kthread_t*>(count) : &tq->tq_thr._tq_thread;
  for (int i = 0; i < count; i++) {
    {
      MutexGuard guard{tq->tq_lock};
      tq->tq_nthreads++;
      tq->tq_active++;
    }
    slots[i] = thread_create(nullptr, 0, taskq_thread, tq, 0, &p0, ThreadState::runnable, tq->tq_pri);
    if (slots[i] == nullptr) {
      MutexGuard guard{tq->tq_lock};
      tq->tq_nthreads--;
      tq->tq_active--;
      return false;
    }
    slots[i]->t_taskq = tq;
  }
  return true;
}

// ---- The buckets

std::span<taskq_bucket_t> buckets_of(const taskq_t* tq) {
  return {tq->tq_buckets, tq->tq_buckets != nullptr ? tq->tq_nbuckets : 0};
}

void park(taskq_bucket_t* bucket, taskq_ent_t* ent) {
  ent->tqent_func = nullptr;
  append(&bucket->tqbucket_freelist, ent);
  bucket->tqbucket_nfree++;
}

// Returns false when the entry's thread is to die.
bool await_task(taskq_ent_t* ent, callb_cpr_t* handshake) {
  taskq_bucket_t* bucket = ent->tqent_bucket;
  bool timed_out = false;
  while (ent->tqent_func == nullptr) {
    if (timed_out || has(bucket->tqbucket_flags, BucketFlags::closing)) return false;
    callb_cpr_safe_begin(handshake);
    const clock_t deadline = ticks_from_now(taskq_thread_timeout * hz);
    timed_out = cv_timedwait(&ent->tqent_cv, &bucket->tqbucket_lock, deadline) == CV_TIMED_OUT;
    callb_cpr_safe_end(handshake);
  }
  return true;
}

void taskq_d_thread(taskq_ent_t* ent) {
  taskq_bucket_t* bucket = ent->tqent_bucket;
  taskq_t* tq = bucket->tqbucket_taskq;
  callb_cpr_t handshake;
  callb_cpr_init(&handshake, &bucket->tqbucket_lock, tq->tq_name);

  mutex_enter(&bucket->tqbucket_lock);  // callb_cpr_exit lets go of it
  while (await_task(ent, &handshake)) {
    {
      Unlocked unlocked{bucket->tqbucket_lock};
      ent->tqent_func(ent->tqent_arg);
    }
    park(bucket, ent);
    bucket->tqbucket_nalloc--;
    cv_broadcast(&bucket->tqbucket_cv);
  }
  unlink(ent);
  bucket->tqbucket_nfree--;
  bucket->tqbucket_stat.tqs_tdeaths++;
  callb_cpr_exit(&handshake);  // lets go of the bucket's lock

  ent->tqent_thread = nullptr;
  kmem_cache_free(taskq_ent_cache, ent);

  // Last, because the queue may be freed as soon as this is seen.
  MutexGuard guard{tq->tq_lock};
  tq->tq_tdeaths++;
  cv_broadcast(&tq->tq_wait_cv);
}

bool count_thread_in(taskq_t* tq) {
  MutexGuard guard{tq->tq_lock};
  if (tq->tq_tcreates - tq->tq_tdeaths > tq->tq_maxsize) {
    tq->tq_overflows++;
    return false;
  }
  tq->tq_maxthreads = max(tq->tq_maxthreads, ++tq->tq_tcreates - tq->tq_tdeaths);
  return true;
}

// An entry with a thread that has not been started, or null.
taskq_ent_t* create_parked_thread(taskq_bucket_t* bucket) {
  auto* ent = kmem_cache_new<taskq_ent_t>(taskq_ent_cache, AllocFlags::no_sleep);
  if (ent == nullptr) return nullptr;
  ent->tqent_bucket = bucket;
  ent->tqent_thread = thread_create(nullptr, _defaultstksz, taskq_d_thread, ent, 0, &p0, ThreadState::stopped,
                                    bucket->tqbucket_taskq->tq_pri);
  if (ent->tqent_thread != nullptr) return ent;
  kmem_cache_free(taskq_ent_cache, ent);
  return nullptr;
}

// Adds one idle thread, if memory and the queue's limit allow.
void taskq_bucket_extend(void* arg) {
  auto* bucket = static_cast<taskq_bucket_t*>(arg);
  taskq_t* tq = bucket->tqbucket_taskq;
  tqstat_t& stat = bucket->tqbucket_stat;
  if (freemem <= throttlefree) {
    stat.tqs_nomem++;
    return;
  }
  if (!count_thread_in(tq)) {
    stat.tqs_overflow++;
    return;
  }
  taskq_ent_t* ent = create_parked_thread(bucket);
  if (ent == nullptr) {
    stat.tqs_nomem++;
    MutexGuard guard{tq->tq_lock};
    tq->tq_tcreates--;
    return;
  }

  kthread_t* t = ent->tqent_thread;
  {
    MutexGuard guard{bucket->tqbucket_lock};
    park(bucket, ent);
    stat.tqs_maxthreads = max(stat.tqs_maxthreads, ++stat.tqs_tcreates - stat.tqs_tdeaths);
  }
  ThreadLockGuard guard{t};
  t->t_taskq = tq;
  t->t_schedflag |= SchedFlags::start_all;
  setrun_locked(t);
}

// Gives the task to the thread that went idle last, so that the others may time out. The count is looked at first
// without the lock, so that an empty bucket costs no lock: a stale zero sends the task on as a miss would, to the
// neighbours or the list, and a stale non-zero is looked at again under the lock.
taskq_ent_t* taskq_bucket_dispatch(taskq_bucket_t* bucket, task_func_t func, void* arg) {
  if (read_once(bucket->tqbucket_nfree) != 0) {
    MutexGuard guard{bucket->tqbucket_lock};
    if (bucket->tqbucket_nfree != 0 && !has(bucket->tqbucket_flags, BucketFlags::suspended)) {
      taskq_ent_t* ent = unlink(bucket->tqbucket_freelist.tqent_prev);
      bucket->tqbucket_nfree--;
      bucket->tqbucket_nalloc++;
      bucket->tqbucket_stat.tqs_hits++;
      ent->tqent_func = func;
      ent->tqent_arg = arg;
      cv_signal(&ent->tqent_cv);
      return ent;
    }
  }
  bucket->tqbucket_stat.tqs_misses++;
  return nullptr;
}

taskq_ent_t* dispatch_to_neighbours(taskq_t* tq, size_t home, task_func_t func, void* arg) {
  for (size_t i = 1; i <= min<size_t>(taskq_search_depth, tq->tq_nbuckets - 1); i++) {
    if (auto* ent = taskq_bucket_dispatch(&tq->tq_buckets[(home + i) & (tq->tq_nbuckets - 1)], func, arg)) return ent;
  }
  return nullptr;
}

taskq_ent_t* enqueue_for(taskq_bucket_t* bucket, task_func_t func, void* arg, TaskFlags flags) {
  taskq_ent_t* ent = enqueue(bucket->tqbucket_taskq, func, arg, flags);
  if (ent == nullptr) bucket->tqbucket_stat.tqs_nomem++;
  return ent;
}

taskq_ent_t* dispatch_dynamic(taskq_t* tq, task_func_t func, void* arg, TaskFlags flags) {
  const uintptr_t hash = reinterpret_cast<uintptr_t>(curcpu()) + reinterpret_cast<uintptr_t>(arg);
  const size_t index = (hash >> 14 ^ hash >> 20 ^ 27) & (tq->tq_nbuckets - 1);
  taskq_bucket_t* home = &tq->tq_buckets[index];
  if (taskq_ent_t* ent = taskq_bucket_dispatch(home, func, arg)) return ent;

  taskq_ent_t* ent = dispatch_to_neighbours(tq, index, func, arg);
  if (ent == nullptr && !has(flags, TaskFlags::no_sleep)) {
    home->tqbucket_stat.tqs_disptcreates++;
    taskq_bucket_extend(home);
    if (taskq_ent_t* fresh = taskq_bucket_dispatch(home, func, arg)) return fresh;
  }
  // Have a thread ready for next time.
  enqueue_for(home, taskq_bucket_extend, home, TaskFlags::no_sleep);
  return ent != nullptr || has(flags, TaskFlags::no_queue) ? ent : enqueue_for(home, func, arg, flags);
}

void create_buckets(taskq_t* tq) {
  tq->tq_buckets = kmem_new_array<taskq_bucket_t>(tq->tq_nbuckets);
  for (taskq_bucket_t& bucket : buckets_of(tq)) {
    bucket.tqbucket_taskq = tq;
    make_empty(&bucket.tqbucket_freelist);
    if (has(tq->tq_flags, TaskqFlags::prepopulate)) taskq_bucket_extend(&bucket);
  }
}

void destroy_buckets(taskq_t* tq) {
  for (taskq_bucket_t& bucket : buckets_of(tq)) {
    MutexGuard guard{bucket.tqbucket_lock};
    bucket.tqbucket_flags |= BucketFlags::closing;
    for (taskq_ent_t& ent : ring_after<&taskq_ent_t::tqent_next>(bucket.tqbucket_freelist)) cv_signal(&ent.tqent_cv);
  }
  {
    MutexGuard guard{tq->tq_lock};
    while (tq->tq_tdeaths != tq->tq_tcreates) cv_wait(&tq->tq_wait_cv, &tq->tq_lock);
  }
  kmem_delete_array(std::exchange(tq->tq_buckets, nullptr), tq->tq_nbuckets);
  tq->tq_tcreates = tq->tq_tdeaths = tq->tq_maxthreads = tq->tq_overflows = 0;
}

}  // namespace

void taskq_init() {
  taskq_ent_cache = kmem_cache_create("taskq_ent_cache", sizeof(taskq_ent_t), 0, construct_ent);
  taskq_cache = kmem_cache_create("taskq_cache", sizeof(taskq_t), 0, construct_taskq);
}

void system_taskq_init() {
  system_taskq = taskq_create("system_taskq", system_taskq_size * max_ncpus, minclsyspri, 4, 512,
                              TaskqFlags::prepopulate | TaskqFlags::dynamic);
  if (system_taskq == nullptr) panic("system_taskq_init: no memory for system task queue\n");
}

taskq_t* taskq_create(const char* name, int nthreads, pri_t pri, int minalloc, int maxalloc, TaskqFlags flags) {
  auto* tq = kmem_cache_new<taskq_t>(taskq_cache);
  const uint32_t cpus = max(boot_max_ncpus == -1 ? max_ncpus : boot_max_ncpus, 1);
  copy_string(tq->tq_name, name, sizeof tq->tq_name);
  tq->tq_flags = flags | TaskqFlags::active;
  tq->tq_minalloc = minalloc;
  tq->tq_maxalloc = maxalloc;
  tq->tq_pri = pri;
  tq->tq_maxsize = nthreads;
  tq->tq_nbuckets = std::bit_floor(clamp(cpus, 1, max(taskq_maxbuckets, 1)));

  if (has(flags, TaskqFlags::prepopulate)) {
    for (; tq->tq_nalloc < minalloc; tq->tq_nalloc++) {
      auto* ent = kmem_cache_new<taskq_ent_t>(taskq_ent_cache);
      ent->tqent_next = std::exchange(tq->tq_freelist, ent);
    }
  }
  if (!create_workers(tq)) {
    taskq_destroy(tq);
    return nullptr;
  }
  if (has(flags, TaskqFlags::dynamic)) create_buckets(tq);
  return tq;
}

void taskq_destroy(taskq_t* tq) {
  taskq_wait(tq);
  {
    MutexGuard guard{tq->tq_lock};
    tq->tq_flags &= ~TaskqFlags::active;
    cv_broadcast(&tq->tq_dispatch_cv);
    while (tq->tq_nthreads != 0) cv_wait(&tq->tq_wait_cv, &tq->tq_lock);
    tq->tq_active = 0;
  }
  if (tq->tq_buckets != nullptr) destroy_buckets(tq);
  if (worker_count(tq) > 1) kmem_delete_array(tq->tq_thr._tq_threadlist, worker_count(tq));
  for (; tq->tq_freelist != nullptr; tq->tq_nalloc--) {
    kmem_cache_free(taskq_ent_cache, std::exchange(tq->tq_freelist, tq->tq_freelist->tqent_next));
  }
  ASSERT(tq->tq_nalloc == 0 && is_empty(&tq->tq_task));
  kmem_cache_free(taskq_cache, tq);
}

taskqid_t taskq_dispatch(taskq_t* tq, task_func_t func, void* arg, TaskFlags flags) {
  const bool dynamic = has(tq->tq_flags, TaskqFlags::dynamic);
  return reinterpret_cast<taskqid_t>(dynamic ? dispatch_dynamic(tq, func, arg, flags) : enqueue(tq, func, arg, flags));
}

void taskq_wait(taskq_t* tq) {
  if (panicstr != nullptr) return;  // no task will ever finish
  {
    MutexGuard guard{tq->tq_lock};
    while (!is_empty(&tq->tq_task) || tq->tq_active != 0) cv_wait(&tq->tq_wait_cv, &tq->tq_lock);
  }
  for (taskq_bucket_t& bucket : buckets_of(tq)) {
    MutexGuard guard{bucket.tqbucket_lock};
    while (bucket.tqbucket_nalloc != 0) cv_wait(&bucket.tqbucket_cv, &bucket.tqbucket_lock);
  }
}

// The lock is held until taskq_resume.
void taskq_suspend(taskq_t* tq) {
  rw_enter(&tq->tq_threadlock, RwMode::writer);
  for (taskq_bucket_t& bucket : buckets_of(tq)) {
    MutexGuard guard{bucket.tqbucket_lock};
    bucket.tqbucket_flags |= BucketFlags::suspended;
  }
  MutexGuard guard{tq->tq_lock};
  tq->tq_flags |= TaskqFlags::suspended;
}

void taskq_resume(taskq_t* tq) {
  {
    MutexGuard guard{tq->tq_lock};
    tq->tq_flags &= ~TaskqFlags::suspended;
  }
  for (taskq_bucket_t& bucket : buckets_of(tq)) {
    MutexGuard guard{bucket.tqbucket_lock};
    bucket.tqbucket_flags &= ~BucketFlags::suspended;
  }
  rw_exit(&tq->tq_threadlock);
}

bool taskq_suspended(const taskq_t* tq) { return has(tq->tq_flags, TaskqFlags::suspended); }

bool taskq_member(const taskq_t* tq, const kthread_t* t) { return t->t_taskq == tq; }
