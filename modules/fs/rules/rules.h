// The rules that the core leaves to each file system, for those that keep ordinary owners and modes: who may do what,
// how far a write may go, and the operations that come out the same for all of them.
#pragma once

#include <fs/flock.h>
#include <fs/specfs.h>
#include <fs/vfs.h>
#include <fs/vnode.h>
#include <os/proc/cred.h>

// What decides the rights to a file.
struct Ownership {
  mode_t mode;  // without the type
  uid_t uid;
  gid_t gid;

  // For a file that `cr` makes in `directory`.
  static Ownership for_new_file(const Ownership& directory, const vattr_t& wanted, cred_t* cr);

  // The owner asking for no more than its own bits needs nothing out of line, to write too, unless the file system
  // is read-only: inline, so that the calls that change a directory of the caller's own ask nothing out of line at the
  // bottom of their checks, where a call would cost a register window.
  [[gnu::always_inline]] int check_access(const vnode_t* vp, Access wanted, cred_t* cr) const {
    const bool own_bits = cr->cr_uid == uid && (raw(wanted) & ~mode) == 0;
    return own_bits && (!has(wanted, Access::write) || !is_read_only_file(vp)) ? 0 : check_access_fully(vp, wanted, cr);
  }
  int check_access_fully(const vnode_t* vp, Access wanted, cred_t* cr) const;

  // The answer that check_access_fully gives the owner asking for no more than its own bits, and not to write, which a
  // read-only file system refuses. Inline, since every step of a look-up asks it.
  bool owner_may(Access wanted, const cred_t* cr) const {
    return !has(wanted, Access::write) && cr->cr_uid == uid && (raw(wanted) & ~mode) == 0;
  }

  // Of a directory: whether `cr` may take away a name of `file`, given that it may write the directory.
  int check_removal(const Ownership& file, cred_t* cr) const;

  // Checks all of a vop_setattr but the size, and takes on the new mode and owner.
  int change(const vnode_t* vp, const vattr_t& wanted, AttrFlags flags, cred_t* cr);

  // A program that someone has altered must not keep running as its owner.
  void note_write(const cred_t* cr);
};

constexpr AttrMask UNSETTABLE_ATTRIBUTES = AttrMask::type | AttrMask::fsid | AttrMask::node_id | AttrMask::links |
                                           AttrMask::device | AttrMask::block_size | AttrMask::blocks |
                                           AttrMask::version;

// Inline and calling nothing: every removal asks it, at the bottom of its checks, where a call would cost a register
// window.
inline bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The checks before a transfer on a regular file; the vnode's read/write lock is held, and may be dropped meanwhile.
// admit_write asks `size` for the end of the file, moves an appending uio there, and gives the most that may be
// written.
int admit_read(vnode_t* vp, mode_t mode, const uio_t* uio);
int admit_write(vnode_t* vp, mode_t mode, uio_t* uio, FileFlags io, const u_offset_t& size, u_offset_t largest,
                size_t* length);
int admit_resize(vnode_t* vp, mode_t mode, u_offset_t from, u_offset_t to, u_offset_t largest);

// Adds one entry to what vop_readdir returns. ENOSPC when it does not fit; EINVAL when not even one would.
class DirectoryReader {
 public:
  explicit DirectoryReader(uio_t* uio) : uio_{uio}, room_at_start_{uio->uio_resid} {}
  int add(uint64_t node_id, const char* name, size_t length, offset_t next);
  static int result(int error) { return error == ENOSPC ? 0 : error; }

 private:
  uio_t* uio_;
  ssize_t room_at_start_;
};

// Keeps a name that is about to go from being mounted on.
class MountPointGuard : Immovable {
 public:
  ~MountPointGuard() {
    if (vp_ != nullptr) vn_vfsunlock(vp_);
  }
  int enter(vnode_t* vp);  // EBUSY when it is a mount point

 private:
  vnode_t* vp_ = nullptr;
};

// Gives a look-up's result to the caller; a device or a FIFO goes behind the vnode that serves it.
inline int deliver_vnode(VnodeRef vp, vnode_t** result, cred_t* cr) {
  *result = vn_is_special(vp.get()) ? specvp(vp.get(), vp->v_rdev, vp->v_type, cr) : vp.hand_over();
  return *result != nullptr ? 0 : ENOSYS;
}

// For a vop_create that finds the name taken.
int reuse_file(VnodeRef vp, const vattr_t& wanted, vcexcl exclusive, Access access, vnode_t** result, cred_t* cr);

// A file itself, where the vnode may be one that stands in front of it.
vnode_t* underlying(vnode_t* vp);

int plain_open(vnode_t** vpp, FileFlags mode, cred_t* cr);
int plain_close(vnode_t* vp, FileFlags mode, int count, offset_t offset, cred_t* cr);
int plain_ioctl(vnode_t* vp, int command, intptr_t argument, FileFlags mode, cred_t* cr, int* result);
int plain_seek(vnode_t* vp, offset_t old_offset, offset_t* new_offset);
int plain_pathconf(vnode_t* vp, PathconfName name, uint32_t* value, cred_t* cr);
int plain_map(vnode_t* vp, offset_t offset, as* space, caddr_t* address, size_t length, Prot prot, Prot max_prot,
              MapFlags flags, cred_t* cr);
int plain_count_map(vnode_t* vp, offset_t offset, as* space, caddr_t address, size_t length, Prot prot, Prot max_prot,
                    MapFlags flags, cred_t* cr);

// The one vop_space request that is served, which moves the end of the file: gives the new size.
int size_for_space_request(vnode_t* vp, FcntlCommand command, flock64_t* range, offset_t offset, u_offset_t* size);

// A mount point must be a directory that nothing is mounted on, unless the request says to overlay it.
int check_mount(const vnode_t* mount_point, const mounta* request, cred_t* cr);
