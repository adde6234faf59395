// Watched pages and areas: see <vm/watch.h>.
#include <kplt/absent/procfs.h>
#include <kplt/trap.h>
#include <os/guards.h>
#include <os/signal/siginfo.h>
#include <os/signal/signal.h>
#include <vm/as.h>
#include <vm/watch.h>

namespace {

// The slots of lwp_watch, and but for the last the indices of a page's counts of openings. One instruction can read two
// watched areas.
enum Slot { EXECUTING, WRITING, READING, READING_TOO, SLOTS };
constexpr seg_rw S_rw[SLOTS] = {S_EXEC, S_WRITE, S_READ, S_READ};

bool is_watchable(seg_rw rw) { return rw == S_READ || rw == S_WRITE || rw == S_EXEC; }
Prot rw_to_prot(seg_rw rw) { return is_watchable(rw) ? needed_prot(rw) : Prot::none; }
// Whatever is neither a read nor a write counts as an execution. READING_TOO is never returned;
// do_watch_step moves on to it by itself.
Slot rw_to_index(seg_rw rw) { return rw == S_READ ? READING : rw == S_WRITE ? WRITING : EXECUTING; }

auto watched_pages(const as* space) { return ring<&watched_page::wp_forw>(space->a_wpage); }

bool overlaps(const void* addr, size_t size, const void* start, size_t len) {
  // The ends are summed in 64 bits because a 32-bit end could wrap: 0xfffff000 + 0x1000 gives
  // 0x100000000, not 0. Both ranges exclude their end, so ranges that merely touch do not overlap.
  return uint64_t{uintptr_t(addr)} + size > uintptr_t(start) && uint64_t{uintptr_t(start)} + len > uintptr_t(addr);
}

// An access for which watched pages are opened and closed.
struct Opening {
  const void* addr;
  size_t size;
  seg_rw rw;
  bool kernel;

  bool touches(const watched_page& watched) const { return overlaps(addr, size, watched.wp_vaddr, PAGESIZE); }

  // Is it the watch, and nothing else, that stands in the way?
  bool is_barred_by(const watched_page& watched) const {
    const Prot needed = rw_to_prot(rw) | (kernel ? Prot::none : Prot::user);
    // If wp_oprot lacks the access as well, the page would refuse it even without the watch, and
    // opening would not help. An empty wp_oprot rules nothing out.
    return touches(watched) && !has_all(watched.wp_prot, needed) &&
           (!any(watched.wp_oprot) || has_all(watched.wp_oprot, needed));
  }

  uint8_t& count_in(watched_page& watched) const {
    return (kernel ? watched.wp_kmap : watched.wp_umap)[rw_to_index(rw)];
  }

  bool is_needed(as* space) const {
    // The lock is dropped on return, so the answer can go out of date at once; pr_do_mappage tests
    // each page again under the write lock.
    ReadGuard tree{space->a_lock};
    for (const watched_page& watched : watched_pages(space)) {
      if (is_barred_by(watched)) return true;
    }
    return false;
  }
};

// Gives the page what its openings need, on top of wp_prot.
void reprotect(as* space, watched_page& watched) {
  const auto is_open = [&](Slot kind) { return watched.wp_umap[kind] + watched.wp_kmap[kind] != 0; };
  Prot lent = Prot::none;
  if (is_open(EXECUTING)) lent |= Prot::read | Prot::exec;
  if (is_open(WRITING)) lent |= Prot::read_write;
  if (is_open(READING)) lent |= Prot::read;

  watched.wp_flags = any(lent) ? watched.wp_flags | WatchPageFlags::open : watched.wp_flags & ~WatchPageFlags::open;
  // The loan is cut down to wp_oprot, so an opening adds nothing that the page did not have there.
  // With no opening left, this puts plain wp_prot back.
  if (any(watched.wp_oprot)) as_protect_page(space, watched.wp_vaddr, watched.wp_prot | (lent & watched.wp_oprot));
}

int pr_do_mappage(const Opening& opening, bool open) {
  proc_t* p = curproc();
  as* space = p->p_as;
  if (open) {
    // The list may change while this LWP waits for its turn to hold the others.
    do {
      if (!opening.is_needed(space)) return 0;
    } while (p->p_mapcnt == 0 && !holdwatch());
  } else if (p->p_mapcnt == 0) {
    return 0;
  }

  int handled = 0;
  WriteGuard tree{space->a_lock};
  for (watched_page& watched : watched_pages(space)) {
    uint8_t& count = opening.count_in(watched);
    // Closing goes by the count and not by is_barred_by, so it does not depend on the protections
    // being the same as at the opening. Skipping a zero count keeps the uint8_t from wrapping to
    // 255.
    if (!(open ? opening.is_barred_by(watched) : count != 0 && opening.touches(watched))) continue;
    count += open ? 1 : -1;
    reprotect(space, watched);
    handled++;
  }
  // An access across two barred pages adds 2 here, and closing it takes the 2 off again.
  p->p_mapcnt += open ? handled : -handled;
  tree.unlock();

  // The others run on once no page is open. This also covers an opening that found no barred page
  // left under the write lock, although holdwatch() had already succeeded.
  if (p->p_mapcnt == 0) {
    MutexGuard process{p_lock(p)};
    continuelwps(p);
  }
  return handled;
}

void discard(as* space, watched_page* watched) {
  // A page that is alone in the ring is its own successor, and the list then becomes empty. The
  // caller must hold a_lock for writing.
  if (space->a_wpage == watched) space->a_wpage = watched->wp_forw != watched ? watched->wp_forw : nullptr;
  watched->wp_forw->wp_back = watched->wp_back;
  watched->wp_back->wp_forw = watched->wp_forw;
  space->a_nwpage--;
  kmem_delete(watched);
}

int hit_code(const watched_area& area, seg_rw rw) {
  if (rw == S_READ) return has(area.wa_flags, WatchFlags::read) ? WATCH_READ_HIT : WATCH_NO_HIT;
  if (rw == S_WRITE) return has(area.wa_flags, WatchFlags::write) ? WATCH_WRITE_HIT : WATCH_NO_HIT;
  return has(area.wa_flags, WatchFlags::exec) ? WATCH_EXEC_HIT : WATCH_NO_HIT;
}

}  // namespace

