// Mounted file systems, their options, and the switch of file-system types.
//
// Lock order: a mount point's lock (vn_vfswlock), the vfs lock, vfslist, a hash chain's lock. vfssw_lock is never held
// across a file system's operation or the loading of a module.
#pragma once

#include <abi/mount.h>
#include <abi/stat.h>
#include <fs/vnode.h>
#include <kplt/mutex.h>
#include <kplt/rwlock.h>
#include <os/sync/semaphore.h>

enum class VfsFlags : uint32_t {
  none = 0,
  read_only = 0x1,
  unlisted = 0x2,  // not shown in the mount table
  no_setuid = 0x8,
  remounting = 0x10,
  no_truncation = 0x20,
  removable = 0x40,  // removing the mount point by name unmounts it
  unmounted = 0x100,
  mandatory_locks = 0x200,
  attributes = 0x400,
  cluster_proxy = 0x2000,
};
KIVRA_FLAG_SET(VfsFlags);

enum class SyncFlags : int16_t {
  none = 0,
  attributes = 0x1,  // cached attributes only
  closing = 0x2,
  swap = 0x4,  // anonymous pages too
};
KIVRA_FLAG_SET(SyncFlags);

enum class RootAction { mount = 0, remount = 1, unmount = 2 };

struct fsid_t {
  int32_t val[2];  // the device, and the type
  bool operator==(const fsid_t&) const = default;
};

enum class OptionFlags : int32_t {
  none = 0,
  set = 0x1,
  hidden = 0x2,
  has_value = 0x4,
  ignored = 0x8,  // unless forced
  tag = 0x10,
  empty = 0x20,
};
KIVRA_FLAG_SET(OptionFlags);

enum class SetOptionFlags : int32_t { none = 0, not_forced = 0x1, show = 0x2, hide = 0x4, create = 0x8 };
KIVRA_FLAG_SET(SetOptionFlags);

struct mntopt {
  const char* mo_name = nullptr;
  const char* const* mo_cancel = nullptr;  // options that setting this one clears; ends with null
  const char* mo_arg = nullptr;
  OptionFlags mo_flags = OptionFlags::none;
  void* mo_data = nullptr;  // the file system's
};
using mntopt_t = mntopt;

struct mntopts {
  int mo_count;
  mntopt_t* mo_list;
};
using mntopts_t = mntopts;

// The options that the mount call itself acts on, as the first entries of a type's own list.
constexpr const char* CANCELS_RO[] = {"ro", nullptr};
constexpr const char* CANCELS_RW[] = {"rw", nullptr};
constexpr const char* CANCELS_SUID[] = {"suid", nullptr};
constexpr const char* CANCELS_NOSUID[] = {"nosuid", nullptr};
constexpr const char* CANCELS_NBMAND[] = {"nbmand", nullptr};
constexpr const char* CANCELS_NONBMAND[] = {"nonbmand", nullptr};
// clang-format off
#define GENERIC_MOUNT_OPTIONS                             \
  {"remount"},                                            \
  {"ro", CANCELS_RW}, {"rw", CANCELS_RO},                 \
  {"suid", CANCELS_NOSUID}, {"nosuid", CANCELS_SUID},     \
  {"nbmand", CANCELS_NONBMAND}, {"nonbmand", CANCELS_NBMAND}
// clang-format on

struct vfsops;

struct vfs {
  vfs* vfs_next;
  const vfsops* vfs_op;
  vnode_t* vfs_vnodecovered;
  VfsFlags vfs_flag;
  uint32_t vfs_bsize;
  int vfs_fstype;
  struct vfssw* vfs_type;  // referenced, so that vfs_op outlives the last hold; null in a static vfs
  fsid_t vfs_fsid;
  void* vfs_data;
  dev_t vfs_dev;
  uint32_t vfs_bcount;
  uint16_t vfs_nsubmounts;
  vfs* vfs_list;
  vfs* vfs_hash;
  ksema_t vfs_reflock;
  uint32_t vfs_count;
  mntopts_t vfs_mntopts;
  char* vfs_resource;
  char* vfs_mntpt;
  time_t vfs_mtime;
};
using vfs_t = vfs;

