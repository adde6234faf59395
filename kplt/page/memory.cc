// The machine's memory as a whole: building the page records at start-up, the limits, and pages' contents.
#include <kplt/kstat.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <os/thread/lifecycle.h>

#include "internal.h"

// Builds the page records at start-up and keeps the machine-wide limits. page_init sizes the array
// by the highest installed frame, carves it and the page hash out of the largest free span, marks
// every frame as the kernel's and then seeds the free lists with what is left.
// init_pages_pp_maximum reads availrmem_initial, so it has to run after page_init.
page_t* page_frames;
pgcnt_t total_pages;
pgcnt_t physmem;

constexpr int DEFAULT_FLUSH_SECONDS = 5;
constexpr size_t DEFAULT_KLUSTSIZE = 56 * 1024;
constexpr size_t DEFAULT_MAXPHYS = 128 * 1024;

memory_tunables tune = {.t_minarmem = 25, .t_gpgslo = 25, .t_fsflushr = DEFAULT_FLUSH_SECONDS};
size_t klustsize = DEFAULT_KLUSTSIZE;
size_t maxphys = DEFAULT_MAXPHYS;
pgcnt_t _diskrpm = 3600;
int _maxslp = 20;
pgcnt_t _maxhandspreadpages = btop(64 * 1024 * 1024);
int free_pages = 0;

int kcage_on = 0;
pgcnt_t kcage_freemem, kcage_desfree, kcage_needfree;

namespace {

constexpr pgcnt_t MAPPED_FRAMES = btop(PHYSMAP_SIZE);
constexpr pgcnt_t UNLOCKABLE_SHARE = 25;   // by default one page in this many cannot be locked
constexpr pgcnt_t UNLOCKABLE_PAGES = 125;  // and never fewer than these

struct MemoryWatcher {
  const kphysm_setup_vector_t* vector;
  void* arg;
  MemoryWatcher* next;
};
MemoryWatcher* memory_watchers;  // under freemem_lock

struct {
  kstat_named_t physmem{"physmem"};
  kstat_named_t freemem{"freemem"};
  kstat_named_t availrmem{"availrmem"};
  kstat_named_t needfree{"needfree"};
} page_statistics;

// The whole frames of a span, as far as the map of physical memory reaches.
pfn_t first_frame(const memlist& span) { return min(round_up(span.address, PAGESIZE) >> PAGESHIFT, MAPPED_FRAMES); }
pfn_t end_frame(const memlist& span) { return min((span.address + span.size) >> PAGESHIFT, MAPPED_FRAMES); }
// The max keeps the unsigned subtraction from wrapping when a span holds no whole frame. With 4 KB
// pages, 0x400 bytes at 0x1800 give a first frame of 2 and an end of 1, so the count is 0.
pgcnt_t frames_in(const memlist& span) { return max(end_frame(span), first_frame(span)) - first_frame(span); }

// Returns a reference into phys_avail itself, which lets page_init recognise the span by its
// address. The list must not be empty; of equal spans the earliest wins.
const memlist& largest_free_span() {
  const memlist* largest = phys_avail;
  for (const memlist& span : chain<&memlist::next>(phys_avail)) {
    if (frames_in(span) > frames_in(*largest)) largest = &span;
  }
  return *largest;
}

// Until it is found to be free, every frame is the kernel's.
void make_records(pfn_t home, size_t size) {
  page_frames = reinterpret_cast<page_t*>(PHYSMAP_BASE + ptob(home));
  // The size covers the hash table behind the records too, so its buckets start out null.
  bzero(page_frames, size);
  for (pfn_t pfn = 0; pfn < total_pages; pfn++) {
    page_t& record = page_frames[pfn];
    record.p_pagenum = pfn;
    record.p_vnode = &kvp;
    record.p_offset = UNHASHED_OFFSET;
    record.p_selock = 1;
    record.p_state = PageState::no_reloc;
  }
  page_hash_init(page_frames + total_pages, total_pages);
}

// The warning is printed before the value is replaced, so it shows the rejected one.
template <typename T>
void mend_unless(bool sound, const char* name, T& tunable, T fallback) {
  if (sound) return;
  cmn_err(Severity::warning, "%s cannot be %d: using %d", name, tunable, fallback);
  tunable = fallback;
}

int update_statistics(kstat_t*, KstatAccess access) {
  if (access == KstatAccess::write) return EACCES;
  page_statistics.physmem.value.ui64 = physmem;
  page_statistics.freemem.value.ui64 = freemem;
  page_statistics.availrmem.value.ui64 = availrmem;
  page_statistics.needfree.value.ui64 = needfree;
  return 0;
}

}  // namespace

