// The vnode: one file of one mounted file system, and the operations by which the kernel uses it.
//
// Callers go straight through v_op. The core checks almost no rights: that is each file system's work.
// v_lock guards v_count, v_flag, v_stream and v_shrlocks.
#pragma once

#include <abi/fcntl.h>
#include <abi/poll.h>
#include <abi/stat.h>
#include <fs/buf_flags.h>
#include <fs/pathname.h>
#include <fs/uio.h>
#include <kplt/mutex.h>
#include <kplt/panic.h>
#include <kplt/rwlock.h>
#include <os/held.h>
#include <os/sync/condvar.h>
#include <os/thread/thread.h>
#include <vm/types.h>

struct flk_callback;
struct lock_descriptor;
struct pollhead;
struct shrlock;
struct shrlocklist;
struct stdata;
struct vfs;
struct vnodeops;

enum class vtype { VNON = 0, VREG, VDIR, VBLK, VCHR, VLNK, VFIFO, VDOOR, VPROC, VSOCK, VBAD };
using vtype_t = vtype;
using enum vtype;

enum class VnodeFlags : uint32_t {
  none = 0,
  root = 0x1,  // of its file system
  no_map = 0x4,
  duplicate = 0x8,  // the open is to duplicate the descriptor that v_rdev's minor number names
  no_swap = 0x10,
  no_mount = 0x20,
  swap = 0x40,
  swap_like = 0x80,
  mount_locked = 0x100,  // a mount has used it
  page_walk = 0x400,     // a walk of v_pages is in progress; wait on v_cv
  writable_directory = 0x800,
  executed = 0x1000,
  sorted_pages = 0x10000,  // modified pages come first in v_pages
  swapfs = 0x20000,
};
KIVRA_FLAG_SET(VnodeFlags);

struct vnode {
  kmutex_t v_lock;
  VnodeFlags v_flag;
  uint32_t v_count;
  vfs* v_vfsmountedhere;  // guarded by the mount lock
  const vnodeops* v_op;
  vfs* v_vfsp;  // never null: it has a valid vfs_fstype and vfs_bsize
  stdata* v_stream;
  page* v_pages;
  vnode* v_next;  // the file system's
  vnode* v_prev;
  vtype v_type;
  dev_t v_rdev;
  void* v_data;
  lock_descriptor* v_filocks;  // its first active record lock; guarded by its lock graph's mutex
  shrlocklist* v_shrlocks;
  kcondvar_t v_cv;
  void* v_locality;
  krwlock_t v_nbllock;
};
using vnode_t = vnode;

enum class AttrMask : uint32_t {
  none = 0,
  type = 0x1,
  mode = 0x2,
  uid = 0x4,
  gid = 0x8,
  fsid = 0x10,
  node_id = 0x20,
  links = 0x40,
  size = 0x80,
  access_time = 0x100,
  modify_time = 0x200,
  change_time = 0x400,
  device = 0x800,
  block_size = 0x1000,
  blocks = 0x2000,
  version = 0x4000,
  stat = 0x3fff,
  all = 0x7fff,
};
KIVRA_FLAG_SET(AttrMask);

struct vattr {
  AttrMask va_mask = AttrMask::none;  // which of the rest are wanted, or given
  vtype va_type = VNON;
  mode_t va_mode = 0;  // without the type bits
  uid_t va_uid = 0;
  gid_t va_gid = 0;
  dev_t va_fsid = 0;
  uint64_t va_nodeid = 0;
  uint32_t va_nlink = 0;
  u_offset_t va_size = 0;
  timespec va_atime{};
  timespec va_mtime{};
  timespec va_ctime{};
  dev_t va_rdev = 0;
  uint32_t va_blksize = 0;
  uint64_t va_nblocks = 0;  // of 512 bytes
  uint32_t va_vcode = 0;
};
using vattr_t = vattr;

// A vattr that asks for `wanted`, with every other field zero, for the calls that ask on every use. The clear goes a
// doubleword at a time from a pair of registers held at zero, and is made whole before the mask goes in: the
// compiler's own clear stores single words, as it keeps no such pair, and given the mask in the same initialiser it
// leaves the mask's word out and calls memset for the rest, from 4 bytes past an 8-byte boundary.
[[gnu::always_inline]] inline vattr_t attributes_asking(AttrMask wanted) {
  static_assert(sizeof(vattr_t) % sizeof(uint64_t) == 0 && alignof(vattr_t) == alignof(uint64_t));
  vattr_t attributes;
  uint64_t zero = 0;
  asm("" : "+r"(zero));  // not known to be zero, so that it stays in a pair of registers
  auto* const doublewords = reinterpret_cast<uint64_t*>(&attributes);
#pragma GCC unroll 12
  for (size_t i = 0; i < sizeof(vattr_t) / sizeof(uint64_t); i++) doublewords[i] = zero;
  asm("" : "+m"(attributes));  // the clear is complete here
  attributes.va_mask = wanted;
  return attributes;
}

