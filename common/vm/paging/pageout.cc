// The page daemon: two threads that take pages back when free memory runs short.
//
// The scanner sweeps all of memory with two hands. The front one clears each page's referenced bit; the back one frees
// the page if nobody has touched it since, or queues it for the pusher if it is dirty. The scanner never waits for a
// page and the queue is allocated in advance, since both run when memory cannot be had.
//
// The scanner holds pageout_mutex except while it sleeps. push_lock guards the queue.
#include <kplt/hat.h>
#include <kplt/memory.h>
#include <os/debug/tnf.h>
#include <os/defer/callb.h>
#include <os/defer/callout.h>
#include <os/lib/string.h>
#include <os/mem/kmem.h>
#include <os/proc/proc.h>
#include <os/time/clock.h>
#include <vm/pageout.h>
#include <vm/seg.h>
#include <vm/stats.h>

#include "page_kind.h"

// Tunables; setupclock computes those left at 0.
pgcnt_t lotsfree, desfree, minfree, throttlefree, pageout_reserve, maxpgio;
pgcnt_t fastscan;  // pages a second to scan with no memory free
pgcnt_t slowscan;  // and with lotsfree
pgcnt_t maxfastscan;
pgcnt_t maxslowscan = 100;
pgcnt_t handspreadpages;
pgcnt_t loopfraction = 2;  // a lap takes at least this many seconds
int min_percent_cpu = 4;   // what a scan may use with lotsfree free
int max_percent_cpu = 80;  // and with none
size_t po_share = 8;       // pages with more translations than this are left alone
int dopageout = 1;
size_t async_list_size = 256;
uint64_t pageout_sample_lim = 4;  // the first scans only measure the scanner's speed

spgcnt_t deficit;
pgcnt_t avefree, avefree30, pginrate, pgoutrate;
proc* proc_pageout;
kcondvar_t memavail_cv;

pgcnt_t nscan;               // pages examined by this scan
pgcnt_t desscan;             // and the most that it may
pgcnt_t pushes;              // since the pusher last slept
size_t push_list_size;       // requests queued or being served
pgcnt_t pageout_new_spread;  // what the scanner was measured to do in a tenth of a second
uint64_t pageout_rate;
uint64_t pageout_timeouts;  // scans that ran out of time