extern "C" {
int fs_sync(vfs_t* vfsp, SyncFlags flags, cred* cr);
void fs_freevfs(vfs_t* vfsp);
}

// The core checks no privilege: vfs_mount and vfs_unmount do. vfs_sync with a null vfs means all of the type.
// vfs_freevfs frees what hangs on vfs_data, never the vfs itself.
struct vfsops {
  int (*vfs_mount)(vfs_t* vfsp, vnode_t* mount_point, mounta* request, cred* cr) = fs_nosys;
  int (*vfs_unmount)(vfs_t* vfsp, MountFlags flags, cred* cr) = fs_nosys;
  int (*vfs_root)(vfs_t* vfsp, vnode_t** root) = fs_nosys;
  int (*vfs_statvfs)(vfs_t* vfsp, struct statvfs64* status) = fs_nosys;
  int (*vfs_sync)(vfs_t* vfsp, SyncFlags flags, cred* cr) = fs_sync;
  int (*vfs_vget)(vfs_t* vfsp, vnode_t** result, fid_t* id) = fs_nosys;
  int (*vfs_mountroot)(vfs_t* vfsp, RootAction why) = fs_nosys;
  int (*vfs_reserved)(vfs_t* vfsp) = fs_nosys;
  void (*vfs_freevfs)(vfs_t* vfsp) = fs_freevfs;
};

enum class FsTypeFlags : int32_t {
  none = 0,
  has_options = 0x1,         // vsw_optproto lists them
  remounts_read_only = 0x2,  // a remount can make a writable mount read-only
};
KIVRA_FLAG_SET(FsTypeFlags);

// A type is free (empty name), named, or installed (it has operations). `vfssw` is also the table: write
// `struct vfssw` or vfssw_t.
struct vfssw {
  const char* vsw_name = "";
  int (*vsw_init)(struct vfssw* entry, int index) = nullptr;
  const vfsops* vsw_vfsops = nullptr;
  FsTypeFlags vsw_flag = FsTypeFlags::none;
  mntopts_t* vsw_optproto = nullptr;
  uint32_t vsw_count = 0;  // a referenced type's module stays loaded
  kmutex_t vsw_lock{};     // guards vsw_count
};
using vfssw_t = struct vfssw;

struct pollhead;

