// Block I/O requests, and the cache of disk blocks that is made of them.
//
// A buffer belongs to whoever holds b_sem. A driver ends every transfer with biodone, which may run in an interrupt.
#pragma once

#include <fs/buf_flags.h>
#include <os/mem/alloc_flags.h>
#include <os/sync/semaphore.h>
#include <os/types.h>

struct page;
struct proc;
struct tnf_probe_control;
struct vnode;

constexpr uint32_t DEV_BSHIFT = 9;
constexpr uint32_t DEV_BSIZE = 1 << DEV_BSHIFT;
constexpr offset_t RAW_OFFSET_LIMIT = offset_t{1} << 40;  // block numbers of raw transfers fit in 31 bits

struct buf {
  BufFlags b_flags;
  buf* b_forw;  // the hash chain; outside the cache, the owner's
  buf* b_back;
  buf* av_forw;  // a free list; while the buffer is busy, the driver's queue
  buf* av_back;
  uint16_t b_dev;  // b_edev in the old 16-bit form
  size_t b_bcount;
  struct {
    caddr_t b_addr;  // for page I/O that is not mapped in, the offset within the first page
  } b_un;
  int64_t _b_blkno;  // in units of DEV_BSIZE
  size_t b_resid;    // bytes not transferred; to disksort, the cylinder
  clock_t b_start;   // when it first became a delayed write
  proc* b_proc;      // whose memory a physical transfer uses
  page* b_pages;
  size_t b_bufsize;
  int (*b_iodone)(buf* bp);  // replaces all of biodone's work
  vnode* b_vp;
  buf* b_chain;
  int b_error;
  void* b_private;
  dev_t b_edev;
  ksema_t b_sem;
  ksema_t b_io;  // posted at completion
  buf* b_list;   // a flush's or an invalidation's private list
  page** b_shadow;
  caddr_t b_unmapped_addr;  // b_addr as it was before bp_mapin

  // The key of a cached block.
  daddr_t b_blkno() const { return static_cast<daddr_t>(_b_blkno); }
};
using buf_t = buf;

// A driver's queue for disksort.
struct diskhd {
  buf_t* av_forw;
  buf_t* av_back;
};

// A disk file system's context for its cached blocks, whose b_vp is vfs_root. That vnode's v_data must begin with a
// pointer to this record.
struct ufsvfs {
  vnode* vfs_root;
  clock_t vfs_iotstamp;
  void* vfs_log;
  void* vfs_snapshot;
};

// What bwrite_common clears before a write.
constexpr BufFlags BUF_BEFORE_WRITE = BufFlags::read | BufFlags::done | BufFlags::error | BufFlags::delayed_write;

extern "C" {
void binit();  // at start-up, once the heap and `v` are sized

// These return the buffer busy; after a read, ask geterror.
buf_t* bread(dev_t device, daddr_t block, size_t size);
buf_t* bread_common(ufsvfs* fs, dev_t device, daddr_t block, size_t size);
buf_t* breada(dev_t device, daddr_t block, daddr_t read_ahead, size_t size);
buf_t* getblk(dev_t device, daddr_t block, size_t size);
buf_t* getblk_common(ufsvfs* fs, dev_t device, daddr_t block, size_t size, bool fail_in_panic);
buf_t* trygetblk(dev_t device, daddr_t block);  // null unless it is cached, valid and free
buf_t* geteblk();
buf_t* ngeteblk(size_t size);

// All but bwrite2 give the buffer up.
void bwrite(buf_t* bp);
void bwrite2(buf_t* bp);
void bawrite(buf_t* bp);
void bdwrite(buf_t* bp);
void bwrite_common(ufsvfs* fs, buf_t* bp, bool force_wait, bool release, BufFlags clear);
void brelse(buf_t* bp);

void bflush(dev_t device);  // NODEV: all devices
void blkflush(dev_t device, daddr_t block);
int bfinval(dev_t device, bool force);
void binval(dev_t device);
int bio_busy(bool flush);
bool bcheck(dev_t device, buf_t* except);
bool bio_incore(dev_t device, daddr_t block);

int biowait(buf_t* bp);
void biodone(buf_t* bp);
int iowait(buf_t* bp);
void iodone(buf_t* bp);
int geterror(buf_t* bp);
void bioerror(buf_t* bp, int error);
void clrbuf(buf_t* bp);

void bioinit(buf_t* bp);
void biofini(buf_t* bp);
void bioreset(buf_t* bp);
size_t biosize();
void bio_set_device(buf_t* bp, dev_t device);  // b_edev and b_dev
int biomodified(buf_t* bp);                    // -1 unless it is page I/O
// A request for part of `original`'s memory, in `header` when that is given.
buf_t* bioclone(buf_t* original, size_t offset, size_t length, dev_t device, daddr_t block, int (*done)(buf_t*),
                buf_t* header, AllocFlags sleep);

buf_t* pageio_setup(page* pages, size_t length, vnode* vp, BufFlags flags);
void pageio_done(buf_t* bp);

void disksort(diskhd* queue, buf_t* bp);

extern tnf_probe_control* const bio_probes;  // chained, for a tracing module

// Filled by a logging and a snapshot module; each starts the transfer and ends it with biodone.
extern void (*bio_lufs_strategy)(void* log, buf_t* bp);
extern void (*bio_snapshot_strategy)(void** snapshot, buf_t* bp);
}
