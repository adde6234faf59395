// Opening files. Closing them is the descriptor table's.
#include <devices/devno.h>
#include <kplt/absent/audit.h>
#include <kplt/root.h>
#include <os/proc/proc.h>

#include "../descriptors/new_file.h"
#include "local.h"

namespace {

constexpr FileFlags CREAT_MODE = FileFlags::write | FileFlags::create | FileFlags::truncate;

// Only sixteen bits are a user's to give.
constexpr FileFlags mode_for(int flags) { return FileFlags{static_cast<uint16_t>(static_cast<uint32_t>(flags) + 1)}; }

bool has_any_access(vnode_t* vp) {
  for (const Access access : {Access::read, Access::write, Access::execute}) {
    if (vp->v_op->vop_access(vp, access, 0, curcred()) == 0) return true;
  }
  return false;
}

// Replaces `start` by the directory of its extended attributes.
int enter_attributes(UserPath path, VnodeRef& start) {
  if (!start) return EINVAL;
  Pathname name;
  if (int error = pn_get(path.caddr(), UIO_USERSPACE, &name)) return error;
  if (!has_any_access(start.get())) return EACCES;
  if (!has(start->v_vfsp->vfs_flag, VfsFlags::attributes)) return EINVAL;

  vnode_t* directory;
  const int error =
      start->v_op->vop_lookup(start.get(), "", &directory, &name, LookupFlags::attribute_directory, rootvp, curcred());
  if (error == 0) start.reset(directory);
  return error;
}

// The vnode asks that the open give a duplicate of the descriptor that it names.
int find_duplicate(VnodeRef vp, file_t** result) {
  vn_clear_flags(vp.get(), VnodeFlags::duplicate);
  if (vp->v_type != VCHR) return EINVAL;
  FileRef original{static_cast<int>(getminor(vp->v_rdev))};
  if (!original) return EBADF;
  file_hold(original.get());
  *result = original.get();
  return 0;
}

// Settles the reservation of `fd`, one way or the other. `fp` comes locked.
[[gnu::always_inline]] inline int open_into(int fd, file_t* fp, const char* user_path, FileFlags mode,
                                            mode_t create_mode, vnode_t* start) {
  if (audit_active) audit_setfsat_path(AUDIT_FIRST_PATH);
  vnode_t* vp;
  int error = vn_openat(user_path, UIO_USERSPACE, mode, create_mode & MODE_SETTABLE, &vp, CRCREAT,
                        curproc()->p_user.u_cmask, start);
  if (error == 0 && audit_active) audit_copen(fd, fp, vp);

  if (error == 0 && !has(vp->v_flag, VnodeFlags::duplicate)) {
    fp->f_vnode = vp;
    mutex_exit(&fp->f_tlock);
  } else {
    unfalloc(fp);
    if (error == 0) error = find_duplicate(VnodeRef::adopt(vp), &fp);
  }
  setf(fd, error == 0 ? fp : nullptr);
  return error;
}

// Every entry jumps here, with its path as a word: a record could not be passed on without a frame of its own, which
// would be one more register window under every open's look-up. The file is made in this frame too.
[[gnu::noinline]] int copen(int start_fd, uintptr_t path_address, FileFlags mode, mode_t create_mode) {
  const UserPath path{path_address};
  VnodeRef start;
  if (int error = hold_start(start_fd, path, start)) return set_errno(error);
  if (has(mode, FileFlags::attribute)) {
    if (start_fd == AT_FDCWD) start = hold_current_directory();
    if (int error = enter_attributes(path, start)) return set_errno(error);
  }
  if (!has(mode, FileFlags::read | FileFlags::write)) return set_errno(EINVAL);
  if (has(mode, FileFlags::non_block)) mode &= ~FileFlags::no_delay;

  file_t* fp;
  int fd;
  if (int error = falloc_here(nullptr, mode, &fp, &fd)) return set_errno(error);
  if (int error = open_into(fd, fp, path.caddr(), mode, create_mode, start.get())) return set_errno(error);
  return fd;
}

}  // namespace

int openat(int fd, UserPath path, int flags, mode_t mode) { return copen(fd, path.address(), mode_for(flags), mode); }

int openat64(int fd, UserPath path, int flags, mode_t mode) {
  return copen(fd, path.address(), mode_for(flags) | FileFlags::large_file, mode);
}

int open(UserPath path, int flags, mode_t mode) { return copen(AT_FDCWD, path.address(), mode_for(flags), mode); }
int open64(UserPath path, int flags, mode_t mode) {
  return copen(AT_FDCWD, path.address(), mode_for(flags) | FileFlags::large_file, mode);
}
int creat(UserPath path, mode_t mode) { return copen(AT_FDCWD, path.address(), CREAT_MODE, mode); }
int creat64(UserPath path, mode_t mode) {
  return copen(AT_FDCWD, path.address(), CREAT_MODE | FileFlags::large_file, mode);
}

int fsat32(AtCall call, int fd, UserPath path, uint32_t third, uint32_t fourth, uint32_t fifth) {
  switch (call) {
    case AtCall::open: return openat(fd, path, third, fourth);
    case AtCall::open64: return openat64(fd, path, third, fourth);
    case AtCall::stat64: return fstatat64(fd, path, UserPtr<struct stat64>{third}, fourth);
    case AtCall::stat: return fstatat(fd, path, UserPtr<struct stat>{third}, fourth);
    case AtCall::chown: return fchownat(fd, path, third, fourth, fifth);
    case AtCall::unlink: return unlinkat(fd, path, third);
    case AtCall::utimes: return futimesat(fd, path, UserPtr<const timeval>{third});
    case AtCall::rename: return renameat(fd, path, third, UserPath{fourth});
  }
  return set_errno(EINVAL);
}
