// Share reservations: an opener says what it will do with a file, and what others may not. They hang on the vnode,
// newest first, under v_lock.
#include <fs/flock.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/proc/proc.h>
#include <os/ranges.h>

// Keeps a vnode's share reservations and tells whether an open, a lock or an I/O operation
// collides with them. add_share checks a request and walks the held shares from newest to oldest,
// asking judge about each until one settles the matter; an accepted copy goes on the front.
// del_share takes matching shares off and wakes the sleepers of wait_for_share through v_cv.
// Helpers that walk the list expect v_lock to be held, and the entry points that use them take it.
struct shrlocklist {
  shrlock shr;  // owns its token
  shrlocklist* next;
};

namespace {

enum class Verdict { grant, refuse, go_on };

constexpr Verdict grant_if(bool condition) { return condition ? Verdict::grant : Verdict::refuse; }

bool writes(const shrlock& share) { return has(share.s_access, ShareAccess::write); }
bool only_reads(const shrlock& share) { return share.s_access == ShareAccess::read; }
bool denies(const shrlock& share, ShareDeny what) { return has(share.s_deny, what); }

// The low bits of the two words mean the same.
bool denies_access_of(const shrlock& share, const shrlock& other) {
  return (raw(share.s_deny) & raw(other.s_access)) != 0;
}

bool same_token(const shrlock& a, const shrlock& b) {
  return a.s_own_len == b.s_own_len && memcmp(a.s_owner, b.s_owner, a.s_own_len) == 0;
}

bool same_owner(const shrlock& a, const shrlock& b) {
  return a.s_sysid == b.s_sysid && a.s_pid == b.s_pid && same_token(a, b);
}

// What one existing share says to a new one. The oldest speaks for the file when an ordinary open is involved: such an
// open shares with its owner's others, and otherwise only with readers.
Verdict judge(const vnode_t* vp, const shrlock& held, bool is_oldest, const shrlock& wanted) {
  const bool held_is_ordinary = denies(held, ShareDeny::compatible);
  const bool wanted_is_ordinary = denies(wanted, ShareDeny::compatible);

  if (held_is_ordinary && wanted_is_ordinary) {
    // An ordinary share that writes was let in either as the first or under the owner of the
    // oldest, so meeting one's own writing share settles it early. One's own reading share shows
    // nothing about the oldest, and the walk goes on.
    if (same_owner(held, wanted)) return is_oldest || writes(held) ? Verdict::grant : Verdict::go_on;
    // Between different owners, read against read is granted, while a held read against a wanted
    // read and write is refused.
    return is_oldest ? grant_if(only_reads(held) && only_reads(wanted)) : Verdict::go_on;
  }
  if (wanted_is_ordinary) {
    if (writes(wanted) || writes(held) || denies(held, ShareDeny::read)) return Verdict::refuse;
    return is_oldest ? grant_if(only_reads(held) && isrofile(vp)) : Verdict::go_on;
  }
  if (held_is_ordinary && is_oldest) {
    return grant_if(!writes(wanted) && !writes(held) && !denies(wanted, ShareDeny::read) && isrofile(vp));
  }
  // Both directions count: a held share that denies writing refuses a writer, and a request that
  // denies reading is refused because of a held reader.
  return denies_access_of(held, wanted) || denies_access_of(wanted, held) ? Verdict::refuse : Verdict::go_on;
}

bool may_add(const vnode_t* vp, const shrlock& wanted) {
  for (const shrlocklist& cell : chain<&shrlocklist::next>(vp->v_shrlocks)) {
    const Verdict verdict = judge(vp, cell.shr, cell.next == nullptr, wanted);
    if (verdict != Verdict::go_on) return verdict == Verdict::grant;
  }
  // Reached when the list is empty or no share gave a final answer.
  return true;
}

bool is_well_formed(const shrlock& share) {
  if (!any(share.s_access) && sysid_system(share.s_sysid) == 0) return false;
  return !has(share.s_access, ~(ShareAccess::read | ShareAccess::write)) &&
         !denies(share, ~(ShareDeny::read | ShareDeny::write | ShareDeny::compatible | ShareDeny::mandatory));
}

shrlocklist* copy_of(const shrlock& share) {
  auto* const cell = kmem_new<shrlocklist>();
  cell->shr = share;
  // The struct copy brought the requester's pointer along. The cell needs a buffer of its own,
  // because free_cell will free it.
  cell->shr.s_owner = KmemBuffer<char>(share.s_own_len).release();
  memcpy(cell->shr.s_owner, share.s_owner, share.s_own_len);
  // The compatible flag displaces the others: compatible with mandatory is stored as compatible
  // alone, and is_local_and_mandatory then passes the share over.
  if (denies(share, ShareDeny::compatible)) cell->shr.s_deny = ShareDeny::compatible;
  return cell;
}

void free_cell(shrlocklist* cell) {
  if (cell->shr.s_own_len != 0) kmem_free(cell->shr.s_owner, cell->shr.s_own_len);
  kmem_delete(cell);
}

// A request without a token names a process, a remote system, a cluster node, or a process of a node.
bool is_named_by(const shrlock& share, const shrlock& request) {
  if (request.s_sysid == 0) return share.s_pid == request.s_pid;
  if (sysid_node(request.s_sysid) == 0) return share.s_sysid == request.s_sysid;
  // A sysid with both a node and a system part has to match whole, and a request that gives a pid
  // as well matches nothing.
  if (sysid_system(request.s_sysid) != 0) return request.s_pid == 0 && share.s_sysid == request.s_sysid;
  return sysid_node(share.s_sysid) == sysid_node(request.s_sysid) &&
         (request.s_pid == 0 || share.s_pid == request.s_pid);
}

// v_lock is held.
template <typename Match>
bool any_share(const vnode_t* vp, Match matches) {
  for (const shrlocklist& cell : chain<&shrlocklist::next>(vp->v_shrlocks)) {
    if (matches(cell.shr)) return true;
  }
  return false;
}

bool is_local_and_mandatory(const shrlock& share) { return share.s_sysid == 0 && denies(share, ShareDeny::mandatory); }

bool forbids(const shrlock& share, nbl_op_t op) {
  switch (op) {
    case NBL_READ: return denies(share, ShareDeny::read);
    case NBL_WRITE: return denies(share, ShareDeny::write);
    case NBL_READWRITE: return denies(share, ShareDeny::read | ShareDeny::write);
    // An operation that is neither reading nor writing is forbidden by a share whatever it denies,
    // even if it denies nothing but is mandatory.
    default: return true;
  }
}

// v_lock is held.
bool others_forbid(const vnode_t* vp, nbl_op_t op) {
  const pid_t caller = pid_of(curproc());
  return any_share(vp, [=](const shrlock& share) {
    return is_local_and_mandatory(share) && share.s_pid != caller && forbids(share, op);
  });
}

bool others_forbid(const vnode_t* vp, const flock64_t* lock) {
  const bool takes_lock = lock->l_type == LockType::read || lock->l_type == LockType::write;
  return takes_lock && others_forbid(vp, nbl_lock_to_op(lock->l_type));
}

}  // namespace

