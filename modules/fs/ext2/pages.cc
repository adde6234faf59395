// Reading and writing a file's pages.
//
// A page over a hole is mapped read-only, and gets its block at the first store. Whoever has a page locked may rely on
// its block: a truncation lowers the size, then destroys the pages, and only then frees the blocks.
#include <devices/driver.h>
#include <fs/fbuf.h>
#include <kplt/hat.h>
#include <kplt/page.h>
#include <vm/pvn.h>

#include "ext2.h"

namespace ext2 {
namespace {

constexpr uint32_t CLUSTER_PAGES = 14;

uint32_t index_of(u_offset_t offset) { return offset / BLOCK_SIZE; }

// The pages of the file from `offset` on, up to a cluster. The inode's lock is held.
uint32_t pages_from(const Inode& inode, u_offset_t offset) {
  return offset < inode.size ? min<u_offset_t>(index_of(inode.size - offset - 1) + 1, CLUSTER_PAGES) : 0;
}

// A stretch of a file that is all hole, or all in one place on the disk.
struct Extent {
  BlockNumber start;
  uint32_t blocks;

  size_t bytes() const { return blocks * BLOCK_SIZE; }
};

// The pages of the range are locked.
int find_extent(Inode& inode, u_offset_t offset, uint32_t most, Extent* extent) {
  if (int error = find_block(inode, index_of(offset), &extent->start)) return error;
  for (extent->blocks = 1; extent->blocks < most; extent->blocks++) {
    BlockNumber next;
    if (find_block(inode, index_of(offset) + extent->blocks, &next) != 0) break;
    if (next != (extent->start != 0 ? extent->start + extent->blocks : 0)) break;
  }
  return 0;
}

void start(const Volume& volume, buf_t* bp, BlockNumber block) {
  bio_set_device(bp, volume.dev);
  bp->_b_blkno = block * SECTORS_PER_BLOCK;
  bdev_strategy(bp);
}

// Fills new pages. EFAULT when the file has been cut short since they were asked for.
int fill(Inode& inode, page_t* list, u_offset_t offset, size_t length) {
  fdbuffer_t* const whole = fdb_page_create(list, length, FdbFlags::zero_holes);
  int error = 0;
  Extent extent;
  for (size_t done = 0; done < length && error == 0; done += extent.bytes()) {
    MutexGuard guard{inode.lock};
    error = offset + length - PAGESIZE < inode.size
                ? find_extent(inode, offset + done, index_of(length - done), &extent)
                : EFAULT;
    guard.unlock();
    if (error != 0) break;
    if (extent.start == 0) {
      fdb_add_hole(whole, done, extent.bytes());
      continue;
    }
    buf_t* const bp = fdb_iosetup(whole, done, extent.bytes(), inode.volume->device, BufFlags::read);
    start(*inode.volume, bp, extent.start);
    error = biowait(bp);
    fdb_iodone(bp);
  }
  fdb_free(whole);
  return error;
}

// Returns it share-locked. A failure among its neighbours is not the page's own, so it is then tried alone.
int find_or_read_page(Inode& inode, u_offset_t offset, seg* sp, caddr_t address, page_t** result) {
  for (uint32_t most = CLUSTER_PAGES;;) {
    MutexGuard guard{inode.lock};
    const size_t wanted = min(pages_from(inode, offset), most) * PAGESIZE;
    guard.unlock();
    if (wanted == 0) return EFAULT;
    if ((*result = page_lookup(&inode.vnode, offset, SE_SHARED)) != nullptr) return 0;

    u_offset_t first;
    size_t length;
    page_t* list = pvn_read_kluster(&inode.vnode, offset, sp, address, &first, &length, offset, wanted, false);
    if (list == nullptr) continue;  // someone else has just made it
    if (int error = fill(inode, list, first, length)) {
      pvn_read_done(list, BufFlags::error);
      if (length == PAGESIZE) return error;
      most = 1;
      continue;
    }

    *result = list;
    page_sub(&list, *result);
    pvn_read_done(list, BufFlags::none);
    page_io_unlock(*result);
    page_downgrade(*result);
    return 0;
  }
}

// The page is locked.
int prepare_for(Inode& inode, page_t* pp, seg_rw access, Prot* prot, cred_t* cr) {
  MutexGuard guard{inode.lock};
  if (pp->p_offset >= inode.size) return EFAULT;
  if (access == S_WRITE || access == S_CREATE) {
    if (!inode.volume->writable) return EROFS;
    if (int error = provide_block(inode, index_of(pp->p_offset), cr)) return error;
    hat_page_setattr(pp, PageAttr::modified);  // a new block holds someone else's data until this is written
    touch(inode, AttrMask::modify_time | AttrMask::change_time);
    return 0;
  }
  BlockNumber block;
  if (int error = find_block(inode, index_of(pp->p_offset), &block)) return error;
  if (prot != nullptr && block == 0) *prot &= ~Prot::write;
  return 0;
}

int get_page(vnode_t* vp, u_offset_t offset, size_t, Prot* prot, page_t** list, size_t, seg* sp, caddr_t address,
             seg_rw access, cred_t* cr) {
  page_t* pp;
  list[0] = nullptr;
  if (int error = find_or_read_page(inode_of(vp), offset, sp, address, &pp)) return error;
  if (int error = prepare_for(inode_of(vp), pp, access, prot, cr)) {
    page_unlock(pp);
    return error;
  }
  list[0] = pp;
  list[1] = nullptr;
  return 0;
}

int finish_write(page_t* list, BufFlags flags, int error) {
  pvn_write_done(list, flags | BufFlags::write | (error != 0 ? BufFlags::error : BufFlags::none));
  return error;
}

// Takes the pages of one extent off the front of `list`, which has `count`, and writes them. After a failure they are
// modified again.
int write_extent(Inode& inode, page_t*& list, uint32_t& count, BufFlags flags) {
  Extent extent;
  const int error = find_extent(inode, list->p_offset, count, &extent);
  page_t* taken = nullptr;
  for (uint32_t left = error == 0 ? extent.blocks : 1; left != 0; left--, count--) {
    page_t* const pp = list;
    page_sub(&list, pp);
    page_append(&taken, pp);
  }
  if (error != 0 || extent.start == 0) return finish_write(taken, flags, error);

  // The request holds the device, not the file: an interrupt must not be what drops a file's last hold.
  buf_t* const bp = pageio_setup(taken, extent.bytes(), inode.volume->device, flags | BufFlags::write);
  start(*inode.volume, bp, extent.start);
  if (has(flags, BufFlags::async)) return 0;
  const int write_error = biowait(bp);
  pageio_done(bp);
  return finish_write(taken, flags, write_error);
}

// Writes a modified page, with the modified ones that follow it. The inode's lock is not taken: its holder may be
// waiting for the very memory that this write is to free, and the way to a locked page's block cannot change.
int put_page(vnode_t* vp, page_t* pp, u_offset_t* first, size_t* length, BufFlags flags, cred_t*) {
  u_offset_t offset;
  size_t bytes;
  page_t* list = pvn_write_kluster(vp, pp, &offset, &bytes, pp->p_offset, CLUSTER_PAGES * PAGESIZE, flags);
  if (first != nullptr) *first = offset;
  if (length != nullptr) *length = bytes;

  int first_error = 0;
  for (uint32_t count = index_of(bytes); count != 0;) {
    note_error(first_error, write_extent(inode_of(vp), list, count, flags));
  }
  return first_error;
}

}  // namespace

int get_pages(vnode_t* vp, u_offset_t offset, size_t length, Prot* prot, page_t** list, size_t list_bytes, seg* sp,
              caddr_t address, seg_rw access, cred_t* cr) {
  if (list == nullptr) return 0;  // reading in clusters is all the reading ahead there is
  if (prot != nullptr) *prot = Prot::all;
  return pvn_getpages(get_page, vp, offset, length, prot, list, list_bytes, sp, address, access, cr);
}

int put_pages(vnode_t* vp, u_offset_t offset, size_t length, BufFlags flags, cred_t* cr) {
  return pvn_putpages(vp, offset, length, put_page, flags, cr);
}

}  // namespace ext2