extern "C" {
extern vfs_t* rootvfs;    // heads the list of mounted file systems
extern vnode_t* rootdir;  // null until the root is mounted
extern vfs_t EIO_vfs;     // to stand in for a vfs that can no longer be used
extern const vfsops EIO_vfsops;
extern const vfsops vfs_strayops;
extern mntopts_t vfs_mntopts;  // the options that every type understands
extern pollhead vfs_pollhd;

// The type switch. The look-ups return a referenced entry, or null.
extern vfssw_t vfssw[];
extern const int nfstype;
extern krwlock_t vfssw_lock;
void vfsinit();                                 // at start-up, after mod_setup and the vm initialisers
vfssw_t* vfs_getvfssw(const char* name);        // loads the module when need be
vfssw_t* vfs_getvfsswbyname(const char* name);  // vfssw_lock is held
vfssw_t* allocate_vfssw(const char* name);      // vfssw_lock is held as writer
vfssw_t* vfs_getvfsswbyvfsops(const vfsops* ops);
void vfs_refvfssw(vfssw_t* type);
void vfs_unrefvfssw(vfssw_t* type);
const char* vfs_to_modname(const char* name);

// The list. The look-ups return a held vfs, or null.
void vfs_add(vnode_t* mount_point, vfs_t* vfsp, MountFlags flags);
void vfs_remove(vfs_t* vfsp);  // unlocks it, and drops the list's reference
void vfs_list_add(vfs_t* vfsp);
void vfs_list_remove(vfs_t* vfsp);
void vfs_list_lock();
void vfs_list_unlock();
void vfs_hold(vfs_t* vfsp);
void vfs_rele(vfs_t* vfsp);
vfs_t* getvfs(const fsid_t* id);
vfs_t* vfs_dev2vfsp(dev_t device);
vfs_t* vfs_mntpoint2vfsp(const char* path);
bool vfs_devismounted(dev_t device);
bool vfs_opsinuse(const vfsops* ops);
void vfs_make_fsid(fsid_t* id, dev_t device, int type);
StatvfsFlags vf_to_stf(VfsFlags flags);

// Mounts in progress.
void vfs_addmip(dev_t device, vfs_t* vfsp);
void vfs_delmip(vfs_t* vfsp);
bool vfs_devmounting(dev_t device, vfs_t* vfsp);

// The vfs lock. The forms that do not wait return 0 or EBUSY.
int vfs_lock(vfs_t* vfsp);
int vfs_rlock(vfs_t* vfsp);
void vfs_lock_wait(vfs_t* vfsp);
void vfs_rlock_wait(vfs_t* vfsp);
void vfs_unlock(vfs_t* vfsp);
bool vfs_lock_held(vfs_t* vfsp);

// Mounting. domount returns the vfs held. dounmount's caller holds the mount point's lock, which is always released.
int domount(const char* type_name, mounta* request, vnode_t* mount_point, cred* cr, vfs_t** result);
int dounmount(vfs_t* vfsp, MountFlags flags, cred* cr);
void vfs_mountroot();
void vfs_unmountall();

void vfs_sync(SyncFlags flags);
void vfs_sync_types(SyncFlags flags, cred* cr);  // vfs_sync, without telling the resource-capping module
void sync();
void vfs_syncall();
void vfs_syncprogress();
extern int sync_timeout;
extern volatile int sync_timeleft;  // seconds that the deadman still grants to the sync of a panic

// Option tables.
void vfs_createopttbl(mntopts_t* table, const char* options);
void vfs_copyopttbl(const mntopts_t* from, mntopts_t* to);
void vfs_swapopttbl(mntopts_t* a, mntopts_t* b);
void vfs_freeopttbl(mntopts_t* table);
void vfs_parsemntopts(mntopts_t* table, char* options, bool create);  // writes into the string, and restores it
void vfs_setmntopt(mntopts_t* table, const char* name, const char* value, SetOptionFlags flags);
void vfs_clearmntopt(mntopts_t* table, const char* name);
mntopt_t* vfs_hasopt(const mntopts_t* table, const char* name);
bool vfs_optionisset(const mntopts_t* table, const char* name, const char** value);
int vfs_setoptprivate(mntopts_t* table, const char* name, void* data);  // 1: no such option
int vfs_getoptprivate(const mntopts_t* table, const char* name, void** data);
int vfs_buildoptionstr(const mntopts_t* table, char* buffer, int size);

// The mount table.
int vfs_settag(uint32_t major, uint32_t minor, const char* mount_point, const char* tag, cred* cr);
int vfs_clrtag(uint32_t major, uint32_t minor, const char* mount_point, const char* tag, cred* cr);
void vfs_setresource(vfs_t* vfsp, const char* resource);
void vfs_setmntpoint(vfs_t* vfsp, const char* path);
void vfs_freemnttab(vfs_t* vfsp);
void vfs_mnttab_modtime(timespec* time);
void vfs_mnttab_poll(const timespec* seen, pollhead** head);
void vfs_mnttab_modtimeupd();  // vfslist is held

// The flush daemon: the body of its process, the clock's wake-up, and the semaphore that shutdown takes to stop it.
[[noreturn]] void fsflush();
extern kcondvar_t fsflush_cv;
extern ksema_t fsflush_sema;
// Waits for the end of the daemon's pass, if one is in progress: then none of the holds on files that it took is left,
// and a file that was unlinked meanwhile has been freed. The caller holds no lock of a file system.
void fsflush_await_pass();
}

inline bool vfs_is_read_only(const vfs_t* vfsp) { return has(vfsp->vfs_flag, VfsFlags::read_only); }

// isrofile, inline, for the checks that every change makes: writing to a device or a FIFO does not change the file
// system that names it.
inline bool is_read_only_file(const vnode_t* vp) { return !vn_is_special(vp) && vfs_is_read_only(vp->v_vfsp); }

inline void take_hold(vfs_t* vfsp) { vfs_hold(vfsp); }
inline void drop_hold(vfs_t* vfsp) { vfs_rele(vfsp); }
inline void take_hold(vfssw_t* type) { vfs_refvfssw(type); }
inline void drop_hold(vfssw_t* type) { vfs_unrefvfssw(type); }
