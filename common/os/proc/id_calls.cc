// The calls that read and change user and group ids.
//
// Each "set" call is a rule: given the published credential, what are the new real, effective and saved ids? One engine
// for user ids and one for group ids run the rule under p_crlock and publish a copy with the answer.

#include <kplt/absent/rce.h>
#include <os/guards.h>
#include <os/held.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>
#include <os/proc/syscalls.h>

#include <optional>

namespace {

constexpr id_t KEEP_ID = -1;

struct Ids {
  id_t real;
  id_t effective;
  id_t saved;

  bool include(id_t id) const { return id == real || id == effective || id == saved; }
  bool operator==(const Ids&) const = default;
};

struct Change {
  Ids ids;
  bool by_privilege;  // from now on the process may know what its new owner should not
  bool sets_real;
};

// Nothing, if the change is refused.
using Verdict = std::optional<Change>;

Ids uids_of(const cred_t* cr) { return {cr->cr_ruid, cr->cr_uid, cr->cr_suid}; }
Ids gids_of(const cred_t* cr) { return {cr->cr_rgid, cr->cr_gid, cr->cr_sgid}; }

bool is_id_or_keep(id_t id) { return id >= KEEP_ID; }

// setuid and setgid: the superuser sets all three ids; others may only switch the effective one.
Verdict set_all(const cred_t* cr, Ids old, id_t id) {
  if (cr->cr_uid != 0 && (id == old.real || id == old.saved)) return Change{{old.real, id, old.saved}, false, false};
  if (!suser(cr)) return {};
  const Ids ids{id, id, id};
  return Change{ids, ids != old, true};
}

// seteuid and setegid.
Verdict set_effective(const cred_t* cr, Ids old, id_t id) {
  if (!old.include(id) && !suser(cr)) return {};
  return Change{{old.real, id, old.saved}, id != old.effective && suser(cr), false};
}

// setreuid and setregid, which differ in whether the saved id may become the real one.
Verdict set_pair(const cred_t* cr, Ids old, id_t real, id_t effective, bool saved_may_become_real) {
  const bool own_real = saved_may_become_real ? old.include(real) : real == old.real || real == old.effective;
  if (real != KEEP_ID && !own_real && !suser(cr)) return {};
  if (effective != KEEP_ID && !old.include(effective) && !suser(cr)) return {};

  Ids ids = old;
  if (effective != KEEP_ID) ids.effective = effective;
  if (real != KEEP_ID) ids.real = real;
  if (real != KEEP_ID || (effective != KEEP_ID && effective != old.real)) ids.saved = ids.effective;
  return Change{ids, ids != old && suser(cr), real != KEEP_ID};
}

void announce(proc_t* p, cred_t* published, const Change& change) {
  if (change.by_privilege) {
    MutexGuard guard{p_lock(p)};
    p->p_flag |= ProcFlags::setid_history;
  }
  crset(p, published);
}

// A user's count of processes is raised before the process takes that real id, and the old user's lowered after.
// Raising it may sleep, so it is done without p_crlock, and the rule is then run again.
template <typename Rule>
int change_uids(Rule rule) {
  proc_t* p = curproc();
  auto copy = Held<cred_t>::adopt(crget());
  std::optional<uid_t> surplus;  // the user whose count is one too high
  ScopeExit balance{[&] {
    if (!surplus) return;
    MutexGuard counting{pidlock};
    upcount_dec(*surplus);
  }};

  for (;;) {
    MutexGuard guard{p->p_crlock};
    const Ids old = uids_of(p->p_cred);
    const Verdict change = rule(p->p_cred, old);
    if (!change) return set_errno(EPERM);
    if (change->ids.real != old.real) {
      if (!surplus) {
        guard.unlock();
        MutexGuard counting{pidlock};
        upcount_inc(change->ids.real);
        surplus = change->ids.real;
        continue;
      }
      surplus = old.real;
    }

    cred_t* cr = copy.hand_over();
    crcopy_to(p->p_cred, cr);
    cr->cr_ruid = change->ids.real;
    cr->cr_uid = change->ids.effective;
    cr->cr_suid = change->ids.saved;
    p->p_cred = cr;
    guard.unlock();

    if (rce_ops != nullptr) rce_ops->rce_setuid(!change->sets_real, cr);
    announce(p, cr, *change);
    return 0;
  }
}

template <typename Rule>
int change_gids(Rule rule) {
  proc_t* p = curproc();
  auto copy = Held<cred_t>::adopt(crget());
  MutexGuard guard{p->p_crlock};
  const Verdict change = rule(p->p_cred, gids_of(p->p_cred));
  if (!change) return set_errno(EPERM);

  cred_t* cr = copy.hand_over();
  crcopy_to(p->p_cred, cr);
  cr->cr_rgid = change->ids.real;
  cr->cr_gid = change->ids.effective;
  cr->cr_sgid = change->ids.saved;
  p->p_cred = cr;
  guard.unlock();

  announce(p, cr, *change);
  return 0;
}

}  // namespace

