// Record locks, share reservations, and the checks that make either binding on other processes' I/O.
//
// A file system that offers them fills vop_frlock and vop_shrlock with fs_frlock and fs_shrlock, calls cleanlocks and
// cleanshares on every close, and calls chklock before reading or writing a file in mandatory-locking mode.
// Lock order: v_nbllock, the vnode's read/write lock, then v_lock or a lock graph's mutex.
#pragma once

#include <abi/fcntl.h>
#include <fs/vfs.h>
#include <fs/vnode.h>

struct callb_cpr;

enum class LockCommand : uint32_t {
  query = 0,
  none = 0,
  io_check = 0x1,
  set = 0x2,
  may_sleep = 0x4,
  lock_manager = 0x8,
  cluster_proxy = 0x10,
  mandatory = 0x20,
};
KIVRA_FLAG_SET(LockCommand);

enum class flk_cb_when_t { FLK_BEFORE_SLEEP = 0, FLK_AFTER_SLEEP = 1 };
using enum flk_cb_when_t;

using flk_callback_fn = callb_cpr*(flk_cb_when_t when, void* data);

// A ring of functions to call around the sleep of a lock request.
struct flk_callback {
  flk_callback* cb_next;
  flk_callback* cb_prev;
  flk_callback_fn* cb_callback;
  void* cb_data;
};
using flk_callback_t = flk_callback;

enum class flk_lockmgr_status_t { FLK_LOCKMGR_UP = 0, FLK_WAKEUP_SLEEPERS = 1, FLK_LOCKMGR_DOWN = 2 };
using enum flk_lockmgr_status_t;

enum class flk_nlm_status_t { FLK_NLM_UP = 0, FLK_NLM_SHUTTING_DOWN = 1, FLK_NLM_DOWN = 2, FLK_NLM_UNKNOWN = 3 };
using enum flk_nlm_status_t;

enum class LockLists : uint32_t { none = 0, active = 0x1, sleeping = 0x2 };
KIVRA_FLAG_SET(LockLists);

struct locklist {
  vnode_t* ll_vp;  // held
  flock64_t ll_flock;
  locklist* ll_next;
};
using locklist_t = locklist;

constexpr pid_t LOCK_ANY_PID = -1;
constexpr int LOCK_LEFT_TO_PROXY = -1;  // from reclock: a cluster proxy's request was queued, and its caller waits

// A system id is 0 for a local owner; otherwise a cluster node above a remote system.
constexpr int sysid_node(int32_t sysid) { return static_cast<uint32_t>(sysid) >> 16; }
constexpr int sysid_system(int32_t sysid) { return sysid & 0xffff; }

struct shrlock {
  ShareAccess s_access;
  ShareDeny s_deny;
  int32_t s_sysid;
  pid_t s_pid;
  int s_own_len;
  caddr_t s_owner;  // an opaque token
};

enum class nbl_op_t { NBL_READ = 0, NBL_WRITE = 1, NBL_RENAME = 2, NBL_REMOVE = 3, NBL_READWRITE = 4 };
using enum nbl_op_t;

