// The flush daemon. Each time the clock wakes it, it starts the delayed writes that have waited v_autoup seconds and
// looks at enough of memory to cover all of it in that time; and once in that time, it has cached attributes written.
// It never waits for a buffer or a page that is in use.
#include <fs/vfs.h>
#include <kplt/absent/rce.h>
#include <kplt/hat.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <kplt/time.h>
#include <os/boot.h>
#include <os/defer/callb.h>
#include <os/lib/string.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/time/clock.h>
#include <os/tunables.h>
#include <vm/pvn.h>

#include "buffers/cache.h"

struct fsf_stat_t {
  uint32_t fsf_scan;
  uint32_t fsf_examined;
  uint32_t fsf_locked;
  uint32_t fsf_modified;
  uint32_t fsf_coalesce;
  uint32_t fsf_releases;
  hrtime_t fsf_time;

  void operator+=(const fsf_stat_t& pass) {
    fsf_scan += pass.fsf_scan;
    fsf_examined += pass.fsf_examined;
    fsf_locked += pass.fsf_locked;
    fsf_modified += pass.fsf_modified;
    fsf_coalesce += pass.fsf_coalesce;
    fsf_releases += pass.fsf_releases;
    fsf_time += pass.fsf_time;
  }
};

extern "C" {
int dopageflush = 1;
int doiflush = 1;
int fsflush_iflush_delay = 60;  // seconds after the boot before attributes are first written

proc_t* proc_fsflush;
fsf_stat_t fsf_recent;  // the last pass
fsf_stat_t fsf_total;
uint32_t fsf_cycles;  // the passes in that total
}

kcondvar_t fsflush_cv;
ksema_t fsflush_sema;  // 1 while the daemon sleeps

namespace {

constexpr uint32_t CYCLES_MAX = 1'000'000;

kmutex_t fsflush_lock;  // guards the wait, the checkpoint record and the state of the pass
page_scan cursor;

// The holds on vnodes that the daemon takes are all let go by the end of its pass.
bool in_pass;
uint32_t passes_ended;
kcondvar_t pass_ended_cv;

// Watches for an aligned run of free, nameless pages of one size that make up a page of the next.
class FreeRun {
 public:
  void end() { first_ = nullptr; }

  // Says whether this page completed a run.
  bool extend(page_t* pp) {
    const unsigned size = pp->p_szc;
    if (pp->p_vnode != nullptr || size + 1 == page_num_pagesizes()) {
      end();
    } else if (first_ == nullptr || size != size_) {
      first_ = page_pptonum(pp) % page_get_pagecnt(size + 1) == 0 ? pp : nullptr;
      size_ = size;
      length_ = 1;
    } else if (++length_ == page_get_pagecnt(size + 1) / page_get_pagecnt(size)) {
      page_promote_size(std::exchange(first_, nullptr), size);
      return true;
    }
    return false;
  }