int pr_mappage(const void* addr, size_t size, seg_rw rw, bool kernel) {
  return pr_do_mappage({addr, size, rw, kernel}, true);
}

int pr_unmappage(const void* addr, size_t size, seg_rw rw, bool kernel) {
  return pr_do_mappage({addr, size, rw, kernel}, false);
}

void OpenedPages::open() { open_ = curproc()->p_as->a_wpage != nullptr && pr_mappage(addr_, size_, rw_, true) != 0; }

bool pr_is_watchpage(const void* addr, seg_rw rw) {
  as* space = curproc()->p_as;
  if (space->a_wpage == nullptr || !is_watchable(rw)) return false;
  ReadGuard tree{space->a_lock};
  for (const watched_page& watched : watched_pages(space)) {
    if (watched.wp_vaddr != round_down(addr, PAGESIZE)) continue;
    // Unlike is_barred_by, this says no for an empty wp_oprot, and does not ask whether wp_oprot
    // would permit the access.
    return any(watched.wp_oprot) && !has_all(watched.wp_prot, rw_to_prot(rw) | Prot::user);
  }
  return false;
}

bool is_watched(const void* addr, size_t size, seg_rw rw) {
  // Only the pages of the first and last byte are tested, which is enough for an access that spans
  // at most two pages. `size` must be at least 1, since 0 would test the byte before `addr`.
  return pr_is_watchpage(addr, rw) || pr_is_watchpage(reinterpret_cast<const void*>(uintptr_t(addr) + size - 1), rw);
}

int pr_is_watchpoint(caddr_t* addr, bool* trap_after, size_t size, size_t* len, seg_rw rw) {
  *trap_after = false;
  if (len != nullptr) *len = 0;
  if (!is_watchable(rw)) return WATCH_NO_HIT;

  proc_t* p = curproc();
  MutexGuard process{p_lock(p)};
  for (const watched_area& area : ring<&watched_area::wa_forw>(p->p_warea)) {
    // An area that watches something else must not hide the next.
    const int code = hit_code(area, rw);
    if (code == WATCH_NO_HIT || !overlaps(*addr, size, area.wa_vaddr, area.wa_eaddr - area.wa_vaddr)) continue;
    *addr = max(*addr, area.wa_vaddr);
    *trap_after = has(area.wa_flags, WatchFlags::trap_after);
    // The length runs to the end of the area, not of the access. For an area from 0x1004 to
    // 0x100c, 8 bytes at 0x1000 give address 0x1004 and length 8.
    if (len != nullptr) *len = area.wa_eaddr - *addr;
    return code;
  }
  return WATCH_NO_HIT;
}

