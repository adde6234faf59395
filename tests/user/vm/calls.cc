// The memory calls one by one: what they refuse, and the effects that a model of contents cannot see.
#include <abi/processor.h>
#include <abi/resource.h>
#include <abi/schedctl.h>
#include <user/lib/lwp.h>

#include "support.h"

extern "C" char _end[];

namespace {

char* const KERNEL = reinterpret_cast<char*>(0xc0000000);

// Lowers the hard limit along with the soft one, which an ordinary process can't undo. The callers
// therefore do it in a child.
void set_limit(int resource, uint32_t value) {
  const rlimit32 limit{value, value};
  CHECK_EQ(syscall(SYS_setrlimit, resource, &limit), 0);
}

// 0 if the address has no translation.
uint64_t ask_about(const volatile void* addr, MemQuery query) {
  const uint64_t address = uintptr_t(addr);
  const uint32_t request = meminfo_request(query);
  uint64_t answer;
  uint32_t validity;
  const meminfo_t info{&address, &request, &answer, &validity, 1};
  CHECK_EQ(syscall(SYS_lgrpsys, LgrpCall::meminfo, 1, &info), 0);
  return answer;
}

// One large page means physical addresses that run on without a gap from a start aligned to
// LARGE_PAGE. The test for 0 is needed because 0, the answer for no translation, would pass as
// aligned.
bool is_one_large_page(const char* base) {
  const uint64_t first = ask_about(base, MemQuery::physical_address);
  for (size_t offset = 0; offset < LARGE_PAGE; offset += PAGE) {
    if (ask_about(base + offset, MemQuery::physical_address) != first + offset) return false;
  }
  return first != 0 && first % LARGE_PAGE == 0;
}

// Uses at least the given number of bytes, 1024 per call: 700 KiB takes 701 nested frames. The
// addition after the recursive call keeps it from becoming a jump that reuses the frame, and
// noinline keeps the frames apart.
[[gnu::noinline]] int use_stack(size_t bytes) {
  volatile char frame[1024];
  frame[0] = 1;
  return bytes < sizeof frame ? 0 : use_stack(bytes - sizeof frame) + frame[0];
}

}  // namespace

