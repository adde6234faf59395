// Mappings of device memory, and of memory that a driver exports. No page is ever owned or paged by such a segment.
//
// Its frames come either from the driver's mmap entry, one by one, or from devmap handles (<devices/devmap.h>).
#pragma once

#include <devices/driver.h>
#include <kplt/hat.h>
#include <vm/seg.h>

extern "C" {

struct segdev_crargs {
  offset_t offset;     // the device offset of the first byte
  MmapEntry* mapfunc;  // null for a segment of handles
  dev_t dev;
  MapFlags type;
  Prot prot;
  Prot maxprot;
  uint32_t hat_attr;  // from the bus, beside the protections
  HatLoad hat_flags;
  devmap_handle* devmap_data;  // cleared when the segment has taken them over
};

extern const seg_ops segdev_ops;

// For as_map(), with a segdev_crargs. The device must be open.
int segdev_create(seg* sp, void* args);

// Picks or clears an address, and maps there what the driver's mmap entry gives. ENXIO unless every page has a frame.
int segdev_map_frames(dev_t dev, off_t offset, as* space, caddr_t* addrp, size_t len, Prot prot, Prot maxprot,
                      MapFlags flags, uint32_t hat_attr);

// Copy between the kernel and the device memory that is mapped at `addr`, and that the kernel sees at `device`.
int segdev_copyfrom(seg* sp, caddr_t addr, const void* device, void* kernel, size_t len);
int segdev_copyto(seg* sp, caddr_t addr, const void* kernel, void* device, size_t len);
}
