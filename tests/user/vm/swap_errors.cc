// A 32 MB machine whose swap disk fails. The cases share one swap area.
#include "swapping.h"

namespace {

void break_disk(Breakage how) { CHECK_EQ(probe(Probe::break_disk, FIRST_DISK, how), 0); }

int page_out(const Mapping& area) { return memcntl(area.at(), area.size(), MC_SYNC, MemSync::invalidate); }

}  // namespace

TEST("a page that cannot be written stays in memory, and one that cannot be read stays on the disk") {
  skip_faults();
  REQUIRE_EQ(change_swap(SwapCommand::add, FIRST_DISK), 0);
  for (const size_t page_size : {PAGE, LARGE_PAGE}) {
    const Mapping area{32};
    CHECK_EQ(set_page_size(PageSizeUse::range, page_size, area.at(), area.size()), 0);
    fill(area, 1);

    break_disk(Breakage::writes);
    CHECK_EQ(page_out(area), -EIO);
    holds(area, 1);
    break_disk(Breakage::none);
    CHECK_EQ(page_out(area), 0);

    break_disk(Breakage::reads);
    CHECK_EQ(memcntl(area.at(), area.size(), MC_ADVISE, Advice::will_need), 0);
    CHECK_EQ(try_load(area.at(3)), Outcome::bus_error);
    CHECK_EQ(probe(Probe::raw_read, area.at(20), PAGE, 0), -EIO);
    CHECK_EQ(memcntl(area.at(), PAGE, MC_LOCK), -EIO);
    in_child([&] { CHECK_EQ(try_store(area.at(3), 0), Outcome::bus_error); });
    CHECK_EQ(change_swap(SwapCommand::remove, FIRST_DISK), -EIO);
    CHECK_EQ(area.residency(3), Residency::none);

    break_disk(Breakage::none);
    holds(area, 1);
  }
  const AreaList areas;
  CHECK(areas.count == 1 && !any(areas.entries[0].ste_flags));
  CHECK_EQ(areas.entries[0].ste_free, areas.entries[0].ste_pages);
}

TEST("a sync of swap writes anonymous pages without waiting") {
  const Mapping area{64};
  fill(area, 2);
  probe(Probe::sync_swap);
  const AreaList areas;
  CHECK_GE(areas.entries[0].ste_pages - areas.entries[0].ste_free, 32);  // the last few wait for a cluster to fill
  holds(area, 2);
}

TEST("a shortage that paging cannot relieve moves the swapper, which keeps trying to bring a stack back") {
  const Mapping own{64};
  const Mapping filled{1, SHARED_ZEROS};
  catch_signal(SIGUSR1, [](int, siginfo_t*, ucontext_t*) {});
  const pid_t sleeper = spawn([&] {
    fill(own, 3);
    filled[0] = 1;
    CHECK_EQ(syscall(SYS_pause), -EINTR);
    holds(own, 3);
  });
  wait_until([&] { return filled[0] != 0; });
  CHECK_EQ(memcntl(nullptr, 0, MC_LOCKAS, LockScope::future), 0);  // which keeps this process in

  // Init is the other sleeper. The glutton gets no further than memory reaches until both are out.
  break_disk(Breakage::writes_until_two_are_swapped);
  in_child([] {
    const Mapping glut{32 * MEGABYTE_PAGES};
    fill(glut, 4);
    holds(glut, 4);
  });
  CHECK_GT(probe(Probe::failed_transfers), 0);
  CHECK_GE(probe(Probe::swapped_lwps), 2);

  break_disk(Breakage::two_reads_by_the_swapper);
  kill(sleeper, SIGUSR1);
  CHECK_EQ(wait_for(sleeper), 0);
  CHECK_EQ(probe(Probe::failed_transfers), 2);
}

TEST("an area is still known by the name that it was added under") {
  CHECK_EQ(unlink(FIRST_DISK), 0);
  CHECK_EQ(change_swap(SwapCommand::remove, FIRST_DISK, 64), -ENOENT);
  CHECK_EQ(change_swap(SwapCommand::remove, FIRST_DISK), 0);
}
