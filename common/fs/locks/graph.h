// The graphs of record locks.
//
// A graph holds the granted locks and the sleeping requests of the vnodes that hash to it. An edge leads from a request
// to something that it waits for, and from every request there is a path to everything that blocks it; a request is
// granted when its last edge goes. No search recurses or allocates: the stacks run through the descriptors, and
// colours are cleared all at once by changing the graph's mark.
//
// gp_mutex guards a graph and everything in it. It comes before flock_lock, which guards the graph of owners.
#pragma once

#include <fs/flock.h>
#include <os/guards.h>
#include <os/ranges.h>

struct graph;
using lock_descriptor_t = lock_descriptor;

enum class LockStatus : int {
  initial = 1,
  starting = 2,
  active = 3,
  sleeping = 4,
  granted = 5,  // it waits for nothing more, and its thread has yet to run
  interrupted = 6,
  cancelled = 7,  // its owner closed the file
  dead = 8,
};

enum class LockFlags : uint32_t {
  none = 0,
  active = 0x1,
  sleeping = 0x2,
  io_check = 0x4,    // only tests whether a transfer may go ahead; never becomes a lock
  referenced = 0x8,  // reclock is still using it, and will free it
  query = 0x10,
  may_sleep = 0x20,
  candidate = 0x40,  // one of those that edges are being rebuilt towards
  rebuilt = 0x80,
  barrier = 0x100,  // the rebuild will reach it l_index more times
  granted = 0x200,
  cancelled = 0x400,
  deleted = 0x800,
  interrupted = 0x1000,
  lock_manager = 0x2000,
  cluster_proxy = 0x4000,  // its caller does the waiting
  mandatory = 0x8000,
};
KIVRA_FLAG_SET(LockFlags);

constexpr u_offset_t TO_THE_END = UINT64_MAX;

// On two rings, each headed by a descriptor's l_edge: the edges that leave its source, and those that enter its target.
struct edge {
  edge* edge_adj_next;
  edge* edge_adj_prev;
  edge* edge_in_next;
  edge* edge_in_prev;
  lock_descriptor_t* from_vertex;
  lock_descriptor_t* to_vertex;
};
using edge_t = edge;

struct lock_descriptor {
  lock_descriptor* l_next;
  lock_descriptor* l_prev;
  edge_t l_edge;
  lock_descriptor* l_stack;
  lock_descriptor* l_stack1;  // for a search inside a search
  edge_t* l_sedge;            // where a search will go on from it
  int l_index;
  graph* l_graph;
  vnode_t* l_vnode;
  LockType l_type;
  LockFlags l_state;
  u_offset_t l_start;
  u_offset_t l_len;   // not a length: the offset of the last byte
  flock64_t l_flock;  // the caller's record, which names the owner
  uint32_t l_color;
  kcondvar_t l_cv;
  int pvertex;  // where its owner was last seen in the graph of owners
  LockStatus l_status;
  flk_nlm_status_t l_nlm_state;
  flk_callback_t* l_callbacks;

  bool is(LockFlags flags) const { return has(l_state, flags); }
  bool waits() const { return l_edge.edge_adj_next != &l_edge; }
  bool has_waiters() const { return l_edge.edge_in_next != &l_edge; }

  bool same_owner(const lock_descriptor& other) const {
    return l_flock.l_pid == other.l_flock.l_pid && l_flock.l_sysid == other.l_flock.l_sysid;
  }
  bool overlaps(const lock_descriptor& other) const { return l_start <= other.l_len && other.l_start <= l_len; }
  bool covers(const lock_descriptor& other) const { return l_start <= other.l_start && other.l_len <= l_len; }
  bool blocks(const lock_descriptor& other) const {
    return !same_owner(other) && (l_type == LockType::write || other.l_type == LockType::write) && overlaps(other);
  }
};

struct graph {
  kmutex_t gp_mutex;
  lock_descriptor_t active_locks;    // a vnode's are together, in order of their starts
  lock_descriptor_t sleeping_locks;  // by vnode address; a vnode's newest comes first
  int index;
  uint32_t mark;
  flk_lockmgr_status_t lockmgr_status;
};
using graph_t = graph;

// A stretch of a ring, from `first` for as long as `More` says. The body may unlink or free the element it is given.
template <auto Next, typename T, typename More>
class Stretch {
 public:
  Stretch(T* first, More more) : more_{more} { arrive(first); }

  Stretch begin() const { return *this; }
  nullptr_t end() const { return nullptr; }
  bool operator!=(nullptr_t) const { return current_ != nullptr; }
  T& operator*() const { return *current_; }
  void operator++() { arrive(next_); }

 private:
  void arrive(T* element) {
    current_ = element != nullptr && more_(element) ? element : nullptr;
    next_ = current_ != nullptr ? current_->*Next : nullptr;
  }

