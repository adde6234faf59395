// The address-space layer, over a driver that only records what it is asked.
#include <fs/buf.h>
#include <fs/uio.h>
#include <kplt/absent/rce.h>
#include <kplt/hat.h>
#include <kplt/page.h>
#include <os/copy.h>
#include <os/guards.h>
#include <os/time/clock.h>
#include <tests/check.h>
#include <vm/as.h>
#include <vm/physio.h>
#include <vm/seg_vn.h>

namespace {

caddr_t at(pgcnt_t page_number) { return reinterpret_cast<caddr_t>(ptob(page_number)); }

// Indexed directly by page number, so toy faults must stay below page 64. Nothing resets the
// counts: a lock that is not undone leaves 1 behind, and an unlock too many leaves -1.
int soft_locks[64];    // by page
pgcnt_t refused_page;  // faults on it fail
int deadlocks_left;    // and this many more report a deadlock first
bool holds_pages;      // unmapping has to wait

faultcode_t toy_fault(hat*, seg*, caddr_t addr, size_t len, fault_type type, seg_rw) {
  const pgcnt_t first = btop(uintptr_t(addr));
  // The subtraction is unsigned, so one comparison checks both ends. With page 6 refused, a fault
  // on pages 3 to 5 gives 3 < 3 and passes, one on page 6 gives 0 < 1 and fails, and one that
  // starts higher wraps to a huge number.
  if (refused_page - first < btop(len)) return deadlocks_left-- > 0 ? object_fault(EDEADLK) : Fault::protection;
  for (pgcnt_t i = first; i < first + btop(len); i++) soft_locks[i] += (type == F_SOFTLOCK) - (type == F_SOFTUNLOCK);
  return Fault::none;
}

// Frees the segment whole whatever the range, so a test has to unmap a toy segment all at once.
int toy_unmap(seg* sp, caddr_t, size_t) {
  if (holds_pages) return EAGAIN;
  seg_free(sp);
  return 0;
}

const seg_ops toy_ops{.unmap = toy_unmap, .fault = toy_fault};

struct ToySpace : Immovable {
  as* const space = as_alloc();
  ~ToySpace() { as_free(space); }

  int map(pgcnt_t first, pgcnt_t count) const {
    return as_map(
        space, at(first), ptob(count), [](seg* sp, void*) { return sp->s_ops = &toy_ops, 0; }, nullptr);
  }
};

}  // namespace

TEST("a soft lock that fails, at a segment or at a hole, leaves nothing locked") {
  const ToySpace toy;
  // Page 7 is left as a hole. The lock below asks for pages 2 to 8, so it starts inside one
  // segment and crosses two borders before it comes to page 6.
  CHECK(toy.map(1, 2) == 0 && toy.map(3, 3) == 0 && toy.map(6, 1) == 0 && toy.map(8, 1) == 0);
  CHECK_EQ(toy.map(5, 3), ENOMEM);
  const auto lock = [&] { return as_fault(toy.space->a_hat, toy.space, at(2), ptob(7), F_SOFTLOCK, S_READ); };

  refused_page = 6;
  deadlocks_left = 2;
  // The first two answers for page 6 are deadlocks, which as_fault must take as a reason to try
  // again, not as the result.
  CHECK_EQ(lock(), Fault::protection);
  refused_page = 0;
  CHECK_EQ(lock(), Fault::no_mapping);
  for (const int count : soft_locks) CHECK_EQ(count, 0);
}

TEST("the search for a hole agrees with looking at every page") {
  const ToySpace toy;
  // Bit i stands for page i. The longest holes in reach have five pages (2 to 6 and 20 to 24), so
  // a search for six has to fail everywhere.
  constexpr uint64_t TAKEN = 0b0110'0000'1110'0011'0101'1000'0010;
  for (pgcnt_t i = 1; i < 32; i++) {
    if (TAKEN >> i & 1) toy.map(i, 1);
  }
  const auto is_free = [&](pgcnt_t first, pgcnt_t count) { return (TAKEN >> first & ((1u << count) - 1)) == 0; };

  for (pgcnt_t low = 0; low < 30; low++) {
    for (pgcnt_t high = low; high < 32; high++) {
      for (pgcnt_t count = 1; count < 7; count++) {
        int lowest = -1;
        int highest = -1;
        for (pgcnt_t i = low; i + count <= high; i++) {
          // Starts are tried in rising order, so highest keeps the last fit and lowest the first.
          // Between pages 0 and 10, two free pages fit at 2, 3, 4 and 5, which gives 5 and 2.
          if (is_free(i, count) && (highest = i, lowest < 0)) lowest = i;
        }
        for (const GapFlags way : {GapFlags::upward, GapFlags::downward}) {
          caddr_t base = at(low);
          size_t len = ptob(high - low);
          toy.space->a_lastgap = nullptr;
          REQUIRE_EQ(as_gap(toy.space, ptob(count), &base, &len, way, nullptr), lowest < 0 ? -1 : 0);
          if (lowest < 0) continue;
          // An upward search is judged by the bottom of the hole, a downward one by its top pages:
          // in the same example that hole must end at page 7, and 7 - 2 is 5.
          REQUIRE_EQ(way == GapFlags::upward ? base : base + len - ptob(count), at(any(way) ? highest : lowest));
        }
      }
    }
  }
}

