// Selecting processes and LWPs by a procset_t: two predicates on ids, joined by a set operation.
#pragma once

#include <abi/procset.h>
#include <os/thread/thread.h>

struct proc;

// What a function applied by dotoprocs returns to end the walk without an error.
constexpr int PROCSET_STOP = -1;

extern "C" {

int checkprocset(const procset_t* set);
id_t getmyid(idtype_t type);
kthread_t* getlwpptr(id_t lwpid);  // of the calling process
bool cur_inset_only(const procset_t* set);

// Both with pidlock held; lwpinset with the process's lock too.
bool procinset(proc* p, const procset_t* set);
bool lwpinset(proc* p, const procset_t* set, kthread_t* t, bool* done);

// Applies fn, under pidlock, to every process in the set; to init only if it is the only one. Replaces "my own" ids in
// the set. ESRCH when the set is empty; otherwise the first error of fn, which ends the walk.
int dotoprocs(procset_t* set, int (*fn)(proc* p, void* arg), void* arg);
int dotoprocs_locked(procset_t* set, int (*fn)(proc* p, void* arg), void* arg);  // pidlock held

// Applies fn, under pidlock and the caller's process lock, to the caller's LWPs in the set, unless the set holds the
// whole process. Neither lock is held on return.
int dotolwp(procset_t* set, int (*fn)(void* arg, kthread_t* t), void* arg);
int dotolwp_locked(procset_t* set, int (*fn)(void* arg, kthread_t* t), void* arg);  // pidlock held, and stays

}  // extern "C"
