// Making, changing, reading and removing names; and the process's current directory, root and creation mask.
#include <kplt/absent/audit.h>
#include <os/guards.h>
#include <os/proc/proc.h>

#include "local.h"

namespace {

// Creates, links, renames, reads and removes names, and changes the process's current directory,
// root and creation mask. mkdir and mknod prepare attributes and share make_node, which creates
// exclusively and drops its reference to the new file on return. The four directory calls end in
// chdirec, which checks the directory and then swaps it into a slot of the process. Helpers mostly
// return an error number, which the outer calls turn into errno.
int make_node(UserPath path, vattr_t& attributes) {
  VnodeRef made;
  return syscall_result(vn_create(path.caddr(), UIO_USERSPACE, &attributes, EXCL, Access::none, made.out(),
                                  attributes.va_type == VDIR ? CRMKDIR : CRMKNOD, FileFlags::none,
                                  curproc()->p_user.u_cmask));
}

int make_symlink(UserPath target, UserPath path) {
  Pathname name;
  VnodeRef directory;
  if (int error = pn_get(path.caddr(), UIO_USERSPACE, &name)) return error;
  // Asks only for the parent directory; the last component is left in `name` for vop_symlink. The
  // look-up uses up the path, so a retry after a stale handle runs this whole function and copies
  // both strings in again.
  if (int error = lookuppn(&name, nullptr, NO_FOLLOW, directory.out(), nullptr)) return error;
  if (vfs_is_read_only(directory->v_vfsp)) return EROFS;

  Pathname text;
  // The link's text is copied in but never looked up, so it may name something that does not
  // exist.
  if (int error = pn_get(target.caddr(), UIO_USERSPACE, &text)) return error;
  vattr_t attributes = attributes_making(VLNK, MODE_PERMISSIONS);
  return directory->v_op->vop_symlink(directory.get(), name.pn_path, &attributes, text.pn_path, curcred());
}

// A file system may show as a link something that look-up is not to follow.
int require_link(vnode_t* vp) {
  if (vp->v_type == VLNK) return 0;
  vattr_t attributes{.va_mask = AttrMask::type};
  const int error = vp->v_op->vop_getattr(vp, &attributes, AttrFlags::none, curcred());
  // ESTALE is passed on so that readlink's Target looks the path up again; other failures just
  // mean that this is not a link.
  if (error == ESTALE) return error;
  return error == 0 && attributes.va_type == VLNK ? 0 : EINVAL;
}

// Anyone may go back to the system's root.
int check_new_root(vnode_t* vp) {
  vattr_t wanted{.va_mask = AttrMask::fsid | AttrMask::node_id};
  vattr_t system = wanted;
  if (int error = vp->v_op->vop_getattr(vp, &wanted, AttrFlags::none, curcred())) return error;
  if (int error = rootdir->v_op->vop_getattr(rootdir, &system, AttrFlags::none, curcred())) return error;
  // The directories are compared by file system and node ids, not by vnode address, so another
  // vnode for the system's root counts too.
  const bool same = wanted.va_fsid == system.va_fsid && wanted.va_nodeid == system.va_nodeid;
  return same || suser(curcred()) ? 0 : EPERM;
}

using DirectorySlot = vnode_t* user::*;

// Takes over the reference in `vp`: an error return drops it, and success moves it into the slot.
int chdirec(VnodeRef vp, DirectorySlot slot, bool cross_mounts) {
  if (vp->v_type != VDIR) return ENOTDIR;
  if (int error = vp->v_op->vop_access(vp.get(), Access::execute, 0, curcred())) return error;
  // Crossing comes after the access test, because asking an automounter's directory can get
  // something mounted on it. It comes before the root check, which must judge the directory that
  // will really be used.
  if (int error = cross_mounts ? traverse(vp) : 0) return error;
  if (int error = slot == &user::u_rdir ? check_new_root(vp.get()) : 0) return error;

  vnode_t*& directory = curproc()->p_user.*slot;
  if (audit_active) audit_chdirec(vp.get(), &directory);
  MutexGuard guard{p_lock(curproc())};
  vnode_t* const old = std::exchange(directory, vp.hand_over());
  guard.unlock();
  // Released after unlocking, since dropping a last reference can call into the file system. The
  // slot may have been empty.
  if (old != nullptr) vn_rele(old);
  return 0;
}

int change_by_path(UserPath path, DirectorySlot slot) {
  // Target drops its own reference when the action ends, so chdirec is given a second one to keep.
  return Target::named(path).apply([=](vnode_t* vp, cred_t*) { return chdirec(VnodeRef::share(vp), slot, true); });
}

int change_by_descriptor(int fd, DirectorySlot slot) {
  VnodeRef vp;
  if (int error = hold_vnode_of(fd, vp)) return set_errno(error);
  return syscall_result(chdirec(std::move(vp), slot, false));
}

}  // namespace

