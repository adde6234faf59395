// The buffer cache's table and memory. It may take v_bufhwm kilobytes; beyond that it recycles its oldest buffers.
// Headers are made a hundred at a time and never freed, so one can be looked at even after it has been recycled.
#include <kplt/memory.h>
#include <kplt/segkmem.h>
#include <kplt/time.h>
#include <os/lib/bitmap.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/sync/condvar.h>
#include <os/time/clock.h>
#include <os/tunables.h>

#include "cache.h"

buf_t bfreelist;
biostats_t biostats;

extern "C" {
kstat_named_t* biostats_ptr = &biostats.bio_lookup;
uint32_t biostats_ndata = sizeof biostats / sizeof(kstat_named_t);
int nbuf;  // headers ever made
}

namespace {

constexpr int BUDGET_MIN_KB = 80;
constexpr int DEFAULT_SHARE = 50;  // of memory, as divisors
constexpr int LARGEST_SHARE = 5;
constexpr int HEAP_SHARE = 4;
constexpr int KB_PER_BUCKET = 32;
constexpr int HEADERS_AT_A_TIME = 100;

Bucket* hbuf;
int lastindex;  // where recycling goes on

kmutex_t bfree_lock;  // guards bfreelist's budget and flag
kcondvar_t bio_mem_cv;

kmutex_t bhdr_lock;
buf_t* bhdrlist;

uint32_t hash2ints(int32_t x, int32_t y) {
  uint32_t hash = static_cast<uint32_t>(x) - 1;
  for (const int32_t piece : {x >> 8, x >> 16, x >> 24, y, y >> 8, y >> 16, y >> 24}) hash = 7 * hash + piece - 1;
  return hash;
}

int choose_budget() {
  const pgcnt_t in_heap = btop(vmem_size(heap_arena, VmemKinds::free)) / HEAP_SHARE;
  const auto kilobytes = [=](int share) { return static_cast<int>(min(physmem / share, in_heap) * (PAGESIZE / 1024)); };
  const int largest = kilobytes(LARGEST_SHARE);
  const int wanted = bufhwm != 0 ? bufhwm : kilobytes(DEFAULT_SHARE);
  if (wanted >= BUDGET_MIN_KB && wanted <= largest) return wanted;
  if (bufhwm != 0) {
    cmn_err(Severity::warning, "binit: bufhwm out of range (%d). Using %lu", bufhwm, static_cast<ulong_t>(largest));
  }
  return largest;
}

bool take_budget(size_t size) {
  MutexGuard guard{bfree_lock};
  if (size > bfreelist.b_bufsize) return false;
  bfreelist.b_bufsize -= size;
  return true;
}

void return_budget(size_t size) {
  MutexGuard guard{bfree_lock};
  bfreelist.b_bufsize += size;
}

// The caller holds b_sem, and gives it up.
void bio_bhdr_free(buf_t* bp) {
  bp->b_flags = BufFlags::none;
  bp->b_un.b_addr = nullptr;
  bp->b_bufsize = 0;
  bio_set_device(bp, NODEV);
  sema_v(&bp->b_sem);

  MutexGuard guard{bhdr_lock};
  bp->av_forw = std::exchange(bhdrlist, bp);
}

// Takes out of the cache the first clean buffer that is free and suits.
template <typename Suits>
buf_t* evict(Bucket& bucket, Suits suits) {
  MutexGuard guard{bucket.b_lock};
  for (buf_t& buffer : bucket.clean.buffers()) {
    if (!suits(buffer) || !sema_tryp(&buffer.b_sem)) continue;
    bucket.claim(&buffer);
    bucket.hash_out(&buffer);
    return &buffer;
  }
  return nullptr;
}

// What a caller of bio_recycle is short of: a header, or budget for a buffer's memory. Freeing buffers gives either
// back, but others may take it first, so the caller's own `take` is tried as they are freed. Once it succeeds, what it
// took belongs to the caller, and it is not tried again.
template <typename Take>
class Want {
 public:
  explicit Want(Take take) : take_{take} {}

  bool is_met() const { return met_; }
  bool try_to_meet() { return met_ || (met_ = take_()); }