void page_init() {
  // This is the highest end frame, not a count of installed memory: frames in holes between spans
  // get records too, so a frame number can index page_frames directly.
  for (const memlist& span : chain<&memlist::next>(phys_install)) total_pages = max(total_pages, end_frame(span));

  const size_t records_size = total_pages * sizeof(page_t) + page_hash_size(total_pages);
  const memlist& home = largest_free_span();
  // Strictly more, so that at least one frame of the span is left to seed after the records.
  VERIFY(frames_in(home) > btopr(records_size));
  make_records(first_frame(home), records_size);

  for (const memlist& span : chain<&memlist::next>(phys_avail)) {
    if (frames_in(span) == 0) continue;
    // Only the span that houses the records gives up its first frames, rounded up to whole pages.
    free_list_seed(first_frame(span) + (&span == &home ? btopr(records_size) : 0), end_frame(span));
  }
  physmem = availrmem = availrmem_initial = freemem;
}

void init_pages_pp_maximum() {
  if (pages_pp_maximum != 0 && pages_pp_maximum < availrmem_initial) return;  // set by the configuration file
  // With 100000 pages available this gives 4000; with 2000 the share would be 80, so the floor of
  // 125 applies.
  pages_pp_maximum = max(availrmem_initial / UNLOCKABLE_SHARE, UNLOCKABLE_PAGES);
}

void check_memory_tunables() {
  mend_unless(tune.t_fsflushr > 0, "tune.t_fsflushr", tune.t_fsflushr, DEFAULT_FLUSH_SECONDS);
  // Zero would pass the alignment test, hence the lower bound. A setting of 6000 is replaced by
  // 57344.
  mend_unless(klustsize >= PAGESIZE && is_aligned(klustsize, PAGESIZE), "klustsize", klustsize, DEFAULT_KLUSTSIZE);
  mend_unless(maxphys >= PAGESIZE && is_aligned(maxphys, PAGESIZE), "maxphys", maxphys, DEFAULT_MAXPHYS);
}

void vm_init() {
  if (kstat_t* ksp = kstat_publish("kplt", 0, "system_pages", "pages", &page_statistics)) {
    ksp->ks_update = update_statistics;
  }
}

bool pageout_init(void (*scanner)(), proc* p, pri_t pri) {
  return thread_create(nullptr, 0, scanner, nullptr, 0, p, ThreadState::runnable, pri) != nullptr;
}

int kphysm_setup_func_register(const kphysm_setup_vector_t* vector, void* arg) {
  if (vector->version != KPHYSM_SETUP_VECTOR_VERSION) return EINVAL;
  // Allocated before freemem_lock is taken, so the lock covers only the linking.
  auto* watcher = kmem_new<MemoryWatcher>();
  MutexGuard guard{freemem_lock};
  *watcher = {vector, arg, memory_watchers};
  memory_watchers = watcher;
  return 0;
}

static_assert(PAGESIZE == 4096, "zero_page clears 4 KB");

// A new page is cleared whole, which is the common case by far.
void pagezero(page_t* pp, size_t off, size_t len) {
  // Subtracting from PAGESIZE, once off is known to be in range, avoids a sum that could wrap. It
  // also means that a full-length request must start at offset 0.
  ASSERT(off <= PAGESIZE && len <= PAGESIZE - off);
  if (len == PAGESIZE) return pagezero_whole(pp);
  bzero(ppmapin(pp) + off, len);
}

void ppcopy(page_t* from, page_t* to) { memcpy(ppmapin(to), ppmapin(from), PAGESIZE); }
