// Attaching file systems to the name space and detaching them. Privilege is the file system's to check.
//
// A mount takes the mount point's lock and then the vfs lock, and keeps both until the file system is in place.
#include <devices/helpers.h>
#include <fs/dnlc.h>
#include <kplt/absent/cluster.h>
#include <kplt/copy.h>
#include <kplt/root.h>
#include <modules/modctl.h>
#include <modules/sysfile.h>
#include <os/copy.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>

#include "local.h"

namespace {

// A request's `fstype` below this is an index, not an address.
constexpr uintptr_t TYPE_INDEX_LIMIT = 256;

// Frees whatever table it contains at the end of its scope. After a swap in call_file_system that
// is the table the file system had before.
struct OptionTable : mntopts_t, Immovable {
  OptionTable() : mntopts_t{} {}
  ~OptionTable() { vfs_freeopttbl(this); }
};

bool is_set(const mntopts_t& table, const char* name) { return vfs_optionisset(&table, name, nullptr); }

class Mount : Immovable {
 public:
  Mount(mounta* request, vnode_t* mount_point, cred_t* cr) : request_{request}, point_{mount_point}, cred_{cr} {}

  int run(const char* type_name, vfs_t** result) {
    vn_set_flags(point_, VnodeFlags::mount_locked);
    // Nothing is locked yet in these first steps, so an error can simply return.
    if (int error = find_type(type_name)) return error;
    if (int error = read_options()) return error;
    if (!asks(MountFlags::options_given | MountFlags::data_given)) {
      request_->dataptr = nullptr;
      request_->datalen = 0;
    }
    find_device();  // before the mount point is locked: the path may lead across it

    if (int error = lock_mount_point()) return error;
    const int error = is_remount() ? remount() : mount_new();
    // Unlocked on success and failure alike, and before the error is looked at.
    if (splices()) vn_vfsunlock(point_);
    // If the mount succeeded but its options could not be returned, mounted_ still has the
    // caller's hold, and its destructor drops it. The mount itself lives on by its other
    // reference.
    if (error != 0) return error;

    *result = mounted_.hand_over();
    return 0;
  }

 private:
  bool asks(MountFlags flags) const { return has(request_->flags, flags); }
  bool splices() const { return !asks(MountFlags::no_splice); }
  uio_seg space() const { return asks(MountFlags::kernel_arguments) ? UIO_SYSSPACE : UIO_USERSPACE; }
  const mntopts_t* prototype() const {
    return has(type_->vsw_flag, FsTypeFlags::has_options) ? type_->vsw_optproto : nullptr;
  }

  bool is_remount() const {
    if (asks(MountFlags::remount)) return true;
    // The word in the option string counts just when the type's own prototype knows it too. The
    // flag needs no such consent.
    return is_set(generic_, "remount") && prototype() != nullptr && vfs_hasopt(prototype(), "remount") != nullptr;
  }

  int copy_string_in(const char* from, char* to, size_t size) const {
    return space() == UIO_SYSSPACE ? copystr(from, to, size, nullptr) : copyinstr(from, to, size, nullptr);
  }

  int find_type(const char* name) {
    char buffer[FSTYPE_NAME_SIZE];
    const auto index = reinterpret_cast<uintptr_t>(request_->fstype);
    if (name != nullptr) {
      type_.reset(vfs_getvfssw(name));
    } else if (!asks(MountFlags::options_given | MountFlags::data_given | MountFlags::type_given)) {
      // With no flag to say that the later fields are filled in, fstype is not read and the type
      // of the root is used.
      type_.reset(vfs_getvfsswbyvfsops(rootvfs->vfs_op));
    } else if (index >= TYPE_INDEX_LIMIT) {
      if (int error = copy_string_in(request_->fstype, buffer, sizeof buffer)) {
        // A name too long for the buffer cannot be that of a known type, so it gets the same error
        // as an unknown one.
        return error == ENAMETOOLONG ? EINVAL : error;
      }
      type_.reset(vfs_getvfssw(buffer));
    } else if (index != 0 && index < static_cast<uintptr_t>(nfstype)) {
      type_.reset(vfs_getvfssw(read_once(vfssw[index].vsw_name)));
    }
    return type_ && type_->vsw_vfsops != nullptr ? 0 : EINVAL;
  }

