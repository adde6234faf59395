// The special-device file system, which stands between device files and drivers.
//
// Each device number and type has one common vnode, which owns the device's open count, stream and cached pages.
// Each file that names the device has a vnode of its own in front of it, which keeps the file's attributes.
// A file system's lookup and create operations pass every VBLK, VCHR and VFIFO vnode through specvp.
#pragma once

#include <devices/driver.h>
#include <fs/vnode.h>
#include <os/proc/cred.h>

enum class SnodeFlags : uint32_t {
  none = 0,
  accessed = 0x1,  // the file's times are behind s_atime and s_mtime
  modified = 0x2,
  size_known = 0x4,
  opening = 0x8,       // a stream is being opened
  closing = 0x10,      // the last close, or the discarding of pages, is under way
  needs_close = 0x20,  // the driver has been opened, and is held
  cloning = 0x40,      // stands for a device that a clone open has yet to choose; no search finds it
};
KIVRA_FLAG_SET(SnodeFlags);

struct snode {
  snode* s_next;  // hash chain
  vnode_t s_vnode;
  vnode_t* s_realvp;    // the file; null for a common vnode, and for one the kernel made
  vnode_t* s_commonvp;  // itself, for a common vnode
  dev_t s_dev;
  kmutex_t s_lock;  // guards all that follows
  kcondvar_t s_cv;
  SnodeFlags s_flag;
  timespec s_atime;
  timespec s_mtime;

  // Of a common vnode only.
  dev_info_t* s_dip;  // the device's node while it is open, if the driver names one
  u_offset_t s_size;
  int s_count;      // opens
  size_t s_mapcnt;  // pages mapped by processes
};

inline snode* snode_of(const vnode_t* vp) { return static_cast<snode*>(vp->v_data); }
inline snode* common_snode_of(const vnode_t* vp) { return snode_of(snode_of(vp)->s_commonvp); }

// The common vnode of a device's vnode, not held; any other vnode itself.
extern "C" inline vnode_t* common_specvp(vnode_t* vp) {
  return vp->v_type == VBLK || vp->v_type == VCHR ? snode_of(vp)->s_commonvp : vp;
}

enum class DeviceUse : int { unknown = -1, unused = 0, referenced = 1 };

extern "C" {

// The held vnode to use in place of the special file `vp`, which the caller still holds.
vnode_t* specvp(vnode_t* vp, dev_t dev, vtype_t type, cred* cr);
vnode_t* makespecvp(dev_t dev, vtype_t type);  // a held vnode for a device that no file names
vnode_t* specfind(dev_t dev, vtype_t type);    // a held vnode of the device, if it has one
vnode_t* makectty(vnode_t* vp);                // a held vnode that counts as one more open of the terminal

// Whether any device of the node is open or mapped. Takes no lock of the device tree.
DeviceUse devi_stillreferenced(dev_info_t* dip);

SegmapEntry spec_segmap;

}  // extern "C"
