// Kernel stacks: a new thread's first frame, and walks for debugging records and panics.
#pragma once

#include <os/thread/thread.h>
#include <os/types.h>

struct regs;

extern "C" {

// Makes `t` resume in thread_start with %sp at a window that holds arg in %i0, len in %i1 and start in %i7.
void thread_load(kthread_t* t, void (*start)(), void* arg, size_t len);

// Stores up to `limit` return addresses of the current stack, innermost first. Safe in any context.
int getpcstack(uintptr_t* pcstack, int limit);

void traceback(caddr_t sp);
void traceregs(const regs* rp);
void tracedump();
}