// The record a new file is made from: its type and mode, every other field zero, cleared the same way.
[[gnu::always_inline]] inline vattr_t attributes_making(vtype type, mode_t mode) {
  vattr_t attributes = attributes_asking(AttrMask::type | AttrMask::mode);
  attributes.va_type = type;
  attributes.va_mode = mode;
  return attributes;
}

enum class AttrFlags : uint32_t {
  none = 0,
  explicit_times = 0x1,  // vop_setattr: the times are the caller's choice, not "now"
  exec = 0x2,            // vop_getattr: on behalf of exec
  hint = 0x8,            // vop_getattr: cached values will do
  real = 0x10,           // vop_getattr: of the file itself, where the vnode stands for another
};
KIVRA_FLAG_SET(AttrFlags);

// These are the owner's bits of a mode.
enum class Access : uint32_t { none = 0, execute = 0x40, write = 0x80, read = 0x100 };
KIVRA_FLAG_SET(Access);

enum class LookupFlags : uint32_t { none = 0, parent_wanted = 0x1, attribute_directory = 0x6 };
KIVRA_FLAG_SET(LookupFlags);

enum class AclMask : uint32_t { none = 0, entries = 0x1, count = 0x2, default_entries = 0x4, default_count = 0x8 };
KIVRA_FLAG_SET(AclMask);

// The arrays that vop_getsecattr returns are the caller's to free.
struct vsecattr {
  AclMask vsa_mask = AclMask::none;
  int vsa_aclcnt = 0;
  aclent_t* vsa_aclentp = nullptr;
  int vsa_dfaclcnt = 0;
  aclent_t* vsa_dfaclentp = nullptr;
};
using vsecattr_t = vsecattr;

// Names a file to its own file system.
struct fid_t {
  uint16_t fid_len;
  char fid_data[64];
};

enum class VnodeLock { reader = 0, writer = 1 };

enum class create { CRCREAT = 0, CRMKNOD = 1, CRMKDIR = 2 };
using create_t = enum create;
using enum create;

enum class vcexcl { NONEXCL = 0, EXCL = 1 };
using enum vcexcl;

enum class rm { RMFILE = 0, RMDIRECTORY = 1 };
using enum rm;

// Operations that any file system may borrow.
extern "C" {
// Of the "not supported" operations, only that of vop_dump is ever recognised by its address: see vn_can_dump.
int fs_nosys(vnode_t* vp, caddr_t address, daddr_t block, int count);
int fs_nosys_map(vnode_t* vp, offset_t offset, as* space, caddr_t* address, size_t length, Prot prot, Prot max_prot,
                 MapFlags flags, cred* cr);
int fs_nosys_addmap(vnode_t* vp, offset_t offset, as* space, caddr_t address, size_t length, Prot prot, Prot max_prot,
                    MapFlags flags, cred* cr);
int fs_nosys_poll(vnode_t* vp, PollEvents events, bool anyyet, PollEvents* revents, pollhead** head);
void fs_rwlock(vnode_t* vp, VnodeLock mode);
void fs_rwunlock(vnode_t* vp, VnodeLock mode);
bool fs_cmp(vnode_t* a, vnode_t* b);
int fs_setfl(vnode_t* vp, FileFlags old_mode, FileFlags new_mode, cred* cr);
void fs_dispose(vnode_t* vp, page* pp, BufFlags flags, bool dont_need, cred* cr);
void fs_nodispose(vnode_t* vp, page* pp, BufFlags flags, bool dont_need, cred* cr);
int fs_frlock(vnode_t* vp, FcntlCommand command, flock64_t* lock, FileFlags mode, offset_t offset,
              flk_callback* callbacks, cred* cr);
int fs_shrlock(vnode_t* vp, FcntlCommand command, shrlock* share, FileFlags mode);
int fs_poll(vnode_t* vp, PollEvents events, bool anyyet, PollEvents* revents, pollhead** head);
int fs_pathconf(vnode_t* vp, PathconfName name, uint32_t* value, cred* cr);
int fs_fab_acl(vnode_t* vp, vsecattr_t* acl, int flags, cred* cr);
int fs_vcode(vnode_t* vp, uint32_t* version);
}

