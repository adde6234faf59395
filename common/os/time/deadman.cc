// The deadman: a high-level cyclic on every processor that notices a stopped clock, and a panic that has hung.
#include <fs/vfs.h>
#include <kplt/atomic.h>
#include <os/debug/dump.h>
#include <os/defer/cyclic.h>

#include "timekeeping.h"

int deadman_seconds;  // 0: take it from snoop_interval
int deadman_enabled;
int deadman_panic_timers = 1;
uint32_t deadman_panics;
cyclic_id_t deadman_cyclic;

namespace {

// A countdown of 0 is not running.
bool runs_out(volatile int& seconds) {
  if (seconds == 0) return false;
  seconds = seconds - 1;
  return seconds == 0;
}

// The clock has stopped for the panic, so time is kept here.
void watch_panic() {
  advance_lbolt(hz);
  if (!deadman_panic_timers) return;
  if (panic_dump) {
    if (runs_out(dump_timeleft)) panic("panic dump timeout");
  } else if (panic_sync && runs_out(sync_timeleft)) {
    panic("panic sync timeout");
  }
}

void deadman(void*) {
  cpu_t* cp = curcpu();
  if (panicstr != nullptr) {
    if (cp == panic_cpu) watch_panic();
    return;
  }

  const clock_t now = lbolt;
  const bool stalled = std::exchange(cp->cpu_deadman_lbolt, now) == now;
  if (stalled && cp->cpu_deadman_countdown-- > 0) return;
  if (stalled) {
    atomic_add(&deadman_panics, 1);
    if (deadman_enabled) panic("deadman: timed out after %d seconds of clock inactivity", deadman_seconds);
  }
  cp->cpu_deadman_countdown = deadman_seconds;
}

void deadman_online(void*, cpu_t* cp, cyc_handler_t* handler, cyc_time_t* when) {
  cp->cpu_deadman_lbolt = 0;
  cp->cpu_deadman_countdown = deadman_seconds;
  *handler = {deadman, nullptr, cyc_level_t::high};
  // Staggered within the second. From the next one, or a processor that comes on line late has all since boot to make
  // up.
  const hrtime_t next_second = next_period(0, NANOSEC, gethrtime());
  *when = {next_second + cp->cpu_id * (NANOSEC / NCPU), NANOSEC};
}

}  // namespace

void deadman_init() {
  if (deadman_seconds == 0) deadman_seconds = snoop_interval / MICROSEC;
  if (snooping) deadman_enabled = 1;
  const cyc_omni_handler_t everywhere{deadman_online, nullptr, nullptr};
  MutexGuard guard{cpu_lock};
  deadman_cyclic = cyclic_add_omni(&everywhere);
}
