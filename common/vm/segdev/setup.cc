// Making a device segment for mmap: from a driver's devmap entry, or from its mmap entry.
#include <devices/helpers.h>

#include "internal.h"

namespace {

struct DevmapCreation {
  segdev_crargs segment;
  MapFlags flags;
};

bool can_devmap(const cb_ops* ops) {
  const bool mmap_refuses = ops->cb_mmap == nullptr || (is_missing(ops->cb_mmap) && !is_nodev(ops->cb_mmap));
  return !is_missing(ops->cb_devmap) && (has(ops->cb_flag, DriverFlags::devmap) || !mmap_refuses);
}

// Has the driver describe the handle, which may cover `left` bytes at most.
int describe(devmap_handle_t* dhp, size_t left, MapFlags flags) {
  size_t mapped = 0;
  if (cdev_devmap(dhp->dh_dev, dhp, dhp->dh_uoff, left, &mapped, NATIVE_DATA_MODEL) != 0) return ENXIO;
  if (mapped == 0 || !is_aligned(mapped, PAGESIZE) || mapped > min(left, dhp->dh_len)) return EINVAL;
  dhp->dh_len = mapped;
  // Only the driver can give a process a private view.
  if (dhp->dh_callbackops.devmap_access == nullptr && has(flags, MapFlags::priv)) return EINVAL;
  join_groups(dhp);
  return 0;
}

// Where the memory of the largest handle lies, less that handle's distance from the first.
offset_t alignment_base(devmap_handle_t* first) {
  const devmap_handle_t* largest = first;
  for (const devmap_handle_t& handle : handles_from(first)) {
    if (handle.dh_len >= largest->dh_len) largest = &handle;
  }
  const offset_t start = largest->dh_cookie != nullptr ? uintptr_t(largest->dh_cookie->cvaddr) + largest->dh_roff
                                                       : offset_t{largest->dh_pfn} << PAGESHIFT;
  return start - (largest->dh_uoff - first->dh_uoff);
}

// The map callbacks run before the address space is unlocked: no other thread may fault on a handle, or unmap it,
// before the driver has heard of it.
int create_devmap_segment(seg* sp, void* argument) {
  auto* creation = static_cast<DevmapCreation*>(argument);
  if (const int error = segdev_create(sp, &creation->segment)) return error;

  devmap_handle_t* first = data_of(sp)->devmap_data;
  for (devmap_handle_t& handle : handles_from(first)) {
    const auto map = handle.dh_callbackops.devmap_map;
    if (map == nullptr ||
        map(&handle, handle.dh_dev, creation->flags, handle.dh_uoff, handle.dh_len, &handle.dh_pvtp) == 0) {
      continue;
    }
    for (devmap_handle_t* told = first; told != &handle; told = told->dh_next) devmap_handle_unmap(told);
    segdev_abandon(sp);
    return ENXIO;
  }
  return 0;
}

// Makes the segment, which takes the handles off *handles unless it fails before it has come to them.
int devmap_device(devmap_handle_t** handles, as* space, caddr_t* addrp, offset_t offset, size_t len, MapFlags flags) {
  devmap_handle_t* first = *handles;
  DevmapCreation creation{{.offset = offset,
                           .dev = first->dh_dev,
                           .type = flags & MapFlags::type,
                           .prot = first->dh_prot,
                           .maxprot = Prot::all,
                           .devmap_data = first},
                          flags};
  const int error = as_place_and_map(space, addrp, len, alignment_base(first), flags, create_devmap_segment, &creation);
  *handles = creation.segment.devmap_data;
  return error;
}

}  // namespace

int devmap_setup(dev_t dev, offset_t offset, as* space, caddr_t* addrp, size_t len, Prot prot, Prot maxprot,
                 MapFlags flags, cred*) {
  len = round_up(len, PAGESIZE);
  if (!can_devmap(cb_ops_of(dev)) || len == 0 || offset > INT64_MAX - len) return EINVAL;

  devmap_handle_t* handles = nullptr;
  ScopeExit free_unused{[&] { free_devmap_handle(handles); }};

  devmap_handle_t** end = &handles;
  for (size_t done = 0; done < len; done += (*end)->dh_len, end = &(*end)->dh_next) {
    devmap_handle_t* dhp = *end = kmem_new<devmap_handle_t>();
    dhp->dh_dev = dev;
    dhp->dh_uoff = offset + done;
    dhp->dh_prot = prot;
    dhp->dh_maxprot = dhp->dh_orig_maxprot = maxprot;
    if (const int error = describe(dhp, len - done, flags)) return error;
  }
  return devmap_device(&handles, space, addrp, offset, len, flags);
}

int ddi_devmap_segmap(dev_t dev, off_t offset, as* space, caddr_t* addrp, off_t len, Prot prot, Prot maxprot,
                      MapFlags flags, cred* cr) {
  return devmap_setup(dev, offset, space, addrp, len, prot, maxprot, flags, cr);
}

int segdev_map_frames(dev_t dev, off_t offset, as* space, caddr_t* addrp, size_t len, Prot prot, Prot maxprot,
                      MapFlags flags, uint32_t hat_attr) {
  MmapEntry* mapfunc = cb_ops_of(dev)->cb_mmap;
  pfn_t first = 0;
  for (pgcnt_t i = 0; i < btopr(len); i++) {
    const pfn_t pfn = cdev_mmap(mapfunc, dev, off_t(offset + ptob(i)), maxprot);
    if (pfn == PFN_INVALID) return ENXIO;
    if (i == 0) first = pfn;
  }
  segdev_crargs args{offset, mapfunc, dev, flags & MapFlags::type, prot, maxprot, hat_attr};
  return as_place_and_map(space, addrp, len, offset_t{first} << PAGESHIFT, flags, segdev_create, &args);
}

int ddi_segmap_setup(dev_t dev, off_t offset, as* space, caddr_t* addrp, off_t len, Prot prot, Prot maxprot,
                     MapFlags flags, cred*, const ddi_device_acc_attr_t* attributes, uint32_t rnumber) {
  if (is_missing(cb_ops_of(dev)->cb_mmap)) return ENODEV;
  if ((flags & MapFlags::type) != MapFlags::shared) return EINVAL;
  uint32_t hat_attr;
  if (ddi_device_mapping_check(dev, attributes, rnumber, &hat_attr) != DEV_OK) return ENXIO;
  return segdev_map_frames(dev, offset, space, addrp, len, prot, maxprot, flags, hat_attr);
}
