// Writing out delayed writes, and invalidating a device's buffers.
//
// Each collects its buffers on a private list and then deals with them one by one, with no bucket locked. A buffer can
// be on only one such list, so bflush and bfinval wait until no other is in use; recycling cannot wait, and passes over
// the buffers that they have listed.
#include <fs/vfs.h>
#include <os/time/clock.h>
#include <os/tunables.h>

#include "cache.h"

namespace {

kmutex_t blist_lock;  // guards these, and the adding of buffers to lists
int bio_doingflush;
int bio_doinginval;
kcondvar_t bio_flushinval_cv;

// Counts as one flush or invalidation in progress.
class Sweep : public WorkList, Immovable {
 public:
  // blist_lock is held.
  explicit Sweep(int& in_progress) : in_progress_{in_progress} { in_progress_++; }
  ~Sweep() {
    MutexGuard guard{blist_lock};
    in_progress_--;
    cv_broadcast(&bio_flushinval_cv);
  }

 private:
  int& in_progress_;
};

template <typename Visit>
void for_each_buffer(Visit visit) {
  for (int index = 0; index < v.v_hbuf; index++) {
    vfs_syncprogress();
    Bucket& bucket = bucket_at(index);
    MutexGuard guard{bucket.b_lock};
    for (buf_t& buffer : bucket.buffers()) visit(buffer);
  }
}

// Calls `treat`, with b_sem held for it to release, on each buffer that `wanted` accepts both now and then.
template <typename Wanted, typename Treat>
void sweep(int& in_progress, Wanted wanted, Treat treat) {
  MutexGuard guard{blist_lock};
  while (bio_doingflush + bio_doinginval != 0 && panicstr == nullptr) cv_wait(&bio_flushinval_cv, &blist_lock);
  Sweep list{in_progress};
  for_each_buffer([&](buf_t& buffer) {
    if (wanted(buffer) && !WorkList::is_listed(&buffer)) list.push(&buffer);
  });
  guard.unlock();

  while (buf_t* bp = list.pop()) {
    vfs_syncprogress();
    sema_p(&bp->b_sem);
    if (wanted(*bp)) {
      treat(bp);
    } else {
      sema_v(&bp->b_sem);
    }
  }
}

bool is_delayed(const buf_t& buffer) { return has(buffer.b_flags, BufFlags::delayed_write); }

void claim(buf_t* bp) {
  Bucket& bucket = bucket_of(bp);
  MutexGuard guard{bucket.b_lock};
  bucket.claim(bp);
}

ufsvfs* context_of(const buf_t* bp) { return bp->b_vp != nullptr ? *static_cast<ufsvfs**>(bp->b_vp->v_data) : nullptr; }

buf_t* claim_older_than(Bucket& bucket, clock_t ticks) {
  MutexGuard guard{bucket.b_lock};
  for (buf_t& buffer : bucket.delayed.buffers()) {
    if (ticks_since(buffer.b_start) < ticks || !sema_tryp(&buffer.b_sem)) continue;
    bucket.claim(&buffer);
    return &buffer;
  }
  return nullptr;
}

}  // namespace

void bio_write_behind(buf_t* bp) {
  bp->b_flags |= BufFlags::async;
  bwrite_common(context_of(bp), bp, false, true, BUF_BEFORE_WRITE);
}

void bio_push_bucket(Bucket& bucket, bool only_aged) {
  if (read_once(bucket.delayed.av_forw) == nullptr) return;

  MutexGuard list_guard{blist_lock};
  Sweep list{bio_doingflush};
  MutexGuard guard{bucket.b_lock};
  for (buf_t& buffer : chain_removable<&buf::av_forw>(bucket.delayed.av_forw)) {
    if (only_aged && !has(buffer.b_flags, BufFlags::age)) break;
    if (WorkList::is_listed(&buffer) || !sema_tryp(&buffer.b_sem)) continue;
    bucket.claim(&buffer);
    list.push(&buffer);
  }
  guard.unlock();
  list_guard.unlock();

  while (buf_t* bp = list.pop()) {
    bp->b_flags |= BufFlags::age;
    bio_write_behind(bp);
  }
}

void bio_write_older_than(clock_t ticks) {
  size_t free_buffers = 0;
  for (int index = 0; index < v.v_hbuf; index++) {
    Bucket& bucket = bucket_at(index);
    free_buffers += read_once(bucket.b_length);
    if (read_once(bucket.delayed.av_forw) == nullptr) continue;
    while (buf_t* bp = claim_older_than(bucket, ticks)) bio_write_behind(bp);
  }
  bfreelist.b_bcount = free_buffers;
}

void bflush(dev_t device) {
  const auto waits_for_device = [=](const buf_t& buffer) {
    return is_delayed(buffer) && !has(buffer.b_flags, BufFlags::busy) && (device == NODEV || buffer.b_edev == device);
  };
  sweep(bio_doingflush, waits_for_device, [](buf_t* bp) {
    claim(bp);
    bio_write_behind(bp);
  });
}

void blkflush(dev_t device, daddr_t block) {
  Bucket& bucket = bucket_of(device, block);
  MutexGuard guard{bucket.b_lock};
  buf_t* const bp = bucket.find(device, block);
  guard.unlock();
  if (bp == nullptr) return;

  sema_p(&bp->b_sem);
  if (is_block(bp, device, block) && is_delayed(*bp)) {
    claim(bp);
    bwrite_common(context_of(bp), bp, false, true, BUF_BEFORE_WRITE);
  } else {
    sema_v(&bp->b_sem);
  }
}

int bfinval(dev_t device, bool force) {
  int error = 0;
  const auto of_device = [=](const buf_t& buffer) { return buffer.b_edev == device; };
  sweep(bio_doinginval, of_device, [&](buf_t* bp) {
    if (is_delayed(*bp) && !force) {
      error = EIO;
      return sema_v(&bp->b_sem);
    }
    claim(bp);
    bp->b_flags = (bp->b_flags & ~BufFlags::delayed_write) | BufFlags::stale | BufFlags::age;
    brelse(bp);
  });
  return error;
}

void binval(dev_t device) { bfinval(device, false); }

int bio_busy(bool flush) {
  int busy = 0;
  for_each_buffer([&](const buf_t& buffer) { busy += has(buffer.b_flags, BufFlags::busy); });
  if (flush && busy != 0) bflush(NODEV);
  return busy;
}

bool bcheck(dev_t device, buf_t* except) {
  bool unwritten = false;
  for_each_buffer([&](const buf_t& buffer) {
    if (buffer.b_edev != device || &buffer == except || has(buffer.b_flags, BufFlags::stale)) return;
    unwritten = unwritten || has(buffer.b_flags, BufFlags::busy | BufFlags::delayed_write);
  });
  return unwritten;
}
