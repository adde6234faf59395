// What the foundation's tests share.
#pragma once

#include <os/lib/string.h>
#include <os/log/log.h>
#include <os/mem/kmem_cache.h>
#include <os/time/clock.h>
#include <streams/head.h>
#include <streams/queue.h>
#include <tests/check.h>
#include <tests/kernel/threads.h>

class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed * 2654435761u + 1) {}

  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    return state_ ^= state_ << 5;
  }
  uint32_t below(uint32_t limit) { return next() % limit; }

 private:
  uint32_t state_;
};

// Waits for as long as it takes: if that is for ever, the suite's time limit says where.
template <typename Condition>
void await(Condition holds) {
  for (compiler_barrier(); !holds(); compiler_barrier()) delay(1);
}

// Runs `body` on a thread of its own, which is joined at the end of the scope.
template <typename Body>
class Background : Immovable {
 public:
  explicit Background(Body body, pri_t pri = minclsyspri) : body_(body) {
    void (*start)(Background*) = [](Background* self) { self->body_(); };
    thread_ = thread_create(nullptr, 0, start, this, 0, &p0, ThreadState::stopped, pri);
    id_ = thread_->t_did;
    ThreadLockGuard guard{thread_};
    thread_->t_schedflag |= SchedFlags::start_all;
    setrun_locked(thread_);
  }
  ~Background() { thread_join(id_); }

  kthread_t* thread() const { return thread_; }
  void await_sleep_on(const void* channel) const {
    await([&] { return thread_->t_lwpchan.lc_wchan == channel; });
  }

 private:
  Body body_;
  kthread_t* thread_;
  kt_did_t id_;
};

// Stands in for the log driver with one reader open. While it reads the console, nothing is printed there.
class LogReader : Immovable {
 public:
  explicit LogReader(LogFlags flags = LogFlags::console, log_filter_t filter = log_console, size_t hiwat = 0x100000) {
    queue_.q_hiwat = hiwat;
    queue_.q_stream = &stream_;
    queue_.q_flag = QF_NOPERIM | QF_NOENABLE | QF_INUSE | QF_READSIDE;
    queue_.q_nfsrv = &queue_;
    while (entry_->log_q != nullptr) entry_++;
    log_update(entry_, &queue_, flags, filter);
  }
  ~LogReader() {
    log_update(entry_, nullptr, LogFlags::none, nullptr);
    flushq(&queue_, FlushScope::all);
  }

  log_t* entry() const { return entry_; }

  // Reads on to the next message that contains `wanted`. False if none is left.
  bool find(const char* wanted) {
    while (mblk_t* mp = getq_noenab(&queue_)) {
      control = mp->as<log_ctl_t>();
      copy_string(text, reinterpret_cast<char*>(mp->b_cont->b_rptr), room.count());
      freemsg(mp);
      if (strstr(text, wanted) != nullptr) return true;
    }
    return false;
  }

  // The last one read.
  log_ctl_t control;
  KmemBuffer<char> room{600};
  char* const text = room.get();

 private:
  queue_t queue_{};
  stdata_t stream_{};
  log_t* entry_ = &log_log[LOG_FIRST_READER];
};

inline uint64_t arena_statistic(const char* arena, const char* name) {
  uint64_t value = 0;
  CHECK_EQ(kstat_read_named("vmem", -1, arena, name, &value), 0, arena);
  return value;
}

inline uint64_t buffers_in_use(const char* cache) {
  uint64_t value = 0;
  CHECK_EQ(kstat_read_named("kplt", 0, cache, "buf_inuse", &value), 0, cache);
  return value;
}

// Callout records are never freed, and the system may need another at any time; so give every table enough.
inline void stock_callout_tables() {
  for (processorid_t id = 0; id < ncpus; id++) {
    OnProcessor stay{id};
    timeout_id_t ids[32];
    for (size_t i = 0; i < count_of(ids); i++)
      ids[i] = (i % 2 == 0 ? timeout : realtime_timeout)([](void*) {}, nullptr, hz);
    for (const timeout_id_t pending : ids) untimeout(pending);
  }
}

// The bytes that kmem_alloc has out in its size classes.
inline uint64_t bytes_allocated() {
  static bool stocked;
  if (!std::exchange(stocked, true)) stock_callout_tables();
  static uint64_t total;
  total = 0;
  const auto add = [](void* cache) {
    auto* cp = static_cast<kmem_cache_t*>(cache);
    if (has(cp->cache_cflags, CacheFlags::size_class)) total += kmem_cache_stat(cp, "buf_inuse") * cp->cache_bufsize;
  };
  kmem_cache_applyall(add, nullptr, {});
  return total;
}