int link(UserPath from, UserPath to) { return syscall_result(vn_link(from.caddr(), to.caddr(), UIO_USERSPACE)); }
int rename(UserPath from, UserPath to) { return syscall_result(vn_rename(from.caddr(), to.caddr(), UIO_USERSPACE)); }
int unlink(UserPath path) { return remove_for_call(path.address(), RMFILE); }
int rmdir(UserPath path) { return remove_for_call(path.address(), RMDIRECTORY); }

int renameat(int from_fd, UserPath from, int to_fd, UserPath to) {
  // Both starts stay held until the rename is over; a null one means that the path needs no
  // descriptor to start from.
  VnodeRef from_start;
  VnodeRef to_start;
  if (int error = hold_start(from_fd, from, from_start)) return set_errno(error);
  if (int error = hold_start(to_fd, to, to_start)) return set_errno(error);
  return syscall_result(vn_renameat(from_start.get(), from.caddr(), to_start.get(), to.caddr(), UIO_USERSPACE));
}

int unlinkat(int fd, UserPath path, int flags) {
  VnodeRef start;
  if (int error = hold_start(fd, path, start)) return set_errno(error);
  if (audit_active) audit_setfsat_path(AUDIT_FIRST_PATH);
  const rm what = flags == AT_REMOVEDIR ? RMDIRECTORY : RMFILE;
  return syscall_result(vn_removeat(start.get(), path.caddr(), UIO_USERSPACE, what));
}

int mkdir(UserPath path, mode_t mode) {
  vattr_t attributes = attributes_making(VDIR, mode & MODE_PERMISSIONS);
  return make_node(path, attributes);
}

int mknod(UserPath path, mode_t mode, dev_t device) {
  // A mode without type bits, such as 0644, asks for a regular file.
  const vtype type = (mode & S_IFMT) == 0 ? VREG : vtype_of_mode(mode);
  if (type != VFIFO && !suser(curcred())) return set_errno(EPERM);

  // Keeps all settable mode bits, where mkdir keeps only the permissions. The creation mask is
  // applied later, through make_node.
  vattr_t attributes = attributes_making(type, mode & MODE_SETTABLE);
  if (type == VBLK || type == VCHR) {
    if (device == NODEV) return set_errno(EINVAL);
    attributes.va_rdev = device;
    attributes.va_mask |= AttrMask::device;
  }
  return make_node(path, attributes);
}

int xmknod(int, UserPath path, mode_t mode, dev_t device) { return mknod(path, mode, device); }

int symlink(UserPath target, UserPath path) {
  return syscall_result(retry_while_stale([=] { return make_symlink(target, path); }));
}

int readlink(UserPath path, UserPtr<char> buffer, size_t size) {
  // The length is returned as an int, so the room is capped to fit one.
  const ssize_t room = min<size_t>(size, INT_MAX);
  ssize_t length = 0;
  const int error = Target::named(path, NO_FOLLOW).try_apply([&](vnode_t* vp, cred_t* cr) {
    if (int not_link = require_link(vp)) return not_link;
    SimpleUio uio(buffer.caddr(), room, 0, UIO_USERSPACE);
    const int result = vp->v_op->vop_readlink(vp, &uio, cr);
    // What the file system did not use is subtracted: with room for 100 and 88 left over, the
    // link's text took 12 bytes. No terminator is added.
    length = room - uio.uio_resid;
    return result;
  });
  return error != 0 ? set_errno(error) : length;
}

int resolvepath(UserPath path, UserPtr<char> buffer, size_t size) {
  // Succeeds before the path is even read, so a bad path goes unnoticed here.
  if (size == 0) return 0;
  Pathname given;
  if (int error = pn_get(path.caddr(), UIO_USERSPACE, &given)) return set_errno(error);
  Pathname resolved;
  pn_alloc(&resolved);
  if (int error = lookuppn(&given, &resolved, FOLLOW, nullptr, nullptr)) return set_errno(error);

  // A result that is too long is cut without an error: 20 bytes into a buffer of 8 gives 8.
  const size_t length = min(resolved.pn_pathlen, size);
  if (int error = buffer.write(resolved.pn_path, length)) return set_errno(error);
  return length;
}

int chdir(UserPath path) { return change_by_path(path, &user::u_cdir); }
int chroot(UserPath path) { return change_by_path(path, &user::u_rdir); }
int fchdir(int fd) { return change_by_descriptor(fd, &user::u_cdir); }
int fchroot(int fd) { return change_by_descriptor(fd, &user::u_rdir); }

// Returns the previous mask and cannot fail; bits outside the permissions are dropped.
int umask(mode_t mask) { return std::exchange(curproc()->p_user.u_cmask, mask & MODE_PERMISSIONS); }
