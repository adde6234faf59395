// The life of one lock request: deciding whether it must wait, waiting, and fitting it among its owner's locks.
//
// Requests are served in order, with one exception: a write request that no granted lock blocks overtakes the sleeping
// ones, which then wait for it too.
#include <os/defer/callb.h>
#include <os/mem/kmem.h>

#include "graph.h"

namespace {

// Marks descriptors as the candidates of a rebuild, for a scope.
class Candidates : Immovable {
 public:
  Candidates(lock_descriptor_t* const* locks, int count) : locks_{locks}, count_{count} {
    for (int i = 0; i < count; i++) locks[i]->l_state |= LockFlags::candidate;
  }
  ~Candidates() {
    for (int i = 0; i < count_; i++) locks_[i]->l_state &= ~LockFlags::candidate;
  }

  void connect_waiters_of(lock_descriptor_t* lock, bool tell_owners) const {
    flk_recompute_dependencies(lock, locks_, count_, tell_owners);
  }

 private:
  lock_descriptor_t* const* locks_;
  int count_;
};

lock_descriptor_t* piece_of(const lock_descriptor_t* lock, u_offset_t first, u_offset_t last) {
  lock_descriptor_t* const piece = flk_get_lock();
  piece->l_graph = lock->l_graph;
  piece->l_vnode = lock->l_vnode;
  piece->l_type = lock->l_type;
  piece->l_state = lock->l_state;
  piece->l_start = first;
  piece->l_len = last;
  piece->l_flock = lock->l_flock;
  piece->pvertex = lock->pvertex;
  return piece;
}

// The request takes the place of a lock of the same owner that it touches: it absorbs one of its own type, and leaves
// of any other what lies outside it. The lock's waiters are passed on to whichever of these block them.
void supersede(lock_descriptor_t* lock, lock_descriptor_t* request) {
  lock_descriptor_t* heirs[3];
  int pieces = 0;
  if (lock->l_type == request->l_type) {
    request->l_start = min(request->l_start, lock->l_start);
    request->l_len = max(request->l_len, lock->l_len);
  } else {
    if (lock->l_start < request->l_start) heirs[pieces++] = piece_of(lock, lock->l_start, request->l_start - 1);
    if (lock->l_len > request->l_len) heirs[pieces++] = piece_of(lock, request->l_len + 1, lock->l_len);
  }
  heirs[pieces] = request;

  flk_detach_waiters(lock);
  flk_delete_active_lock(lock);
  Candidates{heirs, request->l_type == LockType::unlock ? pieces : pieces + 1}.connect_waiters_of(lock, true);
  for (int i = 0; i < pieces; i++) flk_insert_active_lock(heirs[i]);
  flk_wakeup(lock, false);
  flk_free_lock(lock);
}

// Returns whether a later lock of the owner could still touch the request.
bool flk_relation(lock_descriptor_t* lock, lock_descriptor_t* request) {
  const bool merges = lock->l_type == request->l_type;
  if (lock->l_len < request->l_start && !(merges && lock->l_len + 1 == request->l_start)) return true;
  if (lock->l_start > request->l_len && !(merges && request->l_len + 1 == lock->l_start)) return false;
  supersede(lock, request);
  return true;
}

void wait_for_lock(lock_descriptor_t* request) {
  while (request->l_status == LockStatus::sleeping) {
    if (!cv_wait_sig(&request->l_cv, &request->l_graph->gp_mutex)) flk_end_sleep(request, LockStatus::interrupted);
  }
}

callb_cpr_t* call_back(lock_descriptor_t* request, flk_cb_when_t when) {
  if (request->l_callbacks == nullptr) return nullptr;
  Unlocked unlocked{request->l_graph->gp_mutex};
  return flk_invoke_callbacks(request->l_callbacks, when);
}

// A callback may hand over the record by which a checkpoint knows that this thread is quiet.
void sleep_with_callbacks(lock_descriptor_t* request) {
  callb_cpr_t* const checkpoint = call_back(request, FLK_BEFORE_SLEEP);
  if (checkpoint != nullptr) {
    MutexGuard guard{*checkpoint->cc_lockp};
    callb_cpr_safe_begin(checkpoint);
  }
  wait_for_lock(request);
  if (checkpoint != nullptr) {
    MutexGuard guard{*checkpoint->cc_lockp};
    callb_cpr_safe_end(checkpoint);
  }
  call_back(request, FLK_AFTER_SLEEP);
}

int give_up(lock_descriptor_t* request, int error) {
  flk_cancel_sleeping_lock(request);
  return error;
}

int flk_wait_execute_request(lock_descriptor_t* request) {
  const auto manager_is_down = [=] {
    return request->is(LockFlags::lock_manager) && request->l_graph->lockmgr_status != FLK_LOCKMGR_UP;
  };
  flk_insert_sleeping_lock(request);
  const bool node_is_down = request->is(LockFlags::lock_manager) && request->l_nlm_state != FLK_NLM_UP;
  if (nlm_status_size == 0 ? manager_is_down() : node_is_down) return give_up(request, ENOLCK);
  if (request->is(LockFlags::cluster_proxy)) return LOCK_LEFT_TO_PROXY;

  sleep_with_callbacks(request);
  if (request->l_status == LockStatus::granted) {
    flk_remove_sleeping_lock(request);
    return flk_execute_request(request);
  }
  return give_up(request, manager_is_down() ? ENOLCK : request->l_status == LockStatus::interrupted ? EINTR : EBADF);
}

// Every sleeping request waits, directly or not, for an active lock or a granted request, and is found from there.
int overtake_sleepers(lock_descriptor_t* request, lock_descriptor_t* oldest) {
  {
    const Candidates only_this{&request, 1};
    for (lock_descriptor_t& lock : active_on(request->l_vnode)) only_this.connect_waiters_of(&lock, false);
    for (lock_descriptor_t& sleeper : locks_from<&lock_descriptor::l_prev>(oldest, request->l_vnode)) {
      if (!sleeper.waits()) only_this.connect_waiters_of(&sleeper, false);
    }
  }
  return request->has_waiters() && flk_check_deadlock(request) ? EDEADLK : flk_execute_request(request);
}

// Gives the request edges to what blocks it. A sleeping write request that covers it already waits for all that is
// older, except its own owner's; and two such of different owners leave nothing out.
int link_to_blockers(lock_descriptor_t* request) {
  flk_graph_uncolor(request->l_graph);
  const lock_descriptor_t* cover = nullptr;
  const auto is_behind_cover = [&](const lock_descriptor_t& lock) {
    return cover != nullptr && !lock.same_owner(*cover);
  };

  for (lock_descriptor_t& sleeper : sleeping_on(request->l_graph, request->l_vnode)) {
    if (!sleeper.blocks(*request)) continue;
    if (sleeper.l_type == LockType::write && sleeper.covers(*request)) {
      if (is_behind_cover(sleeper)) return 0;
      cover = &sleeper;
    }
    if (is_behind_cover(sleeper)) continue;
    if (int error = flk_wait_for(request, &sleeper, cover == nullptr)) return error;
  }
  for (lock_descriptor_t& lock : active_on(request->l_vnode)) {
    if (!lock.blocks(*request) || is_behind_cover(lock)) continue;
    if (int error = flk_wait_for(request, &lock, true)) return error;
  }
  return 0;
}

int block(lock_descriptor_t* request) {
  if (!request->is(LockFlags::may_sleep)) return EAGAIN;
  if (int error = link_to_blockers(request)) return error;
  if (!request->waits()) return flk_execute_request(request);
  return flk_check_deadlock(request) ? EDEADLK : flk_wait_execute_request(request);
}

// Marks as candidates all that the request waits for, directly or not, and counts them.
int mark_blockers(lock_descriptor_t* request) {
  int count = 0;
  request->l_stack = nullptr;
  for (lock_descriptor_t* top = request; top != nullptr;) {
    for (edge_t& link : out_edges(*std::exchange(top, top->l_stack))) {
      if (link.to_vertex->is(LockFlags::candidate)) continue;
      link.to_vertex->l_state |= LockFlags::candidate;
      link.to_vertex->l_stack = std::exchange(top, link.to_vertex);
      count++;
    }
  }
  return count;
}

}  // namespace

