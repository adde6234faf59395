// The dispatcher: which thread runs where, and when it has to give way.
#pragma once

#include <kplt/cpu.h>
#include <kplt/run_queue.h>
#include <os/sync/disp_lock.h>
#include <os/thread/thread.h>

struct sclass;

extern "C" {

extern pri_t minclsyspri, maxclsyspri;  // the range of the kernel's own threads
extern pri_t kpreemptpri;               // from here up, a thread preempts kernel code too

// The thread locks of threads that are on no queue.
extern disp_lock_t transition_lock;  // between queues; always held, so that thread_lock waits
extern disp_lock_t stop_lock;
extern disp_lock_t shuttle_lock;
extern disp_lock_t swapped_lock;  // runnable, but swapped out or about to be

// Start-up: dispinit on the boot processor, with t0 current, before any thread is created or any lock is contended;
// dispinit_classes, which loads the first process's class, once modules can be loaded.
void dispinit();
void dispinit_classes();
void disp_add(struct sclass* slot);  // a class has been installed

// Makes t runnable, behind or ahead of the others of its priority. The caller has made t's lock transition_lock, or
// holds that lock and will release it itself. Returns with t's new lock held.
void setbackdq(kthread_t* t);
void setfrontdq(kthread_t* t);
// Takes a runnable thread, whose lock is held, off its queue and leaves it in transition. False if it was swapped out.
bool dispdeq(kthread_t* t);

// For the swapper, with t's lock held; each returns with t's new lock held and the old one released.
void dq_srundec(kthread_t* t);        // a runnable thread is about to be marked as not loaded
void dq_sruninc(kthread_t* t);        // a runnable thread has been marked as loaded
void disp_swapped_enq(kthread_t* t);  // the current thread is about to switch away, to be swapped out

// Gives up the processor. The caller has already gone to sleep, stopped or queued itself, and holds no spin lock.
void swtch();
void swtch_to(kthread_t* next);  // to a thread that is already on this processor: see thread_onproc
[[noreturn]] void swtch_from_zombie();
void thread_onproc(kthread_t* t, cpu_t* cp);  // sets its state and lock; the old lock is the caller's to release

// Preemption. cpu_runrun asks for preempt on the way to user mode; cpu_kprunrun for kpreempt as soon as it is safe.
void preempt();
void cpu_surrender(kthread_t* t);  // t, whose lock is held, is to be preempted if it is running
// t, whose lock is held, is on a processor and has a new priority: if it is the thread chosen there, the processor's
// cpu_dispatch_pri follows.
void dispatch_priority_changed(kthread_t* t);
// The current thread hands its processor straight to t, whose lock is held: t becomes the processor's choice, and is
// asked to give way to a better thread that is already waiting there, or with `reconsider` in any case.
void dispatch_handoff(kthread_t* t, bool reconsider);

// The body of each processor's idle thread.
[[noreturn]] void idle();

// The processor of `part` on which a thread of priority `pri` would run soonest; `hint` wins ties. Preemption off.
cpu_t* disp_lowpri_cpu(cpupart* part, cpu_t* hint, pri_t pri);

extern int rechoose_interval;  // ticks for which a thread's last processor is thought to be warm

}  // extern "C"
