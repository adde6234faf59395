// The operations of a special vnode. What concerns the device goes to its stream head, its driver or its cached pages;
// what concerns the file, its owner and mode say, goes to the file.
#include <devices/devmap.h>
#include <fs/buf.h>
#include <kplt/time.h>
#include <streams/head.h>
#include <vm/seg_dev.h>
#include <vm/seg_map.h>
#include <vm/seg_vn.h>

#include "internal.h"

namespace {

// Carries out the operations on a special vnode by sorting them between the device and the file
// that names it. Reads, writes, ioctls and polls test for a stream first and then for the vnode
// type, so the driver is reached only when no stream head is there. Attributes, access, ACLs and
// file ids pass through ask_file, where each caller picks the answer for a vnode with no file.
// Access and modification times gather in the snode under s_lock, spec_getattr lays them over the
// file's, and spec_setattr and spec_fsync write them back.
vnode_t* file_of(const vnode_t* vp) { return snode_of(vp)->s_realvp; }

// Hands an operation to the file; a vnode that has none answers `otherwise`.
template <typename Operation, typename... Arguments>
int ask_file(vnode_t* vp, Operation vnodeops::*operation, int otherwise, Arguments... arguments) {
  vnode_t* file = file_of(vp);
  // The file's entry is called without a null test, so its file system must supply each operation
  // asked for here.
  return file != nullptr ? (file->v_op->*operation)(file, arguments...) : otherwise;
}

void touch(vnode_t* vp, SnodeFlags which) {
  snode* sp = snode_of(vp);
  MutexGuard guard{sp->s_lock};
  gethrestime_lasttick(which == SnodeFlags::accessed ? &sp->s_atime : &sp->s_mtime);
  // The flag tells spec_getattr that the snode's time now outranks the file's.
  sp->s_flag |= which;
}

int spec_read(vnode_t* vp, uio_t* uiop, FileFlags io, cred* cr) {
  // Stamped before the transfer, so a read that fails counts as an access too.
  touch(vp, SnodeFlags::accessed);
  if (vp->v_stream != nullptr) return strread(vp, uiop, cr);
  // Block transfers use the common vnode, as spec_map does, so that reads and mappings meet in the
  // same pages; a character driver needs only the device number.
  return vp->v_type == VCHR ? cdev_read(vp->v_rdev, uiop, cr) : block_transfer(common_specvp(vp), uiop, UIO_READ, io);
}

int spec_write(vnode_t* vp, uio_t* uiop, FileFlags io, cred* cr) {
  touch(vp, SnodeFlags::modified);
  if (vp->v_stream != nullptr) return strwrite(vp, uiop, cr);
  return vp->v_type == VCHR ? cdev_write(vp->v_rdev, uiop, cr) : block_transfer(common_specvp(vp), uiop, UIO_WRITE, io);
}

int spec_ioctl(vnode_t* vp, int command, intptr_t argument, FileFlags mode, cred* cr, int* result) {
  if (vp->v_type != VCHR) return ENOTTY;
  if (vp->v_stream == nullptr) return cdev_ioctl(vp->v_rdev, command, argument, mode, cr, result);
  // The flag says whether `argument` points into kernel or user memory.
  return strioctl(vp, command, argument, mode, has(mode, FILE_KERNEL_CALLER) ? CPF_KERNEL : CPF_USER, cr, result);
}

int spec_poll(vnode_t* vp, PollEvents events, bool any_yet, PollEvents* revents, pollhead** head) {
  if (vp->v_stream != nullptr) return strpoll(vp->v_stream, events, any_yet, revents, head);
  // The type is tested first, so that cb_ops are consulted for character devices alone.
  if (vp->v_type == VBLK || cb_ops_of(vp->v_rdev)->cb_chpoll == nochpoll) {
    return fs_poll(vp, events, any_yet, revents, head);
  }
  return cdev_poll(vp->v_rdev, events, any_yet, revents, head);
}

int spec_getattr(vnode_t* vp, vattr_t* attributes, AttrFlags flags, cred* cr) {
  snode* sp = snode_of(vp);
  // The file fills in everything first and the device's values then replace some of it; with no
  // file, 0 comes back and nothing is filled in.
  if (const int error = ask_file(vp, &vnodeops::vop_getattr, 0, attributes, flags, cr)) return error;
  const bool has_file = sp->s_realvp != nullptr;
  if (has_file && has(flags, AttrFlags::real)) return 0;
  // Owner and mode become zero here, but the mask is carried over because the size test below
  // reads it.
  if (!has_file) {
    *attributes = {.va_mask = attributes->va_mask, .va_type = vp->v_type, .va_fsid = spec_filesystem_device()};
    attributes->va_nodeid = vp->v_rdev;
  }
  attributes->va_rdev = vp->v_rdev;
  attributes->va_blksize = MAXBSIZE;
  attributes->va_nblocks = 0;
  if (has(attributes->va_mask, AttrMask::size)) {
    // Found before s_lock is taken, so the lock is not held while the device is asked.
    const u_offset_t size = device_size(common_snode_of(vp));
    attributes->va_size = size != UNKNOWN_SIZE ? size : 0;
  }

  MutexGuard guard{sp->s_lock};
  // A device not yet read through this snode keeps the file's access time; without a file the
  // snode's is the only one.
  if (!has_file || has(sp->s_flag, SnodeFlags::accessed)) attributes->va_atime = sp->s_atime;
  if (!has_file || has(sp->s_flag, SnodeFlags::modified)) attributes->va_mtime = sp->s_mtime;
  if (!has_file) attributes->va_ctime = sp->s_mtime;
  return 0;
}

int spec_setattr(vnode_t* vp, vattr_t* attributes, AttrFlags flags, cred* cr) {
  // A copy, so that the caller's mask keeps its size bit.
  vattr_t change = *attributes;
  change.va_mask &= ~AttrMask::size;  // truncating a device means nothing
  // A request for the size alone, as when a device is opened for truncation, succeeds without
  // troubling the file.
  if (!any(change.va_mask)) return 0;
  write_back_times(snode_of(vp));  // or they would later overwrite the ones that are being set
  return ask_file(vp, &vnodeops::vop_setattr, 0, &change, flags, cr);
}

int spec_access(vnode_t* vp, Access access, int flags, cred* cr) {
  // With no file there is no mode to check, and 0 grants the access.
  return ask_file(vp, &vnodeops::vop_access, 0, access, flags, cr);
}

// Reached only for a device that is mounted over a name, which then exists.
int spec_create(vnode_t* vp, const char* name, vattr_t*, vcexcl exclusive, Access access, vnode_t** result, cred* cr,
                FileFlags) {
  if (*name != '\0') return ENOTDIR;
  if (exclusive == EXCL) return EEXIST;
  if (const int error = spec_access(vp, access, 0, cr)) return error;
  // The caller receives a reference of its own, to be released apart from the one it came with.
  vn_hold(vp);
  *result = vp;
  return 0;
}

int spec_fsync(vnode_t* vp, FileFlags durability, cred* cr) {
  // Offset 0 with length 0 means all pages. They go first: if they fail, neither the times nor the
  // file are synced.
  if (const int error = spec_putpage(vp, 0, 0, BufFlags::none, cr)) return error;
  write_back_times(snode_of(vp));
  return ask_file(vp, &vnodeops::vop_fsync, 0, durability, cr);
}

int spec_fid(vnode_t* vp, fid_t* id) { return ask_file(vp, &vnodeops::vop_fid, EINVAL, id); }

// A negative offset is refused for block devices only; on a character device its meaning is left
// to the driver.
int spec_seek(vnode_t* vp, offset_t, offset_t* offset) { return vp->v_type == VBLK && *offset < 0 ? EINVAL : 0; }

int spec_realvp(vnode_t* vp, vnode_t** real) {
  *real = file_of(vp) != nullptr ? file_of(vp) : vp;
  return 0;
}

int spec_map(vnode_t* vp, offset_t offset, as* space, caddr_t* address, size_t length, Prot prot, Prot max_prot,
             MapFlags flags, cred* cr) {
  if (vp->v_stream != nullptr) return ENODEV;
  if (offset < 0 || offset > LARGE_OFFSET_MAX - length) return ENXIO;
  if (vp->v_type == VBLK) {
    // Mapping the common vnode lets all names of one device share its pages.
    return segvn_map(common_specvp(vp), offset, space, address, length, prot, max_prot, flags, cr);
  }

  // The segmap entries take an off_t, which can be narrower than offset_t and would cut a larger
  // offset short.
  if (offset > SMALL_OFFSET_MAX) return ENXIO;
  SegmapEntry* own = cb_ops_of(vp->v_rdev)->cb_segmap;
  return (is_missing(own) ? spec_segmap : own)(vp->v_rdev, offset, space, address, length, prot, max_prot, flags, cr);
}

int spec_dump(vnode_t* vp, caddr_t address, daddr_t block, int count) {
  return bdev_dump(vp->v_rdev, address, block, count);
}

int spec_setsecattr(vnode_t* vp, vsecattr_t* acl, int flags, cred* cr) {
  return ask_file(vp, &vnodeops::vop_setsecattr, ENOSYS, acl, flags, cr);
}

int spec_getsecattr(vnode_t* vp, vsecattr_t* acl, int flags, cred* cr) {
  return file_of(vp) != nullptr ? ask_file(vp, &vnodeops::vop_getsecattr, 0, acl, flags, cr)
                                : fs_fab_acl(vp, acl, flags, cr);
}

}  // namespace

