// Credentials: the ids under which a process acts.
//
// A credential is shared by counting and never changes once it is published, so it is read without a lock. p_cred is
// replaced under p_crlock; a thread's t_cred follows at its next system call.
#pragma once

#include <os/held.h>
#include <os/thread/thread.h>
#include <os/types.h>

struct proc;

extern "C" {

struct cred {
  uint32_t cr_ref;
  uid_t cr_uid;  // effective
  gid_t cr_gid;
  uid_t cr_ruid;  // real
  gid_t cr_rgid;
  uid_t cr_suid;  // saved
  gid_t cr_sgid;
  unsigned cr_ngroups;
  gid_t cr_groups[];  // room for ngroups_max
};
using cred_t = cred;

extern cred_t* kcred;  // all ids 0
extern int ngroups_max;

void cred_init();
cred_t* crget();  // zeroed, one reference
void crhold(cred_t* cr);
void crfree(cred_t* cr);
cred_t* crgetcred();  // the calling process's, held

// A copy to publish: it has two references, for p_cred and for crset, and one reference to the original is dropped.
cred_t* crcopy(cred_t* cr);
void crcopy_to(cred_t* cr, cred_t* copy);
// A private copy, with one reference.
cred_t* crdup(const cred_t* cr);
void crdup_to(const cred_t* cr, cred_t* copy);
// Gives a reference to the calling thread, and has the process's other threads pick up p_cred.
void crset(proc* p, cred_t* cr);
// Publishes `cr` in the calling process, whatever its ids, and returns the credential it replaces, held.
cred_t* set_cred(proc* p, cred_t* cr);

// Asks for the superuser's power, and records that it was used.
bool suser(const cred_t* cr);
bool groupmember(gid_t gid, const cred_t* cr);
bool hasprocperm(const cred_t* target, const cred_t* sender);
bool may_act_on(proc* p);                     // the same, of the caller over a process
int crcmp(const cred_t* a, const cred_t* b);  // 0 if they grant the same access
}

inline void take_hold(cred_t* cr) { crhold(cr); }
inline void drop_hold(cred_t* cr) { crfree(cr); }

// The credential that a process has published.
Held<cred_t> credential_of(proc* p);
