// Scoped holds. Each takes its lock when made and lets go at the end of the scope, or earlier when told to.
// A fault recovered by `on_fault` skips destructors: keep guards outside such a region.
#pragma once

#include <kplt/cpu.h>
#include <kplt/mutex.h>
#include <kplt/panic.h>
#include <kplt/rwlock.h>

// Says that the caller already holds the lock, and hands it to the guard.
inline constexpr struct AlreadyHeld {
} already_held;

// Says that the mutex is adaptive as it was made, as every mutex of a zeroed table of locks is, so that letting go of
// it needs no look at its type.
inline constexpr struct KnownAdaptive {
} known_adaptive;

class [[nodiscard]] MutexGuard : Immovable {
 public:
  [[gnu::always_inline]] explicit MutexGuard(kmutex_t& mutex) : mutex_(mutex) { mutex_enter(&mutex); }
  [[gnu::always_inline]] MutexGuard(kmutex_t& mutex, KnownAdaptive) : mutex_(mutex), adaptive_(true) {
    mutex_enter(&mutex);
  }
  [[gnu::always_inline]] MutexGuard(kmutex_t& mutex, AlreadyHeld) : mutex_(mutex) {}
  [[gnu::always_inline]] ~MutexGuard() {
    if (held_) exit();
  }

  [[gnu::always_inline]] void unlock() {
    held_ = false;
    exit();
  }

  [[gnu::always_inline]] void lock() {
    mutex_enter(&mutex_);
    held_ = true;
  }

  // Leaves the mutex held: someone else will release it.
  void hand_over() { held_ = false; }

 private:
  [[gnu::always_inline]] void exit() {
    if (adaptive_) {
      ASSERT(mutex_.m_type == MutexType::adaptive);
      mutex_exit_adaptive(&mutex_);
    } else {
      mutex_exit(&mutex_);
    }
  }

  kmutex_t& mutex_;
  bool held_ = true;
  bool adaptive_ = false;
};

class [[nodiscard]] RwGuard : Immovable {
 public:
  [[gnu::always_inline]] RwGuard(krwlock_t& lock, RwMode mode) : lock_(lock) { rw_enter(&lock, mode); }
  [[gnu::always_inline]] RwGuard(krwlock_t& lock, AlreadyHeld) : lock_(lock) {}
  [[gnu::always_inline]] ~RwGuard() {
    if (held_) rw_exit(&lock_);
  }

  [[gnu::always_inline]] void unlock() {
    held_ = false;
    rw_exit(&lock_);
  }

  [[gnu::always_inline]] void lock(RwMode mode) {
    rw_enter(&lock_, mode);
    held_ = true;
  }

  void hand_over() { held_ = false; }

 private:
  krwlock_t& lock_;
  bool held_ = true;
};

struct [[nodiscard]] ReadGuard : RwGuard {
  [[gnu::always_inline]] explicit ReadGuard(krwlock_t& rwlock) : RwGuard(rwlock, RwMode::reader) {}
};

struct [[nodiscard]] WriteGuard : RwGuard {
  [[gnu::always_inline]] explicit WriteGuard(krwlock_t& rwlock) : RwGuard(rwlock, RwMode::writer) {}
};

// Keeps the interrupt level at `level` or above.
class [[nodiscard]] LevelGuard : Immovable {
 public:
  [[gnu::always_inline]] explicit LevelGuard(int level) : old_level_(splr(level)) {}
  [[gnu::always_inline]] ~LevelGuard() {
    if (held_) splx(old_level_);
  }

  void unlock() {
    held_ = false;
    splx(old_level_);
  }

 private:
  int old_level_;
  bool held_ = true;
};

// Keeps the thread on its processor, unless it sleeps.
class [[nodiscard]] NoPreempt : Immovable {
 public:
  [[gnu::always_inline]] NoPreempt() { kpreempt_disable(); }
  [[gnu::always_inline]] ~NoPreempt() {
    if (held_) kpreempt_enable();
  }

  void unlock() {
    held_ = false;
    kpreempt_enable();
  }

 private:
  bool held_ = true;
};

// Drops a held mutex for a scope.
class [[nodiscard]] Unlocked : Immovable {
 public:
  [[gnu::always_inline]] explicit Unlocked(kmutex_t& mutex) : mutex_(mutex) { mutex_exit(&mutex); }
  [[gnu::always_inline]] ~Unlocked() { mutex_enter(&mutex_); }

 private:
  kmutex_t& mutex_;
};

// Runs `undo` on the way out, unless dismissed.
template <typename Undo>
class [[nodiscard]] ScopeExit : Immovable {
 public:
  explicit ScopeExit(Undo undo) : undo_(undo) {}
  [[gnu::always_inline]] ~ScopeExit() {
    if (armed_) undo_();
  }

  void dismiss() { armed_ = false; }

 private:
  Undo undo_;
  bool armed_ = true;
};