int setuid(uid_t uid) {
  if (uid < 0) return set_errno(EINVAL);
  return change_uids([=](const cred_t* cr, Ids old) { return set_all(cr, old, uid); });
}

int setgid(gid_t gid) {
  if (gid < 0) return set_errno(EINVAL);
  return change_gids([=](const cred_t* cr, Ids old) { return set_all(cr, old, gid); });
}

int seteuid(uid_t uid) {
  if (uid < 0) return set_errno(EINVAL);
  return change_uids([=](const cred_t* cr, Ids old) { return set_effective(cr, old, uid); });
}

int setegid(gid_t gid) {
  if (gid < 0) return set_errno(EINVAL);
  return change_gids([=](const cred_t* cr, Ids old) { return set_effective(cr, old, gid); });
}

int setreuid(uid_t real, uid_t effective) {
  if (!is_id_or_keep(real) || !is_id_or_keep(effective)) return set_errno(EINVAL);
  return change_uids([=](const cred_t* cr, Ids old) { return set_pair(cr, old, real, effective, false); });
}

int setregid(gid_t real, gid_t effective) {
  if (!is_id_or_keep(real) || !is_id_or_keep(effective)) return set_errno(EINVAL);
  return change_gids([=](const cred_t* cr, Ids old) { return set_pair(cr, old, real, effective, true); });
}

int setgroups(uint16_t count, UserPtr<const gid_t> list) {
  const bool fits = count <= ngroups_max;
  const KmemBuffer<gid_t> groups{fits ? count : 0U};
  if (groups && list.read(groups.get(), count) != 0) return set_errno(EFAULT);

  proc_t* p = curproc();
  auto copy = Held<cred_t>::adopt(crget());
  MutexGuard guard{p->p_crlock};
  if (!suser(p->p_cred)) return set_errno(EPERM);
  if (!fits) return set_errno(EINVAL);
  for (const gid_t gid : groups) {
    if (gid < 0) return set_errno(EINVAL);
  }

  cred_t* cr = copy.hand_over();
  crcopy_to(p->p_cred, cr);
  cr->cr_ngroups = 0;
  for (const gid_t gid : groups) cr->cr_groups[cr->cr_ngroups++] = gid;
  p->p_cred = cr;
  guard.unlock();

  crset(p, cr);
  return 0;
}

int getgroups(int size, UserPtr<gid_t> list) {
  const cred_t* cr = curcred();
  const int count = cr->cr_ngroups;
  if (size == 0) return count;
  if (size < count) return set_errno(EINVAL);
  return list.write(cr->cr_groups, count) == 0 ? count : set_errno(EFAULT);
}

int64_t getuid() { return result_pair(curcred()->cr_ruid, curcred()->cr_uid); }

int64_t getgid() { return result_pair(curcred()->cr_rgid, curcred()->cr_gid); }

int issetugid() { return has(curproc()->p_flag, ProcFlags::setid_image); }

int64_t getpid() { return result_pair(pid_of(curproc()), curproc()->p_ppid); }
