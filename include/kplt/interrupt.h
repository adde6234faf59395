// Interrupt vectors. Handlers up to LOCK_LEVEL run as threads and may block; those above may take only spin locks.
#pragma once

#include <kplt/cpu.h>

// Returns whether the interrupt was its own. Every handler of a level is asked.
using InterruptHandler = uint_t (*)(caddr_t argument);
constexpr uint_t INTERRUPT_UNCLAIMED = 0;
constexpr uint_t INTERRUPT_CLAIMED = 1;

constexpr int SOFTCALL_LEVEL = 1;

extern "C" {

// A device's interrupt at processor level 1 to 12. The `mutex`, if any, is held around the handler. False: a bad level.
bool add_interrupt(int level, InterruptHandler handler, caddr_t argument, kmutex_t* mutex = nullptr);

// Waits until the handler is not running. Removing one that was never added does nothing.
void remove_interrupt(int level, InterruptHandler handler, caddr_t argument);

// A software interrupt at level 1 to LOCK_LEVEL.
struct SoftInterrupt;
SoftInterrupt* add_soft_interrupt(int level, InterruptHandler handler, caddr_t argument, kmutex_t* mutex = nullptr);
void remove_soft_interrupt(SoftInterrupt* soft);

// Makes the handler run, on this processor, at least once after now. Callable at any level.
void trigger_soft_interrupt(SoftInterrupt* soft);

// The same for `softint`, which runs the soft calls.
void siron();

// Sends all device interrupts to one processor.
void route_device_interrupts(processorid_t id);
processorid_t device_interrupt_cpu();

}  // extern "C"
