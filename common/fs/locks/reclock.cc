// What file systems call to set, clear and test record locks, and to clean up after an owner.
#include <os/proc/cred.h>
#include <os/proc/proc.h>

#include "graph.h"

namespace {

// Turns a caller's flock64_t into a descriptor with absolute offsets, then carries it out or
// answers it. reclock() is the way in, and chklock() goes through it to test a transfer:
// describe() fills a descriptor on the stack, then run_in_graph() takes sets and I/O checks, which
// may sleep, while run_at_once() takes queries and unlocks. A descriptor's l_len is the last
// offset covered, whereas l_len in a flock64_t is a length; helpers further down convert between
// the two.
bool is_lock(LockType type) { return type == LockType::read || type == LockType::write; }

// The offset that `whence` counts from.
int origin_of(vnode_t* vp, int whence, offset_t offset, u_offset_t* origin) {
  *origin = whence == SEEK_CUR ? offset : 0;
  if (whence == SEEK_END) return vn_get_size(vp, origin, curcred());
  return whence == SEEK_SET || whence == SEEK_CUR ? 0 : EINVAL;
}

// A negative length runs backwards from the start, which is included.
void apply_length(int64_t length, u_offset_t* first, u_offset_t* last) {
  // From first 100, a length of 10 gives 100 to 109, and -10 gives 91 to 100. A negative length
  // that reaches below 0 wraps first round to a huge offset, which the callers' range tests then
  // refuse.
  if (length >= 0) {
    *last = length == 0 ? TO_THE_END : *first + length - 1;
  } else {
    *last = *first;
    *first += length + 1;
  }
}

LockFlags flags_for(LockCommand command, const flock64_t* record) {
  LockFlags flags = LockFlags::none;
  if (has(command, LockCommand::io_check)) flags |= LockFlags::io_check;
  if (has(command, LockCommand::may_sleep)) flags |= LockFlags::may_sleep;
  if (has(command, LockCommand::lock_manager)) flags |= LockFlags::lock_manager;
  if (has(command, LockCommand::mandatory)) flags |= LockFlags::mandatory;
  if (has(command, LockCommand::cluster_proxy) || sysid_node(record->l_sysid) != 0) flags |= LockFlags::cluster_proxy;
  if (!has(command, LockCommand::set | LockCommand::io_check) && is_lock(record->l_type)) flags |= LockFlags::query;
  return flags;
}

// A remote request's range is absolute, and has been checked by whoever received it.
int describe(lock_descriptor_t* request, vnode_t* vp, const flock64_t* record, LockCommand command, u_offset_t offset) {
  request->l_vnode = vp;
  request->l_type = record->l_type;
  request->l_state = flags_for(command, record);
  request->l_flock = *record;
  // The command is tested here, not l_state: a request that is a proxy only through its sysid
  // still has its range converted and checked.
  if (has(command, LockCommand::lock_manager | LockCommand::cluster_proxy)) {
    request->l_start = record->l_start;
    request->l_len = record->l_len == 0 ? TO_THE_END : request->l_start + record->l_len - 1;
  } else {
    if (int error = flk_convert_lock_data(vp, record, &request->l_start, &request->l_len, offset)) return error;
    if (int error = flk_check_lock_data(request->l_start, request->l_len, LARGE_OFFSET_MAX)) return error;
  }
  return !request->is(LockFlags::lock_manager) || flk_lock_manager_accepts(request) ? 0 : ENOLCK;
}

void report_blocker(const lock_descriptor_t* blocker, const lock_descriptor_t* request, flock64_t* answer) {
  create_flock(blocker, answer);
  if (blocker->l_start > LARGE_OFFSET_MAX && !request->is(LockFlags::lock_manager)) {
    answer->l_start = LARGE_OFFSET_MAX;
    answer->l_len = 0;
  }
}

void flk_get_first_blocking_lock(const lock_descriptor_t* request, flock64_t* answer) {
  for (const lock_descriptor_t& lock : active_on(request->l_vnode)) {
    if (lock.blocks(*request)) return report_blocker(&lock, request, answer);
  }
  answer->l_type = LockType::unlock;
}

// The lock manager withdraws a sleeping request by unlocking its range.
bool flk_canceled(const lock_descriptor_t* request) {
  for (lock_descriptor_t& sleeper : sleeping_on(request->l_graph, request->l_vnode)) {
    if (!sleeper.same_owner(*request) || sleeper.l_start != request->l_start || sleeper.l_len != request->l_len)
      continue;
    // This only ends the wait. The thread asleep in wait_for_lock() removes the request once it
    // has the mutex again, so the descriptor must not be freed here.
    flk_end_sleep(&sleeper, LockStatus::interrupted);
    return true;
  }
  return false;
}

int unlock_system(int32_t sysid) {
  if (sysid == 0) return EINVAL;
  if (!suser(curcred())) return EPERM;
  flk_delete_locks_by_sysid(sysid);
  return 0;
}

// What never enters a graph needs no more than a descriptor on the stack.
int run_at_once(lock_descriptor_t* request, flock64_t* record) {
  // Every graph is visited for this, so it has to come before the guard below: with the mutex of
  // one graph held, a second would be locked.
  if (request->l_type == LockType::unlock_system) return unlock_system(record->l_sysid);
  if (request->l_type != LockType::unlock && !is_lock(request->l_type)) return EINVAL;

  MutexGuard guard{request->l_graph->gp_mutex};
  if (request->is(LockFlags::query)) {
    flk_get_first_blocking_lock(request, record);
  } else if (!request->is(LockFlags::lock_manager) || !flk_canceled(request)) {
    flk_execute_request(request);
  }
  flk_set_state(request, LockStatus::dead);
  return 0;
}

// An I/O check must not sleep with the vnode locked. It takes that lock back before it lets go of the graph, so that no
// record lock comes between the check and the transfer.
int run_in_graph(lock_descriptor_t* request, flock64_t* record) {
  vnode_t* const vp = request->l_vnode;
  const bool io_check = request->is(LockFlags::io_check);
  const VnodeLock mode = request->l_type == LockType::read ? VnodeLock::reader : VnodeLock::writer;
  if (io_check) vp->v_op->vop_rwunlock(vp, mode);

  MutexGuard guard{request->l_graph->gp_mutex};
  // A failed wait passes the request to flk_free_lock() in flk_cancel_sleeping_lock(), yet it is
  // still used below. The flag marks it as in use until flk_process_request() has returned.
  request->l_state |= LockFlags::referenced;
  const int error = flk_process_request(request);
  request->l_state &= ~LockFlags::referenced;
  // The descriptor can live on as an active lock after this call, so it must not keep a pointer to
  // the caller's ring.
  request->l_callbacks = nullptr;

  if (io_check) vp->v_op->vop_rwlock(vp, mode);
  // The request stays in the sleeping queue for the proxy, so this has to return before the branch
  // below, which would free it as failed.
  if (error == LOCK_LEFT_TO_PROXY) return error;
  if (io_check && error == 0) {
    // chklock() reads this as its go-ahead. A passed check never becomes an active lock, but
    // sleepers it overtook may now wait for it, and are woken here.
    record->l_type = LockType::unlock;
    flk_wakeup(request, true);
  }
  // After a successful set the descriptor is the active lock itself and must stay.
  if (io_check || error != 0 || request->is(LockFlags::deleted)) {
    flk_set_state(request, LockStatus::dead);
    flk_free_lock(request);
  }
  return error;
}

}  // namespace