TEST("bad arguments are refused") {
  const Mapping memory{2};
  const ScratchFile file{1};
  const int read_only = open("/etc/system", O_RDONLY);
  char* const here = memory.at();
  Residency vec[2];
  size_t sizes[4];
  constexpr MapFlags FIXED = PRIVATE_ZEROS | MapFlags::fixed;
  // Leaves a hole right behind the page at here, which the rows that span two pages run into.
  munmap(memory.at(1), PAGE);

  // The calls run in order while the table is built, and the loop afterwards only compares. With
  // MapFlags::align the address argument is an alignment, so a value that is no power of two is
  // wrong. A length of -PAGE makes the end wrap round to below the start. Offset 0x7ffff000 plus
  // two pages goes past 0x7fffffff, the largest 32-bit offset.
  const struct {
    const char* name;
    int result;
    int error;
  } rows[] = {
      {"no length", mmap(nullptr, 0, Prot::read, PRIVATE_ZEROS), EINVAL},
      {"huge", mmap(nullptr, 0x80000000, Prot::read, PRIVATE_ZEROS), ENOMEM},
      {"more than swap", mmap(nullptr, 0x40000000, Prot::read_write, PRIVATE_ZEROS), EAGAIN},
      {"no type", mmap(nullptr, PAGE, Prot::read, MapFlags::anon), EINVAL},
      {"the kernel's flag", mmap(nullptr, PAGE, Prot::read, PRIVATE_ZEROS | MapFlags::low32), EINVAL},
      {"odd alignment", mmap(here + PAGE * 3, PAGE, Prot::read, PRIVATE_ZEROS | MapFlags::align), EINVAL},
      {"unknown protection", syscall(SYS_mmap, here, PAGE, 0x101, FIXED, -1, 0), EACCES},
      {"unaligned", mmap(here + 1, PAGE, Prot::read, FIXED), EINVAL},
      {"in the kernel", mmap(KERNEL, PAGE, Prot::read, FIXED), ENOMEM},
      {"across the limit", mmap(KERNEL - PAGE, 2 * PAGE, Prot::read, FIXED), ENOMEM},
      {"closed file", mmap(nullptr, PAGE, Prot::read, MapFlags::priv, 99), EBADF},
      {"negative offset", mmap(nullptr, PAGE, Prot::read, MapFlags::priv, file.fd, -off_t{PAGE}), EINVAL},
      {"past the largest offset", mmap(nullptr, 2 * PAGE, Prot::read, MapFlags::priv, file.fd, 0x7ffff000), EOVERFLOW},
      {"writing a read-only file", mmap(nullptr, PAGE, Prot::read_write, MapFlags::shared, read_only), EACCES},
      {"unmapping the kernel", munmap(KERNEL, PAGE), EINVAL},
      {"unmapping round the top", munmap(here, -size_t{PAGE}), EINVAL},
      {"protecting the kernel", mprotect(KERNEL, PAGE, Prot::read), ENOMEM},
      {"protecting a hole", mprotect(here, 2 * PAGE, Prot::read_write), ENOMEM},
      {"mincore of a hole", mincore(here, 2 * PAGE, vec), ENOMEM},
      {"mincore into the kernel", mincore(here, PAGE, reinterpret_cast<Residency*>(KERNEL)), EFAULT},
      {"unknown advice", memcntl(here, PAGE, MC_ADVISE, 9), EINVAL},
      {"both kinds of sync", memcntl(here, PAGE, MC_SYNC, MemSync::async | MemSync::wait), EINVAL},
      {"locking all of nothing", memcntl(nullptr, 0, MC_LOCKAS, 0), EINVAL},
      {"no such page size", set_page_size(PageSizeUse::heap, 2 * PAGE), EINVAL},
      {"page sizes without room", syscall(SYS_getpagesizes, sizes, 0), EINVAL},
  };
  for (const auto& row : rows) CHECK_EQ(row.result, -row.error, row.name);

  CHECK_EQ(syscall(SYS_getpagesizes, sizes, 4), 2);
  CHECK(sizes[0] == PAGE && sizes[1] == LARGE_PAGE);
  const Mapping view{1, MapFlags::shared, Prot::read, read_only};
  // The file was opened for reading only, so a shared view of it must not become writable later
  // either.
  CHECK_EQ(mprotect(view.at(), PAGE, Prot::read_write), -EACCES);
  close(read_only);
  in_child([&] {
    // Giving up the super-user's rights can't be taken back, so it is done in a child.
    setuid(7);
    CHECK_EQ(memcntl(here, PAGE, MC_LOCK), -EPERM);
  });
}

TEST("neighbours merge, but not when only one has swap reserved") {
  SwapBalance balance;
  const ScratchFile file{8};
  const Mapping area{8, MapFlags::priv, Prot::read, file.fd};
  const int segments = probe(Probe::segments);

  // Pages 0 to 2 and 4 to 7 remain, so one segment has become two.
  munmap(area.at(3), PAGE);
  CHECK_EQ(probe(Probe::segments), segments + 1);
  // Offset 3 * PAGE makes the file run on without a break across the gap. With equal protection
  // and flags, the three pieces become one segment again.
  CHECK_EQ(mmap(area.at(3), PAGE, Prot::read, MapFlags::priv | MapFlags::fixed, file.fd, 3 * PAGE), int(area.at(3)));
  CHECK_EQ(probe(Probe::segments), segments);

  // With protections page by page, the writable piece would otherwise fit in.
  CHECK_EQ(mprotect(area.at(), PAGE, Prot::none), 0);
  CHECK_EQ(mmap(area.at(3), PAGE, Prot::read_write, MapFlags::priv | MapFlags::fixed, file.fd, 3 * PAGE),
           int(area.at(3)));
  // A private writable mapping needs swap reserved and its read-only neighbours do not, so pages 0
  // to 2, page 3 and pages 4 to 7 stay three segments.
  CHECK_EQ(probe(Probe::segments), segments + 2);
  CHECK_EQ(munmap(area.at(1), PAGE), 0);
}

