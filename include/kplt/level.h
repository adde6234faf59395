// The interrupt level.
//
// Raising the level only notes it in the thread. The processor is told when an interrupt really arrives too early:
// that interrupt stays pending, and is taken when the level falls below it. Each function returns the old level.
#pragma once

#include <os/thread/thread.h>

constexpr int CLOCK_LEVEL = 10;
constexpr int LOCK_LEVEL = 10;  // interrupts up to here run as threads, and may block
constexpr int DISP_LEVEL = 11;  // dispatcher locks are held here
constexpr int XCALL_LEVEL = 13;
constexpr int TIMER_LEVEL = 14;
constexpr int MAX_LEVEL = 15;

// Stops the compiler, not the processor, from moving memory accesses across this point.
[[gnu::always_inline]] inline void compiler_barrier() { asm volatile("" ::: "memory"); }

// Brings the processor's mask down to the thread's level.
extern "C" void lower_hardware_level();

[[gnu::always_inline]] inline int getpil() { return curthread->t_pil; }

// Raises the level to at least `level`.
[[gnu::always_inline]] inline int splr(int level) {
  const int old = curthread->t_pil;
  if (level >= MAX_LEVEL || old < level) write_once(curthread->t_pil, level);
  compiler_barrier();
  return old;
}

// Sets the level, usually back to what a raise returned.
[[gnu::always_inline]] inline int splx(int level) {
  const int old = curthread->t_pil;
  compiler_barrier();
  write_once(curthread->t_pil, level);
  compiler_barrier();
  if (read_once(curthread->t_hardware_pil) > level) [[unlikely]]
    lower_hardware_level();
  return old;
}

// Whether an interrupt that came while the level was higher still waits for the processor's mask to come down to the
// thread's level. For code that put the level back with a store alone, which must then call lower_hardware_level.
[[gnu::always_inline]] inline bool level_pending() {
  compiler_barrier();  // then plain loads, each read once: a volatile byte would be masked again after its load
  return curthread->t_hardware_pil > curthread->t_pil;
}

[[gnu::always_inline]] inline void lower_level_if_pending() {
  if (level_pending()) [[unlikely]]
    lower_hardware_level();
}

inline int spl0() { return splx(0); }
inline int splhi() { return splr(DISP_LEVEL); }
inline int splhigh() { return splr(DISP_LEVEL); }    // nothing above this level may touch the dispatcher
inline int spl7() { return splr(XCALL_LEVEL - 1); }  // every device
inline int spl8() { return splr(MAX_LEVEL); }
