// What the files of threads and LWPs share among themselves.
#pragma once

#include <os/mem/kmem.h>
#include <os/proc/proc.h>
#include <os/thread/lifecycle.h>
#include <vm/seg_kp.h>

// An LWP can be swapped out, so its stack has swap space behind it.
constexpr SegkpFlags LWP_STACK = SegkpFlags::locked | SegkpFlags::red_zone | SegkpFlags::no_wait;

constexpr int TID_BUCKETS = 1024;

extern kmem_cache_t* lwp_cache;

void reaper_init();
// A dead LWP whose stack and record can serve a new one, or null. The caller frees the rest of it.
kthread_t* take_dead_lwp();

// The last steps of a thread that has let go of everything: it leaves the ring of all threads, and the processor.
[[noreturn]] void leave_for_good();

// Gives up what the calling LWP holds on behalf of others: door calls, its scheduler-control slot, inheriting mutexes.
void release_lwp_attachments();

// From here on the process lock is held.

// A free LWP id after the last one handed out, or 0 if there is none.
id_t next_lwp_id(proc_t* p);
void link_lwp(proc_t* p, kthread_t* t);
void unlink_lwp(proc_t* p, kthread_t* t);
// Keeping the id of an exiting LWP for lwp_wait. The first may drop the lock.
void make_room_for_zombie(proc_t* p);
void record_zombie(proc_t* p, id_t lwpid);
// Frees a slot of the zombie array, and returns the id that was in it.
id_t collect_zombie(proc_t* p, int index);

// True when no LWP that keeps the process alive could still exit of its own accord.
inline bool all_lwps_waiting(const proc_t* p) { return p->p_lwpcnt == p->p_lwpdaemon + p->p_lwpwait - p->p_lwpdwait; }
