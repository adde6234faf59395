// Process groups. pidlock guards them.
//
// A group is orphaned when no member has a parent in another group of the same session: no shell is left that could
// continue it, so it ignores terminal stops, and is hung up if it is stopped at the time.

#include <os/guards.h>
#include <os/signal/signal.h>

#include "local.h"

namespace {

// Whether the group has a tie to its session that does not run through `leaving`, which may be null.
bool stays_linked(const struct pid* group, const proc_t* leaving) {
  for (const proc_t& member : members_of(group)) {
    if (&member != leaving && member.p_parent != leaving && pglinked(&member)) return true;
  }
  return false;
}

bool has_stopped_member(const struct pid* group) {
  for (proc_t& member : members_of(group)) {
    if (&member == curproc()) continue;
    MutexGuard guard{p_lock(&member)};
    if (jobstopped(&member)) return true;
  }
  return false;
}

}  // namespace

bool pglinked(const proc_t* p) {
  const proc_t* parent = p->p_parent;
  return parent != nullptr && parent->p_pgidp != p->p_pgidp && parent->p_sessp == p->p_sessp;
}

void pgjoin(proc_t* p, struct pid* group) {
  ASSERT(mutex_owned(&pidlock));
  p->p_pgidp = group;
  p->p_ppglink = nullptr;
  p->p_pglink = std::exchange(group->pid_pglink, p);
  if (p->p_pglink == nullptr) {
    group->pid_ref++;
    group->pid_pgorphaned = !pglinked(p);
  } else {
    p->p_pglink->p_ppglink = p;
    if (group->pid_pgorphaned && pglinked(p)) group->pid_pgorphaned = 0;
  }
}

void pgexit(proc_t* p) {
  ASSERT(mutex_owned(&pidlock));
  struct pid* group = std::exchange(p->p_pgidp, nullptr);
  (p->p_ppglink != nullptr ? p->p_ppglink->p_pglink : group->pid_pglink) = p->p_pglink;
  if (p->p_pglink != nullptr) p->p_pglink->p_ppglink = p->p_ppglink;
  p->p_pglink = p->p_ppglink = nullptr;

  if (group->pid_pglink == nullptr) {
    pid_drop(group);
  } else if (!group->pid_pgorphaned && !stays_linked(group, nullptr)) {
    group->pid_pgorphaned = 1;
  }
}

void pgdetach(proc_t* p) {
  ASSERT(mutex_owned(&pidlock));
  for (const proc_t& child : children_of(p)) {
    struct pid* group = child.p_pgidp;
    if (group->pid_pgorphaned || stays_linked(group, p)) continue;
    group->pid_pgorphaned = 1;
    if (has_stopped_member(group)) {
      sigtopg(group, SIGHUP);
      sigtopg(group, SIGCONT);
    }
  }
}

bool pgmembers(pid_t pgid) {
  for (const proc_t& member : chain<&proc_t::p_pglink>(pgfind(pgid))) {
    if (pid_of(&member) != pgid) return true;
  }
  return false;
}

void sigtopg(struct pid* group, int sig) {
  ASSERT(mutex_owned(&pidlock));
  for (proc_t& member : members_of(group)) psignal(&member, sig);
}

void pgsignal(struct pid* group, int sig) {
  MutexGuard guard{pidlock};
  sigtopg(group, sig);
}

void signal(pid_t pgid, int sig) {
  if (pgid == 0) return;
  MutexGuard guard{pidlock};
  if (const proc_t* first = pgfind(pgid)) sigtopg(first->p_pgidp, sig);
}