int reclock(vnode_t* vp, flock64_t* record, LockCommand command, FileFlags mode, u_offset_t offset,
            flk_callback_t* callbacks) {
  const bool enters_graph = is_lock(record->l_type) && has(command, LockCommand::set | LockCommand::io_check);
  const FileFlags needed = record->l_type == LockType::read ? FileFlags::read : FileFlags::write;
  // A read lock needs read access in mode and a write lock needs write access. I/O checks are
  // exempt, which lets chklock() pass no mode.
  if (enters_graph && has(command, LockCommand::set) && !has(mode, needed)) return EBADF;

  lock_descriptor_t request{};
  if (int error = describe(&request, vp, record, command, offset)) return error;
  request.l_graph = flk_get_lock_graph(vp, true);
  request.l_callbacks = callbacks;

  lock_descriptor_t* const lasting = enters_graph ? flk_get_lock() : &request;
  *lasting = request;
  flk_init_lock(lasting);
  return enters_graph ? run_in_graph(lasting, record) : run_at_once(lasting, record);
}

// Call this with the vnode's vop_rwlock held, as reader for a read and as writer for a write,
// since run_in_graph() lets go of it and takes it back in that mode. A length of 0 tests
// everything from offset to the end.
int chklock(vnode_t* vp, FileFlags io, u_offset_t offset, ssize_t length, FileFlags mode) {
  flock64_t record{.l_type = has(io, FileFlags::write) ? LockType::write : LockType::read,
                   .l_whence = SEEK_SET,
                   .l_start = static_cast<offset_t>(offset),
                   .l_len = length,
                   .l_pid = pid_of(curproc())};
  const bool may_wait = !has(mode, FileFlags::no_delay | FileFlags::non_block);
  const LockCommand command = LockCommand::io_check | (may_wait ? LockCommand::may_sleep : LockCommand::none);
  if (int error = reclock(vp, &record, command, FileFlags::none, offset, nullptr)) return error;
  return record.l_type == LockType::unlock ? 0 : EAGAIN;
}

