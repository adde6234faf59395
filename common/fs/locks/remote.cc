// Record locks as the network lock manager and the cluster see them: listing them, and taking away those of a system or
// a node that goes down. No two graphs are ever locked at once.
#include <kplt/absent/cluster.h>
#include <os/boot.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>

#include "graph.h"

// Keeps the up or down state of the lock managers, and lists, finds or removes locks picked by
// sysid, process, node or file. Outside a cluster one status holds for all, under flock_lock, with
// a copy in each graph; in a cluster each node has its own in nlm_reg_status, under nlm_reg_lock,
// with copies in the locks' l_nlm_state. A change is stored first, and that mutex dropped, before
// the graphs are visited one by one. Small predicates choose the locks, and the loops they are
// passed to need the graph's mutex held.
flk_lockmgr_status_t flk_lockmgr_status = FLK_LOCKMGR_UP;
// At 0, which it stays outside a cluster, flk_lock_manager_accepts() and
// flk_wait_execute_request() go by the status for all instead of a node's.
int nlm_status_size;

namespace {

// The state of each cluster node's lock manager.
kmutex_t nlm_reg_lock;
flk_nlm_status_t* nlm_reg_status;

bool in_cluster() { return has(cluster_bootflags, ClusterFlags::booted); }
// With nlm_status_size at 0 no node passes, which keeps the null nlm_reg_status from being read.
bool is_registered(int node) { return node >= 0 && node < nlm_status_size; }

auto of_system(int32_t sysid) {
  return [=](const lock_descriptor_t& lock) { return lock.l_flock.l_sysid == sysid; };
}

bool of_lock_manager(const lock_descriptor_t& lock) { return lock.is(LockFlags::lock_manager); }

auto of_node(int node) {
  return
      [=](const lock_descriptor_t& lock) { return of_lock_manager(lock) && sysid_node(lock.l_flock.l_sysid) == node; };
}

template <typename Match>
void interrupt_sleepers(graph_t& gp, Match matches) {
  for (lock_descriptor_t& sleeper : all_sleeping(gp)) {
    // A waiting thread removes its own request when it runs, and returns EINTR, or ENOLCK for a
    // lock manager request whose graph is marked as not up.
    if (matches(sleeper)) flk_end_sleep(&sleeper, LockStatus::interrupted);
  }
}

template <typename Match>
void release_locks(graph_t& gp, Match matches) {
  for (lock_descriptor_t& lock : all_active(gp)) {
    if (matches(lock)) flk_release_lock(&lock);
  }
}

template <typename Locks, typename Match>
bool any_of(Locks locks, Match matches) {
  for (const lock_descriptor_t& lock : locks) {
    if (matches(lock)) return true;
  }
  return false;
}

template <typename Match>
bool vnode_has(vnode_t* vp, Match matches) {
  graph_t* const gp = flk_get_lock_graph(vp, false);
  if (gp == nullptr) return false;
  MutexGuard guard{gp->gp_mutex};
  return any_of(active_on(vp), matches) || any_of(sleeping_on(gp, vp), matches);
}

template <typename Locks>
void set_node_state(Locks locks, int node, flk_nlm_status_t status) {
  for (lock_descriptor_t& lock : locks) {
    if (of_node(node)(lock)) lock.l_nlm_state = status;
  }
}

// Which locks to list. What is left out matches all.
struct Selection {
  LockLists list = LockLists::active;
  LockFlags with = LockFlags::none;
  const int32_t* sysid = nullptr;
  pid_t pid = LOCK_ANY_PID;
  const vnode_t* vp = nullptr;

