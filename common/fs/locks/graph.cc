// The parts of a lock graph, and the searches that keep its edges right.
#include "graph.h"

#include <kplt/absent/cluster.h>
#include <kplt/atomic.h>
#include <os/mem/kmem.h>

graph_t* lock_graph[LOCK_GRAPHS];
kmutex_t flock_lock;
uint32_t flk_lock_allocs, flk_lock_frees, edge_allocs, edge_frees;

namespace {

kmem_cache_t* flk_edge_cache;

template <lock_descriptor_t* lock_descriptor::*Link>
class Stack {
 public:
  explicit Stack(lock_descriptor_t* first) { push(first); }
  void push(lock_descriptor_t* lock) { lock->*Link = std::exchange(top_, lock); }
  lock_descriptor_t* top() const { return top_; }
  lock_descriptor_t* pop() { return top_ != nullptr ? std::exchange(top_, top_->*Link) : nullptr; }

 private:
  lock_descriptor_t* top_ = nullptr;
};

bool is_colored(const lock_descriptor_t* lock) { return lock->l_color == lock->l_graph->mark; }
void color(lock_descriptor_t* lock) { lock->l_color = lock->l_graph->mark; }

enum class Towards { blockers, waiters };

// Follows every edge that can be reached from `start` without passing a coloured vertex, and colours as it goes. Calls
// arrive(vertex, whether for the first time) at the far end of each.
template <Towards Direction, typename Arrive>
void search(lock_descriptor_t* start, Arrive arrive) {
  Stack<&lock_descriptor::l_stack1> stack{start};
  const auto reach = [&](lock_descriptor_t* vertex) {
    const bool first_time = !is_colored(vertex);
    arrive(vertex, first_time);
    if (!first_time) return;
    color(vertex);
    stack.push(vertex);
  };
  while (lock_descriptor_t* vertex = stack.pop()) {
    if constexpr (Direction == Towards::blockers) {
      for (edge_t& link : out_edges(*vertex)) reach(link.to_vertex);
    } else {
      for (edge_t& link : in_edges(*vertex)) reach(link.from_vertex);
    }
  }
}

// Returns how many candidates it came to.
int flk_color_reachables(lock_descriptor_t* start) {
  int candidates = 0;
  search<Towards::blockers>(start, [&](lock_descriptor_t* vertex, bool first_time) {
    candidates += first_time && vertex->is(LockFlags::candidate);
  });
  return candidates;
}

// A waiter that more than one path leads to is best dealt with at the last of them, when all that it waits for have
// their new edges. Returns whether there are any.
bool flk_find_barriers(lock_descriptor_t* lock) {
  bool found = false;
  search<Towards::waiters>(lock, [&](lock_descriptor_t* waiter, bool first_time) {
    waiter->l_index = first_time ? 0 : waiter->l_index + 1;
    waiter->l_state = first_time ? waiter->l_state & ~LockFlags::barrier : waiter->l_state | LockFlags::barrier;
    found = found || !first_time;
  });
  return found;
}

// One path fewer leads to it. False when that was the last.
bool pass_barrier(lock_descriptor_t* waiter) {
  if (!waiter->is(LockFlags::barrier)) return false;
  if (--waiter->l_index == 0) waiter->l_state &= ~LockFlags::barrier;
  return true;
}

// The rebuild will not come by the paths that lead on from `lock`.
void flk_update_barriers(lock_descriptor_t* lock) {
  flk_graph_uncolor(lock->l_graph);
  search<Towards::waiters>(lock, [](lock_descriptor_t* waiter, bool) { pass_barrier(waiter); });
}

// Gives the waiter a path to each candidate that blocks it. Returns to how many of them it then has one.
int connect(lock_descriptor_t* waiter, lock_descriptor_t* const* candidates, int count, bool tell_owners) {
  flk_graph_uncolor(waiter->l_graph);
  int reached = flk_color_reachables(waiter);
  for (int i = 0; i < count; i++) {
    lock_descriptor_t* const candidate = candidates[i];
    if (is_colored(candidate) || !candidate->blocks(*waiter)) continue;
    flk_add_edge(waiter, candidate);
    if (tell_owners) flk_update_proc_graph(waiter->l_edge.edge_adj_next, false);
    color(candidate);
    reached += 1 + flk_color_reachables(candidate);
  }
  return reached;
}

void link_before(lock_descriptor_t* position, lock_descriptor_t* lock) {
  ring_insert_before<&lock_descriptor::l_next, &lock_descriptor::l_prev>(position, lock);
}

void unlink(lock_descriptor_t* lock) { ring_remove<&lock_descriptor::l_next, &lock_descriptor::l_prev>(lock); }

void unlink_from_waiter(edge_t* link) { ring_remove<&edge::edge_adj_next, &edge::edge_adj_prev>(link); }

// It has already left its waiter's ring.
void flk_free_edge(edge_t* link) {
  ring_remove<&edge::edge_in_next, &edge::edge_in_prev>(link);
  edge_frees++;
  kmem_cache_free(flk_edge_cache, link);
}

}  // namespace