namespace {

// A cancelled request takes itself out of the graph when its thread runs.
[[gnu::noinline]] void clean_graph_locks(graph_t* gp, vnode_t* vp, pid_t pid, int32_t sysid) {
  const auto is_owners = [=](const lock_descriptor_t& lock) {
    return lock.l_flock.l_sysid == sysid && (pid == LOCK_ANY_PID || lock.l_flock.l_pid == pid);
  };

  MutexGuard guard{gp->gp_mutex};
  // The waits end first: releasing a lock could otherwise grant a sleeping request of the same
  // owner, which would become an active lock only when its thread runs, after this clean-up.
  for (lock_descriptor_t& sleeper : sleeping_on(gp, vp)) {
    if (is_owners(sleeper)) flk_end_sleep(&sleeper, LockStatus::cancelled);
  }
  for (lock_descriptor_t& lock : active_on(vp)) {
    if (is_owners(lock)) flk_release_lock(&lock);
  }
}

}  // namespace

// Leaf code where the vnode's bucket has no graph (no lock was ever asked for in it, so there is nothing to clean),
// which is the close of most files; otherwise a tail call does the clean-up under the graph's mutex.
void cleanlocks(vnode_t* vp, pid_t pid, int32_t sysid) {
  if (graph_t* const gp = existing_lock_graph(vp)) clean_graph_locks(gp, vp, pid, sysid);
}

void create_flock(const lock_descriptor_t* lock, flock64_t* record) {
  record->l_type = lock->l_type;
  record->l_whence = SEEK_SET;
  record->l_start = lock->l_start;
  // The inverse of apply_length(): 100 to 109 gives 10, and a lock to the end gives 0.
  record->l_len = lock->l_len == TO_THE_END ? 0 : lock->l_len - lock->l_start + 1;
  record->l_sysid = lock->l_flock.l_sysid;
  record->l_pid = lock->l_flock.l_pid;
}