// For any other slot, with that slot's own signature.
template <typename... Arguments>
int fs_nosys(Arguments...) {
  return ENOSYS;
}

// Name the slots that you implement, in this order; every other has a default but vop_inactive.
struct vnodeops {
  int (*vop_open)(vnode_t** vpp, FileFlags mode, cred* cr) = fs_nosys;  // may replace the vnode
  // Called at every close; `count` is the file's reference count before it, so 1 at the last.
  int (*vop_close)(vnode_t* vp, FileFlags mode, int count, offset_t offset, cred* cr) = fs_nosys;
  int (*vop_read)(vnode_t* vp, uio_t* uio, FileFlags io, cred* cr) = fs_nosys;  // both under vop_rwlock
  int (*vop_write)(vnode_t* vp, uio_t* uio, FileFlags io, cred* cr) = fs_nosys;
  int (*vop_ioctl)(vnode_t* vp, int command, intptr_t argument, FileFlags mode, cred* cr, int* result) = fs_nosys;
  int (*vop_setfl)(vnode_t* vp, FileFlags old_mode, FileFlags new_mode, cred* cr) = fs_setfl;
  int (*vop_getattr)(vnode_t* vp, vattr_t* attributes, AttrFlags flags, cred* cr) = fs_nosys;
  int (*vop_setattr)(vnode_t* vp, vattr_t* attributes, AttrFlags flags, cred* cr) = fs_nosys;
  int (*vop_access)(vnode_t* vp, Access access, int flags, cred* cr) = fs_nosys;
  int (*vop_lookup)(vnode_t* directory, const char* name, vnode_t** result, pathname_t* rest, LookupFlags flags,
                    vnode_t* root, cred* cr) = fs_nosys;
  // The name "" means the directory itself. A size in the attributes truncates a file that exists.
  int (*vop_create)(vnode_t* directory, const char* name, vattr_t* attributes, vcexcl exclusive, Access access,
                    vnode_t** result, cred* cr, FileFlags mode) = fs_nosys;
  int (*vop_remove)(vnode_t* directory, const char* name, cred* cr) = fs_nosys;
  int (*vop_link)(vnode_t* directory, vnode_t* vp, const char* name, cred* cr) = fs_nosys;
  int (*vop_rename)(vnode_t* from, const char* old_name, vnode_t* to, const char* new_name, cred* cr) = fs_nosys;
  int (*vop_mkdir)(vnode_t* directory, const char* name, vattr_t* attributes, vnode_t** result, cred* cr) = fs_nosys;
  int (*vop_rmdir)(vnode_t* directory, const char* name, vnode_t* current_directory, cred* cr) = fs_nosys;
  int (*vop_readdir)(vnode_t* vp, uio_t* uio, cred* cr, bool* at_end) = fs_nosys;  // under vop_rwlock
  int (*vop_symlink)(vnode_t* directory, const char* name, vattr_t* attributes, const char* target,
                     cred* cr) = fs_nosys;
  int (*vop_readlink)(vnode_t* vp, uio_t* uio, cred* cr) = fs_nosys;
  int (*vop_fsync)(vnode_t* vp, FileFlags durability, cred* cr) = fs_nosys;
  // Arrives with v_count still 1 and v_lock free: test the count again under the lock.
  void (*vop_inactive)(vnode_t* vp, cred* cr);
  int (*vop_fid)(vnode_t* vp, fid_t* id) = fs_nosys;
  void (*vop_rwlock)(vnode_t* vp, VnodeLock mode) = fs_rwlock;
  void (*vop_rwunlock)(vnode_t* vp, VnodeLock mode) = fs_rwunlock;
  int (*vop_seek)(vnode_t* vp, offset_t old_offset, offset_t* new_offset) = fs_nosys;
  bool (*vop_cmp)(vnode_t* a, vnode_t* b) = fs_cmp;
  int (*vop_frlock)(vnode_t* vp, FcntlCommand command, flock64_t* lock, FileFlags mode, offset_t offset,
                    flk_callback* callbacks, cred* cr) = fs_nosys;
  int (*vop_space)(vnode_t* vp, FcntlCommand command, flock64_t* range, FileFlags mode, offset_t offset,
                   cred* cr) = fs_nosys;
  int (*vop_realvp)(vnode_t* vp, vnode_t** real) = fs_nosys;  // not held
  // Returns the pages share-locked in `list`, which holds `list_bytes` worth and a null. Without a list: read ahead.
  int (*vop_getpage)(vnode_t* vp, u_offset_t offset, size_t length, Prot* prot, page** list, size_t list_bytes, seg* sp,
                     caddr_t address, seg_rw access, cred* cr) = fs_nosys;
  // A length of 0 means to the end of the file.
  int (*vop_putpage)(vnode_t* vp, u_offset_t offset, size_t length, BufFlags flags, cred* cr) = fs_nosys;
  int (*vop_map)(vnode_t* vp, offset_t offset, as* space, caddr_t* address, size_t length, Prot prot, Prot max_prot,
                 MapFlags flags, cred* cr) = fs_nosys_map;
  int (*vop_addmap)(vnode_t* vp, offset_t offset, as* space, caddr_t address, size_t length, Prot prot, Prot max_prot,
                    MapFlags flags, cred* cr) = fs_nosys_addmap;
  int (*vop_delmap)(vnode_t* vp, offset_t offset, as* space, caddr_t address, size_t length, Prot prot, Prot max_prot,
                    MapFlags flags, cred* cr) = fs_nosys;
  int (*vop_poll)(vnode_t* vp, PollEvents events, bool anyyet, PollEvents* revents, pollhead** head) = fs_poll;
  int (*vop_dump)(vnode_t* vp, caddr_t address, daddr_t block, int count) = fs_nosys;
  int (*vop_pathconf)(vnode_t* vp, PathconfName name, uint32_t* value, cred* cr) = fs_pathconf;
  int (*vop_pageio)(vnode_t* vp, page* pages, u_offset_t offset, size_t length, BufFlags flags, cred* cr) = fs_nosys;
  int (*vop_dumpctl)(vnode_t* vp, int action, int* blocks) = fs_nosys;
  void (*vop_dispose)(vnode_t* vp, page* pp, BufFlags flags, bool dont_need, cred* cr) = fs_dispose;
  int (*vop_setsecattr)(vnode_t* vp, vsecattr_t* acl, int flags, cred* cr) = fs_nosys;
  int (*vop_getsecattr)(vnode_t* vp, vsecattr_t* acl, int flags, cred* cr) = fs_fab_acl;
  int (*vop_shrlock)(vnode_t* vp, FcntlCommand command, shrlock* share, FileFlags mode) = fs_nosys;
};
using vnodeops_t = vnodeops;
static_assert(sizeof(vnodeops) == 43 * sizeof(void*));