TEST("placement advice makes a range a segment of its own, which joins its neighbours again when they agree") {
  const Mapping area{6};
  for (size_t page = 0; page < 6; page++) area[page] = page;
  const int segments = probe(Probe::segments);
  CHECK_EQ(memcntl(area.at(2), 2 * PAGE, MC_ADVISE, Advice::place_spread), 0);
  // Pages 0 and 1, 2 and 3, and 4 and 5 are now separate: three segments instead of one.
  CHECK_EQ(probe(Probe::segments), segments + 2);
  CHECK_EQ(memcntl(area.at(2), 2 * PAGE, MC_ADVISE, Advice::place_default), 0);
  CHECK_EQ(probe(Probe::segments), segments);
  for (size_t page = 0; page < 6; page++) CHECK_EQ(area[page], page);
}

TEST("a mapped file's end is a bus error, and what is cut off comes back as zeros") {
  skip_faults();
  const ScratchFile file{3};
  const Mapping view{4, MapFlags::shared, Prot::read_write, file.fd};
  CHECK_EQ(try_load(view.at(3)), Outcome::bus_error);
  view.at(1)[100] = 1;
  view[2] = 7;

  // The new end lies inside page 1. Its first 8 bytes stay, so the word at its start survives,
  // while byte 100 is cut off.
  file.resize(PAGE + 8);
  CHECK_EQ(try_load(view.at(2)), Outcome::bus_error);
  // Growing the file again makes the cut-off part visible. Stale bytes from before, such as the 7
  // in page 2, would show up here.
  file.resize(3 * PAGE);
  CHECK(view[1] == 1 && view.at(1)[100] == 0 && view[2] == 0);
}

TEST("locks are charged, follow a page into its copy, and survive its truncation") {
  const ScratchFile file{4};
  const Mapping copy{6, MapFlags::priv, Prot::read, file.fd};
  CHECK_EQ(memcntl(copy.at(), copy.size(), MC_LOCK), 0);  // stops quietly at the end of the file
  CHECK(has_all(copy.residency(3), Residency::locked_here | Residency::locked | Residency::file_page));
  CHECK(!has(copy.residency(4), Residency::locked_here));
  // Invalidating would throw the page away, which a lock forbids.
  CHECK_EQ(memcntl(copy.at(), PAGE, MC_SYNC, MemSync::invalidate), -EBUSY);

  CHECK_EQ(mprotect(copy.at(), PAGE, Prot::read_write), 0);
  // The first write to a private file page makes a copy of it. The lock has to move along, so the
  // copy is now the claimed page, and the second mapping shows that the file's own page no longer
  // is.
  copy[0] = 9;
  CHECK(has_all(copy.residency(0), Residency::claimed | Residency::anon_writable));
  const Mapping original{1, MapFlags::shared, Prot::read, file.fd};
  CHECK(!has(original.residency(0), Residency::claimed));

  file.resize(2 * PAGE);
  // Page 3 was locked, but the file no longer reaches it. Making it writable must cope with a lock
  // that has no page behind it.
  CHECK_EQ(mprotect(copy.at(3), PAGE, Prot::read_write), 0);
  CHECK(!has(copy.residency(3), Residency::locked_here));
}

TEST("a page that the kernel shares with a process cannot be invalidated") {
  in_child([] {
    uintptr_t slot;
    REQUIRE_EQ(syscall(SYS_schedctl, SchedctlFlags::state, 0, &slot), 0);
    // PAGE is a power of two, so -PAGE masks off the offset in the page and leaves the start of
    // the page that holds the slot.
    CHECK_EQ(memcntl(reinterpret_cast<void*>(slot & -PAGE), PAGE, MC_SYNC, MemSync::invalidate), -EBUSY);
  });
}

