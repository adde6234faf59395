// Getting, reading, writing and releasing cached blocks.
#include <devices/driver.h>
#include <fs/vnode.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/thread/lwp.h>
#include <os/time/clock.h>

#include "cache.h"

// Finds or makes the buffer for a disk block and moves its contents to and from the device.
// Whoever holds a buffer's b_sem owns it: getblk_common hands it out owned, and brelse files it on
// a list and gives the semaphore up. In between, the `done` flag tells whether the contents can be
// used without a read. Transfers pass through start_transfer, where these two hooks, once set, can
// divert them to a mount's log or snapshot. After starting an asynchronous transfer, the caller
// must leave the buffer alone.
void (*bio_lufs_strategy)(void* log, buf_t* bp);
void (*bio_snapshot_strategy)(void** snapshot, buf_t* bp);

extern "C" {
struct ufsbiostats {
  kstat_named_t ub_breads{"breads", KstatData::uint32};
  kstat_named_t ub_bwrites{"bwrites", KstatData::uint32};
  kstat_named_t ub_fbiwrites{"fbiwrites", KstatData::uint32};
  kstat_named_t ub_getpages{"getpages", KstatData::uint32};
  kstat_named_t ub_getras{"getras", KstatData::uint32};
  kstat_named_t ub_putsyncs{"putsyncs", KstatData::uint32};
  kstat_named_t ub_putasyncs{"putasyncs", KstatData::uint32};
  kstat_named_t ub_putpageios{"putpageios", KstatData::uint32};
} ub;
}

namespace {

constexpr size_t SCRATCH_SIZE = 1024;

// Transfers that nobody waits for tie buffers up, so they need this many free ones.
constexpr size_t FREE_FOR_READ_AHEAD = 2;
constexpr size_t FREE_FOR_WRITE_BEHIND = 5;

cpu_sysinfo_t& counts() { return curcpu()->cpu_sysinfo; }

// Hands the buffer to the mount's log or snapshot if it has one, else to the driver.
void start_transfer(ufsvfs* fs, buf_t* bp) {
  if (fs != nullptr) {
    // The log takes precedence over the snapshot, and a transfer diverted to either skips the time
    // stamp and the counts below.
    if (fs->vfs_log != nullptr && bio_lufs_strategy != nullptr) return bio_lufs_strategy(fs->vfs_log, bp);
    if (fs->vfs_snapshot != nullptr && bio_snapshot_strategy != nullptr) {
      return bio_snapshot_strategy(&fs->vfs_snapshot, bp);
    }
    const bool reading = has(bp->b_flags, BufFlags::read);
    if (reading) fs->vfs_iotstamp = lbolt;
    (reading ? ub.ub_breads : ub.ub_bwrites).value.ui32++;
  }
  bdev_strategy(bp);
}

void start_read(ufsvfs* fs, buf_t* bp, BufFlags how) {
  bp->b_flags |= BufFlags::read | how;
  start_transfer(fs, bp);
  if (klwp_t* lwp = curlwp()) lwp->lwp_ru.inblock++;
  counts().bread++;
}

bool is_valid(const buf_t* bp) { return has(bp->b_flags, BufFlags::done); }

void read_ahead(dev_t device, daddr_t block, size_t size) {
  // Block 0 stands for no read-ahead. Someone may enter the block between this test and getblk,
  // hence the check of its contents below.
  if (block == 0 || bfreelist.b_bcount < FREE_FOR_READ_AHEAD || bio_incore(device, block)) return;
  buf_t* const bp = getblk(device, block, size);
  if (is_valid(bp)) {
    brelse(bp);
  } else {
    start_read(nullptr, bp, BufFlags::async);
  }
}

// In a panic, the owner of a busy buffer will never release it.
buf_t* failed_buffer() {
  // `done` together with `error` makes bread_common return the buffer at once as a failed read. It
  // is outside the cache, so brelse frees it.
  buf_t* const bp = geteblk();
  bp->b_flags = (bp->b_flags & ~BufFlags::busy) | BufFlags::done | BufFlags::error;
  return bp;
}

void name_buffer(buf_t* bp, ufsvfs* fs, dev_t device, daddr_t block, size_t size) {
  // Overwriting the flags drops `done`, which is how a caller learns that the buffer has yet to be
  // filled.
  bp->b_flags = BufFlags::busy;
  bio_set_device(bp, device);
  bp->_b_blkno = block;
  bp->b_iodone = nullptr;
  bp->b_bcount = size;
  bp->b_resid = 0;
  bp->b_error = 0;
  bp->b_vp = fs != nullptr ? fs->vfs_root : nullptr;
}

// A failed write that may be tried again becomes a delayed write; any other failure spoils the contents.
void settle_error(buf_t* bp) {
  if (!has(bp->b_flags, BufFlags::read) && has(bp->b_flags, BufFlags::retry_write)) {
    bp->b_flags |= BufFlags::delayed_write;
    bp->b_start = lbolt;
  } else {
    bp->b_flags |= BufFlags::stale | BufFlags::age;
  }
  // Cleared so that the block's next user does not take the error for its own.
  bioerror(bp, 0);
}

}  // namespace

