// Rights, limits and plain operations. Each file system that uses them links its own copy.
#include "rules.h"

#include <abi/dirent.h>
#include <kplt/rctlproc.h>
#include <os/lib/string.h>
#include <os/proc/proc.h>
#include <os/tunables.h>
#include <vm/seg_vn.h>

namespace {

constexpr mode_t ANY_EXECUTE = S_IXUSR | S_IXGRP | S_IXOTH;

// Only the present owner passes here, so callers must ask suser themselves. While rstchown is set,
// even the owner may not change the uid, and may pick only a group that the caller belongs to.
bool may_give_away(const Ownership& now, uid_t uid, gid_t gid, cred_t* cr) {
  if (cr->cr_uid != now.uid) return false;
  return !rstchown || (uid == now.uid && (gid == now.gid || groupmember(gid, cr)));
}

int refuse_over_limit() {
  rctlproc_exceeded(curproc(), RLIMIT_FSIZE, RctlMode::no_sleep);
  return EFBIG;
}

}  // namespace

// A set-group-ID directory hands its group to what is made in it, and new subdirectories take the
// bit too, so the rule carries on down the tree. With directory gid 50 and mode 02775, a caller
// outside group 50 who asks for a file of mode 02755 gets gid 50 and mode 0755.
Ownership Ownership::for_new_file(const Ownership& directory, const vattr_t& wanted, cred_t* cr) {
  const bool inherits_group = (directory.mode & S_ISGID) != 0;
  Ownership made{wanted.va_mode & MODE_SETTABLE, cr->cr_uid, inherits_group ? directory.gid : cr->cr_gid};
  if (wanted.va_type == VDIR) {
    if (inherits_group) made.mode |= S_ISGID;
  } else if (cr->cr_uid != 0) {
    made.mode &= groupmember(made.gid, cr) ? ~S_ISVTX : ~(S_ISVTX | S_ISGID);
  }
  return made;
}

// Just one class counts: an owner whom the mode refuses is not helped by wider group or other
// bits. With mode 0640, a group member's 040 is shifted to 0400, so read passes and write goes on
// to suser.
int Ownership::check_access_fully(const vnode_t* vp, Access wanted, cred_t* cr) const {
  if (has(wanted, Access::write) && isrofile(vp)) return EROFS;
  // Brings the bits of the caller's class up to where the owner's are, as `wanted` is written.
  const int shift = cr->cr_uid == uid      ? 0
                    : groupmember(gid, cr) ? MODE_OWNER_SHIFT - MODE_GROUP_SHIFT
                                           : MODE_OWNER_SHIFT;
  if ((raw(wanted) & ~(mode << shift)) == 0) return 0;
  // This comes before suser because privilege does not make a file executable when no class has an
  // execute bit.
  if (has(wanted, Access::execute) && vp->v_type != VDIR && (mode & ANY_EXECUTE) == 0) return EACCES;
  return suser(cr) ? 0 : EACCES;
}

// The object is the directory and `file` the entry's ownership. Only the sticky rule is tested,
// not write access to the directory.
int Ownership::check_removal(const Ownership& file, cred_t* cr) const {
  return (mode & S_ISVTX) == 0 || cr->cr_uid == uid || cr->cr_uid == file.uid || suser(cr) ? 0 : EACCES;
}

// Works on a copy that is stored at the very end, so a refusal at any step leaves the ownership as
// it was. Times are only authorised here; the caller stores them after success.
int Ownership::change(const vnode_t* vp, const vattr_t& wanted, AttrFlags flags, cred_t* cr) {
  const AttrMask mask = wanted.va_mask;
  const auto is_owner = [&] { return cr->cr_uid == uid || suser(cr); };
  Ownership result = *this;

  if (has(mask, AttrMask::mode)) {
    if (!is_owner()) return EPERM;
    result.mode = wanted.va_mode & MODE_SETTABLE;
    if (cr->cr_uid != 0 && vp->v_type != VDIR) result.mode &= ~S_ISVTX;
    if (cr->cr_uid != 0 && !groupmember(gid, cr)) result.mode &= ~S_ISGID;
  }
  if (has(mask, AttrMask::uid | AttrMask::gid)) {
    if (has(mask, AttrMask::uid)) result.uid = wanted.va_uid;
    if (has(mask, AttrMask::gid)) result.gid = wanted.va_gid;
    // An id that was not asked for still holds its present value, so a change of group alone is
    // judged with an unchanged uid.
    if (!may_give_away(*this, result.uid, result.gid, cr) && !suser(cr)) return EPERM;
    // Must follow the mode step, so that set-ID bits asked for in the same call do not pass to the
    // new owner.
    if (cr->cr_uid != 0) result.mode &= ~(S_ISUID | S_ISGID);
  }
  if (has(mask, AttrMask::access_time | AttrMask::modify_time) && !is_owner()) {
    // Choosing a time takes ownership, whereas stamping the present time needs no more than write
    // access.
    if (has(flags, AttrFlags::explicit_times)) return EPERM;
    if (int error = check_access(vp, Access::write, cr)) return error;
  }
  *this = result;
  return 0;
}

