// Layered access to another driver's device. The device is opened and closed through its special vnode, which counts
// the open and holds the driver; everything in between goes straight to the driver's entries.
#include <devices/layered.h>
#include <fs/buf.h>
#include <fs/specfs.h>
#include <modules/modctl.h>
#include <os/log/cmn_err.h>

#include "../framework.h"

struct ddi_lyr_handle {
  dev_t lh_dev;  // after any clone open
  dev_info_t* lh_devi;
  vnode_t* lh_vp;
  FileFlags lh_oflag;
};

namespace {

SpecType spec_type_of(dev_t dev) {
  DriverListGuard list{getmajor(dev)};
  for (dev_info_t& dip : nodes_of(devnamesp[getmajor(dev)])) {
    MutexGuard guard{dip.devi_lock};
    for (const ddi_minor_data& entry : minors_of(&dip)) {
      if (minor_of(entry).dev == dev) return minor_of(entry).spec_type;
    }
  }
  return SpecType::any;
}

// Only a device number that an attached node has announced gets a vnode.
VnodeRef ddi_lyr_create_vp(dev_t dev) {
  if (dev == NODEV || getmajor(dev) >= devcnt) return {};
  const SpecType type = spec_type_of(dev);
  if (type == SpecType::any) return {};
  return VnodeRef::adopt(makespecvp(dev, type == SpecType::character ? VCHR : VBLK));
}

int close_vnode(vnode_t* vp, FileFlags flags, cred* cr) { return vp->v_op->vop_close(vp, flags, 1, 0, cr); }

int ddi_lyr_open_by_vp(VnodeRef device, FileFlags flags, OpenKind* kind, cred* cr, ddi_lyr_handle_t* handlep) {
  if (!device) return ENXIO;
  flags |= FILE_LAYERED;
  vnode_t* vp = device.hand_over();
  const int error = vp->v_op->vop_open(&vp, flags, cr);
  device.reset(vp);  // the open may have replaced it
  if (error != 0) return error;
  if (streamtab_of(getmajor(vp->v_rdev)) != nullptr) {
    close_vnode(vp, flags, cr);
    return ENODEV;
  }

  *handlep = kmem_new<ddi_lyr_handle>();
  **handlep = {vp->v_rdev, common_snode_of(vp)->s_dip, device.hand_over(), flags};
  *kind = vp->v_type == VCHR ? OpenKind::character : OpenKind::block;
  return 0;
}

}  // namespace

int ddi_lyr_open_by_name(const char* path, FileFlags flags, OpenKind* kind, cred* cr, ddi_lyr_handle_t* handlep) {
  VnodeRef file;
  if (modrootloaded == 0 || lookupname(path, UIO_SYSSPACE, FOLLOW, nullptr, file.out()) != 0) {
    return ddi_lyr_open_by_vp(ddi_lyr_create_vp(ddi_pathname_to_dev_t(path)), flags, kind, cr, handlep);
  }
  if (file->v_type != VBLK && file->v_type != VCHR) return ENODEV;
  return ddi_lyr_open_by_vp(std::move(file), flags, kind, cr, handlep);
}

int ddi_lyr_open_by_dev_t(dev_t* devp, FileFlags flags, OpenKind* kind, cred* cr, ddi_lyr_handle_t* handlep) {
  const int error = ddi_lyr_open_by_vp(ddi_lyr_create_vp(*devp), flags, kind, cr, handlep);
  if (error == 0) *devp = (*handlep)->lh_dev;
  return error;
}

int ddi_lyr_close(ddi_lyr_handle_t handle, cred* cr) {
  if (handle == nullptr) cmn_err(Severity::warning, "layered close on null handle");
  if (handle == nullptr || handle->lh_vp == nullptr) return ENXIO;
  const int error = close_vnode(handle->lh_vp, handle->lh_oflag, cr);
  vn_rele(std::exchange(handle->lh_vp, nullptr));
  kmem_delete(handle);
  return error;
}

int ddi_lyr_strategy(ddi_lyr_handle_t handle, buf_t* bp) {
  bio_set_device(bp, handle->lh_dev);
  return bdev_strategy(bp);
}

int ddi_lyr_print(ddi_lyr_handle_t handle, const char* text) { return bdev_print(handle->lh_dev, text); }
int ddi_lyr_read(ddi_lyr_handle_t handle, uio_t* uiop, cred* cr) { return cdev_read(handle->lh_dev, uiop, cr); }
int ddi_lyr_write(ddi_lyr_handle_t handle, uio_t* uiop, cred* cr) { return cdev_write(handle->lh_dev, uiop, cr); }

int ddi_lyr_dump(ddi_lyr_handle_t handle, caddr_t addr, daddr_t block, int blocks) {
  return bdev_dump(handle->lh_dev, addr, block, blocks);
}

int ddi_lyr_ioctl(ddi_lyr_handle_t handle, int command, intptr_t arg, FileFlags mode, cred* cr, int* result) {
  return cdev_ioctl(handle->lh_dev, command, arg, mode | handle->lh_oflag, cr, result);
}

int ddi_lyr_mmap(ddi_lyr_handle_t handle, off_t offset, Prot prot) {
  MmapEntry* map = cb_ops_of(handle->lh_dev)->cb_mmap;
  return is_missing(map) ? NO_MAPPING : cdev_mmap(map, handle->lh_dev, offset, prot);  // ENXIO would pass for a frame
}

int ddi_lyr_chpoll(ddi_lyr_handle_t handle, PollEvents events, bool any_yet, PollEvents* revents, pollhead** phpp) {
  return cdev_poll(handle->lh_dev, events, any_yet, revents, phpp);
}

PropResult ddi_lyr_prop_op(ddi_lyr_handle_t handle, ddi_prop_op_t op, PropFlags flags, const char* name, void* value,
                           int* length) {
  if (handle->lh_devi == nullptr) return PropResult::not_found;
  return cdev_prop_op(handle->lh_dev, handle->lh_devi, op, flags, name, value, length);
}