TEST("a lock that fails leaves earlier locks alone") {
  const Mapping area{5};
  // Gives the range three kinds of neighbours: private pages 0 and 1, shared pages 2 and 3, and,
  // after the next line, a hole at 4.
  CHECK_EQ(mmap(area.at(2), 2 * PAGE, Prot::read_write, SHARED_ZEROS | MapFlags::fixed), int(area.at(2)));
  munmap(area.at(4), PAGE);
  CHECK_EQ(memcntl(area.at(2), PAGE, MC_LOCK), 0);
  // The call meets pages 0 to 3 before it fails at the hole. It must undo its own locks on 0, 1
  // and 3, but not the one that page 2 had before.
  CHECK_EQ(memcntl(area.at(), area.size(), MC_LOCK), -ENOMEM);
  for (size_t page = 0; page < 4; page++) CHECK_EQ(has(area.residency(page), Residency::locked_here), page == 2);
}

TEST("future mappings are locked, unreserved ones as they are touched") {
  in_child([] {
    // Applies to all later mappings of the process, hence the child.
    CHECK_EQ(memcntl(nullptr, 0, MC_LOCKAS, LockScope::future), 0);
    const Mapping eager{2};
    const Mapping lazy{2, PRIVATE_ZEROS | MapFlags::no_reserve};
    lazy[1] = 1;
    CHECK(has(eager.residency(1), Residency::locked_here) && has(lazy.residency(1), Residency::locked_here));
    // Page 0 was never touched, so it has neither memory nor a lock.
    CHECK_EQ(lazy.residency(0), Residency::none);
    CHECK_EQ(memcntl(nullptr, 0, MC_UNLOCKAS), 0);
    CHECK(!has(eager.residency(1), Residency::locked_here));
  });
}

TEST("unreserved memory is reserved page by page, by several LWPs at once") {
  static char* base;
  constexpr size_t EACH = 500;
  const Mapping lazy{4 * EACH, PRIVATE_ZEROS | MapFlags::no_reserve};
  base = lazy.at();
  id_t lwps[4];
  for (size_t n = 0; n < 4; n++) {
    lwps[n] = start_lwp(
        [](void* first) {
          // LWP n takes pages n, n + 4, n + 8 and so on. Neighbouring pages thus belong to
          // different LWPs, which makes them collide on the same bookkeeping. The argument is the
          // number n itself and is never followed as a pointer.
          for (size_t i = 0; i < EACH; i++) base[(uintptr_t(first) + 4 * i) * PAGE] = 1;
        },
        reinterpret_cast<void*>(n));
  }
  for (const id_t lwp : lwps) join_lwp(lwp);
  const int size = probe(Probe::virtual_size);  // which counts such memory by its reservation
  munmap(lazy.at(), lazy.size());
  // Each of the 2000 pages must have been counted once. An update lost between two LWPs would make
  // the difference smaller.
  CHECK_EQ(size - probe(Probe::virtual_size), 4 * EACH);
}

TEST("large pages are copied whole and broken up only where they must be") {
  const Mapping area{48};
  REQUIRE_EQ(set_page_size(PageSizeUse::range, LARGE_PAGE, area.at(), area.size()), 0);
  // Writes a single word in every sixteen pages, and not in the first of them; the rest of each
  // large page must come with it.
  for (size_t page = 0; page < 48; page += 16) area[page + 1] = page;
  CHECK(is_one_large_page(area.at()) && is_one_large_page(area.at(32)));

  const uint64_t frame = ask_about(area.at(), MemQuery::physical_address);
  in_child([&] {
    // The child's write must copy the whole large page, not just page 5: its memory is again one
    // large page, but at another physical address. The parent's word stays 0.
    area[5] = 1;
    CHECK(is_one_large_page(area.at()) && ask_about(area.at(), MemQuery::physical_address) != frame);
  });
  CHECK_EQ(area[5], 0);

  const int segments = probe(Probe::segments);
  CHECK_EQ(mprotect(area.at(20), PAGE, Prot::read), 0);
  // Page 20 becomes a segment between two others. The large page around it has to be broken up
  // without losing its contents, while the one at page 32 stays whole.
  CHECK_EQ(probe(Probe::segments), segments + 2);
  CHECK(area[17] == 16 && area[33] == 32 && is_one_large_page(area.at(32)));
}

