// The allocator's logs: the most recent transactions, freed contents, failures and new slabs, for a debugger to read.
//
// A log is cut into chunks. Each processor fills one under its own lock, and then, under `lh_lock`, trades it for the
// oldest.
#include <kplt/time.h>
#include <os/guards.h>
#include <sparc/stack.h>

#include "kmem_impl.h"

// Keeps recent records in memory by copying them into chunks that are reused in turn. kmem_audit,
// kmem_audit_free and kmem_log_event build a record, and kmem_log_enter copies it into the current
// processor's chunk, calling trade_chunk when there is too little room. The per-processor lock is
// taken before lh_lock. Old records are not erased; they last until their chunk comes round again.
struct alignas(KMEM_CPU_CACHE_SIZE) kmem_cpu_log_header_t {
  kmutex_t clh_lock;
  char* clh_current;
  size_t clh_avail;
  int clh_chunk;
  uint32_t clh_hits;
};
static_assert(sizeof(kmem_cpu_log_header_t) == KMEM_CPU_CACHE_SIZE);

struct kmem_log_header_t {
  kmutex_t lh_lock;
  char* lh_base;
  int* lh_free;  // a ring of the chunks that no processor has, oldest at lh_head
  size_t lh_chunksize;
  int lh_nchunks;
  int lh_head;
  int lh_tail;
  uint32_t lh_hits;
  kmem_cpu_log_header_t lh_cpu[NCPU];
};

int kmem_logging = 1;

kmem_log_header_t* kmem_transaction_log;
kmem_log_header_t* kmem_content_log;
kmem_log_header_t* kmem_failure_log;
kmem_log_header_t* kmem_slab_log;

namespace {

constexpr int CHUNKS_PER_CPU = 4;

template <typename T>
T* allocate_zeroed(size_t count) {
  const size_t size = count * sizeof(T);
  void* memory =
      vmem_xalloc(kmem_log_arena, size, max(alignof(T), KMEM_ALIGN), 0, 0, nullptr, nullptr, AllocFlags::sleep);
  return static_cast<T*>(memset(memory, 0, size));
}

// The ring has a slot for every chunk, but max_ncpus chunks are out with processors, so the tail
// stays that many slots behind the head and never overwrites a waiting chunk. With max_ncpus 2
// there are 8 chunks, and 2 to 7 wait in slots 2 to 7. Processor 0's first trade puts chunk 0 in
// slot 0 and takes chunk 2.
void trade_chunk(kmem_log_header_t* lhp, kmem_cpu_log_header_t& mine) {
  MutexGuard guard{lhp->lh_lock};
  lhp->lh_hits++;
  lhp->lh_free[lhp->lh_tail] = std::exchange(mine.clh_chunk, lhp->lh_free[lhp->lh_head]);
  lhp->lh_tail = (lhp->lh_tail + 1) % lhp->lh_nchunks;
  lhp->lh_head = (lhp->lh_head + 1) % lhp->lh_nchunks;
  mine.clh_current = lhp->lh_base + mine.clh_chunk * lhp->lh_chunksize;
  mine.clh_avail = lhp->lh_chunksize;
}

void record(kmem_log_header_t* lhp, kmem_bufctl_audit_t* audit) {
  audit->bc_timestamp = gethrtime();
  audit->bc_thread = curthread;
  audit->bc_depth = getpcstack(audit->bc_stack, KMEM_STACK_DEPTH);
  // The copy is made before bc_lastlog changes, so the logged record still points to the entry
  // before it, and a buffer's history can be followed backwards.
  audit->bc_lastlog = kmem_log_enter(lhp, audit, sizeof *audit);
}

}  // namespace

kmem_log_header_t* kmem_log_init(size_t size) {
  auto* lhp = allocate_zeroed<kmem_log_header_t>(1);
  lhp->lh_nchunks = CHUNKS_PER_CPU * max_ncpus;
  // The added 1 keeps a chunk from being empty: size 0 gives one page.
  lhp->lh_chunksize = round_up(size / lhp->lh_nchunks + 1, PAGESIZE);
  lhp->lh_base = allocate_zeroed<char>(lhp->lh_chunksize * lhp->lh_nchunks);
  lhp->lh_free = allocate_zeroed<int>(lhp->lh_nchunks);
  for (int i = 0; i < max_ncpus; i++) lhp->lh_cpu[i].clh_chunk = i;
  for (int i = max_ncpus; i < lhp->lh_nchunks; i++) lhp->lh_free[i] = i;
  lhp->lh_head = max_ncpus;
  return lhp;
}

// Returns where the record now lies, or null.
void* kmem_log_enter(kmem_log_header_t* lhp, const void* data, size_t size) {
  if (lhp == nullptr || kmem_logging == 0 || panicstr != nullptr) return nullptr;
  // A thread that moves to another processor after this line still writes correctly, because it
  // holds the lock of the log it picked.
  kmem_cpu_log_header_t& mine = lhp->lh_cpu[curcpu()->cpu_seqid];
  MutexGuard guard{mine.clh_lock};
  mine.clh_hits++;
  if (size > mine.clh_avail) trade_chunk(lhp, mine);
  // Still too long after a trade means longer than a whole chunk, and the record is cut to fit.
  size = min(size, mine.clh_avail);
  mine.clh_avail -= size;
  return memcpy(std::exchange(mine.clh_current, mine.clh_current + size), data, size);
}

void kmem_log_event(kmem_log_header_t* lhp, kmem_cache_t* cp, kmem_slab_t* sp, void* addr) {
  if (lhp == nullptr) return;
  kmem_bufctl_audit_t event{};
  event.bc_addr = addr;
  event.bc_slab = sp;
  event.bc_cache = cp;
  record(lhp, &event);
}

void kmem_audit(kmem_bufctl_t* bcp) { record(kmem_transaction_log, static_cast<kmem_bufctl_audit_t*>(bcp)); }

void kmem_audit_free(kmem_cache_t* cp, kmem_bufctl_t* bcp) {
  if (has(cp->cache_flags, KmemFlags::contents)) {
    // Saved before kmem_audit, so that the logged record carries the pointer to the contents.
    static_cast<kmem_bufctl_audit_t*>(bcp)->bc_contents =
        kmem_log_enter(kmem_content_log, bcp->bc_addr, cp->cache_contents);
  }
  kmem_audit(bcp);
}
