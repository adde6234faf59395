// Finding the file of a system call from a descriptor, a path, or a path relative to a descriptor.
#include "local.h"

int hold_vnode_of(int fd, VnodeRef& vp) {
  FileRef file{fd};
  if (!file) return EBADF;
  vp = VnodeRef::share(file->f_vnode);
  return 0;
}

int hold_descriptor_start(int fd, UserPath path, VnodeRef& start) {
  char first;
  if (int error = path.read(first)) return error;
  return first == '/' ? 0 : hold_vnode_of(fd, start);
}

int Target::hold_open_file(VnodeRef& vp, Held<cred_t>& cr) const {
  if (fd == AT_FDCWD) {
    if (form == Form::either) return EFAULT;
    vp = hold_current_directory();
    cr = Held<cred_t>::share(curcred());
  } else {
    FileRef file{fd};
    if (!file) return EBADF;
    vp = VnodeRef::share(file->f_vnode);
    cr = Held<cred_t>::share(file->f_cred);
  }
  if (audit_active) audit_setfsat_path(AUDIT_FIRST_PATH);
  return 0;
}
