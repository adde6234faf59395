// The clock tick and what hangs on it: the tick counts, delays, the time of day, load averages and system statistics.
//
// tod_lock guards the time-of-day chip and the clock discipline, and comes before the platform's hr_clock_lock, which
// guards hrestime, timedelta and tod_needsync.
#pragma once

#include <abi/time.h>
#include <kplt/mutex.h>
#include <kplt/time.h>
#include <os/defer/callout.h>
#include <os/sync/condvar.h>
#include <os/thread/thread.h>

// Load averages over 1, 5 and 15 minutes.
constexpr int LOAD_AVERAGES = 3;
constexpr int LOAD_ONE = 1 << 8;  // 1.0 in avenrun

// What is wrong with the time-of-day chip.
enum class TodFault : int { reversed = 0, stalled = 1, jumped = 2, rate_changed = 3, none = 4 };

// The argument of clkset when the time of the last shutdown is not known.
constexpr time_t TIME_UNKNOWN = -1;

extern "C" {

// Sums of one sample a second, written by the clock alone.
struct sysinfo_t {
  uint32_t updates;
  uint32_t runque;  // runnable threads
  uint32_t runocc;  // seconds in which there were some
  uint32_t swpque;  // LWPs swapped out
  uint32_t swpocc;
  uint32_t waiting;  // threads waiting for I/O
};

struct vminfo_t {  // in pages
  uint64_t freemem;
  uint64_t swap_resv;
  uint64_t swap_alloc;
  uint64_t swap_avail;
  uint64_t swap_free;
};

extern volatile clock_t lbolt;  // ticks since boot; wraps
extern int64_t lbolt64;         // read it with lbolt64_now
extern time_t time;             // the current second, refreshed once a second
extern time_t boot_time;
extern int timechanged;      // counts the steps of the time of day
extern kcondvar_t lbolt_cv;  // broadcast once a second

extern int avenrun[LOAD_AVERAGES];
extern sysinfo_t sysinfo;
extern vminfo_t vminfo;

// Why the swapper sleeps (it sets these), and requests that the clock wake it at the next tick or second.
extern uint8_t runin, runout;
extern uint8_t wake_sched, wake_sched_sec;

extern void (*cmm_clock_callout)();  // when set, called every tick

extern kmutex_t tod_lock;
extern int tod_needsync;  // the chip must be written from the system's time
extern int dosynctodr;    // the chip may correct the system's time
extern int tod_broken;

void clock_init();
void clock_tick(kthread_t* t);
void profil_tick(uintptr_t user_pc);  // on the way to user mode, when lwp_oweupc is set
int64_t lbolt64_now();

void delay(clock_t ticks);
int delay_sig(clock_t ticks);  // 0 or EINTR

void set_hrestime(const timespec* ts);

// For the chip's driver, with tod_lock held: answers the seconds to use in place of those read.
time_t tod_validate(time_t chip_seconds);
TodFault tod_fault(TodFault fault, int amount);
void tod_fault_reset();

// From a driver's interrupt, at each pulse of a pulse-per-second source.
void ddi_hardpps(const timeval* pulse, int counter_usec);

// At start-up, once soft interrupts are taken.
void deadman_init();

// Ageing a share of a processor, in which 2^31 is all of it.
uint32_t cpu_decay(uint32_t share, clock_t ticks);
uint32_t cpu_grow(uint32_t share, clock_t ticks);
void calcloadavg(int running, int* averages);

}  // extern "C"

inline clock_t ticks_from_now(clock_t ticks) { return ticks_after(lbolt, ticks); }
// Seconds as ticks, cut to the longest wait that a clock_t holds.
constexpr clock_t seconds_to_ticks(time_t seconds) { return min(seconds, INT32_MAX / hz) * hz; }
inline clock_t ticks_until(clock_t when) { return ticks_between(lbolt, when); }
inline clock_t ticks_since(clock_t when) { return ticks_between(when, lbolt); }
