// A mount of the counting file system, for a scope.
#pragma once

#include <fs/vfs.h>
#include <os/lib/string.h>
#include <os/proc/cred.h>
#include <tests/check.h>
#include <tests/fixtures/files/files.h>

// Keeps a counting file system mounted at /mnt for as long as a Counted lives, over small wrappers
// for path look-up, mount and unmount. The object is itself the control block given to the mount,
// so its destructor can check the counts once the unmount is done.
constexpr int OPTIONS_SIZE = 64;

inline VnodeRef look_up(const char* path) {
  VnodeRef vp;
  lookupname(path, UIO_SYSSPACE, FOLLOW, nullptr, vp.out());
  return vp;
}

// Mounts on, or with the flag remounts, whatever `path` leads to.
inline int mount_countfs(const char* path, CountfsControl* control, char* options,
                         MountFlags flags = MountFlags::none) {
  mounta request{"counted",
                 path,
                 flags | MountFlags::kernel_arguments | MountFlags::options_given,
                 "countfs",
                 reinterpret_cast<char*>(control),
                 sizeof *control,
                 options,
                 OPTIONS_SIZE};
  Held<vfs_t> mounted;
  return domount(nullptr, &request, look_up(path).get(), kcred, mounted.out());
}

inline int unmount(const char* path) {
  vfs_t* const vfsp = Held<vfs_t>::adopt(vfs_mntpoint2vfsp(path)).get();
  // A failure to lock the covered vnode is returned before anything is unmounted.
  if (int error = vn_vfswlock(vfsp->vfs_vnodecovered)) return error;
  return dounmount(vfsp, MountFlags::none, kcred);
}

struct Counted : CountfsControl {
  explicit Counted(const char* wanted = "") : CountfsControl{} {
    // The wanted options must fit in 63 characters and a terminator.
    strcpy(options, wanted);
    CHECK_EQ(mount_countfs("/mnt", this, options), 0);
    vfs = look_up("/mnt")->v_vfsp;
  }
  ~Counted() {
    CHECK_EQ(unmount("/mnt"), 0);
    // A VnodeRef declared after the Counted is destroyed first, so it no longer counts here.
    CHECK(vnodes == 0 && frees == 1);
  }

  char options[OPTIONS_SIZE];
  vfs_t* vfs;
};