 private:
  page_t* first_ = nullptr;
  unsigned size_ = 0;
  pgcnt_t length_ = 0;
};

bool is_file_page(const page_t* pp) {
  return !has(pp->p_state, PageState::swap | PageState::free) && pp->p_vnode != nullptr && pp->p_vnode != &kvp &&
         !page_is_pinned(pp);
}

bool is_modified(page_t* pp) {
  const bool kept_up_to_date = pvn_vmodsort_supported && has(pp->p_vnode->v_flag, VnodeFlags::sorted_pages);
  return has(kept_up_to_date ? hat_page_getattr(pp, PageAttr::modified) : hat_pagesync(pp, HatSync::stop_on_modified),
             PageAttr::modified);
}

// Unlocks the page.
void flush_page(page_t* pp, fsf_stat_t& pass) {
  if (!is_file_page(pp) || has(pp->p_vnode->v_flag, VnodeFlags::swap)) return page_unlock(pp);
  if (is_modified(pp)) {
    pass.fsf_modified++;
    const auto vp = VnodeRef::share(pp->p_vnode);
    const u_offset_t offset = pp->p_offset;
    page_unlock(pp);
    vp->v_op->vop_putpage(vp.get(), offset, PAGESIZE, BufFlags::async, kcred);
  } else if (hat_page_getshare(pp) == 0) {
    pass.fsf_releases++;
    page_release(pp, true);
  } else {
    page_unlock(pp);
  }
}

void record(const fsf_stat_t& pass) {
  if (++fsf_cycles == CYCLES_MAX) {
    fsf_cycles = 0;
    fsf_total = {};
  } else {
    fsf_recent = pass;
    fsf_total += pass;
  }
}

void fsflush_do_pages() {
  const hrtime_t start = gethrtime();
  fsf_stat_t pass{.fsf_scan = static_cast<uint32_t>(uint64_t{total_pages} * tune.t_fsflushr / v.v_autoup)};
  FreeRun run;
  for (pgcnt_t stepped = 0; stepped <= pass.fsf_scan;) {
    page_t* const pp = page_next_scan_large(&cursor, &stepped);
    prefetch_machpage_r(pp);
    pass.fsf_examined++;
    if (page_is_free(pp) && !has(pp->p_state, PageState::swap)) {
      pass.fsf_coalesce += run.extend(pp);
      continue;
    }
    run.end();
    if (!is_file_page(pp) || page_is_locked(pp) || !page_trylock(pp, SE_EXCL)) continue;
    pass.fsf_locked++;
    flush_page(pp, pass);
  }
  pass.fsf_time = gethrtime() - start;
  record(pass);
}

// While the system comes up, attributes change so often that writing them is wasted.
bool may_write_attributes() {
  return doiflush && (has(boothowto, BootFlags::single_user) || lbolt64_now() / hz >= fsflush_iflush_delay);
}

void become_daemon() {
  proc_t* const p = proc_fsflush = curproc();
  p->p_utime = p->p_stime = p->p_cutime = p->p_cstime = 0;
  copy_string(p->p_user.u_psargs, "fsflush", sizeof p->p_user.u_psargs);
  copy_string(p->p_user.u_comm, "fsflush", sizeof p->p_user.u_comm);
}

// Only while the daemon has the semaphore, so that none is in progress while shutdown keeps it from starting.
void mark_pass(bool starts) {
  MutexGuard guard{fsflush_lock};
  in_pass = starts;
  if (!starts) {
    passes_ended++;
    cv_broadcast(&pass_ended_cv);
  }
}

// Shutdown takes the semaphore while the daemon sleeps, and so keeps it from starting another pass.
void await_clock(callb_cpr_t& checkpoint) {
  mark_pass(false);
  sema_v(&fsflush_sema);
  {
    MutexGuard guard{fsflush_lock};
    callb_cpr_wait(&checkpoint, &fsflush_cv);
  }
  sema_p(&fsflush_sema);
  mark_pass(true);
}

}  // namespace

void fsflush_await_pass() {
  MutexGuard guard{fsflush_lock};
  for (const uint32_t ended = passes_ended; in_pass && passes_ended == ended;) cv_wait(&pass_ended_cv, &fsflush_lock);
}

void fsflush() {
  become_daemon();
  page_next_scan_init(&cursor);
  const clock_t oldest = v.v_autoup * hz;
  const int passes_between_attributes = v.v_autoup / tune.t_fsflushr;
  callb_cpr_t checkpoint{};
  callb_cpr_init(&checkpoint, &fsflush_lock, "fsflush");

  for (int passes = 0;;) {
    await_clock(checkpoint);
    if (rce_ops != nullptr) rce_ops->rce_flush(oldest);
    bio_write_older_than(oldest);
    if (dopageflush) fsflush_do_pages();
    if (may_write_attributes() && ++passes >= passes_between_attributes) {
      passes = 0;
      vfs_sync_types(SyncFlags::attributes, kcred);
    }
  }
}