  bool matches(const lock_descriptor_t& lock) const {
    return (!any(with) || lock.is(with)) && (sysid == nullptr || lock.l_flock.l_sysid == *sysid) &&
           (pid == LOCK_ANY_PID || lock.l_flock.l_pid == pid) && (vp == nullptr || lock.l_vnode == vp);
  }
};

locklist_t* get_lock_list(const Selection& wanted) {
  locklist_t* first = nullptr;
  locklist_t** end = &first;
  const auto copy_from = [&](graph_t& gp) {
    for (const lock_descriptor_t& lock : wanted.list == LockLists::active ? all_active(gp) : all_sleeping(gp)) {
      if (!wanted.matches(lock)) continue;
      locklist_t* const element = *end = kmem_new<locklist_t>();
      // Each element holds its own reference to the vnode, which flk_free_locklist() gives back,
      // so the list stays usable after the mutex is dropped.
      element->ll_vp = VnodeRef::share(lock.l_vnode).hand_over();
      create_flock(&lock, &element->ll_flock);
      end = &element->ll_next;
    }
  };

  if (wanted.vp == nullptr) {
    for_each_graph(copy_from);
  } else if (graph_t* gp = flk_get_lock_graph(wanted.vp, false)) {
    // Only this vnode's graph is locked, but other vnodes can share it, so matches() still
    // compares l_vnode.
    MutexGuard guard{gp->gp_mutex};
    copy_from(*gp);
  }
  return first;
}

}  // namespace

void flk_registry_init() {
  const int highest = in_cluster() ? clconf_maximum_nodeid() : -1;
  if (highest == -1) return;
  // Node ids index the array directly: a highest id of 4 makes 5 entries.
  nlm_status_size = highest + 1;
  nlm_reg_status = kmem_new_array<flk_nlm_status_t>(nlm_status_size);
  for (int node = 0; node <= highest; node++) nlm_reg_status[node] = FLK_NLM_UNKNOWN;
}

// A node's first request shows that its lock manager is up.
bool flk_lock_manager_accepts(const lock_descriptor_t* request) {
  if (nlm_status_size == 0) {
    MutexGuard guard{flock_lock};
    return flk_lockmgr_status == FLK_LOCKMGR_UP;
  }
  const int node = sysid_node(request->l_flock.l_sysid);
  if (!is_registered(node)) return false;
  MutexGuard guard{nlm_reg_lock};
  // A node that is shutting down or down is not brought back by a request: that takes
  // cl_flk_set_nlm_status() or a return to unknown first.
  if (nlm_reg_status[node] == FLK_NLM_UNKNOWN) nlm_reg_status[node] = FLK_NLM_UP;
  return nlm_reg_status[node] == FLK_NLM_UP;
}

locklist_t* flk_get_sleeping_locks(int32_t sysid, pid_t pid) {
  return get_lock_list({.list = LockLists::sleeping, .sysid = &sysid, .pid = pid});
}

locklist_t* flk_get_active_locks(int32_t sysid, pid_t pid) { return get_lock_list({.sysid = &sysid, .pid = pid}); }
locklist_t* flk_active_locks_for_vp(vnode_t* vp) { return get_lock_list({.vp = vp}); }
locklist_t* flk_active_nbmand_locks_for_vp(vnode_t* vp) {
  return get_lock_list({.with = LockFlags::mandatory, .vp = vp});
}
locklist_t* flk_active_nbmand_locks(pid_t pid) { return get_lock_list({.with = LockFlags::mandatory, .pid = pid}); }

void flk_free_locklist(locklist_t* list) {
  for (locklist_t& element : chain_removable<&locklist::ll_next>(list)) {
    vn_rele(element.ll_vp);
    kmem_delete(&element);
  }
}

bool flk_has_remote_locks(vnode_t* vp) {
  return vnode_has(vp, [](const lock_descriptor_t& lock) { return sysid_system(lock.l_flock.l_sysid) != 0; });
}

bool cl_flk_has_remote_locks_for_nlmid(vnode_t* vp, int node) { return in_cluster() && vnode_has(vp, of_node(node)); }

bool flk_sysid_has_locks(int32_t sysid, LockLists which) {
  bool found = false;
  for_each_graph([&](graph_t& gp) {
    // Once one is found, later graphs are still visited but not searched. They are looked at one
    // at a time, so a lock may come or go in a graph already passed.
    found = found || (has(which, LockLists::active) && any_of(all_active(gp), of_system(sysid))) ||
            (has(which, LockLists::sleeping) && any_of(all_sleeping(gp), of_system(sysid)));
  });
  return found;
}