namespace {

constexpr int SCANS_PER_SECOND = 4;
constexpr size_t MIN_PO_SHARE = 8;
constexpr size_t MAX_PO_SHARE = 0x8000000;
constexpr pgcnt_t PAGES_BETWEEN_CLOCK_CHECKS = 1024;

enum class ScanReason { none, shortage, sample };
enum class Hand { front, back };
enum class Verdict { ineligible, kept, taken };

kmutex_t pageout_mutex;
ScanReason pageout_reason;
clock_t pageout_ticks;  // that this scan may take
clock_t min_pageout_ticks;
clock_t max_pageout_ticks;
bool reset_hands;

uint64_t pageout_sample_cnt;
uint64_t pageout_sample_pages;
hrtime_t pageout_sample_etime;

kmutex_t push_lock;
kcondvar_t push_cv;
async_reqs* push_list;
async_reqs* req_freelist;

constinit tnf_probe_control scan_start_probe = tnf_probe<TnfSlot::number, TnfSlot::number>(
    TNF_ATTRS("pageout_scan_start", "pages_free pages_needed ", "vm pagedaemon"), nullptr);
constinit tnf_probe_control scan_end_probe = tnf_probe<TnfSlot::number, TnfSlot::number>(
    TNF_ATTRS("pageout_scan_end", "pages_scanned pages_free ", "vm pagedaemon"), nullptr);

// The administrator's settings, from which every computation of the thresholds starts.
struct Settings {
  pgcnt_t lots, desired, minimum, throttle, reserve, page_ios, max_fast, fast, slow, spread;
} settings;

pgcnt_t set_below(pgcnt_t setting, pgcnt_t limit, pgcnt_t fallback) {
  return setting < limit ? set_or(setting, fallback) : fallback;
}

bool memory_is_short(pgcnt_t margin = 0) { return freemem < lotsfree + needfree + margin; }
bool is_sampling() { return pageout_sample_cnt < pageout_sample_lim; }

// The less memory is free, the further and the longer the next scan may go. Does nothing while a scan runs.
void plan_scan() {
  if (!mutex_tryenter(&pageout_mutex)) return;
  MutexGuard guard{pageout_mutex, already_held};

  const uint64_t available = clamp(spgcnt_t(freemem) - deficit, 0, spgcnt_t(lotsfree));
  const uint64_t missing = lotsfree - available;
  const pgcnt_t scale = max(lotsfree, 1);
  nscan = 0;
  desscan = (needfree > 0 ? fastscan : (slowscan * available + fastscan * missing) / scale) / SCANS_PER_SECOND;
  pageout_ticks = min_pageout_ticks + missing * (max_pageout_ticks - min_pageout_ticks) / scale;

  pageout_reason = memory_is_short() ? ScanReason::shortage : is_sampling() ? ScanReason::sample : ScanReason::none;
  if (pageout_reason != ScanReason::none) {
    cv_signal(&proc_pageout->p_cv);
  } else {
    cv_signal_pageout();
    if (po_share > MIN_PO_SHARE) po_share /= 2;
  }
}

void schedpaging(void* arg) {
  if (memory_is_short(kmem_reapahead)) kmem_reap();
  if (memory_is_short(seg_preapahead)) seg_preap();
  if (kcage_on && (kcage_freemem < kcage_desfree || kcage_needfree != 0)) kcage_cageout_wakeup();
  plan_scan();
  if (kmem_avail() > 0) cv_broadcast(&memavail_cv);
  timeout(schedpaging, arg, hz / SCANS_PER_SECOND);
}

bool is_candidate(const page_t* pp) { return pp->p_vnode != &kvp && !page_is_free(pp) && !page_is_pinned(pp); }

Verdict leave(page_t* pp, Verdict verdict) {
  page_unlock(pp);
  return verdict;
}

Verdict checkpage(page_t* pp, Hand hand) {
  if (!is_candidate(pp) || hat_page_getshare(pp) > po_share || page_is_locked(pp) || !page_trylock(pp, SE_EXCL)) {
    return Verdict::ineligible;
  }
  if (!is_candidate(pp)) return leave(pp, Verdict::ineligible);

  PageAttr use =
      hat_pagesync(pp, hand == Hand::front ? HatSync::clear : HatSync::stop_on_referenced | HatSync::stop_on_shared);
  if (!has(use, PageAttr::referenced) && pp->p_szc != 0 && !page_try_demote_pages(pp)) {
    return leave(pp, Verdict::ineligible);
  }
  const auto must_be_written = [&] { return has(use, PageAttr::modified) && pp->p_vnode != nullptr; };
  if (!has(use, PageAttr::referenced) && !must_be_written()) {
    // Only once it is mapped nowhere is the answer final.
    hat_pageunload(pp);
    use = hat_page_getattr(pp, PageAttr::both);
  }

  if (has(use, PageAttr::referenced)) {
    if (hand == Hand::front) hat_page_clrattr(pp, PageAttr::referenced);
    return leave(pp, Verdict::kept);
  }
  if (must_be_written()) return pageout_queue_page(pp) ? Verdict::taken : Verdict::kept;
  count_vm_event(&cpu_vminfo_t::dfree);
  count_vm_event(kind_of(pp).freed);
  page_dispose_free(pp, false);
  return Verdict::taken;
}

class Hands {
 public:
  // Returns how many steps it took.
  pgcnt_t sweep(pgcnt_t limit) {
    const clock_t pageout_lbolt = lbolt;
    pgcnt_t steps = 0;
    laps_ = 0;
    while (nscan < limit) {
      if (steps % PAGES_BETWEEN_CLOCK_CHECKS == PAGES_BETWEEN_CLOCK_CHECKS - 1 &&
          ticks_since(pageout_lbolt) >= pageout_ticks) {
        pageout_timeouts++;
        break;
      }
      if (pageout_reason == ScanReason::shortage && !memory_is_short()) break;
      examine();
      steps++;
      if (!advance()) break;
    }
    return steps;
  }