TEST("the advice to free drops no more than its range") {
  const Mapping area{32};
  REQUIRE_EQ(set_page_size(PageSizeUse::range, LARGE_PAGE, area.at(), area.size()), 0);
  for (size_t page = 0; page < 32; page++) area[page] = 1;
  // The range ends at page 20, inside a large page, so that page can't simply be dropped as a
  // whole.
  CHECK_EQ(memcntl(area.at(), 20 * PAGE, MC_ADVISE, Advice::free), 0);
  CHECK_EQ(area[3], 0);
  for (size_t page = 20; page < 32; page++) CHECK_EQ(area[page], 1);
}

TEST("the heap moves between its base and its limit") {
  in_child([] {
    skip_faults();
    char* const base = _end;
    // A page boundary at most 40 pages above the base, so that top - 4 is the last word of the
    // heap and top the first address outside it.
    char* const top = reinterpret_cast<char*>((uintptr_t(base) + 40 * PAGE) & -PAGE);
    set_limit(RLIMIT_DATA, 100 * PAGE);
    CHECK_EQ(brk(top), 0);
    CHECK_EQ(try_store(top - 4, 1), Outcome::done);
    CHECK_EQ(try_load(top), Outcome::unmapped);
    // 200 pages are over the data limit of 100. The next two are refused for going below the base
    // and for reaching the top of the address space.
    CHECK_EQ(brk(base + 200 * PAGE), -ENOMEM);
    CHECK_EQ(brk(reinterpret_cast<char*>(uintptr_t(base) - 16)), -ENOMEM);
    CHECK_EQ(brk(reinterpret_cast<char*>(-1)), -ENOMEM);

    CHECK_EQ(brk(top - PAGE), 0);
    CHECK_EQ(try_load(top - 4), Outcome::unmapped);
    CHECK_EQ(set_page_size(PageSizeUse::heap, LARGE_PAGE), 0);
    char* const large = reinterpret_cast<char*>((uintptr_t(top) + LARGE_PAGE) & -LARGE_PAGE);
    // One byte into a large page is enough to get all of it, which the store to its last word
    // shows.
    CHECK_EQ(brk(large + 1), 0);
    CHECK_EQ(try_store(large + LARGE_PAGE - 4, 1), Outcome::done);
    CHECK(is_one_large_page(large));
  });
}

TEST("the stack grows to its limit and no further, in pages of either size") {
  for (const size_t size : {PAGE, LARGE_PAGE}) {
    int reached[2];
    REQUIRE_EQ(pipe(reached), 0);
    const int status = wait_for(spawn([&] {
      // With the default action the overrun kills the child, and its status tells which signal it
      // was.
      set_disposition(SIGSEGV, SIG_DFL);
      set_limit(RLIMIT_CORE, 0);
      set_limit(RLIMIT_STACK, 1024 * 1024);
      CHECK_EQ(set_page_size(PageSizeUse::stack, size), 0);
      use_stack(700 * 1024);
      // Proves that 700 KiB fitted under the limit of 1 MiB. Without it, a child that died in the
      // first call would look the same as one that died in the second, as it should.
      write(reached[1], "y", 1);
      use_stack(1100 * 1024);
    }));
    // With the writing end closed, a missing mark makes the read return 0 instead of waiting for
    // ever.
    close(reached[1]);
    char mark;
    CHECK_EQ(read(reached[0], &mark, 1), 1);
    CHECK_EQ(ending_signal(status), SIGSEGV);
    close(reached[0]);
  }
}

TEST("the limit on address space is enforced") {
  in_child([] {
    set_limit(RLIMIT_VMEM, 16 * 1024 * 1024);
    // The process already occupies some memory, so 16 MiB more must exceed a limit of 16 MiB.
    // Nothing is reserved, so a shortage of swap can't be the reason for the refusal.
    CHECK_EQ(mmap(nullptr, 16 * 1024 * 1024, Prot::read, PRIVATE_ZEROS | MapFlags::no_reserve), -ENOMEM);
  });
}

TEST("a signal for an address space reaches its process") {
  // The wait status of a process killed without a core dump is the bare signal number, so it can
  // be compared directly.
  CHECK_EQ(wait_for(spawn([] { probe(Probe::signal_sharers, 0, SIGKILL); })), SIGKILL);
}
