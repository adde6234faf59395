// The inside of the buffer cache.
//
// A cached buffer is on its bucket's hash chain and, unless it is busy, on one of the bucket's two free lists: the
// clean one or that of delayed writes. Lock order: blist_lock, a bucket's b_lock, bfree_lock. Under a bucket's lock
// b_sem is only ever tried; whoever waits for it does so unlocked, and then checks that the buffer is still the same.
#pragma once

#include <fs/buf.h>
#include <kplt/kstat.h>
#include <os/guards.h>
#include <os/ranges.h>

struct FreeList {
  buf_t* av_forw;  // the first to be reused
  buf_t* av_back;

  auto buffers() const { return chain<&buf::av_forw>(av_forw); }
  void insert(buf_t* bp, bool at_head);
  void remove(buf_t* bp);
};

struct Bucket {
  kmutex_t b_lock;
  buf_t* b_forw;  // the hash chain
  FreeList clean;
  FreeList delayed;
  int b_length;  // of both lists

  auto buffers() const { return chain<&buf::b_forw>(b_forw); }
  FreeList& list_for(const buf_t* bp) { return has(bp->b_flags, BufFlags::delayed_write) ? delayed : clean; }

  buf_t* find(dev_t device, daddr_t block) const;
  void hash_in(buf_t* bp);
  void hash_out(buf_t* bp);

  // Makes busy a buffer whose b_sem the caller has got.
  void claim(buf_t* bp);
};

Bucket& bucket_at(int index);
Bucket& bucket_of(dev_t device, daddr_t block);
inline Bucket& bucket_of(const buf_t* bp) { return bucket_of(bp->b_edev, bp->b_blkno()); }

inline bool is_block(const buf_t* bp, dev_t device, daddr_t block) {
  return bp->b_blkno() == block && bp->b_edev == device && !has(bp->b_flags, BufFlags::stale);
}

// A private list of buffers, through b_list, which is null in a buffer that is on none. blist_lock is held to add.
class WorkList {
 public:
  static bool is_listed(const buf_t* bp) { return read_once(bp->b_list) != nullptr; }

  void push(buf_t* bp) {
    bp->b_list = first_ != nullptr ? first_ : bp;  // the last points at itself
    first_ = bp;
  }
  buf_t* pop() {
    buf_t* const bp = first_;
    if (bp == nullptr) return nullptr;
    first_ = bp->b_list != bp ? bp->b_list : nullptr;
    write_once(bp->b_list, nullptr);
    return bp;
  }

 private:
  buf_t* first_ = nullptr;
};

struct biostats_t {
  kstat_named_t bio_lookup{"buffer_cache_lookups", KstatData::uint32};
  kstat_named_t bio_hit{"buffer_cache_hits", KstatData::uint32};
  kstat_named_t bio_bufwant{"new_buffer_requests", KstatData::uint32};
  kstat_named_t bio_bufwait{"waits_for_buffer_allocs", KstatData::uint32};
  kstat_named_t bio_bufbusy{"buffers_locked_by_someone", KstatData::uint32};
  kstat_named_t bio_bufdup{"duplicate_buffers_found", KstatData::uint32};
};

extern "C" {
extern biostats_t biostats;

// Not a buffer: b_bufsize is the memory that the cache may still take, `wanted` says that someone waits for more, and
// b_bcount is the number of free buffers when the flush daemon last counted them.
extern buf_t bfreelist;
}

// A busy buffer of `size` bytes that is on no list; and its undoing.
buf_t* bio_getfreeblk(size_t size);
void bio_discard(buf_t* bp);
void bio_wake_memory_waiters();

// Writes a delayed write that the caller has claimed, without waiting.
void bio_write_behind(buf_t* bp);

// Starts writing a bucket's delayed writes, for the sake of their memory; or only the aged ones at the head.
void bio_push_bucket(Bucket& bucket, bool only_aged);

// For the flush daemon: starts the delayed writes that have waited so long, and counts the free buffers.
void bio_write_older_than(clock_t ticks);