int add_share(vnode_t* vp, const shrlock* request) {
  if (!is_well_formed(*request)) return EINVAL;
  if (denies(*request, ShareDeny::mandatory) && lock_blocks_share(vp, request)) return EAGAIN;

  // Copied before v_lock is taken, to keep the allocations out from under the mutex; a refused
  // request has to free its copy again.
  shrlocklist* const cell = copy_of(*request);
  MutexGuard guard{vp->v_lock};
  if (!may_add(vp, *request)) {
    free_cell(cell);
    return EAGAIN;
  }
  cell->next = std::exchange(vp->v_shrlocks, cell);
  return 0;
}

int del_share(vnode_t* vp, const shrlock* request) {
  int error = EINVAL;
  MutexGuard guard{vp->v_lock};
  for (shrlocklist& cell : chain_removable<&shrlocklist::next>(vp->v_shrlocks)) {
    if (!same_token(cell.shr, *request) && !(request->s_own_len == 0 && is_named_by(cell.shr, *request))) continue;
    // Sleepers need v_lock to test again, so they cannot run their test before the cell is
    // unlinked.
    if (denies(cell.shr, ShareDeny::mandatory)) cv_broadcast(&vp->v_cv);
    unlink_from_chain<&shrlocklist::next>(vp->v_shrlocks, &cell);
    free_cell(&cell);
    error = 0;
  }
  return error;
}