void flk_init() {
  flk_edge_cache = kmem_cache_create("flk_edges", sizeof(edge_t), 0);
  if (flk_edge_cache == nullptr) panic("Couldn't create flk_edge_cache\n");
  flk_registry_init();
}

namespace {

[[gnu::noinline]] graph_t* make_lock_graph(int index) {
  auto fresh = KmemBuffer<graph_t>::zeroed(1);
  for (lock_descriptor_t* head : {&fresh->active_locks, &fresh->sleeping_locks}) head->l_next = head->l_prev = head;
  fresh->index = index;
  fresh->mark = 1;

  MutexGuard guard{flock_lock};
  if (lock_graph[index] == nullptr) {
    fresh->lockmgr_status = flk_lockmgr_status;
    membar_producer();
    write_once(lock_graph[index], fresh.release());
  }
  return lock_graph[index];
}

}  // namespace

// Finding a graph that is there takes no register window: every close asks, for the locks that it must let go.
graph_t* flk_get_lock_graph(const vnode_t* vp, bool create) {
  graph_t* const existing = existing_lock_graph(vp);
  return existing != nullptr || !create ? existing
                                        : make_lock_graph((reinterpret_cast<uintptr_t>(vp) >> 7) % LOCK_GRAPHS);
}

void flk_init_lock(lock_descriptor_t* lock) {
  edge_t* const head = &lock->l_edge;
  *head = {head, head, head, head, nullptr, nullptr};
  lock->pvertex = -1;
  lock->l_status = LockStatus::initial;
}

lock_descriptor_t* flk_get_lock() {
  auto* const lock = kmem_new<lock_descriptor_t>();
  flk_init_lock(lock);
  atomic_add_32(&flk_lock_allocs, 1);
  return lock;
}

void flk_free_lock(lock_descriptor_t* lock) {
  if (lock->is(LockFlags::referenced)) {
    lock->l_state |= LockFlags::deleted;
    return;
  }
  ASSERT(!lock->waits() && !lock->has_waiters());
  atomic_add_32(&flk_lock_frees, 1);
  kmem_delete(lock);
}

// Of the three ends of a sleep, an interruption outranks a cancellation, and that a grant.
void flk_set_state(lock_descriptor_t* lock, LockStatus status) {
  using enum LockStatus;
  const bool outranked = status == granted || status == cancelled;
  if (lock->l_status == interrupted && (outranked || status == interrupted)) return;
  if (lock->l_status == cancelled && outranked) return;
  if (lock->is(LockFlags::cluster_proxy)) cl_flk_state_transition_notify(lock, lock->l_status, status);
  lock->l_status = status;
}

void flk_end_sleep(lock_descriptor_t* request, LockStatus why) {
  flk_set_state(request, why);
  request->l_state |= why == LockStatus::granted     ? LockFlags::granted
                      : why == LockStatus::cancelled ? LockFlags::cancelled
                                                     : LockFlags::interrupted;
  if (!request->is(LockFlags::cluster_proxy)) cv_signal(&request->l_cv);
}

void flk_insert_active_lock(lock_descriptor_t* lock) {
  vnode_t* const vp = lock->l_vnode;
  lock_descriptor_t* position = vp->v_filocks != nullptr ? vp->v_filocks : &lock->l_graph->active_locks;
  while (position->l_vnode == vp && position->l_start < lock->l_start) position = position->l_next;
  link_before(position, lock);
  if (vp->v_filocks == nullptr || vp->v_filocks == position) vp->v_filocks = lock;
  flk_set_state(lock, LockStatus::active);
  lock->l_state |= LockFlags::active;
}

void flk_delete_active_lock(lock_descriptor_t* lock) {
  vnode_t* const vp = lock->l_vnode;
  if (vp->v_filocks == lock) vp->v_filocks = lock->l_next->l_vnode == vp ? lock->l_next : nullptr;
  unlink(lock);
  flk_set_state(lock, LockStatus::dead);
  lock->l_state &= ~LockFlags::active;
}

lock_descriptor_t* sleeping_position(graph_t* gp, const vnode_t* vp) {
  for (lock_descriptor_t& request : all_sleeping(*gp)) {
    if (request.l_vnode >= vp) return &request;
  }
  return &gp->sleeping_locks;
}

