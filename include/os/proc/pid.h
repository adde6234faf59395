// Process ids, the process directory, process groups and the count of processes per user.
//
// One counted record stands for an id in all of its uses: as a process, as a group and as a session. The id is not
// handed out again until the last use has ended. pidlock guards the counts and the groups.
#pragma once

#include <os/sync/condvar.h>
#include <os/types.h>

struct proc;

extern "C" {

struct pid {
  unsigned pid_prinactive : 1;  // the process is gone, though the id lives on
  unsigned pid_pgorphaned : 1;  // no member of the group has a parent elsewhere in the session
  unsigned pid_padding : 6;
  unsigned pid_prslot : 24;  // the process's slot in the directory
  pid_t pid_id;
  proc* pid_pglink;  // the group's first member
  pid* pid_link;     // hash chain
  unsigned pid_ref;
};

extern struct pid pid0;
extern pid_t maxpid;           // ids are below this
extern pid_t jump_pid;         // if set, ids after start-up begin above it
extern kcondvar_t* pr_pid_cv;  // by slot: the process changed in a way that its debuggers await

void pid_init();
void pid_setmin();
pid_t pid_assign(proc* p);  // -1 when no id or slot is left
int pid_getlockslot(int slot);
void pid_rele(struct pid* record);
void pid_drop(struct pid* record);  // one reference, and the record with the last; pidlock held
void proc_entry_free(struct pid* record);

// With pidlock held, which also keeps the result alive.
proc* prfind(pid_t id);
proc* pgfind(pid_t pgid);  // the first member
proc* pid_entry(int slot);
void pid_exit(proc* p);

// Reserves a live process for inspection and returns it with its lock held. The lock may be dropped meanwhile; the
// process cannot exit, exec or change its LWPs until sprunlock, which wants the lock held and releases it.
proc* sprlock(pid_t id);
void sprunlock(proc* p);

// A reference to the calling process that stays safe to signal after it has gone.
struct pid* proc_ref();
void proc_unref(struct pid* record);
int proc_signal(struct pid* record, int sig);  // 0, or -1 if it has gone
void prsignal(struct pid* record, int sig);    // pidlock held

// Processes per real user id; pidlock held. upcount_inc may drop it to wait for memory.
void upcount_init();
void upcount_inc(uid_t uid);
void upcount_dec(uid_t uid);
unsigned upcount_get(uid_t uid);

// Process groups; pidlock held.
void pgjoin(proc* p, struct pid* group);
void pgexit(proc* p);
void pgdetach(proc* p);
bool pglinked(const proc* p);
bool pgmembers(pid_t pgid);
void sigtopg(struct pid* group, int sig);

// These two take pidlock.
void pgsignal(struct pid* group, int sig);
void signal(pid_t pgid, int sig);
}
