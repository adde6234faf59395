// Hooks of the process file system, through which debuggers watch processes.
//
// Kivra has no such file system. The hooks that the core's own locking depends on do their work; the rest do nothing.
#pragma once

#include <os/thread/lwp.h>
#include <os/thread/thread.h>

struct proc;
struct vnode;

extern "C" {

// With the process lock held.
void prbarrier(proc* p);     // waits until nobody has the process reserved with sprlock
int pr_allstopped(proc* p);  // how many LWPs, besides the caller, have yet to stop
void prexecstart();
void prexecend();
void prlwpexit(kthread_t* t);
void prexit(proc* p);

void prstop(StopReason why, int what);
void prnotify(vnode* vp);
void prinvalidate(proc* p);
void prrelvm();
void prfree(proc* p);
bool pr_isobject(vnode* vp);
inline bool pr_isself(vnode*) { return false; }  // whether it is the calling process's own file
void pr_free_my_pagelist();                      // lifts and forgets the calling process's watched pages

// Single-stepping of the calling LWP. A step is undone for the length of a system call, and cancelled by a stop.
void prstep(klwp_t* lwp);  // makes the LWP trap again after one instruction
void prundostep();
void prdostep();
void prnostep(klwp_t* lwp);
}
