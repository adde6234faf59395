// File buffers: a piece of a file at a kernel address, through one of segkmap's windows, soft-locked while it is in
// use.
#include <devices/driver.h>
#include <fs/fbuf.h>
#include <fs/vnode.h>
#include <kplt/memory.h>
#include <kplt/segkmem.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <vm/as.h>
#include <vm/seg_map.h>

namespace {

bool fits_window(offset_t offset, size_t length) { return length <= MAXBSIZE - (offset & MAXBOFFSET); }

faultcode_t fault_pages(const fbuf& piece, fault_type type, seg_rw access) {
  caddr_t const start = round_down(piece.fb_addr, PAGESIZE);
  const size_t length = round_up(piece.fb_addr + piece.fb_count, PAGESIZE) - start;
  return segmap_fault(kas.a_hat, segkmap, start, length, type, access);
}

fbuf* allocated(const fbuf& piece) { return &(*kmem_new<fbuf>() = piece); }

int release(fbuf* piece, seg_rw access, SegmapFlags flags) {
  fault_pages(*piece, F_SOFTUNLOCK, access);
  caddr_t const window = round_down(piece->fb_addr, MAXBSIZE);
  kmem_delete(piece);
  return segmap_release(segkmap, window, flags);
}

}  // namespace

int fbread(vnode_t* vp, offset_t offset, size_t length, seg_rw access, fbuf** result) {
  if (!fits_window(offset, length)) cmn_err(Severity::panic, "fbread");
  caddr_t const window = segmap_getmapflt(segkmap, vp, round_down(offset, MAXBSIZE), MAXBSIZE, false, access);
  const fbuf piece{window + (offset & MAXBOFFSET), length};

  const faultcode_t code = fault_pages(piece, F_SOFTLOCK, access);
  if (failed(code)) {
    segmap_release(segkmap, window, SegmapFlags::none);
    return fault_kind(code) == Fault::object ? fault_errno(code) : EIO;
  }
  *result = allocated(piece);
  return 0;
}

void fbzero(vnode_t* vp, offset_t offset, size_t length, fbuf** result) {
  if (!fits_window(offset, length)) cmn_err(Severity::panic, "fbzero: Bad offset/length");
  caddr_t const start = segmap_getmap(segkmap, vp, round_down(offset, MAXBSIZE)) + (offset & MAXBOFFSET);
  *result = allocated({start, length});
  segmap_pagecreate(segkmap, start, length, true);

  const size_t to_page_end = round_up(start + length, PAGESIZE) - start;
  if (to_page_end < length || !fits_window(offset, to_page_end)) cmn_err(Severity::panic, "fbzero: Bad zlen");
  memset(start, 0, to_page_end);
}

void fbrelse(fbuf* piece, seg_rw access) { release(piece, access, SegmapFlags::none); }
int fbwrite(fbuf* piece) { return release(piece, S_WRITE, SegmapFlags::write); }
int fbdwrite(fbuf* piece) { return release(piece, S_WRITE, SegmapFlags::none); }

int fbiwrite(fbuf* piece, vnode_t* device, daddr_t block, int block_size) {
  buf_t* const bp = pageio_setup(nullptr, piece->fb_count, device, BufFlags::write);
  bp->b_flags &= ~BufFlags::page_io;
  bp->b_un.b_addr = piece->fb_addr;
  bp->_b_blkno = int64_t{block} * div_round_up<uint32_t>(block_size, DEV_BSIZE);
  bio_set_device(bp, device->v_rdev);
  bdev_strategy(bp);
  const int write_error = biowait(bp);
  pageio_done(bp);

  const int release_error = release(piece, S_OTHER, SegmapFlags::none);
  return write_error != 0 ? write_error : release_error;
}