  More more_;
  T* current_;
  T* next_;
};

// The heads of the lists have no vnode, and so end a vnode's stretch too.
template <auto Next = &lock_descriptor::l_next>
auto locks_from(lock_descriptor_t* first, const vnode_t* vp) {
  const auto more = [vp](const lock_descriptor_t* lock) { return lock->l_vnode == vp; };
  return Stretch<Next, lock_descriptor_t, decltype(more)>{first, more};
}

// The first sleeping request whose vnode's address is not below that of `vp`, or the head of the list.
lock_descriptor_t* sleeping_position(graph_t* gp, const vnode_t* vp);

inline auto out_edges(lock_descriptor_t& lock) { return ring_after_removable<&edge::edge_adj_next>(lock.l_edge); }
inline auto in_edges(lock_descriptor_t& lock) { return ring_after_removable<&edge::edge_in_next>(lock.l_edge); }
inline auto all_active(graph_t& gp) { return ring_after_removable<&lock_descriptor::l_next>(gp.active_locks); }
inline auto all_sleeping(graph_t& gp) { return ring_after_removable<&lock_descriptor::l_next>(gp.sleeping_locks); }
inline auto active_on(const vnode_t* vp) { return locks_from(vp->v_filocks, vp); }
inline auto sleeping_on(graph_t* gp, const vnode_t* vp) { return locks_from(sleeping_position(gp, vp), vp); }

constexpr int LOCK_GRAPHS = 32;

extern "C" {
extern graph_t* lock_graph[LOCK_GRAPHS];  // an element is set once, under flock_lock
extern kmutex_t flock_lock;
extern flk_lockmgr_status_t flk_lockmgr_status;
extern int nlm_status_size;  // nodes in the cluster's registry of lock managers; 0 without a cluster

// Counted without a common lock, for a debugger.
extern uint32_t flk_lock_allocs, flk_lock_frees, edge_allocs, edge_frees;
}

// The graph of the vnode's bucket if one has been made, with no register window: an element, once set, stays.
inline graph_t* existing_lock_graph(const vnode_t* vp) {
  return read_once(lock_graph[(reinterpret_cast<uintptr_t>(vp) >> 7) % LOCK_GRAPHS]);
}

// graph.cc: descriptors, lists and edges.
graph_t* flk_get_lock_graph(const vnode_t* vp, bool create);
void flk_init_lock(lock_descriptor_t* lock);  // it is zeroed
lock_descriptor_t* flk_get_lock();
void flk_free_lock(lock_descriptor_t* lock);
void flk_set_state(lock_descriptor_t* lock, LockStatus status);
void flk_insert_active_lock(lock_descriptor_t* lock);
void flk_delete_active_lock(lock_descriptor_t* lock);
void flk_insert_sleeping_lock(lock_descriptor_t* request);
void flk_remove_sleeping_lock(lock_descriptor_t* request);
void flk_graph_uncolor(graph_t* gp);
void flk_add_edge(lock_descriptor_t* waiter, lock_descriptor_t* blocker);
int flk_wait_for(lock_descriptor_t* request, lock_descriptor_t* blocker, bool check_cycle);
void flk_drop_edge(edge_t* link);
void flk_end_sleep(lock_descriptor_t* request, LockStatus why);
void flk_detach_waiters(lock_descriptor_t* lock);
void flk_wakeup(lock_descriptor_t* lock, bool still_attached);
void flk_recompute_dependencies(lock_descriptor_t* lock, lock_descriptor_t* const* candidates, int count,
                                bool tell_owners);

// request.cc: the life of one request. gp_mutex is held.
int flk_process_request(lock_descriptor_t* request);
int flk_execute_request(lock_descriptor_t* request);
void flk_cancel_sleeping_lock(lock_descriptor_t* request);
void flk_release_lock(lock_descriptor_t* lock);  // a whole active lock goes, and its waiters are woken

// deadlock.cc: the graph of owners.
void flk_update_proc_graph(const edge_t* link, bool remove);
bool flk_check_deadlock(lock_descriptor_t* request);

// remote.cc: whether the lock manager of the request's node is serving.
bool flk_lock_manager_accepts(const lock_descriptor_t* request);
void flk_delete_locks_by_sysid(int32_t sysid);
void flk_registry_init();

void create_flock(const lock_descriptor_t* lock, flock64_t* record);

// Calls `visit` on each graph there is, locked.
template <typename Visit>
void for_each_graph(Visit visit) {
  for (graph_t*& slot : lock_graph) {
    graph_t* const gp = read_once(slot);
    if (gp == nullptr) continue;
    MutexGuard guard{gp->gp_mutex};
    visit(*gp);
  }
}
