// Sets of processes and LWPs. A predicate on an LWP id speaks of the caller's own LWPs, and matches no whole process.
//
// pidlock is held throughout a walk. That keeps the processes, and also the record of any thread seen on one's ring,
// since an exiting thread needs pidlock before it can be freed.
#include <os/guards.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/proc/session.h>
#include <os/resource/task.h>
#include <os/sched/class.h>
#include <os/sched/procset.h>

namespace {

// Decides which processes and LWPs a procset_t names, and calls a function on those it finds. A
// set is two predicates, each an id type with an id, joined by an operator: process_matches tests
// one side, and procinset and lwpinset combine the two. The walks need pidlock; dotoprocs and
// dotolwp take it, while the _locked forms expect it held. Both walks first run prepare, which
// replaces P_MYID in the caller's own set, because process_matches compares ids as they stand.
bool is_known(idtype_t type) { return type <= idtype_t::projid; }

template <typename Id>
Id credential_id(proc_t* p, Id cred_t::*which) {
  // Keeps the credential from being replaced and freed while the field is read.
  MutexGuard guard{p->p_crlock};
  return p->p_cred->*which;
}

// `t` stands for the process where a thread is needed.
id_t id_of(proc_t* p, const kthread_t* t, idtype_t type) {
  switch (type) {
    case idtype_t::pid: return pid_of(p);
    case idtype_t::ppid: return p->p_ppid;
    case idtype_t::pgid: return pgid_of(p);
    case idtype_t::sid: return p->p_sessp->s_sidp->pid_id;
    // For a process this is the class of its first thread; getmyid passes curthread and so gets
    // the caller's own.
    case idtype_t::cid: return t->t_cid;
    case idtype_t::uid: return credential_id(p, &cred_t::cr_uid);
    case idtype_t::gid: return credential_id(p, &cred_t::cr_gid);
    case idtype_t::all: return 0;
    case idtype_t::lwpid: return t->t_tid;
    case idtype_t::taskid: return p->p_task->tk_tkid;
    case idtype_t::projid: return p->p_task->tk_proj->kpj_id;
  }
  return -1;
}

bool process_matches(proc_t* p, const kthread_t* first, idtype_t type, id_t id) {
  return type == idtype_t::all || (is_known(type) && type != idtype_t::lwpid && id_of(p, first, type) == id);
}

// Null for a process that no set holds: one without threads, or of the system class.
const kthread_t* first_thread(const proc_t* p) {
  // Read once, so that the pointer tested is the one followed even if the list changes meanwhile.
  const kthread_t* first = read_once(p->p_tlist);
  return first != nullptr && first->t_cid != SYSTEM_CLASS ? first : nullptr;
}

bool names_own_lwp(const proc_t* p, idtype_t type, id_t id) {
  return type == idtype_t::lwpid && p == curproc() && getlwpptr(id) != nullptr;
}

bool names_caller(idtype_t type, id_t id) {
  if (type == idtype_t::pid) return id == P_MYID || id == pid_of(curproc());
  return type == idtype_t::lwpid && (id == P_MYID || id == curthread->t_tid);
}

int prepare(procset_t* set) {
  ASSERT(mutex_owned(&pidlock));
  if (const int error = checkprocset(set)) return error;
  // Comes after the check, since getmyid has no real id to give for an unknown type.
  if (set->p_lid == P_MYID) set->p_lid = getmyid(set->p_lidtype);
  if (set->p_rid == P_MYID) set->p_rid = getmyid(set->p_ridtype);
  return 0;
}

}  // namespace

int checkprocset(const procset_t* set) {
  return is_known(set->p_lidtype) && is_known(set->p_ridtype) && set->p_op <= idop_t::exclusive ? 0 : EINVAL;
}

id_t getmyid(idtype_t type) { return id_of(curproc(), curthread, type); }

// Takes the caller's p_lock, so it must not be called with that held. The lock is gone on return;
// pidlock is what keeps the record for a caller that goes on to use it.
kthread_t* getlwpptr(id_t lwpid) {
  if (lwpid == P_MYID) return curthread;
  MutexGuard guard{p_lock(curproc())};
  return idtot(curproc(), lwpid);
}

bool cur_inset_only(const procset_t* set) {
  // Errs towards false: "pid P_MYID and all" is recognized, but "pid P_MYID or pid P_MYID" is not,
  // though it also holds just the caller.
  if (set->p_op != idop_t::intersection) return false;
  return (set->p_ridtype == idtype_t::all && names_caller(set->p_lidtype, set->p_lid)) ||
         (set->p_lidtype == idtype_t::all && names_caller(set->p_ridtype, set->p_rid));
}