// The default for drivers without a segmap entry of their own. It prefers devmap, falls back on
// mmap, and gives ENODEV when the driver has neither.
int spec_segmap(dev_t dev, off_t offset, as* space, caddr_t* address, off_t length, Prot prot, Prot max_prot,
                MapFlags flags, cred* cr) {
  const cb_ops* ops = cb_ops_of(dev);
  if (!is_missing(ops->cb_devmap)) {
    return ddi_devmap_segmap(dev, offset, space, address, length, prot, max_prot, flags, cr);
  }
  if (is_missing(ops->cb_mmap)) return ENODEV;
  // This path maps the device's own frames, so a private copy cannot be offered.
  if ((flags & MapFlags::type) != MapFlags::shared) return EINVAL;
  return segdev_map_frames(dev, offset, space, address, length, prot, max_prot, flags, 0);
}

const vnodeops spec_vnodeops = {
    .vop_open = spec_open,
    .vop_close = spec_close,
    .vop_read = spec_read,
    .vop_write = spec_write,
    .vop_ioctl = spec_ioctl,
    .vop_getattr = spec_getattr,
    .vop_setattr = spec_setattr,
    .vop_access = spec_access,
    .vop_create = spec_create,
    .vop_fsync = spec_fsync,
    .vop_inactive = spec_inactive,
    .vop_fid = spec_fid,
    .vop_seek = spec_seek,
    .vop_frlock = fs_frlock,
    .vop_realvp = spec_realvp,
    .vop_getpage = spec_getpage,
    .vop_putpage = spec_putpage,
    .vop_map = spec_map,
    .vop_addmap = spec_addmap,
    .vop_delmap = spec_delmap,
    .vop_poll = spec_poll,
    .vop_dump = spec_dump,
    .vop_pageio = spec_pageio,
    .vop_setsecattr = spec_setsecattr,
    .vop_getsecattr = spec_getsecattr,
    .vop_shrlock = fs_shrlock,
};