void flk_insert_sleeping_lock(lock_descriptor_t* request) {
  link_before(sleeping_position(request->l_graph, request->l_vnode), request);
  flk_set_state(request, LockStatus::sleeping);
  request->l_state |= LockFlags::sleeping;
}

void flk_remove_sleeping_lock(lock_descriptor_t* request) {
  unlink(request);
  request->l_state &= ~(LockFlags::sleeping | LockFlags::granted);
}

void flk_graph_uncolor(graph_t* gp) {
  if (++gp->mark != 0) return;
  gp->mark = 1;
  for (lock_descriptor_t& lock : all_active(*gp)) lock.l_color = 0;
  for (lock_descriptor_t& request : all_sleeping(*gp)) request.l_color = 0;
}

// The new edge is the first of the waiter's.
void flk_add_edge(lock_descriptor_t* waiter, lock_descriptor_t* blocker) {
  edge_t* const out = &waiter->l_edge;
  edge_t* const in = &blocker->l_edge;
  auto* const link = kmem_cache_new<edge_t>(flk_edge_cache);
  edge_allocs++;
  *link = {.from_vertex = waiter, .to_vertex = blocker};
  ring_insert_before<&edge::edge_adj_next, &edge::edge_adj_prev>(out->edge_adj_next, link);
  ring_insert_before<&edge::edge_in_next, &edge::edge_in_prev>(in->edge_in_next, link);
}

void flk_drop_edge(edge_t* link) {
  unlink_from_waiter(link);
  flk_free_edge(link);
}

// For a new request, whose edges the graph of owners does not know yet. What is coloured, it can reach already.
// EDEADLK, with no edges left, when the path leads back to its own owner.
int flk_wait_for(lock_descriptor_t* request, lock_descriptor_t* blocker, bool check_cycle) {
  if (is_colored(blocker)) return 0;
  flk_add_edge(request, blocker);
  if (!check_cycle) return 0;

  bool cycle = false;
  search<Towards::blockers>(request,
                            [&](lock_descriptor_t* vertex, bool) { cycle = cycle || vertex->same_owner(*request); });
  if (!cycle) return 0;
  for (edge_t& link : out_edges(*request)) flk_drop_edge(&link);
  return EDEADLK;
}

// The waiters forget the lock, while it still knows them: the state in which their edges are rebuilt.
void flk_detach_waiters(lock_descriptor_t* lock) {
  for (edge_t& link : in_edges(*lock)) unlink_from_waiter(&link);
}

void flk_wakeup(lock_descriptor_t* lock, bool still_attached) {
  if (still_attached) flk_detach_waiters(lock);
  for (edge_t& link : in_edges(*lock)) {
    lock_descriptor_t* const waiter = link.from_vertex;
    flk_update_proc_graph(&link, true);
    flk_free_edge(&link);
    if (!waiter->waits() && waiter->l_status != LockStatus::granted) flk_end_sleep(waiter, LockStatus::granted);
  }
}

// Connects all that wait for `lock`, directly or not, to the candidates that block them. The search goes no further
// than a waiter that reaches every candidate, since whatever waits for that one does too.
void flk_recompute_dependencies(lock_descriptor_t* lock, lock_descriptor_t* const* candidates, int count,
                                bool tell_owners) {
  if (count == 0 || !lock->has_waiters()) return;
  flk_graph_uncolor(lock->l_graph);
  const bool barriers = flk_find_barriers(lock);

  lock->l_state |= LockFlags::rebuilt;
  lock->l_sedge = lock->l_edge.edge_in_next;
  Stack<&lock_descriptor::l_stack> stack{lock};
  while (lock_descriptor_t* vertex = stack.top()) {
    bool reaches_all = false;
    if (!vertex->is(LockFlags::rebuilt)) {
      if (pass_barrier(vertex)) {
        stack.pop();
        continue;
      }
      vertex->l_state |= LockFlags::rebuilt;
      reaches_all = connect(vertex, candidates, count, tell_owners) == count;
    }

    edge_t* const next = vertex->l_sedge;
    const bool exhausted = next == &vertex->l_edge;
    if (reaches_all || exhausted) {
      stack.pop()->l_state &= ~LockFlags::rebuilt;
      if (!exhausted && barriers) flk_update_barriers(vertex);
    } else {
      vertex->l_sedge = next->edge_in_next;
      next->from_vertex->l_sedge = next->from_vertex->l_edge.edge_in_next;
      stack.push(next->from_vertex);
    }
  }
}
