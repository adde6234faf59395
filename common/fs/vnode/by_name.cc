// Opening, creating, linking, renaming and removing by path name. Each finds its vnodes, makes the few checks that are
// the same for every file system, and leaves the rest to the operation. A stale handle starts it again.
#include <fs/flock.h>
#include <fs/vfs.h>
#include <fs/vnode.h>
#include <kplt/absent/audit.h>
#include <os/proc/cred.h>
#include <os/proc/syscall.h>

#include "../local.h"
#include "../names/walk.h"

namespace {

// A path name looked up as far as its last component.
struct LastName {
  Pathname path;
  VnodeRef parent;
  VnodeRef vp;  // null when there is no such name, or it was not asked for

  const char* name() const { return path.pn_path; }

  int find_parent(vnode_t* start) { return lookuppnat(&path, nullptr, NO_FOLLOW, parent.out(), nullptr, start); }
  int find(vnode_t* start, symfollow follow) {
    return lookuppnat(&path, nullptr, follow, parent.out(), vp.out(), start);
  }
  int find_existing(vnode_t* start) {
    if (int error = find(start, NO_FOLLOW)) return error;
    return vp ? 0 : ENOENT;
  }
};

int get_attributes(vnode_t* vp, AttrMask wanted, vattr_t* attributes) {
  attributes->va_mask = wanted;
  return vp->v_op->vop_getattr(vp, attributes, AttrFlags::none, curcred());
}

// A file's size must fit the offsets that its opener can handle.
int check_size_fits(vnode_t* vp, FileFlags mode) {
  if (has(mode, FileFlags::large_file) || vp->v_type != VREG) return 0;
  vattr_t attributes = attributes_asking(AttrMask::size);
  if (int error = vp->v_op->vop_getattr(vp, &attributes, AttrFlags::none, curcred())) return error;
  return attributes.va_size > SMALL_OFFSET_MAX ? EOVERFLOW : 0;
}

int refuse_mandatory_mode(vnode_t* vp) {
  vattr_t attributes;
  if (int error = get_attributes(vp, AttrMask::mode, &attributes)) return error;
  return has_mandatory_mode(vp, attributes.va_mode) ? EAGAIN : 0;
}

Access access_for(FileFlags mode) {
  return (has(mode, FileFlags::read) ? Access::read : Access::none) |
         (has(mode, FileFlags::write | FileFlags::truncate) ? Access::write : Access::none);
}

int check_open(vnode_t* vp, FileFlags mode, MandatoryRegion& region) {
  if (int error = check_size_fits(vp, mode)) return error;
  const Access access = access_for(mode);
  if (has(access, Access::write)) {
    if (vp->v_type == VDIR && !has(vp->v_flag, VnodeFlags::writable_directory)) return EISDIR;
    if (isrofile(vp)) return EROFS;
  }
  if (has(mode, FileFlags::truncate)) {
    const int conflict = region.admit_resize(vp, 0);
    if (vp->v_filocks != nullptr) {
      if (int error = refuse_mandatory_mode(vp)) return error;
    }
    if (conflict != 0) return conflict;
  }
  return vp->v_op->vop_access(vp, access, 0, curcred());
}

// Only a name that stands for some other socket can be opened.
bool is_openable_socket(vnode_t* vp) {
  vnode_t* real;
  return vp->v_op->vop_realvp(vp, &real) == 0 && real != vp && real->v_type == VSOCK;
}

int open_vnode(VnodeRef& vp, FileFlags mode) {
  if (vp->v_type == VSOCK && !is_openable_socket(vp.get())) return EOPNOTSUPP;

  vnode_t* opened = vp.hand_over();
  int error = opened->v_op->vop_open(&opened, mode, curcred());
  vp.reset(opened);
  if (error != 0 || (mode & (FileFlags::truncate | FileFlags::create)) != FileFlags::truncate) return error;

  vattr_t empty{.va_mask = AttrMask::size};
  error = opened->v_op->vop_setattr(opened, &empty, AttrFlags::none, curcred());
  if (error != 0) opened->v_op->vop_close(opened, mode, 1, 0, curcred());
  return error;
}

// A directory's default access list takes the place of the creation mask.
int apply_umask(vnode_t* directory, vattr_t* attributes, mode_t umask) {
  if (umask == 0) return 0;
  AclResult acl{AclMask::default_count};
  if (int error = directory->v_op->vop_getsecattr(directory, &acl, 0, curcred())) return error;
  if (acl.vsa_dfaclcnt == 0) attributes->va_mode &= ~umask;
  return 0;
}

// For a create that finds the file there already.
int check_reuse(vnode_t* vp, const vattr_t* attributes, Access access, MandatoryRegion& region) {
  if (has(access, Access::write) && isrofile(vp)) return EROFS;
  const int conflict = has(attributes->va_mask, AttrMask::size) ? region.admit_resize(vp, attributes->va_size) : 0;
  if (vp->v_filocks != nullptr || vp->v_shrlocks != nullptr) {
    if (int error = refuse_mandatory_mode(vp)) return error;
  }
  return conflict;
}

struct CreateRequest {
  vattr_t* attributes;
  vcexcl exclusive;
  Access access;
  create_t why;
  FileFlags mode;
  mode_t umask;
  vnode_t** result;

