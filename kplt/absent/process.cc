// The hooks that absent facilities have in the life of threads and processes: auditing, doors, shared memory and
// semaphores, old-style accounting, resource capping, the network and checkpoints.

#include <kplt/absent/audit.h>
#include <kplt/absent/checkpoint.h>
#include <kplt/absent/door.h>
#include <kplt/absent/ipc.h>
#include <kplt/absent/network.h>
#include <kplt/absent/rce.h>

int audit_active;
void audit_init() {}
int audit_start(int, int, int, _klwp*) { return 0; }
void audit_finish(int, int, int, const rval_t*) {}
int audit_thread_create(_kthread*) { return 0; }
void audit_thread_free(_kthread*) {}
void audit_newproc(proc*) {}
void audit_exec(const char*, const char*, int, int) {}
void audit_exit() {}
void audit_pfree(proc*) {}
void audit_core_start(int) {}
void audit_core_finish(int) {}
void audit_suser(bool) {}

void door_slam() {}
void door_exit() {}
void door_fork(_kthread*, _kthread*) {}
void door_free_data(_kthread*) {}

void shmfork(proc*, proc*) {}
void shmexit(proc*) {}
void semexit(proc*) {}
void acct(int) {}

rce_interface* rce_ops;

void strplumb() {}

int cpr(int) { return ENOTSUP; }