namespace {

[[gnu::noinline]] void del_process_shares(vnode_t* vp, pid_t pid) {
  const shrlock of_process{.s_pid = pid};
  del_share(vp, &of_process);
}

}  // namespace

// Leaf code where the vnode has no shares, which is the close of most files; otherwise a tail call lets the process's
// shares go.
void cleanshares(vnode_t* vp, pid_t pid) {
  if (read_once(vp->v_shrlocks) != nullptr) del_process_shares(vp, pid);
}

bool shr_has_remote_shares(vnode_t* vp, int32_t sysid) {
  MutexGuard guard{vp->v_lock};
  return any_share(vp, [=](const shrlock& share) {
    // Zero asks about any remote share. Otherwise a sysid with a system part must match exactly,
    // and one without it stands for its whole node.
    if (sysid == 0) return share.s_sysid != 0;
    return sysid_system(sysid) != 0 ? share.s_sysid == sysid : sysid_node(share.s_sysid) == sysid_node(sysid);
  });
}

bool proc_has_nbmand_share_on_vp(vnode_t* vp, pid_t pid) {
  MutexGuard guard{vp->v_lock};
  return any_share(vp, [=](const shrlock& share) { return is_local_and_mandatory(share) && share.s_pid == pid; });
}

bool nbl_share_conflict(vnode_t* vp, nbl_op_t op) {
  MutexGuard guard{vp->v_lock};
  return others_forbid(vp, op);
}

bool share_blocks_lock(vnode_t* vp, const flock64_t* lock) {
  MutexGuard guard{vp->v_lock};
  return others_forbid(vp, lock);
}

// The test and the wait are under one hold of v_lock: a close removes shares without entering the critical region.
int wait_for_share(vnode_t* vp, const flock64_t* lock) {
  for (;;) {
    MutexGuard guard{vp->v_lock};
    if (!others_forbid(vp, lock)) return 0;
    nbl_end_crit(vp);
    // v_lock is held from the test until the sleep begins, so a broadcast from del_share cannot
    // fall in between and be lost.
    const bool woken = cv_wait_sig(&vp->v_cv, &vp->v_lock);
    guard.unlock();
    // v_lock is dropped first because the loop takes it inside the region; waiting for the region
    // while holding it could deadlock. The region is entered again before EINTR too, so the caller
    // is inside it on either return.
    nbl_start_crit(vp, RwMode::writer);
    if (!woken) return EINTR;
  }
}

bool lock_blocks_share(vnode_t* vp, const shrlock* share) {
  if (!denies(*share, ShareDeny::read | ShareDeny::write | ShareDeny::compatible)) return false;
  // A denial of reading must collide with read locks as well, so it probes as a writer. Otherwise
  // write locks alone matter, and a reader's probe finds those. Start and length stay zero, which
  // means the whole file.
  flock64_t whole_file{.l_type = denies(*share, ShareDeny::read) ? LockType::write : LockType::read};
  const int error =
      vp->v_op->vop_frlock(vp, FcntlCommand::query_lock, &whole_file, FileFlags::none, 0, nullptr, nullptr);
  if (error != 0) cmn_err(Severity::warning, "lock_blocks_share: unexpected error (%d)", error);
  // The query changes the type to unlock if nothing is in the way. A failed query counts as a
  // conflict.
  return error != 0 || whole_file.l_type != LockType::unlock;
}