 private:
  void examine() {
    const Verdict ahead = checkpage(front_, Hand::front);
    const Verdict behind = checkpage(back_, Hand::back);
    count_vm_event(&cpu_vminfo_t::scan);
    if (ahead == Verdict::taken || behind == Verdict::taken) laps_ = 0;
    if (ahead != Verdict::ineligible || behind != Verdict::ineligible) nscan++;
  }

  // Laps without progress widen the choice to more widely shared pages; false when there is nothing left to try.
  bool advance() {
    front_ = page_next(front_);
    back_ = page_next(back_);
    if (front_ != page_first()) return true;
    count_vm_event(&cpu_vminfo_t::rev);
    if (++laps_ < 2) return true;
    if (po_share >= MAX_PO_SHARE) return false;
    po_share *= 2;
    return true;
  }

  page_t* back_ = page_first();
  page_t* front_ = page_nextn(back_, min(handspreadpages, total_pages - 1));
  int laps_ = 0;  // since a page was last taken
};

// Once the scanner's speed is known, it replaces the platform's guess.
void record_sample(pgcnt_t steps, hrtime_t elapsed) {
  if (is_sampling()) {
    pageout_sample_pages += steps;
    pageout_sample_etime += elapsed;
    pageout_sample_cnt++;
  }
  if (is_sampling() || pageout_new_spread != 0 || pageout_sample_etime == 0) return;
  pageout_rate = pageout_sample_pages * NANOSEC / pageout_sample_etime;
  pageout_new_spread = pageout_rate / 10;
  setupclock(true);
}

void pageout_scanner() {
  callb_cpr_t checkpoint;
  callb_cpr_init(&checkpoint, &pageout_mutex, "poscan");
  MutexGuard guard{pageout_mutex};
  min_pageout_ticks = max(1, hz * min_percent_cpu / 100 / SCANS_PER_SECOND);
  max_pageout_ticks = max(min_pageout_ticks, hz * max_percent_cpu / 100 / SCANS_PER_SECOND);

  for (Hands hands;;) {
    cv_signal_pageout();
    callb_cpr_wait(&checkpoint, &proc_pageout->p_cv);
    if (!dopageout) continue;
    if (std::exchange(reset_hands, false)) hands = Hands{};

    count_vm_event(&cpu_vminfo_t::pgrrun);
    tnf_fire(scan_start_probe, freemem, needfree);
    const hrtime_t sample_start = gethrtime();
    const pgcnt_t steps = hands.sweep(pageout_reason == ScanReason::sample ? total_pages : desscan);
    const hrtime_t sample_end = gethrtime();
    tnf_fire(scan_end_probe, nscan, freemem);
    record_sample(steps, sample_end - sample_start);
  }
}

void become_pageout_process() {
  proc_t* p = curproc();
  p->p_utime = p->p_stime = p->p_cutime = p->p_cstime = 0;
  strcpy(p->p_user.u_psargs, "pageout");
  strcpy(p->p_user.u_comm, "pageout");
  proc_pageout = p;
}

pgcnt_t smoothed(pgcnt_t average, pgcnt_t sample, pgcnt_t seconds) {
  return (average * (seconds - 1) + sample) / seconds;
}

}  // namespace

void setupclock(bool recalc) {
  if (!recalc) {
    settings = {lotsfree, desfree,     minfree,  throttlefree, pageout_reserve,
                maxpgio,  maxfastscan, fastscan, slowscan,     handspreadpages};
  }
  lotsfree = set_below(settings.lots, total_pages, max(total_pages / 64, btop(512 * 1024)));
  desfree = set_below(settings.desired, lotsfree, lotsfree / 2);
  minfree = set_below(settings.minimum, desfree, desfree / 2);
  throttlefree = set_below(settings.throttle, desfree, minfree);
  pageout_reserve = set_below(settings.reserve, throttlefree, throttlefree / 2);
  maxpgio = set_or(settings.page_ios, _diskrpm * 2 / 3);

  maxfastscan = set_or(settings.max_fast, set_or(pageout_new_spread, _maxhandspreadpages));
  fastscan = min(set_or(settings.fast, maxfastscan), total_pages / loopfraction);
  slowscan = min(set_or(settings.slow, min(fastscan / 10, maxslowscan)), fastscan / 2);
  handspreadpages = min(set_or(settings.spread, fastscan), total_pages - 1);
  if (recalc) reset_hands = true;
}