 private:
  Take take_;
  bool met_ = false;
};

// Frees the bucket's clean buffers until the want is met, and then only aged ones at the head of its list, which will
// not be asked for again; then starts writing its delayed buffers, only the aged ones at their head once it is met.
template <typename Take>
bool recycle_bucket(Bucket& bucket, Want<Take>& want) {
  want.try_to_meet();  // others may have given back since the last bucket
  const auto should_go = [&](const buf_t& buffer) {
    return !want.is_met() || (&buffer == bucket.clean.av_forw && has(buffer.b_flags, BufFlags::age));
  };
  while (buf_t* bp = evict(bucket, should_go)) {
    bio_discard(bp);
    want.try_to_meet();
  }
  bio_push_bucket(bucket, want.is_met());
  return want.is_met();
}

// Recycles bucket by bucket, from where the last call stopped, until `take` has taken what the caller wants. After a
// round in vain it waits, for a second at most, for a buffer to be released.
template <typename Take>
void bio_recycle(Take take) {
  Want want{take};
  for (;;) {
    // Set first: a buffer that is released during the round clears it, and then there is no reason to wait.
    MutexGuard guard{bfree_lock};
    bfreelist.b_flags |= BufFlags::wanted;
    guard.unlock();

    const int start = read_once(lastindex);
    for (int step = 0; step < v.v_hbuf; step++) {
      const int index = (start + step) & v.v_hmask;
      if (!recycle_bucket(hbuf[index], want)) continue;
      write_once(lastindex, (index + 1) & v.v_hmask);
      return;
    }
    guard.lock();
    if (has(bfreelist.b_flags, BufFlags::wanted)) cv_timedwait(&bio_mem_cv, &bfree_lock, ticks_from_now(hz));
  }
}

void bio_mem_get(size_t size) {
  if (!take_budget(size)) bio_recycle([=] { return take_budget(size); });
}

buf_t* pop_header() {
  MutexGuard guard{bhdr_lock};
  buf_t* const bp = bhdrlist;
  if (bp != nullptr) bhdrlist = std::exchange(bp->av_forw, nullptr);
  return bp;
}

void make_headers() {
  buf_t* const headers = kmem_new_array<buf_t>(v.v_buf, AllocFlags::no_sleep);
  if (headers == nullptr) return;
  for (int i = 0; i < v.v_buf; i++) {
    bioinit(&headers[i]);
    bio_bhdr_free(&headers[i]);
  }
  MutexGuard guard{bhdr_lock};
  nbuf += v.v_buf;
}

// Returns it with b_sem held.
buf_t* bio_bhdr_alloc() {
  buf_t* bp;
  const auto take_header = [&] {
    bp = pop_header();
    if (bp == nullptr) make_headers();
    if (bp == nullptr) bp = pop_header();
    return bp != nullptr;
  };
  if (!take_header()) bio_recycle(take_header);
  sema_p(&bp->b_sem);
  return bp;
}

// When the allocator has no memory to give at once, a clean buffer of the right size may.
buf_t* take_over_buffer(size_t size) {
  const int start = read_once(lastindex);
  for (int step = 0; step < v.v_hbuf; step++) {
    const int index = (start + step) & v.v_hmask;
    buf_t* const bp = evict(hbuf[index], [=](const buf_t& buffer) { return buffer.b_bufsize == size; });
    if (bp == nullptr) continue;
    write_once(lastindex, index);
    return bp;
  }
  return nullptr;
}

}  // namespace

void binit() {
  v.v_bufhwm = choose_budget();
  v.v_hbuf = 1 << highbit(v.v_bufhwm / KB_PER_BUCKET);
  v.v_hmask = v.v_hbuf - 1;
  v.v_buf = HEADERS_AT_A_TIME;
  hbuf = kmem_new_array<Bucket>(v.v_hbuf);
  bfreelist.b_bufsize = v.v_bufhwm * 1024;
  kstat_publish("kplt", 0, "biostats", "misc", &biostats);
}

Bucket& bucket_at(int index) { return hbuf[index]; }
Bucket& bucket_of(dev_t device, daddr_t block) { return hbuf[hash2ints(device, block) & v.v_hmask]; }

buf_t* bio_getfreeblk(size_t size) {
  bio_mem_get(size);
  buf_t* const bp = bio_bhdr_alloc();
  void* memory = kmem_alloc(size, AllocFlags::no_sleep);
  if (memory == nullptr) {
    biostats.bio_bufwant.value.ui32++;
    if (buf_t* old = take_over_buffer(size)) {
      return_budget(size);
      bio_bhdr_free(bp);
      return old;
    }
    biostats.bio_bufwait.value.ui32++;
    memory = kmem_alloc(size, AllocFlags::sleep);
  }
  bp->b_un.b_addr = static_cast<caddr_t>(memory);
  bp->b_bufsize = size;
  return bp;
}

void bio_discard(buf_t* bp) {
  kmem_free(bp->b_un.b_addr, bp->b_bufsize);
  return_budget(bp->b_bufsize);
  bio_bhdr_free(bp);
}

void bio_wake_memory_waiters() {
  if (!has(read_once(bfreelist.b_flags), BufFlags::wanted)) return;
  MutexGuard guard{bfree_lock};
  bfreelist.b_flags &= ~BufFlags::wanted;
  cv_broadcast(&bio_mem_cv);
}

void FreeList::insert(buf_t* bp, bool at_head) {
  bp->av_forw = at_head ? av_forw : nullptr;
  bp->av_back = at_head ? nullptr : av_back;
  (bp->av_forw != nullptr ? bp->av_forw->av_back : av_back) = bp;
  (bp->av_back != nullptr ? bp->av_back->av_forw : av_forw) = bp;
}

void FreeList::remove(buf_t* bp) {
  (bp->av_forw != nullptr ? bp->av_forw->av_back : av_back) = bp->av_back;
  (bp->av_back != nullptr ? bp->av_back->av_forw : av_forw) = bp->av_forw;
  bp->av_forw = bp->av_back = nullptr;
}

buf_t* Bucket::find(dev_t device, daddr_t block) const {
  for (buf_t& buffer : buffers()) {
    if (is_block(&buffer, device, block)) return &buffer;
  }
  return nullptr;
}

void Bucket::hash_in(buf_t* bp) {
  bp->b_back = nullptr;
  bp->b_forw = std::exchange(b_forw, bp);
  if (bp->b_forw != nullptr) bp->b_forw->b_back = bp;
}

void Bucket::hash_out(buf_t* bp) {
  (bp->b_back != nullptr ? bp->b_back->b_forw : b_forw) = bp->b_forw;
  if (bp->b_forw != nullptr) bp->b_forw->b_back = bp->b_back;
  bp->b_forw = bp->b_back = nullptr;
}

void Bucket::claim(buf_t* bp) {
  if (has(bp->b_flags, BufFlags::busy)) {  // in a panic no wait blocks, and the owner will not run again
    ASSERT(panicstr != nullptr);
    return;
  }
  list_for(bp).remove(bp);
  b_length--;
  bp->b_flags |= BufFlags::busy;
}