// A changed program must not keep its set-ID rights: 04755 becomes 0755. Without any execute bit
// the mode stays, since set-group-ID can then mark mandatory locking.
void Ownership::note_write(const cred_t* cr) {
  if (cr->cr_uid != 0 && (mode & ANY_EXECUTE) != 0) mode &= ~(S_ISUID | S_ISGID);
}

int admit_read(vnode_t* vp, mode_t mode, const uio_t* uio) {
  if (vp->v_type != VREG) return vp->v_type == VDIR ? EISDIR : EINVAL;
  if (uio->_uio_offset < 0) return EINVAL;
  if (!has_mandatory_mode(vp, mode) || nbl_need_check(vp)) return 0;  // on such a mount the core has tested the locks
  return chklock(vp, FileFlags::read, uio->_uio_offset, uio->uio_resid, uio->uio_fmode);
}

// `size` is a reference so that each pass of the loop sees the file's current end. The length is
// clipped, not refused, when only part fits: offset 90, 20 bytes and a limit of 100 give 10.
int admit_write(vnode_t* vp, mode_t mode, uio_t* uio, FileFlags io, const u_offset_t& size, u_offset_t largest,
                size_t* length) {
  if (vp->v_type != VREG) return vp->v_type == VDIR ? EISDIR : EINVAL;
  if (isrofile(vp)) return EROFS;
  const bool appending = has(io, FileFlags::append);
  // Inside the critical region, a wait for a lock would keep out the very unlock that it waits for.
  const FileFlags patience = nbl_need_check(vp) ? FileFlags::non_block : uio->uio_fmode;
  do {  // the file may grow while a mandatory lock is awaited
    if (appending) uio->_uio_offset = size;
    if (uio->_uio_offset < 0) return EINVAL;
    if (!has_mandatory_mode(vp, mode)) break;
    if (int error = chklock(vp, FileFlags::write, uio->_uio_offset, uio->uio_resid, patience)) return error;
  } while (appending && static_cast<u_offset_t>(uio->_uio_offset) != size);

  // The core has held the descriptor's offset to the limits, but an appending write starts elsewhere.
  if (appending && !has(uio->uio_fmode, FileFlags::large_file)) largest = min<u_offset_t>(largest, SMALL_OFFSET_MAX);
  const u_offset_t offset = uio->_uio_offset;
  // These two tests also keep the subtraction below from wrapping round.
  if (uio->_uio_offset >= uio->_uio_limit) return refuse_over_limit();
  if (offset >= largest) return EFBIG;
  *length = min<u_offset_t>(uio->uio_resid, min<u_offset_t>(uio->_uio_limit, largest) - offset);
  return 0;
}

int admit_resize(vnode_t* vp, mode_t mode, u_offset_t from, u_offset_t to, u_offset_t largest) {
  if (vp->v_type != VREG) return vp->v_type == VDIR ? EISDIR : EINVAL;
  if (isrofile(vp)) return EROFS;
  if (to > largest) return EFBIG;
  // Only growth is held to the process's limit, so a file already beyond it can still be
  // shortened.
  if (to > from && to > curproc()->p_fsz_ctl) return refuse_over_limit();
  if (!has_mandatory_mode(vp, mode)) return 0;
  return chklock(vp, FileFlags::write, min(from, to), 0, FileFlags::non_block);  // from there to any end
}

// EINVAL means that the buffer cannot hold even the first entry, ENOSPC that it is full after some
// were stored. `length` must not exceed MAXNAMELEN, or the record overflows.
int DirectoryReader::add(uint64_t node_id, const char* name, size_t length, offset_t next) {
  const size_t size = dirent64::length_for(length);
  if (size > static_cast<size_t>(uio_->uio_resid)) return uio_->uio_resid == room_at_start_ ? EINVAL : ENOSPC;

  alignas(dirent64) char record[dirent64::length_for(MAXNAMELEN)];
  // Clears the padding and the name's end, as the whole record is copied out and would otherwise
  // carry old stack bytes.
  memset(record, 0, size);
  auto* const entry = reinterpret_cast<dirent64*>(record);
  entry->d_ino = node_id;
  entry->d_off = next;
  entry->d_reclen = size;
  memcpy(record + offsetof(dirent64, d_name), name, length);
  if (int error = uiomove(record, size, UIO_READ, uio_)) return error;
  // Replaces the byte count that uiomove added with the directory position from which the next
  // call resumes.
  uio_->_uio_offset = next;
  return 0;
}

