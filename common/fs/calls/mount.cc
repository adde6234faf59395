// The calls about whole file systems: mounting, unmounting, syncing, and asking what types there are.
#include <os/boot.h>
#include <os/guards.h>
#include <os/lib/string.h>

#include "local.h"

namespace {

constexpr const char* CLUSTER_PROXY_TYPE = "wyfs";

// The superuser may name a mount by the very string that it was mounted with, which works even when the file system no
// longer answers.
int find_mount(UserPath path, Held<vfs_t>& mounted) {
  Pathname name;
  if (int error = pn_get(path.caddr(), UIO_USERSPACE, &name)) return error;
  if (curcred()->cr_uid == 0) mounted.reset(vfs_mntpoint2vfsp(name.pn_path));
  if (mounted) return 0;

  VnodeRef vp;
  if (int error = lookupname(name.pn_path, UIO_SYSSPACE, FOLLOW, nullptr, vp.out())) return error;
  if (vn_is_root(vp.get())) {
    mounted = Held<vfs_t>::share(vp->v_vfsp);
  } else if (vp->v_type == VBLK) {
    mounted.reset(vfs_dev2vfsp(vp->v_rdev));
  }
  return mounted ? 0 : EINVAL;
}

int sysfsind(UserPath user_name) {
  char name[FSTYPE_NAME_SIZE];
  if (int error = user_name.read_string(name, sizeof name)) return set_errno(error == ENOENT ? EINVAL : error);
  const auto type = Held<vfssw_t>::adopt(vfs_getvfssw(name));
  return type ? type.get() - vfssw : set_errno(EINVAL);
}

int sysfstyp(uintptr_t index, UserPtr<char> buffer) {
  if (index == 0 || index >= static_cast<uintptr_t>(nfstype)) return set_errno(EINVAL);
  ReadGuard guard{vfssw_lock};
  const char* const name = vfssw[index].vsw_name;
  guard.unlock();  // a name is never freed
  return syscall_result(buffer.write(name, strlen(name) + 1));
}

}  // namespace

int mount(const uint32_t* arguments, rval_t*) {
  mounta request;
  memcpy(&request, arguments, sizeof request);
  request.flags &= MountFlags::from_user;

  VnodeRef mount_point;
  if (int error = lookupname(request.dir, UIO_USERSPACE, FOLLOW, nullptr, mount_point.out())) return error;
  const bool global = has(request.flags, MountFlags::global);
  if (global ? !has(cluster_bootflags, ClusterFlags::booted)
             : has(mount_point->v_vfsp->vfs_flag, VfsFlags::cluster_proxy)) {
    return ENOTSUP;
  }
  Held<vfs_t> mounted;
  return domount(global ? CLUSTER_PROXY_TYPE : nullptr, &request, mount_point.get(), curcred(), mounted.out());
}

int umount2(UserPath path, MountFlags flags) {
  Held<vfs_t> mounted;
  if (int error = find_mount(path, mounted)) return set_errno(error);

  vfs_t* const vfsp = mounted.get();
  vfs_lock_wait(vfsp);  // lets a mount in progress finish
  const int busy = vn_vfswlock(vfsp->vfs_vnodecovered);
  vfs_unlock(vfsp);
  if (busy != 0) return set_errno(busy);

  mounted.reset();  // the mount point's lock keeps it in the list, which holds it
  return syscall_result(dounmount(vfsp, flags & MountFlags::force, curcred()));
}

int umount(UserPath path) { return umount2(path, MountFlags::none); }

int syssync() {
  vfs_sync(SyncFlags::none);
  return 0;
}

int sysfs(SysfsCommand command, uintptr_t first, uintptr_t second) {
  switch (command) {
    case SysfsCommand::index_of_name: return sysfsind(UserPath{first});
    case SysfsCommand::name_of_index: return sysfstyp(first, UserPtr<char>{second});
    case SysfsCommand::type_count: return nfstype - 1;
  }
  return set_errno(EINVAL);
}
