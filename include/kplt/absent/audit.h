// The hooks of an auditing module. Kivra has none: `audit_active` stays 0, and all but audit_init are called only while
// it is set.
#pragma once

#include <os/types.h>

struct _klwp;
struct _kthread;
struct proc;
struct rval_t;

constexpr int AUDIT_SYSCALL = 264;  // the kind of event for audit_start and audit_finish

extern "C" {

extern int audit_active;

void audit_init();

// Threads and processes. A non-zero result refuses.
int audit_start(int kind, int sysnum, int error, _klwp* lwp);
void audit_finish(int kind, int sysnum, int error, const rval_t* result);
int audit_thread_create(_kthread* t);
void audit_thread_free(_kthread* t);
void audit_newproc(proc* child);
void audit_exec(const char* arguments, const char* environment, int argc, int envc);
void audit_exit();
void audit_pfree(proc* p);
void audit_core_start(int sig);
void audit_core_finish(int status);
void audit_suser(bool granted);
}