void cv_signal_pageout() {
  if (read_once(push_list) == nullptr) return;
  MutexGuard guard{push_lock};
  cv_signal(&push_cv);
}

void pageout_uncount_push() {
  MutexGuard guard{push_lock};
  if (pushes > 0) pushes--;
}

bool queue_io_request(vnode* vp, u_offset_t offset) {
  MutexGuard guard{push_lock};
  async_reqs* request = req_freelist;
  if (request == nullptr) return false;
  req_freelist = request->a_next;
  *request = push_request(vp, offset);
  request->a_next = std::exchange(push_list, request);
  push_list_size++;
  if (req_freelist == nullptr) cv_signal(&push_cv);
  return true;
}

bool pageout_queue_page(page* pp) {
  vnode_t* vp = pp->p_vnode;
  const u_offset_t offset = pp->p_offset;
  vn_hold(vp);
  page_unlock(pp);
  if (queue_io_request(vp, offset)) return true;
  vn_rele(vp);
  return false;
}

void pageout() {
  become_pageout_process();
  async_reqs* const push_req = kmem_new_array<async_reqs>(async_list_size);
  {
    MutexGuard guard{push_lock};
    for (size_t i = async_list_size; i-- > 0;) push_req[i].a_next = std::exchange(req_freelist, &push_req[i]);
  }
  if (!pageout_init(pageout_scanner, proc_pageout, curthread->t_pri - 1)) panic("Pageout initialisation failed");
  schedpaging(nullptr);
  kcage_cageout_init();

  callb_cpr_t checkpoint;
  callb_cpr_init(&checkpoint, &push_lock, "pageout");
  const pgcnt_t budget = maxpgio / SCANS_PER_SECOND;
  MutexGuard guard{push_lock};
  for (;;) {
    while (push_list == nullptr || pushes > budget) {
      callb_cpr_wait(&checkpoint, &push_cv);
      pushes = 0;
    }
    async_reqs* request = std::exchange(push_list, push_list->a_next);
    guard.unlock();
    vnode_t* vp = request->a_vp;
    const int error = vp->v_op->vop_putpage(vp, request->a_off, request->a_len, request->a_flags, request->a_cred);
    vn_rele(vp);
    guard.lock();
    if (error == 0) pushes++;
    request->a_next = std::exchange(req_freelist, request);
    push_list_size--;
  }
}

void vmmeter() {
  avefree = smoothed(avefree, freemem, 5);
  avefree30 = smoothed(avefree30, freemem, 30);

  static uint32_t ogpagein, ogpageout;
  uint32_t in = 0;
  uint32_t out = 0;
  for (const cpu_t& cp : ring<&cpu_t::cpu_next>(cpu_list)) {
    in += cp.cpu_vminfo.pgin;
    out += cp.cpu_vminfo.pgout;
  }
  // The sums go backwards when they wrap, or a processor leaves.
  if (in >= ogpagein && out >= ogpageout) {
    pginrate = smoothed(pginrate, in - ogpagein, 5);
    pgoutrate = smoothed(pgoutrate, out - ogpageout, 5);
  }
  ogpagein = in;
  ogpageout = out;

  // The deficit fades at least as fast as the pages could have been read, with half of each block useful.
  if (lotsfree != 0 && dopageout) {
    constexpr pgcnt_t USEFUL_PAGES_PER_READ = max(btop(8192) / 2, 1);
    deficit -= min(deficit, max(deficit / 10, spgcnt_t(USEFUL_PAGES_PER_READ * maxpgio / 2)));
  }
}
