// What mutexes and reader/writer locks share: a waiter spins while the holder runs on another processor, since such a
// hold is usually over sooner than a sleep, which costs a switch and often the wake-up of a halted processor.
#pragma once

#include <kplt/cpu.h>

// How long to spin on a running holder before sleeping all the same: under an emulator, the host may have stopped it.
constexpr int SPIN_LIMIT = 2000;

// Never looks at the thread, which may have left the lock and been freed.
inline bool is_running(const kthread_t* t) {
  for (const cpu_t* cp : cpu) {
    if (cp != nullptr && read_once(cp->cpu_thread) == t) return true;
  }
  return false;
}
