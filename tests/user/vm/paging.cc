// A 32 MB machine that pages to two disks. The cases build on one another's swap areas.
#include <abi/system.h>
#include <user/lib/clocks.h>
#include <user/lib/lwp.h>

#include "swapping.h"

namespace {

// Fills and checks memory of one of four kinds.
void churn(int kind, size_t pages) {
  const uint32_t mark = getpid() << 16;
  const Mapping area{kind == 3 ? pages / 2 : pages, kind == 1 ? SHARED_ZEROS : PRIVATE_ZEROS};
  if (kind >= 2) CHECK_EQ(set_page_size(PageSizeUse::range, LARGE_PAGE, area.at(), area.size()), 0);
  fill(area, mark);
  if (kind == 3) {
    in_child([&] {
      holds(area, mark);
      fill(area, ~mark);
      holds(area, ~mark);
    });
  }
  holds(area, mark);
}

template <typename Meanwhile>
void churn_in_four_processes(size_t pages, Meanwhile meanwhile) {
  pid_t children[4];
  for (int kind = 0; kind < 4; kind++) children[kind] = spawn([=] { churn(kind, pages / 4); });
  meanwhile();
  for (const pid_t child : children) CHECK_EQ(wait_for(child), 0);
}

}  // namespace

TEST("without swap, no more is promised than memory holds") {
  CHECK_EQ(swapctl(SwapCommand::count), 0);
  CHECK_EQ(mmap(nullptr, 32 * MEGABYTE_PAGES * PAGE, Prot::read_write, PRIVATE_ZEROS), -EAGAIN);
}

TEST("swap areas are checked, listed and counted") {
  const anoninfo before = swap_totals();
  REQUIRE_EQ(change_swap(SwapCommand::add, FIRST_DISK, 0, 80 * MEGABYTE_BLOCKS), 0);
  const struct {
    const char* name;
    int result;
    int error;
  } rows[] = {
      {"overlap", change_swap(SwapCommand::add, FIRST_DISK, 79 * MEGABYTE_BLOCKS), EEXIST},
      {"past the end", change_swap(SwapCommand::add, SECOND_DISK, 0, 1000 * MEGABYTE_BLOCKS), EINVAL},
      {"start that wraps", change_swap(SwapCommand::add, SECOND_DISK, 0x800008, 64), EINVAL},
      {"length that wraps", change_swap(SwapCommand::add, SECOND_DISK, 8, 0x800040), EINVAL},
      {"less than a page", change_swap(SwapCommand::add, SECOND_DISK, 1, 8), EINVAL},
      {"file in memory", change_swap(SwapCommand::add, "/etc/system"), ENOSYS},
      {"raw device", change_swap(SwapCommand::add, "/dev/rdisk1"), ENOSYS},
      {"no such area", change_swap(SwapCommand::remove, FIRST_DISK, 64), EINVAL},
      {"bad path", change_swap(SwapCommand::add, nullptr), EFAULT},
  };
  for (const auto& row : rows) CHECK_EQ(row.result, -row.error, row.name);

  // A second area on the same disk comes and goes without harm to the first.
  CHECK_EQ(change_swap(SwapCommand::add, FIRST_DISK, 80 * MEGABYTE_BLOCKS), 0);
  const swaptable too_small{1, {}};
  CHECK_EQ(swapctl(SwapCommand::list, &too_small), -ENOMEM);
  CHECK_EQ(change_swap(SwapCommand::remove, FIRST_DISK, 80 * MEGABYTE_BLOCKS), 0);
  CHECK(probe(Probe::is_swap_device, FIRST_DISK) == 1 && probe(Probe::is_swap_device, SECOND_DISK) == 0);

  const AreaList areas;
  REQUIRE_EQ(areas.count, 1);
  CHECK_TEXT(areas.paths[0], FIRST_DISK);
  CHECK(areas.entries[0].ste_start == 8 && areas.entries[0].ste_pages == 80 * MEGABYTE_PAGES - 1);
  CHECK_GT(swap_totals().ani_max, before.ani_max + 79 * MEGABYTE_PAGES);
}

