// The list of mounted file systems, oldest first; their hash by id; and the devices whose mount is in progress.
//
// The list has a reference to each of its members. vfslist comes before a hash chain's lock.
#include <fs/poll.h>
#include <kplt/atomic.h>
#include <os/guards.h>
#include <os/lib/misc.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>

#include "local.h"

namespace {
// Static, because rootvfs points at it before anything is mounted. It stays at the head of the
// list, and vfs_remove panics rather than take it off.
vfs_t root;
}

extern "C" {
int vfshsz = 512;  // a power of two
kmutex_t vfslist;
}

vfs_t* rootvfs = &root;
vnode_t* rootdir;

namespace {

vfs_t** rvfs_head;
kmutex_t* rvfs_lock;

struct ipmnt {
  ipmnt* mip_next;
  dev_t mip_dev;
  vfs_t* mip_vfsp;
};

kmutex_t vfs_miplist_mutex;
ipmnt* vfs_miplist;

uint32_t chain_of(const fsid_t& id) {
  // The mask works as a remainder because the size is a power of two: with 512 chains, an id of
  // {513, 3} sums to 516 and lands in chain 4. A listed file system must keep its id, or
  // vfs_list_remove would search the wrong chain.
  return (static_cast<uint32_t>(id.val[0]) + static_cast<uint32_t>(id.val[1])) & (vfshsz - 1);
}

template <auto Link, typename T>
void append(T*& head, T* element) {
  T** end = &head;
  while (*end != nullptr) end = &((*end)->*Link);
  element->*Link = nullptr;
  *end = element;
}

vfs_t* held(vfs_t* vfsp) {
  if (vfsp != nullptr) vfs_hold(vfsp);
  return vfsp;
}

// vfslist is held.
template <typename Match>
vfs_t* first_mounted(Match matches) {
  for (vfs_t& mounted : mounted_file_systems()) {
    if (matches(mounted)) return &mounted;
  }
  return nullptr;
}

vfs_t* mounted_from(dev_t device) {
  return first_mounted([=](const vfs_t& mounted) { return mounted.vfs_dev == device; });
}

}  // namespace

void vfs_hash_init() {
  rvfs_head = kmem_new_array<vfs_t*>(vfshsz);
  rvfs_lock = kmem_new_array<kmutex_t>(vfshsz);
}

void vfs_construct(vfs_t* vfsp, const vfsops* ops) {
  vfsp->vfs_op = ops;
  sema_init(&vfsp->vfs_reflock, 1);
}

// Does not look at the count and does not call vfs_freevfs. vfs_rele makes that call first;
// mount_new comes here directly when the file system refused the mount.
void vfs_destroy(vfs_t* vfsp) {
  sema_destroy(&vfsp->vfs_reflock);
  if (vfsp->vfs_type != nullptr) vfs_unrefvfssw(vfsp->vfs_type);
  kmem_delete(vfsp);
}

void vfs_hold(vfs_t* vfsp) { atomic_add_32(&vfsp->vfs_count, 1); }

void vfs_rele(vfs_t* vfsp) {
  ASSERT(vfsp->vfs_count != 0);
  // EIO_vfs is left alone even when its count reaches zero.
  if (atomic_add_32_nv(&vfsp->vfs_count, -1) != 0 || vfsp == &EIO_vfs) return;
  vfsp->vfs_op->vfs_freevfs(vfsp);
  vfs_destroy(vfsp);
}

void vfs_list_lock() { mutex_enter(&vfslist); }
void vfs_list_unlock() { mutex_exit(&vfslist); }

void vfs_list_add(vfs_t* vfsp) {
  const uint32_t index = chain_of(vfsp->vfs_fsid);
  {
    MutexGuard list_guard{vfslist};
    MutexGuard chain_guard{rvfs_lock[index]};
    // The root is already the head. Appending it would make its vfs_next point to itself, and
    // walks of the list would not end.
    if (vfsp != &root) append<&vfs::vfs_next>(rootvfs, vfsp);
    append<&vfs::vfs_hash>(rvfs_head[index], vfsp);
    vfs_mnttab_modtimeupd();
  }
  vfs_mnttab_wake();
}

void vfs_list_remove(vfs_t* vfsp) {
  const uint32_t index = chain_of(vfsp->vfs_fsid);
  bool listed;
  {
    MutexGuard list_guard{vfslist};
    MutexGuard chain_guard{rvfs_lock[index]};
    if (!unlink_from_chain<&vfs::vfs_hash>(rvfs_head[index], vfsp)) {
      cmn_err(Severity::warning, "vfs_list_remove: vfs not found in hash");
    }
    // The search starts behind the root, so the root cannot be unlinked here. The panic for a
    // missing entry waits until both locks are released.
    listed = unlink_from_chain<&vfs::vfs_next>(rootvfs->vfs_next, vfsp);
    vfs_mnttab_modtimeupd();
  }
  vfs_mnttab_wake();
  if (!listed) panic("vfs_list_remove: vfs not found");
}