extern "C" {
extern const vtype iftovt_tab[16];   // by a mode's type bits
extern const mode_t vttoif_tab[11];  // by vtype

void vn_rele(vnode_t* vp);
void vn_rele_stream(vnode_t* vp);     // clears v_stream first
void vn_rele_contended(vnode_t* vp);  // vn_rele, once mutex_claim has found v_lock taken
void vn_hold_contended(vnode_t* vp);  // vn_hold, once mutex_claim has found v_lock taken

// Without `residual`, a short transfer is EIO.
int vn_rdwr(uio_rw direction, vnode_t* vp, void* base, ssize_t length, offset_t offset, uio_seg space, FileFlags io,
            u_offset_t size_limit, cred* cr, ssize_t* residual);
bool isrofile(const vnode_t* vp);
int vn_get_size(vnode_t* vp, u_offset_t* size, cred* cr);
int vpsetattr(vnode_t* vp, vattr_t* attributes, AttrFlags flags);

// By path name. A null start means the current directory. What they return is held.
int vn_open(const char* path, uio_seg space, FileFlags mode, mode_t create_mode, vnode_t** result, create_t why,
            mode_t umask);
int vn_openat(const char* path, uio_seg space, FileFlags mode, mode_t create_mode, vnode_t** result, create_t why,
              mode_t umask, vnode_t* start);
int vn_create(const char* path, uio_seg space, vattr_t* attributes, vcexcl exclusive, Access access, vnode_t** result,
              create_t why, FileFlags mode, mode_t umask);
int vn_createat(const char* path, uio_seg space, vattr_t* attributes, vcexcl exclusive, Access access, vnode_t** result,
                create_t why, FileFlags mode, mode_t umask, vnode_t* start);
int vn_link(const char* from, const char* to, uio_seg space);
int vn_rename(const char* from, const char* to, uio_seg space);
int vn_renameat(vnode_t* from_start, const char* from, vnode_t* to_start, const char* to, uio_seg space);
int vn_remove(const char* path, uio_seg space, rm what);
int vn_removeat(vnode_t* start, const char* path, uio_seg space, rm what);

// A vnode's mount lock: written by whoever mounts on it or removes it, read by whoever crosses it. The forms that do
// not wait return 0 or EBUSY; those that do, 0 or EINTR.
int vn_vfswlock(vnode_t* vp);
int vn_vfsrlock(vnode_t* vp);
int vn_vfslock(vnode_t* vp);
int vn_vfswlock_wait(vnode_t* vp);
int vn_vfsrlock_wait(vnode_t* vp);
void vn_vfsunlock(vnode_t* vp);
bool vn_vfswlock_held(vnode_t* vp);
}

