// The hooks of an auditing module. Kivra has none: `audit_active` stays 0, and all but audit_init are called only while
// it is set.
#pragma once

#include <os/types.h>

struct _klwp;
struct _kthread;
struct cred;
struct file;
struct pathname;
struct proc;
struct stdata;
struct strbuf;
struct vnode;
struct rval_t;
enum class FileFlags : uint32_t;
enum class IoctlFlags : uint32_t;
enum class TransferFlags : uint32_t;

constexpr int AUDIT_SYSCALL = 264;   // the kind of event for audit_start and audit_finish
constexpr int AUDIT_FIRST_PATH = 1;  // for audit_setfsat_path: the argument that holds the starting descriptor
constexpr int AUDIT_SECOND_PATH = 3;

extern "C" {

extern int audit_active;

void audit_init();

// Descriptors and open files.
void audit_getf(int fd);
void audit_setf(file* fp, int fd);
void audit_falloc(file* fp);
void audit_unfalloc(file* fp);
void audit_closef(file* fp);
void audit_copen(int fd, file* fp, vnode* vp);

// Path names. A non-zero result fails the look-up.
void audit_setfsat_path(int argument);
void audit_lookupname();
void audit_anchorpath(pathname* path, bool from_root);
void audit_addcomponent(pathname* path);
int audit_pathcomp(pathname* path, vnode* vp, cred* cr);
void audit_symlink(pathname* path, pathname* text);
int audit_savepath(pathname* path, vnode* vp, int error, cred* cr);
void audit_vncreate_start();
void audit_vncreate_finish(vnode* vp, int error);
void audit_chdirec(vnode* vp, vnode** slot);

// Streams.
void audit_stropen(vnode* vp, dev_t* devp, FileFlags flag, cred* cr);
void audit_strclose(vnode* vp, FileFlags flag, cred* cr);
void audit_strioctl(vnode* vp, int cmd, intptr_t arg, FileFlags flag, IoctlFlags copyflag, cred* cr, int* result);
void audit_strputmsg(vnode* vp, strbuf* control, strbuf* data, uint8_t band, TransferFlags flag, FileFlags mode);
void audit_fdsend(int fd, file* fp, stdata* stream);
void audit_fdrecv(int fd, file* fp);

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
