// Sessions and their controlling terminals.
//
// pidlock guards s_ref and membership; s_lock guards s_cnt and the release of the terminal.
#pragma once

#include <kplt/mutex.h>
#include <os/sync/condvar.h>
#include <os/types.h>

struct cred;
struct pid;
struct proc;
struct vnode;

extern "C" {

struct sess {
  int16_t s_ref;   // member processes
  int16_t s_mode;  // permissions, owner and group of the terminal
  uid_t s_uid;
  gid_t s_gid;
  time_t s_ctime;  // when it was taken
  dev_t s_dev;
  vnode* s_vp;  // null without a terminal
  struct pid* s_sidp;
  struct cred* s_cred;  // of the process that took it, held
  kmutex_t s_lock;
  kcondvar_t s_wait_cv;
  int s_cnt;       // users of s_vp, whom freectty waits for
  bool s_flag;     // the terminal has been given up
  bool s_leaving;  // somebody is freeing it or handing it over
};
using sess_t = sess;

// Process 0's session. Its mode, owner and group set the policy for handing terminals over.
extern sess_t session0;

void sess_create();
void sess_rele(sess_t* sp);  // pidlock held

// The session takes over the caller's hold on the vnode; freectty closes and releases it.
void alloctty(proc* p, vnode* vp);
void freectty(sess_t* sp);
int realloctty(proc* p, pid_t sid);
dev_t cttydev(const proc* p);
bool hascttyperm(const sess_t* sp, const struct cred* cr, mode_t mode);
}
