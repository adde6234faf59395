// The context switch: the dispatcher chooses a thread, and these hand the processor to it.
#pragma once

#include <kplt/cpu.h>

extern "C" {

// Leaves the current thread for `next`, which the caller has made this processor's `cpu_dispthread`. Call it at
// DISP_LEVEL with no lock held; it returns, at level 0, when the caller is next resumed.
//
// It saves and restores the context operations, switches the address space, waits until `next` is off its last
// processor (`t_lock`), sets its `t_cpu` and `cpu_thread`, and restores its microstate.
void resume(kthread_t* next);

// The same from an interrupt thread that blocks while it pins `next`, which thread_unpin has just returned.
void resume_from_intr(kthread_t* next);

// The same for the last time: the current thread goes to reapq_add.
[[noreturn]] void resume_from_zombie(kthread_t* next);

// Makes the thread that interrupt thread `it` has pinned an ordinary thread again. Returns the level at which the
// processor must stay until `it` has finished.
int intr_passivate(kthread_t* it, kthread_t* pinned);

// Where a new thread begins: calls the start routine in its first frame, then thread_exit.
void thread_start();

// Returns the initial stack pointer of a kernel thread whose stack ends at `top`.
caddr_t thread_stk_init(caddr_t top);

[[gnu::returns_twice]] int setjmp(label_t* label);
[[noreturn]] void longjmp(label_t* label);  // its setjmp returns 1

// Writes every register window but the caller's to its stack.
void flush_windows();

}  // extern "C"

// The caller's frame pointer.
[[gnu::always_inline]] inline uintptr_t getfp() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }
