// Locks and shares that bind other processes: on a mount with "nbmand", a conflicting transfer, rename or removal fails
// at once. Whoever tests is in the vnode's critical region as reader; whoever adds a lock or a share, as writer.
// The default operations for locks and shares are here because they are those writers.
#include <os/log/cmn_err.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>

#include "graph.h"

namespace {

// A read meets no conflict in a read lock, but any other operation does. The last line works
// without adding offset and length, a sum that could wrap: with a lock on bytes 100 to 199, a
// transfer at 50 of 50 bytes gives 100 - 50 < 50, which is false, while 51 bytes reach the lock.
// From 100 on, only the lock's last byte, l_len, matters.
bool lock_blocks_io(const lock_descriptor_t& lock, nbl_op_t op, u_offset_t offset, u_offset_t length) {
  if (op == NBL_READ && lock.l_type == LockType::read) return false;
  return lock.l_start > offset ? lock.l_start - offset < length : offset <= lock.l_len;
}

// A request must not keep transfers out while it sleeps.
callb_cpr* frlock_serialize_blocked(flk_cb_when_t when, void* vp) {
  if (when == FLK_BEFORE_SLEEP) {
    nbl_end_crit(static_cast<vnode_t*>(vp));
  } else {
    // set_lock's guard releases the region on return, so it must be held again, as writer, once
    // the sleep ends.
    nbl_start_crit(static_cast<vnode_t*>(vp), RwMode::writer);
  }
  return nullptr;
}

int set_lock(vnode_t* vp, flock64_t* lock, LockCommand command, FileFlags mode, offset_t offset,
             flk_callback_t* callbacks) {
  if (!nbl_need_check(vp)) return reclock(vp, lock, command, mode, offset, callbacks);

  // Held across both the share test and reclock, so that no share can be added between them.
  RwGuard region{vp->v_nbllock, RwMode::writer};
  if (!has(command, LockCommand::may_sleep)) {
    return share_blocks_lock(vp, lock) ? EAGAIN : reclock(vp, lock, command, mode, offset, callbacks);
  }
  if (int error = wait_for_share(vp, lock)) return error;

  flk_callback_t own;
  flk_add_callback(&own, frlock_serialize_blocked, vp, callbacks);
  const int error = reclock(vp, lock, command, mode, offset, &own);
  // The callback lives in this stack frame, so it must leave the caller's ring before the frame
  // goes.
  own.cb_prev->cb_next = own.cb_next;
  own.cb_next->cb_prev = own.cb_prev;
  return error;
}

// The lock manager wins if both flags are set. None means a local process, which is how fs_frlock
// reads it.
LockCommand source_of(FileFlags mode) {
  if (has(mode, FILE_LOCK_MANAGER)) return LockCommand::lock_manager;
  return has(mode, FILE_CLUSTER_PROXY) ? LockCommand::cluster_proxy : LockCommand::none;
}

bool takes_mandatory_locks(const vnode_t* vp) { return vp->v_type == VREG && nbl_need_check(vp); }

int check_share_request(const vnode_t* vp, FcntlCommand command, const shrlock* share, FileFlags mode) {
  if (command == FcntlCommand::add_share) {
    if (has(share->s_access, ShareAccess::read) && !has(mode, FileFlags::read)) return EBADF;
    if (has(share->s_access, ShareAccess::write) && !has(mode, FileFlags::write)) return EBADF;
    // Only fs_shrlock sets this flag, for add_mandatory_share, after that command has passed its
    // own checks.
    if (has(share->s_deny, ShareDeny::mandatory)) return EINVAL;
  } else if (command == FcntlCommand::add_mandatory_share) {
    // Shutting out readers takes a file that is open for writing.
    if (has(share->s_deny, ShareDeny::read) && !has(mode, FileFlags::write)) return EBADF;
    if (!takes_mandatory_locks(vp)) return EINVAL;
  }
  return 0;
}

}  // namespace

void nbl_start_crit(vnode_t* vp, RwMode mode) { rw_enter(&vp->v_nbllock, mode); }
void nbl_end_crit(vnode_t* vp) { rw_exit(&vp->v_nbllock); }
bool nbl_in_crit(vnode_t* vp) { return rw_lock_held(&vp->v_nbllock); }

int nbl_svmand(vnode_t* vp, cred_t* cr, bool* all_locks_bind) {
  vattr_t attributes{.va_mask = AttrMask::mode};
  // If this fails, the flag comes out false and va_mode is not looked at.
  const int error = vp->v_op->vop_getattr(vp, &attributes, AttrFlags::none, cr);
  *all_locks_bind = error == 0 && has_mandatory_mode(vp, attributes.va_mode);
  return error;
}

bool nbl_lock_conflict(vnode_t* vp, nbl_op_t op, u_offset_t offset, u_offset_t length, bool all_locks_bind) {
  graph_t* const gp = flk_get_lock_graph(vp, false);
  // Without a graph for the bucket, no lock was ever set on the vnode.
  if (gp == nullptr) return false;
  const pid_t caller = pid_of(curproc());

  MutexGuard guard{gp->gp_mutex};
  for (const lock_descriptor_t& lock : active_on(vp)) {
    const bool binds = all_locks_bind || lock.is(LockFlags::mandatory);
    // The caller's own locks never stop it, and locks with a nonzero l_sysid are passed over.
    const bool is_anothers = lock.l_flock.l_sysid == 0 && lock.l_flock.l_pid != caller;
    if (binds && is_anothers && lock_blocks_io(lock, op, offset, length)) return true;
  }
  return false;
}

bool nbl_conflict(vnode_t* vp, nbl_op_t op, u_offset_t offset, u_offset_t length, bool all_locks_bind) {
  if (nbl_share_conflict(vp, op)) return true;
  // A rename or removal has no byte range, so only shares can stop it.
  return op != NBL_RENAME && op != NBL_REMOVE && nbl_lock_conflict(vp, op, offset, length, all_locks_bind);
}

int nbl_check_io(vnode_t* vp, nbl_op_t op, u_offset_t offset, u_offset_t length, cred_t* cr) {
  bool all_locks_bind;
  if (int error = nbl_svmand(vp, cr, &all_locks_bind)) return error;
  return nbl_conflict(vp, op, offset, length, all_locks_bind) ? EACCES : 0;
}

int nbl_check_resize(vnode_t* vp, u_offset_t size) {
  u_offset_t old_size;
  if (int error = vn_get_size(vp, &old_size, curcred())) return error;
  // Only the bytes between the two sizes change: going from 1000 to 400, or back, tests 600 bytes
  // from 400. Passing false counts just the locks that are themselves mandatory.
  const u_offset_t start = min(size, old_size);
  return nbl_conflict(vp, NBL_WRITE, start, max(size, old_size) - start, false) ? EACCES : 0;
}

// A write lock excludes readers and writers alike, hence NBL_READWRITE. Any other type, unlock
// included, logs a warning and counts as a write.
nbl_op_t nbl_lock_to_op(LockType type) {
  if (type == LockType::read) return NBL_READ;
  if (type == LockType::write) return NBL_READWRITE;
  cmn_err(Severity::warning, "unexpected lock type: %d\n", raw(type));
  return NBL_WRITE;
}

int fs_frlock(vnode_t* vp, FcntlCommand command, flock64_t* lock, FileFlags mode, offset_t offset,
              flk_callback_t* callbacks, cred_t*) {
  if (command == FcntlCommand::has_remote_locks) {
    const int node = sysid_node(lock->l_sysid);
    // The answer goes back in the caller's record: for node 0 it covers the vnode as a whole,
    // otherwise just the node named by l_sysid.
    lock->l_pad[0] = node == 0 ? flk_has_remote_locks(vp) : cl_flk_has_remote_locks_for_nlmid(vp, node);
    return 0;
  }

  LockCommand how = source_of(mode);
  const bool is_local = how == LockCommand::none;
  // A local process cannot name another owner, since its record is overwritten here. The lock
  // manager and the cluster proxy bring their own pid and sysid.
  if (is_local) {
    lock->l_pid = pid_of(curproc());
    lock->l_sysid = 0;
  }
  switch (command) {
    case FcntlCommand::old_query_lock:
    case FcntlCommand::query_lock:  // nothing blocks an unlock, and asking must not carry it out
      return lock->l_type == LockType::unlock ? 0 : reclock(vp, lock, how, mode, offset, callbacks);
    case FcntlCommand::set_mandatory_lock:
      if (!takes_mandatory_locks(vp)) return EINVAL;
      // Requests from the other sources go on as ordinary locks. This command never adds
      // may_sleep, so a conflicting share gives EAGAIN.
      if (is_local && lock->l_type != LockType::unlock) how |= LockCommand::mandatory;
      break;
    case FcntlCommand::set_lock_wait: how |= LockCommand::may_sleep; break;
    case FcntlCommand::set_lock: break;
    default: return EINVAL;
  }
  // The set flag is what tells this from the queries above, which reach reclock without it.
  return set_lock(vp, lock, how | LockCommand::set, mode, offset, callbacks);
}

int fs_shrlock(vnode_t* vp, FcntlCommand command, shrlock* share, FileFlags mode) {
  if (int error = check_share_request(vp, command, share, mode)) return error;

  RwGuard region{vp->v_nbllock, RwMode::writer};
  switch (command) {
    case FcntlCommand::has_remote_locks:
      // The result replaces s_access in the caller's record.
      share->s_access = static_cast<ShareAccess>(shr_has_remote_shares(vp, share->s_sysid));
      return 0;
    case FcntlCommand::remove_share: return del_share(vp, share);
    case FcntlCommand::add_mandatory_share: share->s_deny |= ShareDeny::mandatory; return add_share(vp, share);
    case FcntlCommand::add_share: return add_share(vp, share);
    default: return EINVAL;
  }
}