  int read_options() {
    vfs_copyopttbl(&vfs_mntopts, &generic_);
    if (asks(MountFlags::options_given)) {
      // The cast turns a negative length into a huge one, so this single test refuses both.
      if (static_cast<size_t>(request_->optlen) > MOUNT_OPTIONS_MAX) return EINVAL;
      text_ = KmemBuffer<char>{MOUNT_OPTIONS_MAX};
      if (int error = copy_string_in(request_->optptr, text_.get(), request_->optlen)) return error;
      vfs_parsemntopts(&generic_, text_.get(), false);
    }
    // The flags are applied after the text, so that they have the last word.
    set_if_asked(&generic_, MountFlags::remount, "remount");
    set_if_asked(&generic_, MountFlags::read_only, "ro");
    set_if_asked(&generic_, MountFlags::no_setuid, "nosuid");
    return 0;
  }

  void set_if_asked(mntopts_t* table, MountFlags flag, const char* name) const {
    if (asks(flag)) vfs_setmntopt(table, name, nullptr, SetOptionFlags::none);
  }

  // The resource need not be a path at all.
  void find_device() {
    VnodeRef resource;
    // A failed lookup is no error: device_ stays NODEV, and no mount in progress is recorded for
    // it.
    if (asks(MountFlags::global) || lookupname(request_->spec, space(), FOLLOW, nullptr, resource.out()) != 0) return;
    device_ = resource->v_rdev;
  }

  int lock_mount_point() const {
    if (!splices()) return 0;
    // The tests below are made under the lock, so that two mounts cannot both find the vnode
    // uncovered. On success the lock is kept for run to release.
    if (int error = vn_vfswlock(point_)) return error;
    const int error = point_->v_vfsmountedhere != nullptr         ? EBUSY
                      : has(point_->v_flag, VnodeFlags::no_mount) ? EINVAL
                                                                  : 0;
    if (error != 0) vn_vfsunlock(point_);
    return error;
  }

  int mount_new() {
    auto* const vfsp = kmem_new<vfs_t>();
    vfs_construct(vfsp, type_->vsw_vfsops);
    vfsp->vfs_type = Held<vfssw_t>::share(type_.get()).hand_over();
    // The caller's hold, which finish puts into mounted_. The attach step adds a second one, so a
    // new mount ends with a count of two, besides any the file system takes.
    vfs_hold(vfsp);
    if (!sema_tryp(&vfsp->vfs_reflock)) {
      cmn_err(Severity::warning, "mount type %s couldn't get vfs_reflock\n", type_->vsw_name);
    }
    vfs_lock_wait(vfsp);  // nobody else knows of it

    const int error = call_file_system(vfsp, [&] {
      if (!splices()) return vfs_hold(vfsp);  // in place of the list's reference
      vfs_add(point_, vfsp, request_->flags);
      MutexGuard guard{vfslist};
      // Counted on the file system that contains the mount point; dounmount takes it off again.
      point_->v_vfsp->vfs_nsubmounts++;
    });
    if (error == 0) return finish(vfsp);

    vfs_unlock(vfsp);
    vfs_freemnttab(vfsp);
    // Destroyed outright in spite of the hold taken above: the file system refused the mount, so
    // vfs_freevfs has nothing to undo.
    vfs_destroy(vfsp);
    return error;
  }

  int remount() {
    if (!vn_is_root(point_)) return ENOENT;
    // Keeps the file system alive through the failure paths. On success the hold passes to finish.
    auto vfsp = Held<vfs_t>::share(point_->v_vfsp);
    if (vfsp->vfs_op != type_->vsw_vfsops) return EINVAL;  // it would be given another type's options
    if (int error = vfs_lock(vfsp.get())) return error;

    const VfsFlags old_flags = vfsp->vfs_flag;
    int error = check_remount(old_flags);
    if (error == 0) {
      // Anyone can get this far, and must not be able to make the mount writable until the file system has refused.
      vfsp->vfs_flag |= VfsFlags::remounting;
      if (cred_->cr_uid == 0) vfsp->vfs_flag &= ~VfsFlags::read_only;
      error = call_file_system(vfsp.get(), [&] { vfsp->vfs_flag &= ~VfsFlags::remounting; });
    }
    if (error == 0) {
      report_mandatory_locking(vfsp.get(), old_flags);
      return finish(vfsp.hand_over());
    }

    // Takes back the remounting flag along with the cleared read_only, whichever step failed.
    vfsp->vfs_flag = old_flags;
    vfs_unlock(vfsp.get());
    return error;
  }

  int check_remount(VfsFlags old_flags) const {
    // Going from writable to read-only needs the type's consent. A mount that is already read-only
    // may be asked for "ro" again.
    const bool becomes_read_only = is_set(generic_, "ro") && !has(old_flags, VfsFlags::read_only);
    return becomes_read_only && !has(type_->vsw_flag, FsTypeFlags::remounts_read_only) ? EINVAL : 0;
  }

