// Interval timers: one of real time and one of real-time profiling for each process, and two of processor time for
// each LWP. The process's lock guards them all.
#pragma once

#include <abi/timer.h>
#include <os/types.h>

struct proc;

extern "C" {

extern int itimer_realprof_minimum;  // microseconds

// The calling process's timers, on values in kernel memory: 0 or an error number.
int xgetitimer(IntervalTimer kind, itimerval* value);
int xsetitimer(IntervalTimer kind, const itimerval* value);

void itimer_exit(proc* p);  // by its last LWP: cancels them, and the alarm

}  // extern "C"