extern "C" {
void flk_init();  // at start-up, after kmem_init

int reclock(vnode_t* vp, flock64_t* lock, LockCommand command, FileFlags mode, u_offset_t offset,
            flk_callback_t* callbacks);
// The caller holds the vnode's read/write lock for `io` (read or write); it is dropped and retaken.
int chklock(vnode_t* vp, FileFlags io, u_offset_t offset, ssize_t length, FileFlags mode);
void cleanlocks(vnode_t* vp, pid_t pid, int32_t sysid);

int convoff(vnode_t* vp, flock64_t* lock, int whence, offset_t offset);
int flk_convert_lock_data(vnode_t* vp, const flock64_t* lock, u_offset_t* first, u_offset_t* last, offset_t offset);
int flk_check_lock_data(u_offset_t first, u_offset_t last, offset_t limit);
int flock_check(vnode_t* vp, flock64_t* lock, offset_t offset, offset_t limit);
int flock_get_start(vnode_t* vp, const flock64_t* lock, offset_t offset, u_offset_t* start);

void flk_init_callback(flk_callback_t* callback, flk_callback_fn* function, void* data);
void flk_add_callback(flk_callback_t* callback, flk_callback_fn* function, void* data, flk_callback_t* ring);
callb_cpr* flk_invoke_callbacks(flk_callback_t* ring, flk_cb_when_t when);

// Copies of locks, for flk_free_locklist to free.
locklist_t* flk_get_sleeping_locks(int32_t sysid, pid_t pid);
locklist_t* flk_get_active_locks(int32_t sysid, pid_t pid);
locklist_t* flk_active_locks_for_vp(vnode_t* vp);
locklist_t* flk_active_nbmand_locks_for_vp(vnode_t* vp);
locklist_t* flk_active_nbmand_locks(pid_t pid);
void flk_free_locklist(locklist_t* list);

// For the network lock manager and the cluster.
bool flk_has_remote_locks(vnode_t* vp);
bool flk_sysid_has_locks(int32_t sysid, LockLists which);
void flk_set_lockmgr_status(flk_lockmgr_status_t status);
bool cl_flk_has_remote_locks_for_nlmid(vnode_t* vp, int node);
void cl_flk_set_nlm_status(int node, flk_nlm_status_t status);
void cl_flk_change_nlm_state_to_unknown(int node);
void cl_flk_remove_locks_by_sysid(int32_t sysid);
void cl_flk_delete_wyfs_locks(vfs_t* vfsp, int node);

int add_share(vnode_t* vp, const shrlock* request);
int del_share(vnode_t* vp, const shrlock* request);
void cleanshares(vnode_t* vp, pid_t pid);
bool shr_has_remote_shares(vnode_t* vp, int32_t sysid);
bool proc_has_nbmand_share_on_vp(vnode_t* vp, pid_t pid);
bool share_blocks_lock(vnode_t* vp, const flock64_t* lock);
bool lock_blocks_share(vnode_t* vp, const shrlock* share);
int wait_for_share(vnode_t* vp, const flock64_t* lock);

// The critical region keeps new locks and shares out between a conflict test and the I/O that it permits.
void nbl_start_crit(vnode_t* vp, RwMode mode);
void nbl_end_crit(vnode_t* vp);
bool nbl_in_crit(vnode_t* vp);
int nbl_svmand(vnode_t* vp, cred* cr, bool* all_locks_bind);
bool nbl_conflict(vnode_t* vp, nbl_op_t op, u_offset_t offset, u_offset_t length, bool all_locks_bind);
bool nbl_lock_conflict(vnode_t* vp, nbl_op_t op, u_offset_t offset, u_offset_t length, bool all_locks_bind);
bool nbl_share_conflict(vnode_t* vp, nbl_op_t op);
nbl_op_t nbl_lock_to_op(LockType type);
int nbl_check_io(vnode_t* vp, nbl_op_t op, u_offset_t offset, u_offset_t length, cred* cr);  // see MandatoryRegion
int nbl_check_resize(vnode_t* vp, u_offset_t size);

inline bool nbl_need_check(const vnode_t* vp) {
  return vp->v_vfsp != nullptr && has(vp->v_vfsp->vfs_flag, VfsFlags::mandatory_locks);
}
}

// Set-group-id without group execute: every record lock of the file binds all readers and writers.
inline bool has_mandatory_mode(const vnode_t* vp, mode_t mode) {
  return vp->v_type == VREG && (mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

// The critical region, entered as reader at most once and left at the end of the scope. It holds the vnode meanwhile.
class MandatoryRegion : Immovable {
 public:
  ~MandatoryRegion() {
    if (vp_) nbl_end_crit(vp_.get());
  }

  // Enters when the vnode's file system is mounted with mandatory locks, and says whether it did.
  bool enter(vnode_t* vp) {
    if (!nbl_need_check(vp)) return false;
    vp_ = VnodeRef::share(vp);
    nbl_start_crit(vp, RwMode::reader);
    return true;
  }

  // Enters, and gives EACCES when another process's lock or share forbids the transfer.
  int admit_io(vnode_t* vp, nbl_op_t op, u_offset_t offset, u_offset_t length, cred* cr) {
    return enter(vp) ? nbl_check_io(vp, op, offset, length, cr) : 0;
  }
  // The same for a change of size, which writes everything between the old end and the new.
  int admit_resize(vnode_t* vp, u_offset_t size) { return enter(vp) ? nbl_check_resize(vp, size) : 0; }

 private:
  VnodeRef vp_;
};