  int create_in(vnode_t* directory, const char* name) const {
    return directory->v_op->vop_create(directory, name, attributes, exclusive, access, result, curcred(), mode);
  }

  int create_at(const LastName& target) const {
    vnode_t* const parent = target.parent.get();
    if (why == CRMKNOD) attributes->va_mode &= ~S_ISVTX;
    if (int error = apply_umask(parent, attributes, umask)) return error;

    MandatoryRegion region;
    if (vnode_t* existing = target.vp.get()) {
      if (int error = check_reuse(existing, attributes, access, region)) return error;
      if (vn_is_root(existing)) return create_in(existing, "");  // the parent knows only the mount point
      if (int error = why != CRMKDIR ? check_size_fits(existing, mode) : 0) return error;
    } else if (vfs_is_read_only(parent->v_vfsp)) {
      return EROFS;
    }
    if (why == CRMKDIR) return parent->v_op->vop_mkdir(parent, target.name(), attributes, result, curcred());
    return create_in(parent, target.name());
  }
};

// A name for `source` can be made only in a writable directory of its own file system.
int check_target_directory(vnode_t* source, vnode_t* directory) {
  vattr_t attributes;
  if (int error = get_attributes(source, AttrMask::fsid, &attributes)) return error;
  const dev_t source_fs = attributes.va_fsid;
  if (int error = get_attributes(directory, AttrMask::fsid, &attributes)) return error;
  if (attributes.va_fsid != source_fs) return EXDEV;
  return vfs_is_read_only(directory->v_vfsp) ? EROFS : 0;
}

// `vp` is the root of a file system whose mount point is being removed; it becomes that mount point.
int unmount_for_removal(VnodeRef& vp, rm& what) {
  const auto mounted = Held<vfs_t>::share(vp->v_vfsp);
  if (!has(mounted->vfs_flag, VfsFlags::removable)) return EBUSY;
  if (what == RMDIRECTORY) return ENOTDIR;

  vfs_rlock_wait(mounted.get());
  auto covered = VnodeRef::share(mounted->vfs_vnodecovered);
  vfs_unlock(mounted.get());
  vp = std::move(covered);

  if (int error = vn_vfswlock(vp.get())) return error;
  if (vp->v_vfsmountedhere != mounted.get()) {  // someone else unmounted it first
    vn_vfsunlock(vp.get());
    return EBUSY;
  }
  if (int error = dounmount(mounted.get(), MountFlags::none, curcred())) return error;
  if (vp->v_type == VDIR) what = RMDIRECTORY;
  return 0;
}

int remove_name(LastName& victim, rm what) {
  if (vn_is_root(victim.vp.get())) {
    if (int error = unmount_for_removal(victim.vp, what)) return error;
  }
  vnode_t* const parent = victim.parent.get();
  if (vfs_is_read_only(parent->v_vfsp)) return EROFS;

  MandatoryRegion region;
  if (region.enter(victim.vp.get()) && nbl_conflict(victim.vp.get(), NBL_REMOVE, 0, 0, false)) return EACCES;
  const bool is_directory = victim.vp->v_type == VDIR;
  victim.vp.reset();  // so that the file system does not take the file for one in use

  if (what == RMFILE) return parent->v_op->vop_remove(parent, victim.name(), curcred());
  if (!is_directory) return ENOTDIR;
  return parent->v_op->vop_rmdir(parent, victim.name(), hold_current_directory().get(), curcred());
}

// With the create flag: makes the file, or finds the one that the name leads to, and opens it. Flattened, with the
// creation's steps in its one frame, as open_existing is.
[[gnu::noinline, gnu::flatten]] int create_and_open(const char* path, uio_seg space, FileFlags mode, mode_t create_mode,
                                                    vnode_t** result, create_t why, mode_t umask, vnode_t* start) {
  return retry_while_stale([&] {
    VnodeRef vp;
    vattr_t attributes = attributes_making(VREG, create_mode);
    if (has(mode, FileFlags::truncate)) attributes.va_mask |= AttrMask::size;
    const vcexcl exclusive = has(mode, FileFlags::exclusive) ? EXCL : NONEXCL;
    const FileFlags rest = mode & ~(FileFlags::truncate | FileFlags::exclusive);
    if (int error =
            vn_createat(path, space, &attributes, exclusive, access_for(mode), vp.out(), why, rest, umask, start)) {
      return error;
    }
    if (int error = open_vnode(vp, mode)) return error;
    *result = vp.hand_over();
    return 0;
  });
}

// Flattened, with the walk and the checks in its one frame: every frame between the open call and its file system
// costs a register window. vn_openat reaches it by a tail call.
[[gnu::noinline, gnu::flatten]] int open_existing(const char* path, uio_seg space, FileFlags mode, vnode_t** result,
                                                  vnode_t* start) {
  return retry_while_stale([&] {
    VnodeRef vp;
    MandatoryRegion region;
    if (int error = lookupnameat_here(path, space, FOLLOW, nullptr, vp.out(), start)) return error;
    if (int error = check_open(vp.get(), mode, region)) return error;
    if (int error = open_vnode(vp, mode)) return error;
    *result = vp.hand_over();
    return 0;
  });
}

}  // namespace

