// Block devices as files: their contents are cached in pages named by the common vnode, and read and written through
// the kernel's file windows. A mounted file system's cache of the same device is separate.
#include <fs/buf.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <vm/pvn.h>
#include <vm/seg_map.h>

#include "internal.h"

namespace {

// The stretch of the device that is transferred together with the page at an offset.
struct Cluster {
  u_offset_t offset;
  size_t length;
};

Cluster cluster_around(u_offset_t offset, u_offset_t size) {
  constexpr size_t CLUSTER_SIZE = 8 * PAGESIZE;
  const u_offset_t start = round_down(offset, CLUSTER_SIZE);
  // Where the end is not known, reading more than was asked for might run into it.
  if (size == UNKNOWN_SIZE) return {offset, PAGESIZE};
  return {start, static_cast<size_t>(min<u_offset_t>(CLUSTER_SIZE, round_up(size, PAGESIZE) - start))};
}

// The last page may reach beyond the device's end; that part is not transferred.
size_t within_device(vnode_t* vp, u_offset_t offset, size_t length) {
  return min<u_offset_t>(length, device_size(snode_of(vp)) - offset);
}

int read_cluster(vnode_t* vp, page_t* pages, u_offset_t offset, size_t length, cred* cr) {
  const size_t present = within_device(vp, offset, round_up(length, PAGESIZE));
  if (const size_t tail = present % PAGESIZE) pagezero(pages->p_prev, tail, PAGESIZE - tail);
  return spec_pageio(vp, pages, offset, present, BufFlags::read, cr);
}

int get_one_page(vnode_t* vp, u_offset_t offset, size_t, Prot*, page** list, size_t list_bytes, seg* sp,
                 caddr_t address, seg_rw access, cred* cr) {
  const Cluster cluster = cluster_around(offset, device_size(snode_of(vp)));
  for (;;) {
    if (page_t* cached = page_lookup(vp, offset, SE_SHARED)) {
      list[0] = cached;
      list[1] = nullptr;
      return 0;
    }
    u_offset_t start;
    size_t length;
    page_t* fresh = pvn_read_kluster(vp, offset, sp, address, &start, &length, cluster.offset, cluster.length, false);
    if (fresh == nullptr) continue;  // another thread has just made it

    if (const int error = read_cluster(vp, fresh, start, length, cr)) {
      pvn_read_done(fresh, BufFlags::error);
      return error;
    }
    pvn_plist_init(fresh, list, list_bytes, offset, length, access);
    return 0;
  }
}

int put_one_page(vnode_t* vp, page_t* pp, u_offset_t* startp, size_t* lengthp, BufFlags flags, cred* cr) {
  const Cluster cluster = cluster_around(pp->p_offset, device_size(snode_of(vp)));
  u_offset_t start;
  size_t length;
  page_t* dirty = pvn_write_kluster(vp, pp, &start, &length, cluster.offset, cluster.length, flags);
  if (startp != nullptr) *startp = start;
  if (lengthp != nullptr) *lengthp = length;

  flags |= BufFlags::write;
  const int error = spec_pageio(vp, dirty, start, within_device(vp, start, length), flags, cr);
  if (!has(flags, BufFlags::async)) pvn_write_done(dirty, error != 0 ? flags | BufFlags::error : flags);
  return error;
}

}  // namespace

// An asynchronous transfer's pages are finished by biodone, the others by the caller.
int spec_pageio(vnode_t* vp, page* pages, u_offset_t offset, size_t length, BufFlags flags, cred*) {
  if (vp->v_type != VBLK || pages == nullptr) return EINVAL;
  buf_t* bp = pageio_setup(pages, length, vp, flags);
  bio_set_device(bp, vp->v_rdev);
  bp->_b_blkno = offset >> DEV_BSHIFT;
  bdev_strategy(bp);
  if (has(flags, BufFlags::async)) return 0;

  const int error = biowait(bp);
  const bool fell_short = bp->b_resid != 0;
  pageio_done(bp);
  return error == 0 && fell_short ? EIO : error;
}

int spec_getpage(vnode_t* vp, u_offset_t offset, size_t length, Prot* prot, page** list, size_t list_bytes, seg* sp,
                 caddr_t address, seg_rw access, cred* cr) {
  vp = common_specvp(vp);
  if (vp->v_type != VBLK) return ENOSYS;
  if (offset + length > round_up(device_size(snode_of(vp)), PAGESIZE)) return EFAULT;
  if (prot != nullptr) *prot = Prot::all;
  if (list == nullptr) return 0;  // the clusters are all the reading ahead that there is
  return pvn_getpages(get_one_page, vp, offset, length, prot, list, list_bytes, sp, address, access, cr);
}

int spec_putpage(vnode_t* vp, u_offset_t offset, size_t length, BufFlags flags, cred* cr) {
  vp = common_specvp(vp);
  return vp->v_pages != nullptr ? pvn_putpages(vp, offset, length, put_one_page, flags, cr) : 0;
}

// Before the driver's close: writes back what can be written, and forgets everything.
int block_discard_cache(vnode_t* vp, cred* cr) {
  const int error = spec_putpage(vp, 0, 0, BufFlags::invalidate, cr);
  spec_putpage(vp, 0, 0, BufFlags::invalidate | BufFlags::truncate, cr);
  bflush(vp->v_rdev);
  binval(vp->v_rdev);
  return error;
}

int block_transfer(vnode_t* vp, uio_t* uiop, uio_rw direction, FileFlags io) {
  if (uiop->_uio_offset < 0) return EINVAL;
  const u_offset_t size = device_size(snode_of(vp));
  const bool writing = direction == UIO_WRITE;
  if (writing && uiop->uio_resid > 0 && static_cast<u_offset_t>(uiop->_uio_offset) >= size) return ENOSPC;
  const bool at_once = writing && has(io, FileFlags::sync | FileFlags::data_sync);

  while (uiop->uio_resid > 0 && static_cast<u_offset_t>(uiop->_uio_offset) < size) {
    const u_offset_t offset = uiop->_uio_offset;
    const size_t skipped = offset & MAXBOFFSET;
    const size_t length = within_device(vp, offset, min<size_t>(MAXBSIZE - skipped, uiop->uio_resid));
    caddr_t window = segmap_getmapflt(segkmap, vp, offset, length, true, writing ? S_WRITE : S_READ);
    const int error = uiomove(window + skipped, length, direction, uiop);
    const int write_error = segmap_release(segkmap, window, at_once ? SegmapFlags::write : SegmapFlags::none);
    if (error != 0 || write_error != 0) return error != 0 ? error : write_error;
  }
  return 0;
}
