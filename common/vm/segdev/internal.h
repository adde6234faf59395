// The records of device segments.
//
// A segment's handles change only with its address space locked as writer. Lock order: a handle's dh_lock, a cookie's
// lock, the segment's lock. None is held while the driver's access callback runs.
#pragma once

#include <devices/devmap.h>
#include <os/defer/callout.h>
#include <os/ranges.h>
#include <vm/as.h>
#include <vm/range.h>
#include <vm/seg_dev.h>
#include <vm/seg_vn.h>

// Shared by the handles of one device that have the same access callback.
struct devmap_softlock;  // lets one fault, or one soft lock, at them at a time
struct devmap_ctx;       // says whether some process owns the device's context

// What is behind a handle.
struct DevmapBacking {
  offset_t dh_roff;             // in the register set or the cookie's memory
  ddi_umem_cookie_t dh_cookie;  // null for device memory
  pfn_t dh_pfn;                 // of device memory
  uint32_t dh_hat_attr;
};

struct devmap_handle : DevmapBacking {
  devmap_handle* dh_next;
  seg* dh_seg;
  caddr_t dh_uvaddr;
  offset_t dh_uoff;  // the device offset of dh_uvaddr
  size_t dh_len;
  dev_t dh_dev;
  kmutex_t dh_lock;  // if the handle allows remapping, guards the backing, dh_flags, dh_maxprot and dh_mmulevel
  DevmapFlags dh_flags;
  uint_t dh_mmulevel;  // the largest page-size code that may fit
  Prot dh_prot;
  Prot dh_maxprot;
  Prot dh_orig_maxprot;
  devmap_callback_ctl dh_callbackops;
  void* dh_pvtp;                 // the driver's
  devmap_softlock* dh_softlock;  // these two exactly when there is an access callback
  devmap_ctx* dh_ctx;
  clock_t dh_timeout_length;

  caddr_t end() const { return dh_uvaddr + dh_len; }
  offset_t offset_of(caddr_t addr) const { return dh_uoff + (addr - dh_uvaddr); }
  bool allows_remap() const { return has(dh_flags, DevmapFlags::allow_remap); }
  bool has_large_pages() const { return has(dh_flags, DevmapFlags::large_pages); }
};
using devmap_handle_t = devmap_handle;

struct segdev_data {
  kmutex_t lock;  // guards `prot` and `vpage`, and is held while translations are loaded
  offset_t offset;
  MmapEntry* mapfunc;
  vnode* vp;  // the device's, held
  Prot prot;
  Prot maxprot;
  MapFlags type;
  struct vpage* vpage;  // null until the pages' protections differ
  uint32_t hat_attr;
  HatLoad hat_flags;
  pgcnt_t softlockcnt;           // under freemem_lock
  devmap_handle_t* devmap_data;  // in order of address, covering the segment
};

inline segdev_data* data_of(const seg* sp) { return static_cast<segdev_data*>(sp->s_data); }
inline auto handles_from(devmap_handle_t* first) { return chain_removable<&devmap_handle::dh_next>(first); }

inline Prot prot_at(const seg* sp, caddr_t addr) {
  const segdev_data* sdp = data_of(sp);
  return sdp->vpage != nullptr ? sdp->vpage[seg_page(sp, addr)].nvp_prot : sdp->prot;
}

// Holds dh_lock for a scope, if the handle can change at all.
class [[nodiscard]] HandleGuard : Immovable {
 public:
  explicit HandleGuard(devmap_handle_t* dhp) : lock_{dhp->allows_remap() ? &dhp->dh_lock : nullptr} {
    if (lock_ != nullptr) mutex_enter(lock_);
  }
  ~HandleGuard() {
    if (lock_ != nullptr) mutex_exit(lock_);
  }

 private:
  kmutex_t* lock_;
};

// ---- segment.cc

// Undoes a segdev_create that succeeded, for a create function that is about to fail. The driver is not told.
void segdev_abandon(seg* sp);

// ---- fault.cc

faultcode_t segdev_fault(hat* hatp, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw);
// The range lies within `dhp`, whose lock is held; without a handle the frames come from the mmap entry.
faultcode_t segdev_faultpages(hat* hatp, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw,
                              devmap_handle_t* dhp);

// ---- handles.cc

// Takes the range out of the segment's handles, telling the driver. Those above it go to `upper`, which may be `sp`.
void cut_handles(seg* sp, caddr_t addr, size_t len, seg* upper);
int duplicate_handles(const seg* parent, seg* child);
// Unloads the range, and the whole of any handle in it that uses large pages.
void unload_range(seg* sp, caddr_t addr, size_t len, HatUnload flags);
void devmap_handle_unmap(devmap_handle_t* dhp);  // tells the driver that all of it goes
void free_devmap_handle(devmap_handle_t* list);  // without telling the driver

// ---- groups.cc

void join_groups(devmap_handle_t* dhp);
void leave_groups(devmap_handle_t* dhp);
// Waits until nobody has a claim on the group, and makes one, which is given back page by page.
void claim_group(devmap_softlock* group, pgcnt_t npages);
void unclaim_group(devmap_softlock* group, pgcnt_t npages);

// ---- umem_alloc.cc

pfn_t umem_frame(const ddi_umem_cookie* cookie, size_t offset);
// Keep pageable memory resident on behalf of that many mapped pages. Other kinds, and null, need nothing.
faultcode_t umem_hold_resident(ddi_umem_cookie_t cookie, pgcnt_t npages, seg_rw rw);
[[nodiscard]] faultcode_t umem_release_resident(ddi_umem_cookie_t cookie, pgcnt_t npages, seg_rw rw);
