// One-byte spin locks. The holder must not be preempted, nor interrupted by another taker: raise the level first.
// In a panic they do not wait.
#pragma once

#include <kplt/level.h>

// What `ldstub` leaves in a lock it takes; any value but 0 is held.
constexpr lock_t LOCK_TAKEN = 0xff;

extern "C" void lock_set_contended(lock_t* lock);
extern "C" void lock_set_spl_contended(lock_t* lock, int level, int old_level);

[[gnu::always_inline]] inline bool lock_try(lock_t* lock) {
  uint32_t was;
  asm volatile("ldstub %1, %0" : "=r"(was), "+m"(*lock) : : "memory");
  return was == 0;
}

[[gnu::always_inline]] inline bool lock_held(const lock_t* lock) { return read_once(*lock) != 0; }

[[gnu::always_inline]] inline void lock_set(lock_t* lock) {
  if (!lock_try(lock)) [[unlikely]]
    lock_set_contended(lock);
}

[[gnu::always_inline]] inline void lock_clear(lock_t* lock) {
  compiler_barrier();
  write_once(*lock, 0);
}

// Raises the level and takes the lock; waits at the old level. `*old_level` is stored only once the lock is held.
[[gnu::always_inline]] inline void lock_set_spl(lock_t* lock, int level, uint16_t* old_level) {
  const int old = splr(level);
  if (!lock_try(lock)) [[unlikely]]
    lock_set_spl_contended(lock, level, old);
  *old_level = old;
}

[[gnu::always_inline]] inline void lock_clear_splx(lock_t* lock, int level) {
  lock_clear(lock);
  splx(level);
}

// Holds a spin lock, at `level` or above, for a scope.
class [[nodiscard]] SpinGuard : Immovable {
 public:
  [[gnu::always_inline]] SpinGuard(lock_t& lock, int level) : lock_(lock) { lock_set_spl(&lock, level, &old_level_); }
  [[gnu::always_inline]] ~SpinGuard() { lock_clear_splx(&lock_, old_level_); }

 private:
  lock_t& lock_;
  uint16_t old_level_;
};