TEST("callbacks run when held pages stand in the way, and at the end of the address space") {
  static AsEvents seen[2];
  // The record is both the place for the result and the key by which the callback is deleted. The
  // callback is running at that moment, so its deletion is deferred; the later attempt from
  // outside finds it gone.
  const callback_func_t let_go = [](as* space, void* record, AsEvents events) {
    *static_cast<AsEvents*>(record) = events;
    holds_pages = false;
    CHECK_EQ(as_delete_callback(space, record), CallbackDeletion::deferred);
  };
  {
    const ToySpace toy;
    toy.map(4, 2);
    CHECK_EQ(as_add_callback(toy.space, let_go, &seen[0], AsEvents::unmap, at(5), 1, AllocFlags::sleep), 0);
    CHECK_EQ(as_add_callback(toy.space, let_go, &seen[1], AsEvents::all, at(20), 1, AllocFlags::sleep), 0);
    holds_pages = true;
    // The driver first answers EAGAIN. For this to return 0, as_unmap has to run the callback,
    // which clears holds_pages, and then ask the driver again.
    CHECK_EQ(as_unmap(toy.space, at(4), ptob(2)), 0);
    CHECK(seen[0] == AsEvents::unmap && seen[1] == AsEvents::none && toy.space->a_size == 0);
    CHECK_EQ(as_delete_callback(toy.space, &seen[0]), CallbackDeletion::not_found);
  }
  CHECK_EQ(seen[1], AsEvents::all);
}

TEST("memory mapped without the right to write cannot be discarded, and a private view of it is a snapshot") {
  const ToySpace toy;
  anon_map* amp = anonmap_alloc(ptob(2), 0);
  segvn_crargs args{
      .type = MapFlags::shared, .prot = Prot::read | Prot::user, .maxprot = Prot::read | Prot::user, .amp = amp};
  REQUIRE_EQ(as_map(toy.space, at(1), ptob(2), segvn_create, &args), 0);
  CHECK_EQ(as_fault(toy.space->a_hat, toy.space, at(1), 1, F_INVAL, S_READ), Fault::none);
  CHECK_EQ(as_ctl(toy.space, at(1), ptob(2), MC_ADVISE, MemFilter::none, raw(Advice::free)), 0);
  CHECK(hat_probe(toy.space->a_hat, at(1)));

  args.type = MapFlags::priv;
  REQUIRE_EQ(as_map(toy.space, at(8), ptob(2), segvn_create, &args), 0);
  // Only the first page was touched, yet both slots must exist and be shared: a page that came
  // into an empty slot later would be missing from the snapshot.
  CHECK(anon_get_ptr(amp->ahp, 0)->an_refcnt == 2 && anon_get_ptr(amp->ahp, 1)->an_refcnt == 2);

  // The page after the last has an answer too.
  CHECK_EQ(as_setprot(toy.space, at(9), PAGESIZE, Prot::user), 0);
  CHECK_EQ(as_checkprot(toy.space, at(8), PAGESIZE, args.prot), 0);
  CHECK_EQ(as_checkprot(toy.space, at(8), ptob(2), args.prot), EACCES);
  CHECK_EQ(as_checkprot(toy.space, at(1), ptob(3), args.prot), ENOMEM);
  // getprot is called on the segment directly, so the test takes the lock itself. The guard is
  // declared after the space and is therefore released before the space is freed.
  ReadGuard tree{toy.space->a_lock};
  Prot prots[3];
  segvn_ops.getprot(as_segat(toy.space, at(8)), at(8), ptob(2), prots);
  CHECK(prots[0] == args.prot && prots[1] == Prot::user && prots[2] == args.prot);
  amp->refcnt--;  // the shared segment frees it
}

TEST("usage counts what is reserved and resident, and follows a stack that moves to another space") {
  const ToySpace toy;
  const ToySpace heir;
  segvn_crargs lazy = *zfod_argsp;
  lazy.flags = MapFlags::no_reserve;
  CHECK(toy.map(1, 2) == 0 && as_map(toy.space, at(4), ptob(8), segvn_create, &lazy) == 0);
  CHECK_EQ(as_map(toy.space, at(20), ptob(3), segvn_create, zfod_argsp), 0);
  CHECK_EQ(as_xmmu_fault(toy.space, at(5) + 1, S_WRITE), Fault::none);
  CHECK(rm_assize(toy.space) == ptob(2 + 1 + 3) && rm_asrss(toy.space) == 1);

  caddr_t base = at(0);
  size_t len = ptob(6);
  // The answer skips the toy segment at pages 1 and 2 and is cut off at page 6, where the range
  // ends, though the segment goes on to page 11.
  CHECK(as_memory(toy.space, &base, &len) == 0 && base == at(4) && len == ptob(2));

  as_exec(toy.space, at(20), ptob(3), heir.space, at(40), 0);
  CHECK(toy.space->a_size == ptob(10) && rm_assize(heir.space) == ptob(3));
  CHECK_EQ(as_fault(heir.space->a_hat, heir.space, at(42), 1, F_INVAL, S_WRITE), Fault::none);
}

