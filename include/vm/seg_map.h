// The kernel's windows onto files. A file system asks `segkmap` for the window that shows a block of a file, copies
// through it (under fault recovery: touching a window may read the file) and releases it.
#pragma once

#include <vm/seg.h>

struct kstat;

constexpr uint_t MAXBSHIFT = 13;
constexpr size_t MAXBSIZE = size_t{1} << MAXBSHIFT;  // the size of a window
constexpr size_t MAXBOFFSET = MAXBSIZE - 1;

// What segmap_release does with the window's pages. With none of the first four, they are left to be written later.
enum class SegmapFlags : uint32_t {
  none = 0,
  write = 0x01,
  async = 0x02,
  free = 0x04,        // free the pages once written, if this is the last user
  invalidate = 0x08,  // drop the window and its pages
  dont_need = 0x10,   // freed pages go to the front of the free list
};
KIVRA_FLAG_SET(SegmapFlags);

extern "C" {

struct segmap_crargs {
  Prot prot;
  uint_t shmsize;    // the span over which virtual addresses alias in the cache; 0 if they do not
  uint_t nfreelist;  // free lists for each colour; 0 means one for each processor
};

extern const seg_ops segmap_ops;

// `sp` is already in the kernel's address space. Needs `max_ncpus` and the kstat layer.
int segmap_create(seg* sp, void* args);

// The base of the window that holds `offset`; add offset & MAXBOFFSET. The range must not cross a window's end.
caddr_t segmap_getmap(seg* sp, vnode* vp, u_offset_t offset);
caddr_t segmap_getmapflt(seg* sp, vnode* vp, u_offset_t offset, size_t len, bool force_fault, seg_rw rw);
int segmap_release(seg* sp, caddr_t window, SegmapFlags flags);

// For a write of whole pages: makes those that are missing without reading them, and says whether there were any. Such
// pages hold rubbish and stay locked until segmap_pageunlock; the caller zeroes whatever it does not write.
bool segmap_pagecreate(seg* sp, caddr_t addr, size_t len, bool softlock);
void segmap_pageunlock(seg* sp, caddr_t addr, size_t len, seg_rw rw);

faultcode_t segmap_fault(hat* hatp, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw);
}
