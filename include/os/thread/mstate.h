// Microstate accounting: where an LWP's time goes, to the nanosecond.
//
// A thread keeps its own accounts, so there is no lock. Callers switch states only for threads that have accounting on.
#pragma once

#include <os/thread/thread.h>
#include <os/types.h>

enum class Microstate : int {
  user,
  system,
  trap,
  text_fault,
  data_fault,
  kernel_fault,
  user_lock,
  sleep,
  wait_cpu,
  stopped,
};
constexpr int MICROSTATES = 10;

extern "C" {

struct mstate {
  Microstate ms_prev;  // what the current sleep or stop interrupted
  hrtime_t ms_start;
  hrtime_t ms_term;
  hrtime_t ms_state_start;
  hrtime_t ms_acct[MICROSTATES];
};

void init_mstate(kthread_t* t, Microstate state);
// Returns the state to go back to afterwards.
Microstate new_mstate(kthread_t* t, Microstate state);
// For the dispatcher, as it switches `t` in.
void restore_mstate(kthread_t* t);
// Adds the LWP's totals to its process, whose lock is held.
void term_mstate(kthread_t* t);
}