TEST("the reaper takes idle lists of locked pages, and only those") {
  const ToySpace toy;
  REQUIRE_EQ(as_map(toy.space, at(1), ptob(8), segvn_create, zfod_argsp), 0);
  page_t** busy;
  page_t** idle;
  CHECK_EQ(as_pagelock(toy.space, &idle, at(4), ptob(3), S_WRITE), 0);
  CHECK_EQ(as_pagelock(toy.space, &busy, at(1), ptob(2), S_WRITE), 0);
  as_pageunlock(toy.space, idle, at(4), ptob(3), S_WRITE);
  // The released list stays cached with its three pages locked. The count must fall to the two
  // pages of the busy list, or the loop does not end.
  while (read_once(seg_plocked) > 2) {
    seg_preap();
    delay(1);
  }
  CHECK(seg_plocked == 2 && page_is_locked(busy[1]));
  as_pageunlock(toy.space, busy, at(1), ptob(2), S_WRITE);
}

TEST("pages are lent copy-on-write only where a copy can take their place") {
  const ToySpace toy;
  segvn_crargs large = *zfod_argsp;
  large.szc = LARGE_PAGE_SZC;
  CHECK(as_map(toy.space, at(1), ptob(2), segvn_create, zfod_argsp) == 0 &&
        as_map(toy.space, at(16), ptob(16), segvn_create, &large) == 0);
  anon* slot = nullptr;
  const auto lend = [&](pgcnt_t number) {
    size_t len = PAGESIZE;
    return cow_mapin(toy.space, at(number), COW_NO_MAPPING, nullptr, &slot, &len, true);
  };
  CHECK_EQ(lend(17), ENOTSUP);
  CHECK_EQ(lend(8), EINVAL);

  REQUIRE_EQ(lend(1), 0);
  REQUIRE(slot != nullptr && slot->an_refcnt == 2);
  CHECK_EQ(as_fault(toy.space->a_hat, toy.space, at(1), 1, F_SOFTLOCK, S_WRITE), Fault::none);
  CHECK_EQ(slot->an_refcnt, 1);
  // The loan left the page locked. It is unlocked before the last reference goes, because the slot
  // gives the page's name and freeing the slot would wait for the page.
  page_unlock(page_find(slot->an_vp, slot->an_off));
  anon_decref(slot);

  CHECK_EQ(lend(1), ENOTSUP);
  as_fault(toy.space->a_hat, toy.space, at(1), 1, F_SOFTUNLOCK, S_WRITE);
}

TEST("a capping module may refuse growth, and is given back all that it granted") {
  static size_t granted;
  static rce_interface capping{.rce_limitmemory = [](size_t size, as*, RceMemory what) {
    if (what == RceMemory::reserve && granted + size > ptob(10)) return ENOSPC;
    granted += what == RceMemory::reserve ? size : -size;
    return 0;
  }};
  rce_ops = &capping;
  {
    const ToySpace toy;
    as* child;
    CHECK_EQ(as_map(toy.space, at(1), ptob(6), segvn_create, zfod_argsp), 0);
    CHECK(toy.map(8, 5) == ENOSPC && toy.map(2, 1) == ENOMEM && as_dup(toy.space, &child) == ENOSPC);
    // Of pages 5 to 8 only 5 and 6 are mapped, so two pages are given back, not four. The copy
    // then fits: 4 + 4 is within ten.
    as_unmap(toy.space, at(5), ptob(4));
    if (CHECK_EQ(as_dup(toy.space, &child), 0)) as_free(child);
    CHECK_EQ(granted, ptob(4));
  }
  // Removed only after the block has freed the space; otherwise the last four pages would not be
  // counted as given back.
  rce_ops = nullptr;
  CHECK_EQ(granted, 0);
}

TEST("raw I/O ends with its count, even inside a buffer, and refuses a negative offset") {
  const KmemBuffer<char> buffer{2 * DEV_BSIZE};
  const auto transfer = [](uio_t* uiop) {
    return physio([](buf_t* bp) { return biodone(bp), 0; }, nullptr, 0, BufFlags::read, minphys, uiop);
  };
  SimpleUio partial{buffer.get(), buffer.bytes(), 0, UIO_SYSSPACE};
  partial.uio_resid = DEV_BSIZE;
  CHECK(transfer(&partial) == 0 && partial.uio_resid == 0 && partial.uio_iov->iov_len == DEV_BSIZE);
  SimpleUio negative{buffer.get(), buffer.bytes(), -offset_t{DEV_BSIZE}, UIO_SYSSPACE};
  CHECK_EQ(transfer(&negative), EINVAL);
}