void flk_delete_locks_by_sysid(int32_t sysid) {
  for_each_graph([=](graph_t& gp) {
    interrupt_sleepers(gp, of_system(sysid));
    release_locks(gp, of_system(sysid));
  });
}

void cl_flk_remove_locks_by_sysid(int32_t sysid) {
  if (in_cluster()) flk_delete_locks_by_sysid(sysid);
}

// No thread sleeps on a proxy's request, so it is taken out here.
void cl_flk_delete_wyfs_locks(vfs_t* vfsp, int node) {
  const auto matches = [=](const lock_descriptor_t& lock) {
    return lock.l_vnode->v_vfsp == vfsp && sysid_node(lock.l_flock.l_sysid) == node;
  };
  for_each_graph([=](graph_t& gp) {
    for (lock_descriptor_t& sleeper : all_sleeping(gp)) {
      if (!matches(sleeper)) continue;
      flk_end_sleep(&sleeper, LockStatus::cancelled);
      // The cancelling frees sleeper, so nothing may use it afterwards. A request with a thread
      // must be left to that thread, which still waits on its l_cv.
      if (sleeper.is(LockFlags::cluster_proxy)) flk_cancel_sleeping_lock(&sleeper);
    }
    release_locks(gp, matches);
  });
}

void flk_set_lockmgr_status(flk_lockmgr_status_t status) {
  if (status != FLK_LOCKMGR_UP && status != FLK_WAKEUP_SLEEPERS && status != FLK_LOCKMGR_DOWN) {
    panic("flk_set_lockmgr_status: bad status (%d)", raw(status));
  }
  {
    MutexGuard guard{flock_lock};
    flk_lockmgr_status = status;
  }
  for_each_graph([=](graph_t& gp) {
    // Set in the same hold of the mutex as the interruption, so that a woken thread finds it and
    // returns ENOLCK rather than EINTR.
    gp.lockmgr_status = status;
    if (status == FLK_WAKEUP_SLEEPERS) interrupt_sleepers(gp, of_lock_manager);
    // Sleepers are left alone here; FLK_WAKEUP_SLEEPERS is what ends their waits.
    if (status == FLK_LOCKMGR_DOWN) release_locks(gp, of_lock_manager);
  });
}

void cl_flk_set_nlm_status(int node, flk_nlm_status_t status) {
  if (!in_cluster() || !is_registered(node)) return;
  if (status != FLK_NLM_UP && status != FLK_NLM_SHUTTING_DOWN && status != FLK_NLM_DOWN) {
    panic("cl_set_nlm_status: bad status (%d)", raw(status));
  }
  {
    // A node never heard from may have a first request on its way, which must not bring it up.
    MutexGuard guard{nlm_reg_lock};
    // For an unknown node FLK_NLM_SHUTTING_DOWN is stored whatever status says, while the pass
    // over the graphs still goes by status.
    nlm_reg_status[node] = nlm_reg_status[node] == FLK_NLM_UNKNOWN ? FLK_NLM_SHUTTING_DOWN : status;
  }
  for_each_graph([=](graph_t& gp) {
    if (status == FLK_NLM_DOWN) return release_locks(gp, of_node(node));
    set_node_state(all_sleeping(gp), node, status);
    if (status == FLK_NLM_UP) return set_node_state(all_active(gp), node, status);
    // Reached only for FLK_NLM_SHUTTING_DOWN: the node's waits end, while its active locks stay
    // until FLK_NLM_DOWN.
    interrupt_sleepers(gp, of_node(node));
  });
}

void cl_flk_change_nlm_state_to_unknown(int node) {
  if (!in_cluster() || !is_registered(node)) return;
  MutexGuard guard{nlm_reg_lock};
  // The node's next request finds it unknown and brings it up; locks already in the graphs are not
  // touched.
  nlm_reg_status[node] = FLK_NLM_UNKNOWN;
}