int MountPointGuard::enter(vnode_t* vp) {
  if (vp->v_type != VDIR) return vp->v_vfsmountedhere != nullptr ? EBUSY : 0;
  if (int error = vn_vfswlock(vp)) return error;
  // Recorded before the mount test, so the guard knows of the lock even when the answer is EBUSY.
  vp_ = vp;
  return vp->v_vfsmountedhere != nullptr ? EBUSY : 0;
}

int reuse_file(VnodeRef vp, const vattr_t& wanted, vcexcl exclusive, Access access, vnode_t** result, cred_t* cr) {
  if (exclusive == EXCL) return EEXIST;
  if (vp->v_type == VDIR && has(access, Access::write)) return EISDIR;
  if (int error = vp->v_op->vop_access(vp.get(), access, 0, cr)) return error;
  if (vp->v_type == VREG && has(wanted.va_mask, AttrMask::size)) {
    // A fresh request with the size alone keeps the mode and owner in `wanted` from touching the
    // existing file.
    vattr_t size{.va_mask = AttrMask::size, .va_size = wanted.va_size};
    if (int error = vp->v_op->vop_setattr(vp.get(), &size, AttrFlags::none, cr)) return error;
  }
  return deliver_vnode(std::move(vp), result, cr);
}

vnode_t* underlying(vnode_t* vp) {
  vnode_t* real;
  return vp->v_op->vop_realvp(vp, &real) == 0 ? real : vp;
}

int plain_open(vnode_t**, FileFlags, cred_t*) { return 0; }

// Runs at every close, whatever the count, so a process loses its record locks on the file by
// closing any one of its descriptors.
int plain_close(vnode_t* vp, FileFlags, int, offset_t, cred_t*) {
  const pid_t pid = pid_of(curproc());
  cleanlocks(vp, pid, 0);
  cleanshares(vp, pid);
  return 0;
}

int plain_ioctl(vnode_t*, int, intptr_t, FileFlags, cred_t*, int*) { return ENOTTY; }

int plain_seek(vnode_t*, offset_t, offset_t* new_offset) { return *new_offset < 0 ? EINVAL : 0; }

int plain_pathconf(vnode_t* vp, PathconfName name, uint32_t* value, cred_t* cr) {
  if (name != PathconfName::file_size_bits) return fs_pathconf(vp, name, value, cr);
  *value = sizeof(offset_t) * CHAR_BIT;
  return 0;
}

int plain_map(vnode_t* vp, offset_t offset, as* space, caddr_t* address, size_t length, Prot prot, Prot max_prot,
              MapFlags flags, cred_t* cr) {
  if (vp->v_type != VREG) return ENODEV;
  // Subtracting avoids the overflow that offset + length could cause.
  if (offset < 0 || offset > LARGE_OFFSET_MAX - static_cast<offset_t>(length)) return ENXIO;
  if (vp->v_filocks != nullptr) {  // a mapping would get round mandatory locks
    vattr_t file{.va_mask = AttrMask::mode};
    if (int error = vp->v_op->vop_getattr(vp, &file, AttrFlags::none, cr)) return error;
    if (has_mandatory_mode(vp, file.va_mode)) return EAGAIN;
  }
  return segvn_map(vp, offset, space, address, length, prot, max_prot, flags, cr);
}

int plain_count_map(vnode_t*, offset_t, as*, caddr_t, size_t, Prot, Prot, MapFlags, cred_t*) { return 0; }

// Only freeing up to the end of the file (length 0) is accepted, which makes it a truncation.
// convoff rewrites the caller's range to count from the file's start, so l_start becomes the new
// size.
int size_for_space_request(vnode_t* vp, FcntlCommand command, flock64_t* range, offset_t offset, u_offset_t* size) {
  if (command != FcntlCommand::free_space || range->l_len != 0) return EINVAL;
  if (int error = convoff(vp, range, SEEK_SET, offset)) return error;
  *size = range->l_start;
  return 0;
}

int check_mount(const vnode_t* mount_point, const mounta* request, cred_t* cr) {
  if (!suser(cr)) return EPERM;
  if (mount_point->v_type != VDIR) return ENOTDIR;
  // A root that is already mounted here may be covered only with the overlay flag, unless it is
  // being remounted.
  const bool covers_a_root = vn_is_root(mount_point) && !has(mount_point->v_vfsp->vfs_flag, VfsFlags::remounting);
  return covers_a_root && !has(request->flags, MountFlags::overlay) ? EBUSY : 0;
}