  // Only once the file system has accepted the change: anyone may ask for it, and fill the log with asking.
  void report_mandatory_locking(const vfs_t* vfsp, VfsFlags old_flags) const {
    const bool mandatory = is_set(generic_, "nbmand");
    if (mandatory == has(old_flags, VfsFlags::mandatory_locks)) return;
    cmn_err(Severity::warning, "domount: nbmand turned %s via remounting %s", mandatory ? "on" : "off",
            vfsp->vfs_mntpt != nullptr ? vfsp->vfs_mntpt : "");
  }

  // The device counts as being mounted until `attach` has made the mount known. A failure puts the old options back.
  template <typename Attach>
  int call_file_system(vfs_t* vfsp, Attach attach) {
    if (device_ != NODEV) vfs_addmip(device_, vfsp);
    // Runs after attach, so a new mount's device goes from the list in progress to the mounted
    // list without a gap in which vfs_devismounted and vfs_devmounting would both miss it.
    ScopeExit no_longer_in_progress{[&] { vfs_delmip(vfsp); }};
    if (splices()) dnlc_purge_vp(point_);

    OptionTable options;
    if (prototype() != nullptr) {
      vfs_copyopttbl(prototype(), &options);
    } else {
      // Without a prototype the table is made from the option text itself.
      vfs_createopttbl(&options, text_.get());
    }
    vfs_parsemntopts(&options, text_.get(), prototype() == nullptr);
    // Swapped in before the call, so that the file system finds the new options in vfs_mntopts. On
    // failure a second swap restores the old ones, and the destructor frees the rejected table.
    vfs_swapopttbl(&options, &vfsp->vfs_mntopts);

    if (int error = vfsp->vfs_op->vfs_mount(vfsp, point_, request_, cred_)) {
      vfs_swapopttbl(&options, &vfsp->vfs_mntopts);
      return error;
    }
    set_if_asked(&vfsp->vfs_mntopts, MountFlags::read_only, "ro");
    set_if_asked(&vfsp->vfs_mntopts, MountFlags::no_setuid, "nosuid");
    set_if_asked(&vfsp->vfs_mntopts, MountFlags::global, "global");
    record_name(vfsp, vfs_setresource, request_->spec, "unspecified_resource");
    record_name(vfsp, vfs_setmntpoint, request_->dir, "unspecified_mountpoint");
    vfsp->vfs_mtime = ddi_get_time();
    attach();
    return 0;
  }

  void record_name(vfs_t* vfsp, void (*set)(vfs_t*, const char*), const char* path, const char* fallback) const {
    Pathname name;
    // A missing, unreadable or empty path does not fail the mount; the fallback name is recorded
    // instead.
    const bool usable = path != nullptr && pn_get(path, space(), &name) == 0 && name.pn_pathlen != 0;
    set(vfsp, usable ? name.pn_path : fallback);
  }

  // Takes over the hold and the lock. The mount stands even if its options cannot be returned.
  int finish(vfs_t* vfsp) {
    mounted_.reset(vfsp);
    // Set again after vfs_add, which knows the flags alone: "ro" may have come in the option text,
    // and generic_ combines both.
    vfs_set_flag(vfsp, VfsFlags::read_only, is_set(generic_, "ro"));
    vfs_set_flag(vfsp, VfsFlags::no_setuid, is_set(generic_, "nosuid"));
    // These two are taken from the mount's own table, which the file system has seen, and not from
    // the generic one.
    vfs_set_flag(vfsp, VfsFlags::mandatory_locks, is_set(vfsp->vfs_mntopts, "nbmand"));
    vfs_set_flag(vfsp, VfsFlags::attributes, is_set(vfsp->vfs_mntopts, "xattr"));
    const int error = asks(MountFlags::options_given) ? return_options(vfsp) : 0;
    vfs_unlock(vfsp);
    return error;
  }

  int return_options(const vfs_t* vfsp) const {
    // Reuses the buffer the options came in. That fits, because read_options has limited optlen to
    // the buffer's size.
    if (int error = vfs_buildoptionstr(&vfsp->vfs_mntopts, text_.get(), request_->optlen)) return error;
    return (space() == UIO_SYSSPACE ? copystr : copyoutstr)(text_.get(), request_->optptr, request_->optlen, nullptr);
  }

  mounta* const request_;
  vnode_t* const point_;
  cred_t* const cred_;

