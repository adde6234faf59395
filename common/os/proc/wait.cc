// Collecting the status of children, and freeing zombies. pidlock guards all of it.
//
// Children that have exited are also on their parent's new-state list, so that a parent of many finds them at once.

#include <kplt/absent/procfs.h>
#include <os/guards.h>
#include <os/lib/refstr.h>
#include <os/proc/cred.h>
#include <os/proc/syscall.h>
#include <os/proc/syscalls.h>
#include <os/signal/siginfo.h>
#include <os/signal/signal.h>
#include <os/sync/cv_inline.h>

#include "local.h"

namespace {

struct Query {
  idtype_t type;
  id_t id;
  WaitFlags options;

  bool is_valid() const {
    if (!any(options) || has(options, ~WaitFlags::valid)) return false;
    if (type == idtype_t::pid || type == idtype_t::pgid) return id >= 0 && id < maxpid;
    return type == idtype_t::all;
  }

  bool names(const proc_t& child) const {
    if (type == idtype_t::all) return true;
    const struct pid* record = type == idtype_t::pid ? child.p_pidp : child.p_pgidp;
    return record != nullptr && record->pid_id == id;
  }
};

struct Search {
  proc_t* found = nullptr;
  int children = 0;  // that the query names
  int unwanted_zombies = 0;
};

bool is_exit(ChildStatus code) { return code >= ChildStatus::exited && code <= ChildStatus::dumped; }

// The searches are inline where they are asked, so that a parent of many keeps the query and the counts in registers
// as it passes its children.
[[gnu::always_inline]] inline void search_zombies(const proc_t* parent, const Query& query, Search& search) {
  for (proc_t& child : chain<&proc_t::p_sibling_ns>(parent->p_child_ns)) {
    if (!query.names(child) || child.p_wcode == ChildStatus::none) continue;
    if (!is_exit(child.p_wcode)) panic("waitid: wrong state %d on the p_newstate list", raw(child.p_wcode));
    if (has(query.options, WaitFlags::exited)) {
      search.found = &child;
      return;
    }
    search.unwanted_zombies++;
  }
}

bool has_wanted_change(proc_t* child, WaitFlags options) {
  switch (child->p_wcode) {
    case ChildStatus::trapped: return has(options, WaitFlags::trapped);
    case ChildStatus::continued: return has(options, WaitFlags::continued);
    case ChildStatus::stopped: {
      // It may have been continued since, without having run far enough to say so.
      MutexGuard guard{p_lock(child)};
      return has(options, WaitFlags::stopped) && jobstopped(child);
    }
    default: return false;
  }
}

[[gnu::always_inline]] inline void search_living(const proc_t* parent, const Query& query, Search& search) {
  for (proc_t& child : children_of(parent)) {
    if (!query.names(child)) continue;
    search.children++;
    // A parent of many finds most with nothing to report, and passes each at this test.
    if (child.p_wcode != ChildStatus::none) {
      if (is_exit(child.p_wcode) && search.unwanted_zombies == 0) panic("waitid: wrong state on the p_child list");
      if (has_wanted_change(&child, query.options)) search.found = &child;
    }
    if (search.found != nullptr || query.type == idtype_t::pid) return;
  }
}

// Leaves `info` zero if nothing has happened and the caller will not wait.
[[gnu::always_inline]] inline int await_change(const Query& query, k_siginfo_t* info) {
  proc_t* parent = curproc();
  MutexGuard guard{pidlock};
  for (;;) {
    Search search;
    search_zombies(parent, query, search);
    if (search.found == nullptr) search_living(parent, query, search);
    if (proc_t* child = search.found) {
      const bool collect = !has(query.options, WaitFlags::keep_status);
      winfo(child, info, collect);
      if (collect && child->p_stat == ProcState::zombie) freeproc(child);
      return 0;
    }
    if (search.children == 0) return ECHILD;
    if (has(query.options, WaitFlags::no_hang)) return 0;
    if (search.children == search.unwanted_zombies) return ECHILD;
    if (!cv_wait_sig_swap_inline(&parent->p_cv, &pidlock)) return EINTR;
  }
}

}  // namespace

void add_ns(proc_t* parent, proc_t* child) { child->p_sibling_ns = std::exchange(parent->p_child_ns, child); }

void delete_ns(proc_t* parent, proc_t* child) {
  if (unlink_from_chain<&proc_t::p_sibling_ns>(parent->p_child_ns, child)) child->p_sibling_ns = nullptr;
}

int wstat(ChildStatus code, int data) {
  const int datum = data & WSTATUS_DATUM;
  switch (code) {
    case ChildStatus::exited: return datum << WSTATUS_CODE_SHIFT;
    case ChildStatus::killed: return datum;
    case ChildStatus::dumped: return datum | WSTATUS_CORE;
    case ChildStatus::trapped:
    case ChildStatus::stopped: return datum << WSTATUS_CODE_SHIFT | WSTATUS_STOPPED;
    case ChildStatus::continued: return WSTATUS_CONTINUED;
    default: panic("wstat: bad code");
  }
}

void winfo(proc_t* child, k_siginfo_t* info, bool collect) {
  ASSERT(mutex_owned(&pidlock));
  *info = {.si_signo = SIGCLD,
           .si_code = raw(child->p_wcode),
           .child = {.pid = pid_of(child), .utime = child->p_utime, .status = child->p_wdata, .stime = child->p_stime}};
  if (!collect) return;
  child->p_wcode = ChildStatus::none;
  child->p_wdata = 0;
  child->p_pidflag &= ~NoticeFlags::sigcld_owed;
}

void freeproc(proc_t* p) {
  ASSERT(mutex_owned(&pidlock) && p->p_stat == ProcState::zombie);
  sigdelq(p, nullptr, 0);
  prfree(p);
  if (p == proc_init) return;  // orphans will go on being given to it

  upcount_dec(p->p_cred->cr_ruid);
  crfree(p->p_cred);
  if (p->p_corefile != nullptr) refstr_rele(p->p_corefile);
  if (proc_t* kin = p->p_nextofkin) {
    kin->p_cutime += p->p_utime;
    kin->p_cstime += p->p_stime;
    unlink_orphan(p);
  }
  delete_ns(p->p_parent, p);
  unlink_child(p);
  pid_exit(p);
}

namespace {

// What wait and waitsys share: returns an error number. Inline in both, with await_change, so that a parent that
// sleeps for its child has no frame between its call's and the sleep's: each would be filled again, a window trap
// each, on its way back from the switch.
[[gnu::always_inline]] inline int waitid(idtype_t type, id_t id, k_siginfo_t* info, WaitFlags options) {
  const Query query{type, id, options};
  if (!query.is_valid()) return EINVAL;
  *info = {};
  if (const int error = await_change(query, info)) return error;

  const bool collected = info->si_signo != 0 && !has(options, WaitFlags::keep_status);
  if (collected && has(options, WaitFlags::drop_sigcld)) {
    sigcld_delete(info);
    sigcld_repost();
  }
  return 0;
}

}  // namespace

int64_t wait() {
  k_siginfo_t info;
  if (const int error = waitid(idtype_t::all, 0, &info, WaitFlags::exited | WaitFlags::trapped))
    return set_errno(error);
  return result_pair(info.child.pid, wstat(ChildStatus(info.si_code), info.child.status));
}

int waitsys(idtype_t type, id_t id, UserPtr<siginfo_t> result, WaitFlags options) {
  k_siginfo_t info;
  if (const int error = waitid(type, id, &info, options)) return set_errno(error);
  return syscall_result(result.write(info));
}