int vn_openat(const char* path, uio_seg space, FileFlags mode, mode_t create_mode, vnode_t** result, create_t why,
              mode_t umask, vnode_t* start) {
  if (has(mode, FileFlags::create)) return create_and_open(path, space, mode, create_mode, result, why, umask, start);
  return open_existing(path, space, mode, result, start);
}

int vn_open(const char* path, uio_seg space, FileFlags mode, mode_t create_mode, vnode_t** result, create_t why,
            mode_t umask) {
  return vn_openat(path, space, mode, create_mode, result, why, umask, nullptr);
}

int vn_createat(const char* path, uio_seg space, vattr_t* attributes, vcexcl exclusive, Access access, vnode_t** result,
                create_t why, FileFlags mode, mode_t umask, vnode_t* start) {
  const CreateRequest request{attributes, exclusive, access, why, mode, umask, result};
  return retry_while_stale([&] {
    LastName target;
    if (int error = pn_get(path, space, &target.path)) return error;
    if (audit_active) audit_vncreate_start();
    *result = nullptr;

    int error = exclusive == EXCL ? target.find_parent(start) : target.find(start, FOLLOW);
    if (error != 0) return why == CRMKDIR && error == EINVAL ? EEXIST : error;  // the path names a root, or "."

    error = request.create_at(target);
    if (error != 0) *result = nullptr;
    if (audit_active) audit_vncreate_finish(*result, error);
    return error;
  });
}

int vn_create(const char* path, uio_seg space, vattr_t* attributes, vcexcl exclusive, Access access, vnode_t** result,
              create_t why, FileFlags mode, mode_t umask) {
  return vn_createat(path, space, attributes, exclusive, access, result, why, mode, umask, nullptr);
}

int vn_link(const char* from, const char* to, uio_seg space) {
  return retry_while_stale([&] {
    LastName target;
    VnodeRef source;
    if (int error = pn_get(to, space, &target.path)) return error;
    if (int error = lookupname(from, space, NO_FOLLOW, nullptr, source.out())) return error;
    if (int error = target.find_parent(nullptr)) return error;
    if (int error = check_target_directory(source.get(), target.parent.get())) return error;
    return target.parent->v_op->vop_link(target.parent.get(), source.get(), target.name(), curcred());
  });
}

int vn_renameat(vnode_t* from_start, const char* from, vnode_t* to_start, const char* to, uio_seg space) {
  return retry_while_stale([&] {
    LastName source;
    LastName target;
    if (int error = pn_get(from, space, &source.path)) return error;
    if (int error = pn_get(to, space, &target.path)) return error;
    if (audit_active) audit_setfsat_path(AUDIT_FIRST_PATH);
    if (int error = source.find_existing(from_start)) return error;
    if (audit_active) audit_setfsat_path(AUDIT_SECOND_PATH);
    if (int error = target.find_parent(to_start)) return error;
    if (int error = check_target_directory(source.parent.get(), target.parent.get())) return error;

    MandatoryRegion region;
    if (region.enter(source.vp.get()) && nbl_conflict(source.vp.get(), NBL_RENAME, 0, 0, false)) return EACCES;
    return source.parent->v_op->vop_rename(source.parent.get(), source.name(), target.parent.get(), target.name(),
                                           curcred());
  });
}

int vn_rename(const char* from, const char* to, uio_seg space) {
  return vn_renameat(nullptr, from, nullptr, to, space);
}

namespace {

[[gnu::always_inline]] inline int remove_path(vnode_t* start, const char* path, uio_seg space, rm what) {
  return retry_while_stale([&] {
    LastName victim;
    if (int error = pn_get(path, space, &victim.path)) return error;
    if (int error = victim.find_existing(start)) return error;
    return remove_name(victim, what);
  });
}

}  // namespace

// Flattened, with the removal's steps in its one frame: every frame between the call and its file system costs a
// register window.
[[gnu::noinline, gnu::flatten]] int vn_removeat(vnode_t* start, const char* path, uio_seg space, rm what) {
  return remove_path(start, path, space, what);
}

// The same steps in the same one frame, which sets the call's error as well: a call that holds nothing reaches it by a
// tail call, with its path as a word, so that no frame of its own lies between it and the file system's removal.
[[gnu::noinline, gnu::flatten]] int remove_for_call(uintptr_t path_address, rm what) {
  return syscall_result(remove_path(nullptr, reinterpret_cast<const char*>(path_address), UIO_USERSPACE, what));
}

int vn_remove(const char* path, uio_seg space, rm what) { return vn_removeat(nullptr, path, space, what); }
