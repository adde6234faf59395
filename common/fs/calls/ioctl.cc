// Control requests. Files and directories have two answered for them; all else is their file system's or driver's.
#include <os/guards.h>

#include "local.h"

namespace {

// Answers FIONBIO and FIONREAD for regular files and directories from the open file itself, and
// passes all other requests to the vnode's vop_ioctl. Both ways share set_no_delay, which changes
// the flag under the file's lock.
int set_no_delay(file_t* fp, UserPtr<const int> argument) {
  int on;
  if (int error = argument.read(on)) return error;
  MutexGuard guard{fp->f_tlock};
  fp->f_flag = on != 0 ? fp->f_flag | FileFlags::no_delay : fp->f_flag & ~FileFlags::no_delay;
  return 0;
}

int report_readable(file_t* fp, UserPtr<int> result) {
  u_offset_t size;
  if (int error = vn_get_size(fp->f_vnode, &size, fp->f_cred)) return error;
  // Taking the smaller value first keeps the unsigned subtraction from wrapping: at offset 30 of
  // 100 bytes 70 are left, and at offset 150 none.
  const u_offset_t left = size - min<u_offset_t>(fp->f_offset, size);
  return result.write(static_cast<int>(min<u_offset_t>(left, INT_MAX)));
}

}  // namespace

int ioctl(int fd, int command, intptr_t argument) {
  FileRef file{fd};
  if (!file) return set_errno(EBADF);
  vnode_t* const vp = file->f_vnode;
  const UserPtr<int> word{static_cast<uintptr_t>(argument)};

  if (vp->v_type == VREG || vp->v_type == VDIR) {
    if (command == FIONBIO) return syscall_result(set_no_delay(file.get(), word));
    if (command == FIONREAD) return syscall_result(report_readable(file.get(), word));
  }
  int result = 0;
  int error = vp->v_op->vop_ioctl(vp, command, argument, file->f_flag | FILE_NATIVE_MODEL, curcred(), &result);
  // The flag follows only after the driver has accepted the request, so a refusal leaves it
  // unchanged.
  if (error == 0 && command == FIONBIO) error = set_no_delay(file.get(), word);
  return error != 0 ? set_errno(error) : result;
}

int stty(int fd, intptr_t argument) { return ioctl(fd, IOCTL_STTY, argument); }
int gtty(int fd, intptr_t argument) { return ioctl(fd, IOCTL_GTTY, argument); }