buf_t* getblk_common(ufsvfs* fs, dev_t device, daddr_t block, size_t size, bool fail_in_panic) {
  if (getmajor(device) >= devcnt) cmn_err(Severity::panic, "blkdev");
  biostats.bio_lookup.value.ui32++;

  // Finding memory means letting go of the bucket, and someone else may enter the block meanwhile.
  buf_t* spare = nullptr;
  ScopeExit return_spare{[&] {
    if (spare == nullptr) return;
    biostats.bio_bufdup.value.ui32++;
    bio_discard(spare);
  }};

  Bucket& bucket = bucket_of(device, block);
  for (;;) {
    MutexGuard guard{bucket.b_lock};
    buf_t* const bp = bucket.find(device, block);
    // Reached on the second pass after a miss. If the block is still absent, the spare becomes its
    // buffer; if not, the one found is used and return_spare discards the spare. `size` matters
    // for a new buffer alone: one that is found keeps the size it has.
    if (bp == nullptr && spare != nullptr) {
      name_buffer(spare, fs, device, block, size);
      bucket.hash_in(spare);
      return std::exchange(spare, nullptr);
    }
    if (bp == nullptr) {
      guard.unlock();
      spare = bio_getfreeblk(size);
      continue;
    }

    if (!sema_tryp(&bp->b_sem)) {
      biostats.bio_bufbusy.value.ui32++;
      // Waiting with the bucket locked would deadlock, because brelse needs that lock before it
      // gives up the semaphore.
      guard.unlock();
      if (panicstr != nullptr && fail_in_panic) return failed_buffer();
      sema_p(&bp->b_sem);
      // During the wait the buffer may have been reused for another block; if so, it is handed
      // back and the search starts over.
      if (!is_block(bp, device, block)) {
        sema_v(&bp->b_sem);
        continue;
      }
      guard.lock();
    }
    biostats.bio_hit.value.ui32++;
    bucket.claim(bp);
    bp->b_flags &= ~BufFlags::age;
    return bp;
  }
}

buf_t* getblk(dev_t device, daddr_t block, size_t size) { return getblk_common(nullptr, device, block, size, false); }

// Returns null where getblk would wait for the bucket or the buffer, and also if the contents
// would have to be read first.
buf_t* trygetblk(dev_t device, daddr_t block) {
  Bucket& bucket = bucket_of(device, block);
  if (!mutex_tryenter(&bucket.b_lock)) return nullptr;
  MutexGuard guard{bucket.b_lock, already_held};

  buf_t* const bp = bucket.find(device, block);
  if (bp == nullptr || !sema_tryp(&bp->b_sem)) return nullptr;
  if (!is_valid(bp)) {
    sema_v(&bp->b_sem);
    return nullptr;
  }
  bucket.claim(bp);
  return bp;
}

bool bio_incore(dev_t device, daddr_t block) {
  Bucket& bucket = bucket_of(device, block);
  MutexGuard guard{bucket.b_lock};
  return bucket.find(device, block) != nullptr;
}

buf_t* ngeteblk(size_t size) {
  auto* const bp = kmem_new<buf_t>();
  bioinit(bp);
  bp->b_flags = BufFlags::busy | BufFlags::age | BufFlags::no_cache;
  bio_set_device(bp, NODEV);
  bp->b_un.b_addr = static_cast<caddr_t>(kmem_alloc(size, AllocFlags::sleep));
  bp->b_bcount = bp->b_bufsize = size;
  return bp;
}

