// Sessions, their controlling terminals, and the call that moves processes between groups and sessions.

#include <fs/vnode.h>
#include <kplt/time.h>
#include <os/guards.h>
#include <os/held.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/proc/session.h>
#include <os/proc/syscall.h>
#include <os/proc/syscalls.h>
#include <streams/head.h>

#include "local.h"

constinit sess_t session0 = {.s_ref = 1, .s_mode = 0555, .s_dev = NODEV, .s_sidp = &pid0};

namespace {

constexpr mode_t TERMINAL_MODE = 0666;
constexpr mode_t MAY_WRITE = 0200;
constexpr mode_t MAY_EXECUTE = 0100;
constexpr int BITS_PER_CLASS = 3;  // owner, group, others

bool leads_session(const proc_t* p) { return p->p_sessp->s_sidp == p->p_pidp; }
pid_t sid_of(const proc_t* p) { return p->p_sessp->s_sidp->pid_id; }
bool is_valid_id(pid_t id) { return id >= 0 && id < maxpid; }

// Makes the caller the leader, and only member, of a zeroed session. pidlock is held.
void found_session(sess_t* sp) {
  proc_t* p = curproc();
  sp->s_ref = 1;
  sp->s_dev = NODEV;
  sp->s_sidp = p->p_pidp;
  sp->s_sidp->pid_ref++;

  MutexGuard guard{p_lock(p)};
  pgexit(p);
  sess_rele(std::exchange(p->p_sessp, sp));
  pgjoin(p, p->p_pidp);
}

// The test and the change share one hold of pidlock, so that nobody joins the caller's group in between.
int new_session(GroupCommand command) {
  const proc_t* p = curproc();
  auto session = KmemBuffer<sess_t>::zeroed(1);
  MutexGuard guard{pidlock};
  const bool strict = command == GroupCommand::new_session;
  const bool leads = strict ? p->p_pgidp == p->p_pidp : leads_session(p);
  if (!leads && !pgmembers(pid_of(p))) {
    found_session(session.release());
  } else if (strict) {
    return set_errno(EPERM);
  }
  return sid_of(p);
}

int id_of_process(pid_t id, pid_t (*read_id)(const proc_t*)) {
  if (!is_valid_id(id)) return set_errno(EINVAL);
  MutexGuard guard{pidlock};
  const proc_t* p = id == 0 ? curproc() : prfind(id);
  if (p == nullptr || p->p_stat == ProcState::creating) return set_errno(ESRCH);
  return read_id(p);
}

// A process may move itself, or a child that still runs the parent's program.
int find_movable(pid_t id, proc_t*& target) {
  proc_t* self = curproc();
  target = self;
  if (!is_valid_id(id)) return EINVAL;
  if (id != 0 && id != pid_of(self)) {
    target = prfind(id);
    if (target == nullptr || target->p_parent != self || target->p_stat == ProcState::creating) return ESRCH;
    if (has(target->p_flag, ProcFlags::has_execed)) return EACCES;
    if (target->p_sessp != self->p_sessp) return EPERM;
  }
  return leads_session(target) ? EPERM : 0;
}

int set_group(pid_t id, pid_t pgid) {
  MutexGuard guard{pidlock};
  proc_t* p;
  if (const int error = find_movable(id, p)) return error;
  if (!is_valid_id(pgid)) return EINVAL;
  if (pgid == 0) pgid = pid_of(p);
  if (pgid == pgid_of(p)) return 0;

  struct pid* group = p->p_pidp;
  if (pgid != pid_of(p)) {
    const proc_t* member = pgfind(pgid);
    if (member == nullptr || member->p_sessp != p->p_sessp) return EPERM;
    group = member->p_pgidp;
  }
  MutexGuard moving{p_lock(p)};
  pgexit(p);
  pgjoin(p, group);
  return 0;
}

// With the sticky bit in session0's mode, only its owner may take away a terminal that he cannot write.
bool may_move_terminal(const sess_t* sp, const cred_t* cr) {
  if (!hascttyperm(&session0, cr, MAY_WRITE | MAY_EXECUTE)) return false;
  return (session0.s_mode & S_ISVTX) == 0 || cr->cr_uid == session0.s_uid || hascttyperm(sp, cr, MAY_WRITE);
}

// The leader may be exiting while other members hand the terminal over. Only the first to ask is given it.
vnode_t* claim_terminal(sess_t* sp) {
  MutexGuard guard{sp->s_lock};
  return sp->s_vp != nullptr && !std::exchange(sp->s_leaving, true) ? sp->s_vp : nullptr;
}

// Ends the claim, once nobody is writing to the terminal. Returns the credential that it was taken with.
Held<cred_t> forget_terminal(sess_t* sp, bool for_good) {
  MutexGuard guard{sp->s_lock};
  while (sp->s_cnt > 0) cv_wait(&sp->s_wait_cv, &sp->s_lock);
  auto cr = Held<cred_t>::adopt(std::exchange(sp->s_cred, nullptr));
  sp->s_flag = for_good;
  sp->s_leaving = false;
  sp->s_vp = nullptr;
  return cr;
}

int move_terminal(sess_t* from, proc_t* leader, const cred_t* cr) {
  if (!leads_session(leader) || leader->p_sessp->s_vp != nullptr) return EPERM;
  if (!hasprocperm(credential_of(leader).get(), cr)) return EPERM;
  vnode_t* vp = claim_terminal(from);
  if (vp == nullptr) return ENOTTY;
  strfreectty(vp->v_stream);
  alloctty(leader, vp);
  stralloctty(leader->p_sessp, vp->v_stream);
  forget_terminal(from, false).reset();
  return 0;
}

}  // namespace

