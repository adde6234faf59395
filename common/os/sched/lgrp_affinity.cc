// A thread's affinities for locality groups, and the home that follows from them.
// They change under the process's lock and the thread's, so their arrays are allocated before either is taken.
#include <os/guards.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>
#include <os/sched/class.h>
#include <os/sync/disp_lock.h>

#include "lgrp_private.h"

namespace {

constexpr int NO_AFFINITY = raw(LgrpAffinity::none);

// Arrays for threads that have none yet. Those left over are freed.
class SpareArrays : Immovable {
 public:
  explicit SpareArrays(size_t count) : arrays_{count}, left_{count} {
    for (int*& array : arrays_) array = kmem_new_array<int>(nlgrpsmax);
  }
  ~SpareArrays() {
    while (left_ != 0) lgrp_affinity_free(&arrays_[--left_]);
  }

  int* take() { return arrays_[--left_]; }

 private:
  KmemBuffer<int*> arrays_;
  size_t left_;
};

bool is_root(lgrp_id_t id) { return lgrp_root != nullptr && id == lgrp_root->lgrp_id; }

bool may_examine(const kthread_t* t) { return t->t_cid != SYSTEM_CLASS && may_act_on(t->t_procp); }

// Calls visit(t), with its process locked, for one of the caller's LWPs or for the first thread of a process.
template <typename Visit>
int with_target(idtype_t type, id_t id, Visit visit) {
  if (type != idtype_t::pid && type != idtype_t::lwpid) return EINVAL;
  MutexGuard processes{pidlock};
  proc_t* p = type == idtype_t::lwpid || id == P_MYID ? curproc() : prfind(id);
  if (p == nullptr) return ESRCH;

  MutexGuard guard{p_lock(p)};
  kthread_t* t = type == idtype_t::pid ? p->p_tlist : id == P_MYID ? curthread : idtot(p, id);
  return t != nullptr ? visit(t) : ESRCH;
}

// The call's result is read(t), under the thread's lock.
template <typename Read>
int report_on(idtype_t type, id_t id, Read read) {
  int answer = 0;
  const int error = with_target(type, id, [&](kthread_t* t) {
    if (!may_examine(t)) return EPERM;
    ThreadLockGuard guard{t};
    answer = read(t);
    return 0;
  });
  return error != 0 ? set_errno(error) : answer;
}

int lgrp_affinity_get_thread(const kthread_t* t, lgrp_id_t group) {
  return t->t_lgrp_affinity != nullptr ? t->t_lgrp_affinity[group] : NO_AFFINITY;
}

void rehome(kthread_t* t, lgrp_id_t changed) {
  const lgrp_id_t home = lgrp_home_id(t);
  // Nothing keeps it in the root any more.
  if (is_root(changed) && is_root(home) && t->t_lgrp_affinity[changed] == NO_AFFINITY) {
    return lgrp_move_thread(t, lgrp_choose(t, t->t_cpupart), true);
  }
  lpl_t* best = lgrp_affinity_best(t, t->t_cpupart, (home + 1) % nlgrps);
  if (best != nullptr && best != t->t_lpl) lgrp_move_thread(t, best, true);
}

int lgrp_affinity_set_thread(kthread_t* t, const lgrp_affinity_args& request, SpareArrays& spares) {
  if (!may_examine(t)) return EPERM;
  ThreadLockGuard guard{t};
  if (t->t_lgrp_affinity == nullptr) {
    if (request.aff == LgrpAffinity::none) return 0;
    t->t_lgrp_affinity = spares.take();
  }
  t->t_lgrp_affinity[request.lgrp] = raw(request.aff);
  rehome(t, request.lgrp);
  return 0;
}

int lgrp_affinity_set_proc(proc_t* p, const lgrp_affinity_args& request, SpareArrays& spares) {
  int first_error = 0;
  for (kthread_t& t : threads_of(p)) {
    const int error = lgrp_affinity_set_thread(&t, request, spares);
    if (first_error == 0) first_error = error;
  }
  return first_error;
}

int read_request(UserPtr<lgrp_affinity_args> address, lgrp_affinity_args& request) {
  return address.read(request) != 0 ? EFAULT : check_group(request.lgrp);
}

}  // namespace

void lgrp_affinity_init(int** affinities) { *affinities = nullptr; }

void lgrp_affinity_free(int** affinities) {
  if (*affinities != nullptr) kmem_delete_array(std::exchange(*affinities, nullptr), nlgrpsmax);
}

lpl_t* lgrp_affinity_best(kthread_t* t, cpupart_t* part, lgrp_id_t start) {
  const int* affinity = t->t_lgrp_affinity;
  if (affinity == nullptr) return nullptr;

  // A bound thread can only be at home with its processor, or everywhere.
  if (t->t_bind_cpu != BIND_NONE && lgrp_root != nullptr) {
    lpl_t* local = cpu[t->t_bind_cpu]->cpu_lpl;
    const lgrp_id_t root = lgrp_root->lgrp_id;
    return affinity[root] > affinity[local->lpl_lgrpid] ? &part->cp_lgrploads[root] : local;
  }

  const auto usable = [=](lgrp_id_t id) { return in_partition(part, id) || is_root(id); };
  lgrp_id_t best = usable(lgrp_home_id(t)) ? lgrp_home_id(t) : start;
  for (int i = 0; i < nlgrps; i++) {
    const lgrp_id_t id = (start + i) % nlgrps;
    if ((lgrp_root == nullptr || usable(id)) && affinity[id] > affinity[best]) best = id;
  }
  return affinity[best] != NO_AFFINITY ? &part->cp_lgrploads[best] : nullptr;
}

int lgrp_home_get(idtype_t type, id_t id) { return report_on(type, id, lgrp_home_id); }

int lgrp_affinity_get(UserPtr<lgrp_affinity_args> address) {
  lgrp_affinity_args request;
  if (const int error = read_request(address, request)) return set_errno(error);
  return report_on(request.idtype, request.id,
                   [&](const kthread_t* t) { return lgrp_affinity_get_thread(t, request.lgrp); });
}

int lgrp_affinity_set(UserPtr<lgrp_affinity_args> address) {
  using enum LgrpAffinity;
  lgrp_affinity_args request;
  if (const int error = read_request(address, request)) return set_errno(error);
  if (request.aff != none && request.aff != weak && request.aff != strong) return set_errno(EINVAL);

  // How many arrays a process needs is known only under its lock: go round again if there are too few.
  for (int arrays = 1;;) {
    SpareArrays spares{static_cast<size_t>(arrays)};
    bool too_few = false;
    const int error = with_target(request.idtype, request.id, [&](kthread_t* t) {
      if (request.idtype == idtype_t::lwpid) return lgrp_affinity_set_thread(t, request, spares);
      too_few = std::exchange(arrays, t->t_procp->p_lwpcnt) < t->t_procp->p_lwpcnt;
      return too_few ? 0 : lgrp_affinity_set_proc(t->t_procp, request, spares);
    });
    if (!too_few) return syscall_result(error);
  }
}
