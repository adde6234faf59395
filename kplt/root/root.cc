// Mounts the root: a file system in memory, filled from the boot archive, unless the configuration names another type.
#include <fs/vfs.h>
#include <kplt/root.h>
#include <modules/modctl.h>
#include <modules/sysfile.h>
#include <os/lib/string.h>

vnode* rootvp;

int rootconf() {
  if (rootfs.bo_fstype[0] == '\0') copy_string(rootfs.bo_fstype, "memfs", sizeof rootfs.bo_fstype);
  if (rootfs.bo_name[0] == '\0') copy_string(rootfs.bo_name, "archive", sizeof rootfs.bo_name);

  const auto type = Held<vfssw_t>::adopt(vfs_getvfssw(rootfs.bo_fstype));
  if (!type || modload("fs", vfs_to_modname(rootfs.bo_fstype)) == -1 || type->vsw_vfsops == nullptr) return ENODEV;

  rootvfs->vfs_op = type->vsw_vfsops;
  if (int error = rootvfs->vfs_op->vfs_mountroot(rootvfs, RootAction::mount)) return error;
  vfs_add(nullptr, rootvfs, MountFlags::none);
  return 0;
}