// The page daemon plans a scan every quarter second; allocators that wait for memory do not start more of them, or
// it would keep up with any demand and memory would never look short to the swapper. The quarters are counted in the
// kernel's own ticks, which drive the plans: after a stall of the host the clock makes up the ticks it missed at once.
TEST("twice memory is filled and read back, while locked pages stay, with a scan a quarter second at most") {
  const Mapping locked{64};
  fill(locked, 1);
  CHECK_EQ(memcntl(locked.at(), locked.size(), MC_LOCK), 0);
  const auto ticks = [] {
    tms used{};
    return int64_t{times(&used)};
  };
  const int64_t ticks_a_quarter = syscall(SYS_sysconfig, ConfigName::clock_ticks) / 4;
  REQUIRE(ticks_a_quarter > 0);
  const int scans_before = probe(Probe::scans);
  const int64_t start = ticks();
  churn_in_four_processes(64 * MEGABYTE_PAGES, [] {});
  const int64_t quarters = (ticks() - start) / ticks_a_quarter;
  const int scans = probe(Probe::scans) - scans_before;
  CHECK_GT(scans, 4);
  CHECK_LE(scans, quarters + 1);
  CHECK_GT(probe(Probe::pages_out), 32 * MEGABYTE_PAGES);
  for (size_t page = 0; page < 64; page++) CHECK(has(locked.residency(page), Residency::in_memory));
}

TEST("sleepers are swapped out when memory is short, and runners when it is desperately so; both come back whole") {
  const Mapping finish{1, SHARED_ZEROS};
  catch_signal(SIGUSR1, [](int, siginfo_t*, ucontext_t*) {});
  const auto start = [](auto pastime) {
    return spawn([&] {
      const Mapping own{64};
      volatile uint32_t on_stack[500];
      fill(own, 2);
      for (uint32_t i = 0; i < 500; i++) on_stack[i] = i;
      pastime();
      holds(own, 2);
      for (uint32_t i = 0; i < 500; i++) CHECK_EQ(on_stack[i], i);
    });
  };
  const pid_t sleeper = start([] { CHECK_EQ(syscall(SYS_pause), -EINTR); });
  const pid_t runner = start([&] {
    while (finish[0] == 0) {
    }
  });
  CHECK_EQ(memcntl(nullptr, 0, MC_LOCKAS, LockScope::future), 0);  // which keeps this process in

  // Init is the other sleeper.
  probe(Probe::feign_shortage, 0, Shortage::mild);
  wait_until([] { return probe(Probe::swapped_lwps) >= 2; });
  wait_until([] { return probe(Probe::feign_shortage, 0, Shortage::desperate), probe(Probe::swapped_lwps) >= 3; });
  probe(Probe::feign_shortage, 0, Shortage::none);
  CHECK_EQ(memcntl(nullptr, 0, MC_UNLOCKAS), 0);

  churn(0, 24 * MEGABYTE_PAGES);  // takes the frames that their stacks have left
  finish[0] = 1;
  kill(sleeper, SIGUSR1);
  CHECK_EQ(wait_for(sleeper), 0);
  CHECK_EQ(wait_for(runner), 0);
}

TEST("an area can be removed under load, once there is room elsewhere") {
  const Mapping old_data{32 * MEGABYTE_PAGES, SHARED_ZEROS};
  fill(old_data, 4);
  CHECK_EQ(change_swap(SwapCommand::remove, FIRST_DISK), -ENOMEM);

  churn_in_four_processes(16 * MEGABYTE_PAGES, [] {
    CHECK_EQ(change_swap(SwapCommand::add, SECOND_DISK), 0);

    // Adding it again calls a removal off.
    const pid_t remover = spawn([] { CHECK_EQ(change_swap(SwapCommand::remove, FIRST_DISK), 0); });
    wait_until([] {
      const AreaList areas;
      return areas.count == 1 || has(areas.entries[0].ste_flags, SwapAreaFlags::deleting);
    });
    CHECK_EQ(change_swap(SwapCommand::add, FIRST_DISK, 0, 80 * MEGABYTE_BLOCKS), 0);
    CHECK_EQ(wait_for(remover), 0);
    CHECK_EQ(swapctl(SwapCommand::count), 2);

    CHECK_EQ(change_swap(SwapCommand::remove, FIRST_DISK), 0);
  });
  const AreaList areas;
  CHECK_EQ(areas.count, 1);
  CHECK_TEXT(areas.paths[0], SECOND_DISK);
  holds(old_data, 4);
}

TEST("the last area goes when nothing needs it") {
  CHECK_EQ(change_swap(SwapCommand::remove, SECOND_DISK), 0);
  CHECK(swapctl(SwapCommand::count) == 0 && probe(Probe::is_swap_device, SECOND_DISK) == 0);
}
