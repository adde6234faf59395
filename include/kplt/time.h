// The machine's clocks: a counter since boot, the time of day that the tick advances, and the clock chip.
#pragma once

#include <kplt/sync_types.h>

extern "C" {

// Nanoseconds since boot. Never goes back, on any processor; callable at any level.
hrtime_t gethrtime();

// The time of day now, in whole seconds, and as of the last tick.
void gethrestime(timestruc_t* now);
time_t gethrestime_sec();
void gethrestime_lasttick(timestruc_t* then);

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

// Spins for at least so long.
void drv_usecwait(clock_t microseconds);

// Gives the cyclic subsystem its back end, and starts the tick that advances `hrestime`.
void cbe_init();

}  // extern "C"