  Held<vfssw_t> type_;
  Held<vfs_t> mounted_;
  KmemBuffer<char> text_;  // the option string, if one was given
  OptionTable generic_;    // what it and the flags say of the options that all types share
  dev_t device_ = NODEV;
};

// vfslist is held.
bool is_mounted(const vfs_t* vfsp) {
  for (const vfs_t& mounted : mounted_file_systems()) {
    if (&mounted == vfsp) return true;
  }
  return false;
}

void reverse_mounts() {
  vfs_t* reversed = nullptr;
  // The walk must be a removable one, since the body overwrites the link it came by. Root, A, B, C
  // becomes root, C, B, A.
  for (vfs_t& mounted : chain_removable<&vfs::vfs_next>(rootvfs->vfs_next)) {
    mounted.vfs_next = std::exchange(reversed, &mounted);
  }
  rootvfs->vfs_next = reversed;
}

// Takes the lock that dounmount wants, without waiting.
bool try_lock_for_unmount(vfs_t* vfsp) {
  // This order is the reverse of a mount's, which is possible because neither step waits. The vfs
  // lock keeps the file system in place while its mount point is read; afterwards the mount
  // point's lock does so.
  if (vfs_lock(vfsp) != 0) return false;
  const bool locked = vn_vfswlock(vfsp->vfs_vnodecovered) == 0;
  vfs_unlock(vfsp);
  return locked;
}

}  // namespace

int domount(const char* type_name, mounta* request, vnode_t* mount_point, cred_t* cr, vfs_t** result) {
  return Mount{request, mount_point, cr}.run(type_name, result);
}

int dounmount(vfs_t* vfsp, MountFlags flags, cred_t* cr) {
  // The caller comes with the mount point write-locked, and it is unlocked on each return. This
  // reference keeps the vnode past the release in vfs_remove, so that the unlock still has its
  // key.
  const auto mount_point = VnodeRef::share(vfsp->vfs_vnodecovered);
  ScopeExit unlock_mount_point{[&] {
    if (mount_point) vn_vfsunlock(mount_point.get());
  }};

  // Cached names can keep vnodes of the file system in use, which would make it look busy.
  dnlc_purge_vfsp(vfsp, 0);
  if (!has(flags, MountFlags::force)) vfsp->vfs_op->vfs_sync(vfsp, SyncFlags::none, cr);

  vfs_lock_wait(vfsp);
  if (int error = vfsp->vfs_op->vfs_unmount(vfsp, flags, cr)) {
    vfs_unlock(vfsp);
    return error;
  }

  if (mount_point) {
    MutexGuard guard{vfslist};
    mount_point->v_vfsp->vfs_nsubmounts--;
    // vfs_remove takes vfslist itself, so it must be released first.
    guard.unlock();
    vfs_remove(vfsp);
  } else {
    vfs_freemnttab(vfsp);
    vfs_unlock(vfsp);
    vfs_rele(vfsp);
  }
  return 0;
}

// The newest first, since it may stand on an older one. Whatever is busy stays.
void vfs_unmountall() {
  dnlc_purge();
  MutexGuard guard{vfslist};
  reverse_mounts();
  for (vfs_t* next = rootvfs->vfs_next; next != nullptr;) {
    vfs_t* const vfsp = std::exchange(next, next->vfs_next);
    if (!try_lock_for_unmount(vfsp)) continue;
    {
      // The sync and the unmount may sleep, and vfs_remove needs vfslist. Meanwhile the mount
      // point's lock keeps vfsp from being unmounted by others.
      Unlocked unlocked{vfslist};
      vfsp->vfs_op->vfs_sync(vfsp, SyncFlags::closing, curcred());
      dounmount(vfsp, MountFlags::none, curcred());
    }
    // The next one may have been unmounted and freed while vfslist was released. is_mounted
    // compares its address without reading through it, and if it is gone the walk starts over from
    // the newest; those that are busy are just skipped again.
    if (next != nullptr && !is_mounted(next)) next = rootvfs->vfs_next;
  }
}

void vfs_mountroot() {
  // First, because listing a file system writes into the hash.
  vfs_hash_init();
  vfs_construct(rootvfs, &vfs_strayops);
  if (rootconf() != 0) panic("vfs_mountroot: cannot mount root");
  if (rootvfs->vfs_op->vfs_root(rootvfs, &rootdir) != 0) panic("vfs_mountroot: no root vnode");

  // The working directory needs a reference of its own, besides the one that rootdir keeps.
  vn_hold(rootdir);
  curproc()->p_user.u_cdir = rootdir;
  curproc()->p_user.u_rdir = nullptr;
  modrootloaded = 1;

  vfs_setresource(rootvfs, rootfs.bo_name);
  vfs_setmntpoint(rootvfs, "/");
  clboot_mountroot();
}
