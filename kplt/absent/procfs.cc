// What stands in for the process file system: the two hooks that the core's own locking depends on, and silence.

#include <kplt/absent/procfs.h>
#include <os/guards.h>
#include <os/proc/proc.h>
#include <os/sync/disp_lock.h>
#include <vm/as.h>
#include <vm/watch.h>

void prbarrier(proc_t* p) {
  ASSERT(mutex_owned(&p_lock(p)));
  while (has(p->p_flag, ProcFlags::procfs_locked)) cv_wait(&pr_pid_cv[p->p_pidp->pid_prslot], &p_lock(p));
}

// An LWP asleep on a user lock counts as running: it has been woken, and is on its way to stop.
int pr_allstopped(proc_t* p) {
  int running = 0;
  for (kthread_t& t : threads_of(p)) {
    ThreadLockGuard guard{&t};
    if (&t != curthread && t.t_state != ThreadState::stopped && t.t_state != ThreadState::zombie) running++;
  }
  return running;
}

// Whoever waits to reserve the process will find it gone.
void prexit(proc_t* p) { cv_broadcast(&pr_pid_cv[p->p_pidp->pid_prslot]); }

void prexecstart() {}
void prexecend() {}
void prlwpexit(kthread_t*) {}
void prstop(StopReason, int) {}
void prnotify(vnode*) {}
void prinvalidate(proc_t*) {}
void prrelvm() {}
void prfree(proc_t*) {}
bool pr_isobject(vnode*) { return false; }
void prdostep() {}  // only a debugger's own steps go on after a system call

void pr_free_my_pagelist() {
  as* space = curproc()->p_as;
  {
    WriteGuard tree{space->a_lock};
    as_clearwatch(space);
    for (watched_page& watched : ring<&watched_page::wp_forw>(space->a_wpage)) {
      watched.wp_read = watched.wp_write = watched.wp_exec = 0;
      watched.wp_flags = WatchPageFlags::none;
    }
  }
  setallwatch();
}