buf_t* geteblk() { return ngeteblk(SCRATCH_SIZE); }

buf_t* bread_common(ufsvfs* fs, dev_t device, daddr_t block, size_t size) {
  counts().lread++;
  buf_t* const bp = getblk_common(fs, device, block, size, true);
  // A block awaiting its delayed write passes too, as bdwrite marks it `done`. After a failed read
  // below the buffer is returned all the same, so the caller has to check it for an error.
  if (is_valid(bp)) return bp;
  start_read(fs, bp, BufFlags::none);
  biowait(bp);
  return bp;
}

buf_t* bread(dev_t device, daddr_t block, size_t size) { return bread_common(nullptr, device, block, size); }

buf_t* breada(dev_t device, daddr_t block, daddr_t next_block, size_t size) {
  if (bio_incore(device, block)) {
    read_ahead(device, next_block, size);
    return bread(device, block, size);
  }
  counts().lread++;
  buf_t* const bp = getblk(device, block, size);
  // Decided once: `done` may appear while the read is under way, yet biowait must still be called.
  // Starting the read-ahead before that wait lets the two reads overlap.
  const bool must_read = !is_valid(bp);
  if (must_read) start_read(nullptr, bp, BufFlags::none);
  read_ahead(device, next_block, size);
  if (must_read) biowait(bp);
  return bp;
}

void bwrite_common(ufsvfs* fs, buf_t* bp, bool force_wait, bool release, BufFlags clear) {
  // biodone would release an asynchronous buffer instead of ending the wait.
  bp->b_flags &= ~(force_wait ? clear | BufFlags::async : clear);
  // Noted beforehand, since after start_transfer an asynchronous buffer may already belong to
  // someone else.
  const bool waits = !has(bp->b_flags, BufFlags::async);

  if (klwp_t* lwp = curlwp()) lwp->lwp_ru.oublock++;
  counts().lwrite++;
  counts().bwrite++;
  if (!waits) counts().bawrite++;

  start_transfer(fs, bp);
  if (!waits) return;
  biowait(bp);
  if (release) brelse(bp);
}

void bwrite(buf_t* bp) { bwrite_common(nullptr, bp, false, true, BUF_BEFORE_WRITE); }
void bwrite2(buf_t* bp) { bwrite_common(nullptr, bp, true, false, BUF_BEFORE_WRITE); }

void bawrite(buf_t* bp) {
  // With 5 free buffers the write is left to end by itself; with 4 the caller waits for it, so
  // that no more buffers are tied up.
  if (bfreelist.b_bcount >= FREE_FOR_WRITE_BEHIND) bp->b_flags |= BufFlags::async;
  bwrite(bp);
}

void bdwrite(buf_t* bp) {
  counts().lwrite++;
  // A block written again while still delayed keeps its first time, so repeated writes do not make
  // it look young.
  if (!has(bp->b_flags, BufFlags::delayed_write)) bp->b_start = lbolt;
  bp->b_flags |= BufFlags::delayed_write | BufFlags::done;
  bp->b_resid = 0;
  brelse(bp);
}

void brelse(buf_t* bp) {
  if (!has(bp->b_flags, BufFlags::delayed_write | BufFlags::error)) bp->b_flags &= ~BufFlags::retry_write;
  if (has(bp->b_flags, BufFlags::no_cache)) {
    kmem_free(bp->b_un.b_addr, bp->b_bufsize);
    biofini(bp);
    kmem_delete(bp);
    return;
  }
  // Comes before the buffer is filed, since it may set `age`, which the insertion below goes by.
  if (has(bp->b_flags, BufFlags::error)) settle_error(bp);

  Bucket& bucket = bucket_of(bp);
  MutexGuard guard{bucket.b_lock};
  bucket.b_length++;
  bucket.list_for(bp).insert(bp, has(bp->b_flags, BufFlags::age));
  bp->b_flags &= ~(BufFlags::busy | BufFlags::wanted | BufFlags::async);
  guard.unlock();

  // Given up after the filing: the next owner must find the buffer on a list to claim it from,
  // with `busy` already cleared.
  sema_v(&bp->b_sem);
  bio_wake_memory_waiters();
}