void setallwatch() {
  as* space = curproc()->p_as;
  if (space->a_wpage == nullptr) return;
  WriteGuard tree{space->a_lock};
  watched_page* next = space->a_wpage;
  // The count is taken once, before discard() lowers a_nwpage, and the successor is fetched before
  // its page may be freed. The ring has no end to stop at.
  for (int left = space->a_nwpage; left > 0; left--) {
    watched_page* watched = std::exchange(next, next->wp_forw);
    // This must come before the discard, which frees the record that holds wp_prot.
    if (has(watched->wp_flags, WatchPageFlags::stale)) reprotect(space, *watched);
    watched->wp_flags &= ~WatchPageFlags::stale;
    const bool in_use = watched->wp_read + watched->wp_write + watched->wp_exec != 0;
    if (!in_use && !has(watched->wp_flags, WatchPageFlags::open)) discard(space, watched);
  }
}

k_siginfo_t watch_siginfo(caddr_t addr, int code, bool trap_after, uintptr_t pc) {
  k_siginfo_t info{};
  info.si_signo = SIGTRAP;
  info.si_code = code;
  info.fault = {addr, trap_after, caddr_t(pc)};
  return info;
}

void do_watch_step(caddr_t addr, size_t size, seg_rw rw, int code, uintptr_t pc) {
  klwp_t* lwp = curlwp();
  struct lwp_watch* slot = &lwp->lwp_watch[rw_to_index(rw)];
  // A second read outside the range of the first takes READING_TOO. With 4 bytes at 0x1000
  // recorded, a fault at 0x1002 stays in the first slot and one at 0x2000 moves on.
  if (rw == S_READ && slot->wpsize != 0 && !overlaps(addr, 1, slot->wpaddr, slot->wpsize)) slot++;

  // A zero wpsize marks a free slot, so `size` must not be 0.
  if (slot->wpsize == 0) {
    pr_mappage(addr, size, rw, false);
    prstep(lwp);
    lwp->lwp_watchtrap = true;
    *slot = {addr, size, code, pc};
  } else if (slot->wpcode == WATCH_NO_HIT) {
    // The slot's pages are already open, so only a hit is added, and a hit already recorded is
    // kept.
    slot->wpcode = code;
    slot->wppc = pc;
  }
}

int undo_watch_step(k_siginfo* info) {
  klwp_t* lwp = curlwp();
  if (!std::exchange(lwp->lwp_watchtrap, false)) return 0;
  prnostep(lwp);

  int fault = 0;
  for (int i = 0; i < SLOTS; i++) {
    const struct lwp_watch slot = std::exchange(lwp->lwp_watch[i], {});
    // The arguments repeat those of the opening in do_watch_step, so that the same counts go down.
    // S_rw turns both reading slots back into S_READ.
    if (slot.wpsize != 0) pr_unmappage(slot.wpaddr, slot.wpsize, S_rw[i], false);
    if (slot.wpcode == WATCH_NO_HIT) continue;
    // If several slots have a hit, the last one in slot order is reported.
    if (info != nullptr) *info = watch_siginfo(slot.wpaddr, slot.wpcode, true, slot.wppc);
    fault = WATCH_FAULT;
  }
  return fault;
}

bool sys_watchpoint(caddr_t addr, int code, bool trap_after) {
  kthread_t* t = curthread;
  proc_t* p = t->t_procp;
  auto entry = KmemBuffer<sigqueue_t>::zeroed(1);
  entry->sq_info = watch_siginfo(addr, code, trap_after, getuserpc());

  t->t_lwp->lwp_sysabort = false;
  if (p->p_fltmask.contains(WATCH_FAULT) && stop_on_fault(WATCH_FAULT, &entry->sq_info) == 0) return true;

  MutexGuard process{p_lock(p)};
  if (t->t_hold.contains(SIGTRAP) || p->p_ignore.contains(SIGTRAP)) return false;

  // A SIGTRAP that is already pending goes first, so that the one taken below carries this entry's
  // information.
  sigdelq(p, t, SIGTRAP);
  sigaddqa(p, t, entry.release());
  // No other signal may be taken in its place; a debugger that traces it may still cancel it.
  k_sigset_t others = fillset & ~cantmask;
  others.remove(SIGTRAP);
  // The mask is exchanged under p_lock, which is dropped while the signal is taken and held again
  // to restore the mask.
  const k_sigset_t held = std::exchange(t->t_hold, others);
  process.unlock();
  const bool taken = issig_pending(t) && issig(SignalLook::for_real);
  process.lock();
  t->t_hold = held;
  // True means that no signal was taken, as when a debugger cancelled it. A blocked or ignored
  // SIGTRAP has already returned false above, with nothing queued.
  return !taken;
}
