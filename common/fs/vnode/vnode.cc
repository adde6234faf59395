// What the kernel does with a vnode that it already has: release it, read and write it, change its attributes.
#include <fs/flock.h>
#include <fs/vfs.h>
#include <fs/vnode.h>
#include <os/guards.h>
#include <os/proc/cred.h>

const vtype iftovt_tab[16] = {VNON, VFIFO, VCHR, VNON, VDIR,  VNON, VBLK, VNON,
                              VREG, VNON,  VLNK, VNON, VSOCK, VNON, VNON, VNON};

const mode_t vttoif_tab[11] = {0, S_IFREG, S_IFDIR, S_IFBLK, S_IFCHR, S_IFLNK, S_IFIFO, S_IFDOOR, 0, S_IFSOCK, 0};

namespace {

// A way out of vn_rele's quick way, reached by a tail call: v_lock is held, and the hold may be the last.
[[gnu::noinline]] void release_held(vnode_t* vp) { vn_rele_locked(vp); }

}  // namespace

// The common release, of a hold that is not the last with v_lock free, is leaf code: it takes the lock with
// mutex_claim, lets go of it with mutex_exit_adaptive and calls nothing but in a tail call, so it needs no register
// window. Every look-up releases each directory that it passes through.
void vn_rele(vnode_t* vp) {
  if (!mutex_claim(&vp->v_lock)) [[unlikely]]
    return vn_rele_contended(vp);
  const uint32_t count = vp->v_count;
  if (count <= 1) [[unlikely]]
    return release_held(vp);
  vp->v_count = count - 1;
  mutex_exit_adaptive(&vp->v_lock);
}

// The other way out of vn_rele's quick way, also reached by a tail call: v_lock was taken.
void vn_rele_contended(vnode_t* vp) {
  mutex_enter_contended(&vp->v_lock);
  vn_rele_locked(vp);
}

void vn_hold_contended(vnode_t* vp) {
  mutex_enter_contended(&vp->v_lock);
  vp->v_count++;
  mutex_exit(&vp->v_lock);
}

void vn_rele_stream(vnode_t* vp) {
  mutex_enter(&vp->v_lock);
  vp->v_stream = nullptr;
  vn_rele_locked(vp);
}

bool isrofile(const vnode_t* vp) { return is_read_only_file(vp); }

int vn_get_size(vnode_t* vp, u_offset_t* size, cred_t* cr) {
  vattr_t attributes = attributes_asking(AttrMask::size);
  const int error = vp->v_op->vop_getattr(vp, &attributes, AttrFlags::none, cr);
  *size = attributes.va_size;
  return error;
}

int vn_rdwr(uio_rw direction, vnode_t* vp, void* base, ssize_t length, offset_t offset, uio_seg space, FileFlags io,
            u_offset_t size_limit, cred_t* cr, ssize_t* residual) {
  const bool writing = direction == UIO_WRITE;
  if (writing && isrofile(vp)) return EROFS;
  if (length < 0) return EIO;

  MandatoryRegion region;
  if (int error = region.admit_io(vp, writing ? NBL_WRITE : NBL_READ, offset, length, cr)) return error;

  SimpleUio uio(base, length, offset, space, writing ? FileFlags::write : FileFlags::read,
                min<u_offset_t>(size_limit, LARGE_OFFSET_MAX));
  VnodeGuard guard{vp, writing ? VnodeLock::writer : VnodeLock::reader};
  const int error = (writing ? vp->v_op->vop_write : vp->v_op->vop_read)(vp, &uio, io, cr);
  if (residual != nullptr) {
    *residual = uio.uio_resid;
    return error;
  }
  return error == 0 && uio.uio_resid != 0 ? EIO : error;
}

int vpsetattr(vnode_t* vp, vattr_t* attributes, AttrFlags flags) {
  if (vfs_is_read_only(vp->v_vfsp)) return EROFS;

  MandatoryRegion region;
  if (has(attributes->va_mask, AttrMask::size)) {
    if (int error = region.admit_resize(vp, attributes->va_size)) return error;
  }
  return vp->v_op->vop_setattr(vp, attributes, flags, curcred());
}
