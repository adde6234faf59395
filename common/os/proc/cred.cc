// Credentials: their cache, their copies, and the questions that are asked of them.

#include <kplt/absent/audit.h>
#include <kplt/atomic.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>

cred_t* kcred;

namespace {

kmem_cache_t* cred_cache;
size_t crsize;

}  // namespace

void cred_init() {
  crsize = sizeof(cred_t) + ngroups_max * sizeof(gid_t);
  cred_cache = kmem_cache_create("cred_cache", crsize, 0);
  // Process 0 and its thread never let go, so they share the one reference.
  curproc()->p_cred = curthread->t_cred = kcred = crget();
}

cred_t* crget() {
  auto* cr = kmem_cache_new<cred_t>(cred_cache);
  memset(cr, 0, crsize);
  cr->cr_ref = 1;
  return cr;
}

namespace {

// The ways out of crhold's and crfree's quick ways, each reached by a tail call at the highest level: the count's lock
// was taken, or the last reference is gone.
[[gnu::noinline]] void hold_after_waiting(cred_t* cr, lock_t* lock, int old_level) {
  lock_set_contended(lock);
  cr->cr_ref++;
  lock_clear_splx(lock, old_level);
}

[[gnu::noinline]] void free_last(cred_t* cr, int old_level) {
  splx(old_level);
  kmem_cache_free(cred_cache, cr);
}

[[gnu::noinline]] void free_after_waiting(cred_t* cr, lock_t* lock, int old_level) {
  lock_set_contended(lock);
  const uint32_t count = --cr->cr_ref;
  lock_clear(lock);
  if (count == 0) return free_last(cr, old_level);
  splx(old_level);
}

}  // namespace

// Every open and close, fork and exit holds and lets go of a credential, so both are leaf code: they count under the
// word's atomic lock at the highest level, as atomic_add_32 does (so the count stays atomic against every other
// operation on it), take that lock with lock_try, and call nothing but in a tail call, so they need no register window.
void crhold(cred_t* cr) {
  lock_t* lock = atomic_lock_of(&cr->cr_ref);
  const int old_level = spl8();
  if (!lock_try(lock)) [[unlikely]]
    return hold_after_waiting(cr, lock, old_level);
  cr->cr_ref++;
  lock_clear_splx(lock, old_level);
}

void crfree(cred_t* cr) {
  lock_t* lock = atomic_lock_of(&cr->cr_ref);
  const int old_level = spl8();
  if (!lock_try(lock)) [[unlikely]]
    return free_after_waiting(cr, lock, old_level);
  const uint32_t count = --cr->cr_ref;
  lock_clear(lock);
  if (count == 0) [[unlikely]]
    return free_last(cr, old_level);
  splx(old_level);
}

Held<cred_t> credential_of(proc_t* p) {
  MutexGuard guard{p->p_crlock};
  return Held<cred_t>::share(p->p_cred);
}

cred_t* crgetcred() { return credential_of(curproc()).hand_over(); }

void crdup_to(const cred_t* cr, cred_t* copy) {
  memcpy(copy, cr, crsize);
  copy->cr_ref = 1;
}

cred_t* crdup(const cred_t* cr) {
  cred_t* copy = crget();
  crdup_to(cr, copy);
  return copy;
}

void crcopy_to(cred_t* cr, cred_t* copy) {
  crdup_to(cr, copy);
  copy->cr_ref = 2;
  crfree(cr);
}

cred_t* crcopy(cred_t* cr) {
  cred_t* copy = crget();
  crcopy_to(cr, copy);
  return copy;
}

void crset(proc_t* p, cred_t* cr) {
  crfree(std::exchange(curthread->t_cred, cr));
  if (p->p_lwpcnt == 1) return;
  // The caller too: if two LWPs change ids at once, the one that published first has a stale t_cred.
  MutexGuard guard{p_lock(p)};
  set_proc_pre_sys(p);
}

cred_t* set_cred(proc_t* p, cred_t* cr) {
  atomic_add_32(&cr->cr_ref, 2);  // the process's and the thread's
  MutexGuard guard{p->p_crlock};
  cred_t* old = std::exchange(p->p_cred, cr);
  guard.unlock();

  if (old->cr_ruid != cr->cr_ruid) {
    MutexGuard counting{pidlock};
    upcount_inc(cr->cr_ruid);
    upcount_dec(old->cr_ruid);
  }
  crset(p, cr);
  return old;
}

bool suser(const cred_t* cr) {
  const bool granted = cr->cr_uid == 0;
  if (audit_active) audit_suser(granted);
  if (granted) curproc()->p_user.u_acflag |= AcctFlags::used_privilege;
  return granted;
}

bool groupmember(gid_t gid, const cred_t* cr) {
  if (gid == cr->cr_gid) return true;
  for (unsigned i = 0; i < cr->cr_ngroups; i++) {
    if (gid == cr->cr_groups[i]) return true;
  }
  return false;
}

bool hasprocperm(const cred_t* target, const cred_t* sender) {
  const auto owns_target = [&](uid_t uid) { return uid == target->cr_ruid || uid == target->cr_suid; };
  return sender->cr_uid == 0 || owns_target(sender->cr_uid) || owns_target(sender->cr_ruid);
}

bool may_act_on(proc_t* p) {
  MutexGuard guard{p->p_crlock};
  return hasprocperm(p->p_cred, curcred());
}

int crcmp(const cred_t* a, const cred_t* b) {
  if (a == b) return 0;
  const bool same = a->cr_uid == b->cr_uid && a->cr_gid == b->cr_gid && a->cr_ruid == b->cr_ruid &&
                    a->cr_rgid == b->cr_rgid && a->cr_ngroups == b->cr_ngroups &&
                    memcmp(a->cr_groups, b->cr_groups, a->cr_ngroups * sizeof(gid_t)) == 0;
  return same ? 0 : 1;
}