void vfs_add(vnode_t* mount_point, vfs_t* vfsp, MountFlags flags) {
  // This is the reference that belongs to the list; vfs_remove gives it back.
  vfs_hold(vfsp);
  vfs_set_flag(vfsp, VfsFlags::read_only, has(flags, MountFlags::read_only));
  vfs_set_flag(vfsp, VfsFlags::no_setuid, has(flags, MountFlags::no_setuid));
  vfs_set_flag(vfsp, VfsFlags::unlisted, has(flags, MountFlags::unlisted));
  vfs_list_add(vfsp);

  vfsp->vfs_vnodecovered = mount_point;
  if (mount_point != nullptr) {
    vn_hold(mount_point);
    mount_point->v_vfsmountedhere = vfsp;
  }
}

void vfs_remove(vfs_t* vfsp) {
  if (vfsp == rootvfs) panic("vfs_remove: unmounting root");
  vfs_list_remove(vfsp);

  // The mount point must not be null here. dounmount sees to that by sending a file system that
  // covers nothing down another path.
  vnode_t* const mount_point = std::exchange(vfsp->vfs_vnodecovered, nullptr);
  mount_point->v_vfsmountedhere = nullptr;
  vn_rele(mount_point);

  vfs_freemnttab(vfsp);
  vfs_unlock(vfsp);
  // May free vfsp, so it comes after the last use. The caller must have locked vfsp, and the lock
  // is already gone by now.
  vfs_rele(vfsp);
}

vfs_t* getvfs(const fsid_t* id) {
  const uint32_t index = chain_of(*id);
  MutexGuard guard{rvfs_lock[index]};
  for (vfs_t& mounted : chain<&vfs::vfs_hash>(rvfs_head[index])) {
    // The hold is taken under the chain's lock. A removal needs that lock before it drops the
    // list's reference, so the count cannot reach zero in between.
    if (mounted.vfs_fsid == *id) return held(&mounted);
  }
  return nullptr;
}

bool vfs_devismounted(dev_t device) {
  MutexGuard guard{vfslist};
  return mounted_from(device) != nullptr;
}

vfs_t* vfs_dev2vfsp(dev_t device) {
  MutexGuard guard{vfslist};
  return held(mounted_from(device));
}

// Of several mounts on one path, the last is on top.
vfs_t* vfs_mntpoint2vfsp(const char* path) {
  MutexGuard guard{vfslist};
  vfs_t* top = nullptr;
  for (vfs_t& mounted : mounted_file_systems()) {
    // No early exit: the list is oldest first, so the last match is the newest mount.
    if (mounted.vfs_mntpt != nullptr && strings_equal(mounted.vfs_mntpt, path)) top = &mounted;
  }
  return held(top);
}

bool vfs_opsinuse(const vfsops* ops) {
  MutexGuard guard{vfslist};
  return first_mounted([=](const vfs_t& mounted) { return mounted.vfs_op == ops; }) != nullptr;
}

void vfs_addmip(dev_t device, vfs_t* vfsp) {
  auto* const record = kmem_new<ipmnt>();
  *record = {nullptr, device, vfsp};
  MutexGuard guard{vfs_miplist_mutex};
  // Appending keeps the records in order of arrival, which vfs_devmounting relies on.
  append<&ipmnt::mip_next>(vfs_miplist, record);
}

void vfs_delmip(vfs_t* vfsp) {
  MutexGuard guard{vfs_miplist_mutex};
  for (ipmnt& record : chain<&ipmnt::mip_next>(vfs_miplist)) {
    if (record.mip_vfsp != vfsp) continue;
    unlink_from_chain<&ipmnt::mip_next>(vfs_miplist, &record);
    kmem_delete(&record);
    // The walk has to stop here, since its current record has just been freed. Finding no record
    // is fine: call_file_system comes here even when it added none.
    return;
  }
}

// Of two mounts that race for a device, the first to get here may go on.
bool vfs_devmounting(dev_t device, vfs_t* vfsp) {
  MutexGuard guard{vfs_miplist_mutex};
  for (const ipmnt& record : chain<&ipmnt::mip_next>(vfs_miplist)) {
    // The first record for the device decides. If A and then B have registered it, A gets false
    // and B gets true. A mount must therefore register before it asks.
    if (record.mip_dev == device) return record.mip_vfsp != vfsp;
  }
  return false;
}

void vfs_make_fsid(fsid_t* id, dev_t device, int type) {
  uint32_t compressed;
  if (!cmpldev(&compressed, device)) panic("device number too big for fsid!");
  *id = {{static_cast<int32_t>(compressed), type}};
}

StatvfsFlags vf_to_stf(VfsFlags flags) {
  StatvfsFlags result = StatvfsFlags::none;
  if (has(flags, VfsFlags::read_only)) result |= StatvfsFlags::read_only;
  if (has(flags, VfsFlags::no_setuid)) result |= StatvfsFlags::no_setuid;
  if (has(flags, VfsFlags::no_truncation)) result |= StatvfsFlags::no_truncation;
  return result;
}