int flock_get_start(vnode_t* vp, const flock64_t* record, offset_t offset, u_offset_t* start) {
  // A negative l_start relies on unsigned wrap: origin 100 and l_start -30 give 70. A sum below 0
  // turns into a huge offset, which the callers have to refuse.
  const int error = origin_of(vp, record->l_whence, offset, start);
  *start += record->l_start;
  return error;
}

int flk_convert_lock_data(vnode_t* vp, const flock64_t* record, u_offset_t* first, u_offset_t* last, offset_t offset) {
  if (int error = flock_get_start(vp, record, offset, first)) return error;
  apply_length(record->l_len, first, last);
  return 0;
}

int flk_check_lock_data(u_offset_t first, u_offset_t last, offset_t limit) {
  const auto highest = static_cast<u_offset_t>(limit);
  return first <= highest && first <= last && (last <= highest || last == TO_THE_END) ? 0 : EINVAL;
}

// An unlock that reaches the last offset its caller can name is taken to mean "to the end".
int flock_check(vnode_t* vp, flock64_t* record, offset_t offset, offset_t limit) {
  const auto highest = static_cast<u_offset_t>(limit);
  u_offset_t origin;
  if (int error = origin_of(vp, record->l_whence, offset, &origin)) return error;
  // Compared by subtraction, so that the sum is not formed before it is known to fit: with limit
  // 1000 and origin 400, an l_start of 601 is refused.
  if (record->l_whence != SEEK_SET && record->l_start > static_cast<offset_t>(highest - origin)) return EOVERFLOW;

  u_offset_t first = origin + record->l_start;
  if (first > highest) return EINVAL;
  // With limit 1000 and first 990, the longest length that fits is 11, for 990 to 1000.
  if (record->l_len > 0 && static_cast<u_offset_t>(record->l_len) > highest - first + 1) return EOVERFLOW;

  u_offset_t last;
  apply_length(record->l_len, &first, &last);
  if (record->l_len > 0 && record->l_type == LockType::unlock && last == highest) record->l_len = 0;
  return first <= highest && first <= last ? 0 : EINVAL;
}

int convoff(vnode_t* vp, flock64_t* record, int whence, offset_t offset) {
  u_offset_t start;
  u_offset_t origin;
  if (int error = flock_get_start(vp, record, offset, &start)) return error;
  if (static_cast<offset_t>(start) < 0) return EINVAL;
  if (int error = origin_of(vp, whence, offset, &origin)) return error;
  // The record is written only once both origins are known, so an error leaves it as it was. For
  // example, SEEK_CUR with l_start 50 at position 300 is offset 350, and against SEEK_END in a
  // file of 1000 bytes becomes -650.
  record->l_start = start - origin;
  record->l_whence = whence;
  return 0;
}

void flk_init_callback(flk_callback_t* callback, flk_callback_fn* function, void* data) {
  *callback = {callback, callback, function, data};
}

void flk_add_callback(flk_callback_t* callback, flk_callback_fn* function, void* data, flk_callback_t* ring) {
  flk_init_callback(callback, function, data);
  if (ring == nullptr) return;
  // Inserting before the head makes it the last of the ring, so before a sleep callbacks run in
  // the order they were added.
  ring_insert_before<&flk_callback_t::cb_next, &flk_callback_t::cb_prev>(ring, callback);
}

// What was done first before the sleep is undone last after it.
callb_cpr* flk_invoke_callbacks(flk_callback_t* callbacks, flk_cb_when_t when) {
  callb_cpr* result = nullptr;
  const auto call = [&](const flk_callback_t& callback) {
    if (callb_cpr* checkpoint = callback.cb_callback(when, callback.cb_data)) result = checkpoint;
  };
  if (when == FLK_BEFORE_SLEEP) {
    for (const flk_callback_t& callback : ring<&flk_callback::cb_next>(callbacks)) call(callback);
  } else if (callbacks != nullptr) {
    for (const flk_callback_t& callback : ring<&flk_callback::cb_prev>(callbacks->cb_prev)) call(callback);
  }
  return result;
}