bool procinset(proc_t* p, const procset_t* set) {
  const kthread_t* first = first_thread(p);
  if (first == nullptr) return false;
  const bool left = process_matches(p, first, set->p_lidtype, set->p_lid);
  const bool right = process_matches(p, first, set->p_ridtype, set->p_rid);

  // Taking one LWP out of a process leaves less than the whole process.
  const auto left_only = [&] { return left && !right && !names_own_lwp(p, set->p_ridtype, set->p_rid); };
  const auto right_only = [&] { return right && !left && !names_own_lwp(p, set->p_lidtype, set->p_lid); };
  switch (set->p_op) {
    // Say process 100 with LWPs 2 and 3 asks for pid 100 less lwpid 3. The left side matches and
    // the right does not, but LWP 3 is its own, so the process is not in the set. lwpinset then
    // accepts LWP 2 and refuses LWP 3.
    case idop_t::difference: return left_only();
    case idop_t::intersection: return left && right;
    case idop_t::either: return left || right;
    case idop_t::exclusive: return left_only() || right_only();
  }
  return false;
}

bool lwpinset(proc_t* p, const procset_t* set, kthread_t* t, bool* done) {
  const kthread_t* first = first_thread(p);
  if (first == nullptr) return false;
  const bool left_lwp = set->p_lidtype == idtype_t::lwpid && t->t_tid == set->p_lid;
  const bool right_lwp = set->p_ridtype == idtype_t::lwpid && t->t_tid == set->p_rid;
  // Both sides name this one LWP, so no later one can match. This holds even when the operator
  // then rejects it, as a difference does.
  if (left_lwp && right_lwp) *done = true;

  // An LWP also matches whatever its whole process matches.
  const bool left = left_lwp || process_matches(p, first, set->p_lidtype, set->p_lid);
  const bool right = right_lwp || process_matches(p, first, set->p_ridtype, set->p_rid);
  switch (set->p_op) {
    case idop_t::difference: return left && !right;
    case idop_t::intersection: return left && right;
    case idop_t::either: return left || right;
    case idop_t::exclusive: return left != right;
  }
  return false;
}

int dotoprocs_locked(procset_t* set, int (*fn)(proc_t* p, void* arg), void* arg) {
  if (const int error = prepare(set)) return error;
  // Without a function the walk only tells whether the set holds a process: 0 or ESRCH.
  const auto apply = [=](proc_t* p) { return fn != nullptr ? fn(p, arg) : 0; };

  bool found_init = false;
  bool found_other = false;
  int result = 0;
  for (proc_t& p : all_processes()) {
    if (p.p_stat != ProcState::running || !procinset(&p, set)) continue;
    (&p == proc_init ? found_init : found_other) = true;
    // proc_init is passed over here and gets its call after the walk, if it was the only match. A
    // set of all processes thus leaves it alone as long as another one matches.
    if (&p != proc_init && (result = apply(&p)) != 0) break;
  }
  if (!found_other) result = found_init ? apply(proc_init) : ESRCH;
  // PROCSET_STOP lets the function end the walk early and still have it succeed.
  return result == PROCSET_STOP ? 0 : result;
}

int dotolwp_locked(procset_t* set, int (*fn)(void* arg, kthread_t* t), void* arg) {
  if (const int error = prepare(set)) return error;
  proc_t* p = curproc();
  // A set that holds the whole process is a matter for dotoprocs, so this succeeds without calling
  // the function. The test must come before p_lock is taken, because procinset may reach
  // getlwpptr, which takes the same lock.
  if (procinset(p, set)) return 0;

  MutexGuard guard{p_lock(p)};
  bool found = false;
  bool done = false;
  for (kthread_t& t : threads_of(p)) {
    if (lwpinset(p, set, &t, &done)) {
      found = true;
      // Runs with pidlock and p_lock held, so the function must take neither.
      if (const int error = fn(arg, &t)) return error;
    }
    if (done) break;
  }
  return found ? 0 : ESRCH;
}

int dotoprocs(procset_t* set, int (*fn)(proc_t* p, void* arg), void* arg) {
  MutexGuard guard{pidlock};
  return dotoprocs_locked(set, fn, arg);
}

int dotolwp(procset_t* set, int (*fn)(void* arg, kthread_t* t), void* arg) {
  MutexGuard guard{pidlock};
  return dotolwp_locked(set, fn, arg);
}
