// How a driver lets processes map its registers or its memory.
//
// A mapping is a row of handles. The driver's devmap entry describes each with a _setup call, and may give callbacks
// through which it follows the handle's life and takes part in its faults. All but the access callback run with the
// address space locked as writer, and must not touch user memory. Offsets are device offsets, as given to mmap.
#pragma once

#include <devices/registers.h>
#include <devices/umem.h>

using devmap_cookie_t = devmap_handle*;

enum class DevmapFlags : uint32_t {
  none = 0,
  invalid = 0x1,  // nothing is behind it until it is remapped
  allow_remap = 0x2,
  base_pages = 0x4,
  drivers_own = 0x7,
  set_up = 0x100,
  large_pages = 0x1000,
};
KIVRA_FLAG_SET(DevmapFlags);

// What an access callback is told: the kind of fault, and the kind of access.
constexpr fault_type DEVMAP_ACCESS = F_INVAL, DEVMAP_PROT = F_PROT, DEVMAP_LOCK = F_SOFTLOCK,
                     DEVMAP_UNLOCK = F_SOFTUNLOCK;
constexpr seg_rw DEVMAP_OTHER = S_OTHER, DEVMAP_READ = S_READ, DEVMAP_WRITE = S_WRITE, DEVMAP_EXEC = S_EXEC,
                 DEVMAP_CREATE = S_CREATE;

// 0 on success.
using DevmapAccess = int(devmap_cookie_t dhp, void* data, offset_t offset, size_t len, fault_type type, seg_rw rw);

struct devmap_callback_ctl {
  int devmap_rev = 1;
  int (*devmap_map)(devmap_cookie_t dhp, dev_t dev, MapFlags flags, offset_t offset, size_t len, void** data) = nullptr;
  DevmapAccess* devmap_access = nullptr;  // usually ends in devmap_load or devmap_default_access
  int (*devmap_dup)(devmap_cookie_t dhp, void* data, devmap_cookie_t copy, void** copy_data) = nullptr;
  // The range goes. What is left of the handle below and above it is passed on, or null.
  void (*devmap_unmap)(devmap_cookie_t dhp, void* data, offset_t offset, size_t len, devmap_cookie_t below,
                       void** below_data, devmap_cookie_t above, void** above_data) = nullptr;
};

extern "C" {

// Segmap entries, or their last step: for a driver with a devmap entry, and for one with an mmap entry.
int devmap_setup(dev_t dev, offset_t offset, as* space, caddr_t* addrp, size_t len, Prot prot, Prot maxprot,
                 MapFlags flags, cred* cr);
SegmapEntry ddi_devmap_segmap;
int ddi_segmap_setup(dev_t dev, off_t offset, as* space, caddr_t* addrp, off_t len, Prot prot, Prot maxprot,
                     MapFlags flags, cred* cr, const ddi_device_acc_attr_t* attributes, uint32_t rnumber);

// What is behind a handle: part of a register set, or of a cookie's memory. 0 or -1.
int devmap_devmem_setup(devmap_cookie_t dhp, dev_info_t* dip, const devmap_callback_ctl* callbacks, uint32_t rnumber,
                        offset_t roff, size_t len, Prot maxprot, DevmapFlags flags,
                        const ddi_device_acc_attr_t* attributes);
int devmap_umem_setup(devmap_cookie_t dhp, dev_info_t* dip, const devmap_callback_ctl* callbacks,
                      ddi_umem_cookie_t cookie, offset_t offset, size_t len, Prot maxprot, DevmapFlags flags,
                      const ddi_device_acc_attr_t* attributes);
// The handle keeps its length.
int devmap_devmem_remap(devmap_cookie_t dhp, dev_info_t* dip, uint32_t rnumber, offset_t roff, size_t len, Prot maxprot,
                        DevmapFlags flags, const ddi_device_acc_attr_t* attributes);
int devmap_umem_remap(devmap_cookie_t dhp, dev_info_t* dip, ddi_umem_cookie_t cookie, offset_t offset, size_t len,
                      Prot maxprot, DevmapFlags flags, const ddi_device_acc_attr_t* attributes);

// For callbacks. A length of 0 means to the end of the handle. The result is 0 or a fault code.
int devmap_load(devmap_cookie_t dhp, offset_t offset, size_t len, fault_type type, seg_rw rw);
int devmap_unload(devmap_cookie_t dhp, offset_t offset, size_t len);
DevmapAccess devmap_default_access;

// For a device that serves one process at a time: calls `ctxmgt`, once the last owner has had its time.
int devmap_do_ctxmgt(devmap_cookie_t dhp, void* data, offset_t offset, size_t len, fault_type type, seg_rw rw,
                     DevmapAccess* ctxmgt);
void devmap_set_ctx_timeout(devmap_cookie_t dhp, clock_t ticks);

}  // extern "C"
