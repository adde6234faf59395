// The machine's clocks: a counter since boot, the time of day that the tick advances, and the clock chip.
#pragma once

#include <kplt/sync_types.h>

// The rate of the clock tick.
constexpr int hz = 100;
constexpr int nsec_per_tick = NANOSEC / hz;
constexpr int usec_per_tick = MICROSEC / hz;
constexpr int msec_per_tick = MILLISEC / hz;
constexpr int tick_per_msec = hz / MILLISEC;

// A thread's share of a processor decays by e^-x each tick, where 2^31 is an x of 1: to 5% in a minute.
constexpr uint32_t cpu_decay_factor = (1u << 31) / (20 * hz);

extern "C" {

// Nanoseconds since boot. Never goes back, on any processor; callable at any level.
hrtime_t gethrtime();

// The time of day now, in whole seconds, and as of the last tick.
void gethrestime(timestruc_t* now);
time_t gethrestime_sec();
void gethrestime_lasttick(timestruc_t* then);

// The time of day at `when`, a gethrtime of a moment ago, so that one reading of the counter serves both clocks. It is
// never before the last tick's time of day, so it may be a little after `when` if a tick came in between.
void gethrestime_at(hrtime_t when, timestruc_t* then);

// hr_clock_lock, a spin lock at the timer's level, guards these. It returns the level to give to hr_clock_unlock.
extern timestruc_t hrestime;  // the time of day at the last tick
extern int64_t timedelta;     // nanoseconds yet to be slewed in, at a sixteenth of real time
extern int one_sec;           // set when `hrestime` enters a new second
int hr_clock_lock();
void hr_clock_unlock(int level);

// The clock chip. The caller holds `tod_lock`.
timestruc_t tod_get();
void tod_set(timestruc_t time);

// Sets the time of day at boot, from the chip or else from `approximate` (-1: unknown).
void clkset(time_t approximate);

// The machine is told when the chip is found faulty (see <os/time/clock.h>), and when it is trusted again.
enum class TodFault : int;
void plat_tod_fault(TodFault fault);

// Whether a stopped clock is to be a panic, and after how many microseconds.
extern int snooping;
extern uint32_t snoop_interval;

// Brings up to date, from its tick counts, the microstate accounts of an LWP that does not keep them.
void estimate_msacct(kthread_t* t, hrtime_t now);

// Spins for at least so long.
void drv_usecwait(clock_t microseconds);

// Gives the cyclic subsystem its back end, and starts the tick that advances `hrestime`.
void cbe_init();

}  // extern "C"
