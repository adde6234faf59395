// Running a test's body on several kernel threads at once.
#pragma once

#include <kplt/dispatch.h>
#include <kplt/processor.h>
#include <os/guards.h>
#include <os/proc/proc.h>
#include <os/thread/lifecycle.h>

// Keeps the current thread on one processor for a scope.
class OnProcessor : Immovable {
 public:
  explicit OnProcessor(processorid_t id) {
    MutexGuard guard{cpu_lock};
    affinity_set(cpu[id]);
  }
  ~OnProcessor() { affinity_clear(); }
};

// Calls body(0) to body(count - 1), each on a thread of its own, and waits for them all.
template <typename Body>
void in_parallel(int count, Body body) {
  struct Job {
    Body* body;
    int index;
  };
  constexpr int MOST = 64;
  kt_did_t threads[MOST];
  VERIFY(count <= MOST);
  for (int n = 0; n < count; n++) {
    Job job{&body, n};
    void (*start)(Job*) = [](Job* copy) { (*copy->body)(copy->index); };
    kthread_t* t = thread_create(nullptr, 0, start, &job, sizeof job, &p0, ThreadState::stopped, minclsyspri);
    VERIFY(t != nullptr);
    threads[n] = t->t_did;
    ThreadLockGuard guard{t};
    t->t_schedflag |= SchedFlags::start_all;
    setrun_locked(t);
  }
  for (int n = 0; n < count; n++) thread_join(threads[n]);
}

// The same with one thread on each processor; the argument is its id.
template <typename Body>
void on_every_processor(Body body) {
  in_parallel(ncpus, [&](int id) {
    OnProcessor stay{id};
    body(id);
  });
}