int flk_process_request(lock_descriptor_t* request) {
  const bool reading = request->l_type == LockType::read;
  for (lock_descriptor_t& lock : active_on(request->l_vnode)) {
    if (lock.blocks(*request)) return block(request);
    if (reading && lock.same_owner(*request) && lock.covers(*request)) return flk_execute_request(request);
  }

  lock_descriptor_t* oldest = nullptr;
  bool blocked = false;
  for (lock_descriptor_t& sleeper : sleeping_on(request->l_graph, request->l_vnode)) {
    oldest = &sleeper;
    if (!sleeper.blocks(*request)) continue;
    if (reading || sleeper.l_status == LockStatus::granted) return block(request);
    blocked = true;
  }
  return blocked ? overtake_sleepers(request, oldest) : flk_execute_request(request);
}

int flk_execute_request(lock_descriptor_t* request) {
  flk_set_state(request, LockStatus::starting);
  if (request->is(LockFlags::io_check)) return 0;

  for (lock_descriptor_t& lock : active_on(request->l_vnode)) {
    if (lock.same_owner(*request) && !flk_relation(&lock, request)) break;
  }
  if (request->l_type != LockType::unlock) flk_insert_active_lock(request);
  return 0;
}

// Those that wait for the request may have relied on it for their paths to what it waits for.
void flk_cancel_sleeping_lock(lock_descriptor_t* request) {
  const KmemBuffer<lock_descriptor_t*> blockers(mark_blockers(request));
  int count = 0;
  const auto gather = [&](lock_descriptor_t& lock) {
    if (lock.is(LockFlags::candidate)) blockers[count++] = &lock;
  };
  for (lock_descriptor_t& sleeper : sleeping_on(request->l_graph, request->l_vnode)) gather(sleeper);
  for (lock_descriptor_t& lock : active_on(request->l_vnode)) gather(lock);

  flk_detach_waiters(request);
  flk_remove_sleeping_lock(request);
  Candidates{blockers.get(), count}.connect_waiters_of(request, true);

  for (edge_t& link : out_edges(*request)) {
    flk_update_proc_graph(&link, true);
    flk_drop_edge(&link);
  }
  flk_wakeup(request, false);
  flk_set_state(request, LockStatus::dead);
  flk_free_lock(request);
}

void flk_release_lock(lock_descriptor_t* lock) {
  flk_delete_active_lock(lock);
  flk_wakeup(lock, true);
  flk_free_lock(lock);
}
