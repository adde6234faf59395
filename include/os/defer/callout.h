// Callouts: call a function once, after a number of clock ticks.
#pragma once

#include <os/types.h>

using callout_id_t = int32_t;
using timeout_id_t = callout_id_t;  // never 0

// Tick counts wrap, so they are added and compared only through these.
constexpr clock_t ticks_after(clock_t when, clock_t ticks) {
  return static_cast<clock_t>(static_cast<uint32_t>(when) + static_cast<uint32_t>(ticks));
}
constexpr clock_t ticks_between(clock_t from, clock_t to) {
  return static_cast<clock_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
}

extern "C" {

using callout_func_t = void (*)(void* arg);

timeout_id_t timeout(callout_func_t func, void* arg, clock_t ticks);           // runs on a kernel thread
timeout_id_t realtime_timeout(callout_func_t func, void* arg, clock_t ticks);  // runs in a soft interrupt

// The ticks that were left, or -1 if the function has run. If it is running, waits for it to return: so the caller
// must hold no lock that it takes.
clock_t untimeout(timeout_id_t id);

void callout_init();      // after callb_init
void callout_schedule();  // once a tick

extern int cpr_stop_callout;

}  // extern "C"