// A hold takes v_lock with mutex_claim and so lets go of it with mutex_exit_adaptive. A lock that is taken already goes
// the whole way, out of line.
inline void vn_hold(vnode_t* vp) {
  if (!mutex_claim(&vp->v_lock)) [[unlikely]]
    return vn_hold_contended(vp);
  vp->v_count++;
  mutex_exit_adaptive(&vp->v_lock);
}

// vn_rele's steps once v_lock is held: the last hold is the file system's to take away. Releases v_lock.
[[gnu::always_inline]] inline void vn_rele_locked(vnode_t* vp) {
  if (vp->v_count == 0) panic("vn_rele: vnode ref count 0");
  const bool last = vp->v_count == 1;
  if (!last) vp->v_count--;
  mutex_exit(&vp->v_lock);
  if (last) vp->v_op->vop_inactive(vp, curcred());
}

// vn_rele in the caller's own frame, for a hold that is most often the last, as a removed name's is. A last hold's
// vop_inactive is an indirect call, which this compiler never makes a tail call, so vn_rele makes it from a frame of
// its own; made from the caller's, the file system's disposal of the vnode, a removal's deepest chain, is one register
// window nearer the trap.
[[gnu::always_inline]] inline void vn_rele_in_frame(vnode_t* vp) {
  if (!mutex_claim(&vp->v_lock)) [[unlikely]]
    return vn_rele_contended(vp);
  vn_rele_locked(vp);
}

inline void take_hold(vnode_t* vp) { vn_hold(vp); }
inline void drop_hold(vnode_t* vp) { vn_rele(vp); }
using VnodeRef = Held<vnode_t>;

inline void vn_set_flags(vnode_t* vp, VnodeFlags flags) {
  mutex_enter(&vp->v_lock);
  vp->v_flag |= flags;
  mutex_exit(&vp->v_lock);
}

inline void vn_clear_flags(vnode_t* vp, VnodeFlags flags) {
  mutex_enter(&vp->v_lock);
  vp->v_flag &= ~flags;
  mutex_exit(&vp->v_lock);
}

// For vop_inactive: true when the last hold is really the last; otherwise it is dropped. The caller holds whatever lock
// its file system finds vnodes under.
inline bool vn_is_last_hold(vnode_t* vp) {
  mutex_enter(&vp->v_lock);
  const bool last = vp->v_count == 1;
  if (!last) vp->v_count--;
  mutex_exit(&vp->v_lock);
  return last;
}

// Whether two vnodes are the same file.
inline bool vn_same(vnode_t* a, vnode_t* b) {
  return a == b || (a != nullptr && b != nullptr && a->v_op == b->v_op && a->v_op->vop_cmp(a, b));
}

inline bool vn_can_dump(const vnode_t* vp) { return vp->v_op->vop_dump != decltype(vnodeops::vop_dump){fs_nosys}; }
// Whether the vnode lies over another, which its realvp gives.
inline bool vn_is_layered(const vnode_t* vp) {
  return vp->v_op->vop_realvp != decltype(vnodeops::vop_realvp){fs_nosys};
}
inline bool vn_is_root(const vnode_t* vp) { return has(vp->v_flag, VnodeFlags::root); }
inline bool vn_is_special(const vnode_t* vp) { return vp->v_type == VBLK || vp->v_type == VCHR || vp->v_type == VFIFO; }

inline vtype vtype_of_mode(mode_t mode) { return iftovt_tab[(mode & S_IFMT) >> 12]; }
inline mode_t mode_of_vtype(vtype type) { return vttoif_tab[static_cast<int>(type)]; }

// A vnode's read/write lock, for a scope.
class [[nodiscard]] VnodeGuard : Immovable {
 public:
  VnodeGuard(vnode_t* vp, VnodeLock mode) : vp_{vp}, mode_{mode} { vp->v_op->vop_rwlock(vp, mode); }
  ~VnodeGuard() { vp_->v_op->vop_rwunlock(vp_, mode_); }

 private:
  vnode_t* vp_;
  VnodeLock mode_;
};