void sess_create() {
  auto* sp = kmem_new<sess_t>();
  MutexGuard guard{pidlock};
  found_session(sp);
}

void sess_rele(sess_t* sp) {
  ASSERT(mutex_owned(&pidlock));
  if (--sp->s_ref > 0) return;
  if (sp == &session0) panic("sp == &session0");
  pid_drop(sp->s_sidp);
  mutex_destroy(&sp->s_lock);
  cv_destroy(&sp->s_wait_cv);
  kmem_delete(sp);
}

void alloctty(proc_t* p, vnode_t* vp) {
  sess_t* sp = p->p_sessp;
  sp->s_cred = credential_of(p).hand_over();
  sp->s_uid = sp->s_cred->cr_uid;
  sp->s_gid = (session0.s_mode & S_ISGID) != 0 ? session0.s_gid : sp->s_cred->cr_gid;
  sp->s_mode = TERMINAL_MODE & ~p->p_user.u_cmask;
  sp->s_ctime = gethrestime_sec();
  sp->s_dev = vp->v_rdev;
  sp->s_vp = vp;
}

void freectty(sess_t* sp) {
  vnode_t* vp = claim_terminal(sp);
  if (vp == nullptr) return;
  strfreectty(vp->v_stream);
  const Held<cred_t> cr = forget_terminal(sp, true);
  vp->v_op->vop_close(vp, FileFlags::none, 1, 0, cr.get());
  vn_rele(vp);
}

int realloctty(proc_t* p, pid_t sid) {
  sess_t* sp = p->p_sessp;
  const Held<cred_t> cr = credential_of(p);
  if (!may_move_terminal(sp, cr.get())) return EACCES;
  {
    MutexGuard guard{sp->s_lock};
    if (sp->s_vp == nullptr) return ENOTTY;
    if (sid != 0 && sp->s_vp->v_stream == nullptr) return ENOSYS;
  }
  if (sid == 0) {
    freectty(sp);
    return 0;
  }

  // Reserved, the leader cannot exit and leave its session with a terminal that nobody will free.
  proc_t* leader = sprlock(sid);
  if (leader == nullptr) return ESRCH;
  ScopeExit release{[&] { sprunlock(leader); }};
  Unlocked unlocked{p_lock(leader)};
  return move_terminal(sp, leader, cr.get());
}

dev_t cttydev(const proc_t* p) { return p->p_sessp->s_vp != nullptr ? p->p_sessp->s_dev : NODEV; }

bool hascttyperm(const sess_t* sp, const cred_t* cr, mode_t mode) {
  if (cr->cr_uid == 0) return true;
  if (cr->cr_uid != sp->s_uid) mode >>= groupmember(sp->s_gid, cr) ? BITS_PER_CLASS : 2 * BITS_PER_CLASS;
  return (mode & ~sp->s_mode) == 0;
}

int setpgrp(GroupCommand command, pid_t id, pid_t pgid) {
  switch (command) {
    case GroupCommand::get_own_group: return id_of_process(0, pgid_of);
    case GroupCommand::get_group: return id_of_process(id, pgid_of);
    case GroupCommand::get_session: return id_of_process(id, sid_of);
    case GroupCommand::try_new_session:
    case GroupCommand::new_session: return new_session(command);
    case GroupCommand::set_group: return syscall_result(set_group(id, pgid));
  }
  return 0;
}

int vhangup() { return suser(curcred()) ? 0 : set_errno(EPERM); }
