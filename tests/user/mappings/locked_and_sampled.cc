// User memory locked by a driver, reference statistics, and non-faulting segments.
#include "mapping.h"

namespace {

// A lock must ask for READ or WRITE; LONG_TERM alone, or an unknown bit, is refused.
constexpr int READ = 1, WRITE = 2, LONG_TERM = 4;
// A sampler's answer has one byte for each page. A load leaves REFERENCED, and a store leaves both
// bits.
constexpr uint8_t MODIFIED = 1, REFERENCED = 2;

}  // namespace

TEST("a driver fills and exports memory that it has locked, and is asked once for it back by munmap and by exit") {
  char* buffer = anonymous(2);
  REQUIRE_EQ(ask(Command::lock_memory, buffer, 2 * PAGE, WRITE | LONG_TERM), 0);
  // Two bytes from offset 8191 would end at 8193, one past the 8192 that are locked.
  CHECK_EQ(ask(Command::fill_locked, nullptr, 2, 2 * PAGE - 1), -EINVAL);
  CHECK_EQ(ask(Command::fill_locked, nullptr, PAGE, -1), -EINVAL);
  // Fills from offset PAGE + 5 to the very end of the buffer, so the byte before it must still be
  // zero.
  CHECK_EQ(ask(Command::fill_locked, nullptr, PAGE - 5, PAGE + 5), 0);
  CHECK(peek(buffer + PAGE + 4) == 0 && peek(buffer + PAGE + 5) == RAW_BYTE);

  // Page 1 of the exported region is the buffer's second page, so byte 5 of the view is the first
  // byte that was filled.
  auto* view = reinterpret_cast<char*>(
      mmap(nullptr, PAGE, Prot::read, MapFlags::shared, mapper(), offset_of(Region::locked_user, 1)));
  CHECK(peek(view + 5) == RAW_BYTE && munmap(view, PAGE) == 0);
  // The lock is still held here: munmap succeeds because the driver is asked to give the memory
  // back. The count of cleanups runs on, so the child's exit below makes it 2.
  CHECK(munmap(buffer, 2 * PAGE) == 0 && ask(Command::cleanups) == 1);

  CHECK_EQ(wait_for(spawn([] { CHECK_EQ(ask(Command::lock_memory, anonymous(1), PAGE, READ | LONG_TERM), 0); })), 0);
  CHECK_EQ(ask(Command::cleanups), 2);
}

TEST("a long-term lock is refused on a shared file but not beside one, and bad requests lock nothing") {
  char* buffer = anonymous(2);
  const int fd = open("/tmp/locked", O_RDWR | O_CREAT);
  // Gives the file a full page, since memory mapped beyond the end of a file cannot be used.
  write(fd, buffer, PAGE);
  CHECK_EQ(mmap(buffer + PAGE, PAGE, Prot::read_write, MapFlags::shared | MapFlags::fixed, fd), int(buffer + PAGE));
  close(fd);
  // The range covers the private page and the shared one, and the second is enough to refuse it
  // all.
  CHECK_EQ(ask(Command::lock_memory, buffer, 2 * PAGE, READ | LONG_TERM), -EFAULT);
  for (int flags : {0, LONG_TERM, READ | 8}) CHECK_EQ(ask(Command::lock_memory, buffer, PAGE, flags), -EINVAL);
  CHECK_EQ(ask(Command::lock_memory, buffer + 1, PAGE, READ), -EINVAL);
  CHECK_EQ(ask(Command::lock_memory, buffer, 0, READ), -EINVAL);

  // These succeed only if the refused requests left nothing locked. The private page takes a
  // long-term lock, and the file's page a short one.
  CHECK(ask(Command::lock_memory, buffer, PAGE, READ | LONG_TERM) == 0 && ask(Command::unlock_memory) == 0);
  CHECK(ask(Command::lock_memory, buffer + PAGE, PAGE, WRITE) == 0 && ask(Command::unlock_memory) == 0);
  CHECK_EQ(munmap(buffer, 2 * PAGE), 0);
}

TEST("each sampler sees exactly the pages read and written since it last looked, also after the other has ended") {
  constexpr size_t PAGES = 130;
  char* memory = anonymous(PAGES);
  // Touches every page, so that all of them are in place before any sampling.
  for (size_t i = 0; i < PAGES; i++) poke(memory + i * PAGE, 1);
  const auto sees = [=](int sampler, int read_page, int written_page) {
    uint8_t seen[PAGES];
    bool exact = ask(Command::read_sampler, memory, PAGES * PAGE, sampler, seen) == 0;
    for (int i = 0; i < int(PAGES); i++)
      exact &= seen[i] == (i == written_page ? MODIFIED | REFERENCED : i == read_page ? REFERENCED : 0);
    return exact;
  };

  const int first = ask(Command::start_sampler);
  // Throws away what the stores above have left, so that the next look starts from nothing.
  sees(first, -1, -1);
  const int second = ask(Command::start_sampler);
  peek(memory + 3 * PAGE);
  poke(memory + 129 * PAGE, 2);
  // Looking clears a sampler's own marks: the first sees pages 3 and 129 once and then nothing,
  // while the second still has both to report.
  CHECK(sees(first, 3, 129) && sees(first, -1, -1) && sees(second, 3, 129));

  const int idle = ask(Command::start_sampler);
  ask(Command::end_sampler, nullptr, 0, first);
  ask(Command::end_sampler, nullptr, 0, second);
  poke(memory + 64 * PAGE, 3);
  // The page goes before anyone has looked, so its marks must be saved at the unmapping for the
  // idle sampler to find.
  munmap(memory, PAGES * PAGE);
  CHECK(sees(idle, -1, 64));

  // With the idle one, these make six samplers at once, and a seventh gets 0.
  for (int more = 0; more < 5; more++) CHECK_GT(ask(Command::start_sampler), 0);
  CHECK_EQ(ask(Command::start_sampler), 0);
  ask(Command::end_sampler);
  CHECK_EQ(wait_for(spawn([] { CHECK_EQ(ask(Command::start_sampler), 2); })), 0);
}

TEST("non-faulting segments read as zero, merge, and vanish whole for a mapping or an unmapping") {
  char* const base = reinterpret_cast<char*>(0x60000000);
  const int segments = ask(Command::count_segments), size = ask(Command::address_space_size);
  // The first round undoes the segment by unmapping its middle page, the second by mapping over
  // it.
  for (int undo = 0; undo < 2; undo++) {
    // Page 1 comes last and fills the gap, so it has to merge with a neighbour on each side to
    // leave one segment.
    for (int page : {0, 2, 1}) CHECK_EQ(ask(Command::map_non_faulting, base + page * PAGE, PAGE), 0);
    CHECK(ask(Command::count_segments) == segments + 1 && peek(base + 2 * PAGE) == 0);
    CHECK_EQ(mprotect(base, PAGE, Prot::read_write), -EACCES);
    CHECK_EQ(signal_from([&] { CHECK_EQ(peek(base + PAGE), 0), poke(base, 1); }), SIGSEGV);

    if (undo == 1) {
      CHECK_EQ(mmap(base + PAGE, PAGE, Prot::read_write, MapFlags::priv | MapFlags::anon | MapFlags::fixed),
               int(base + PAGE));
      poke(base + PAGE, 1);
    }
    CHECK_EQ(munmap(base + PAGE, PAGE), 0);
    // Only the middle page was named, but the old count and size show that pages 0 and 2 went with
    // it.
    CHECK(ask(Command::count_segments) == segments && ask(Command::address_space_size) == size);
    CHECK_EQ(signal_from([&] { peek(base); }), SIGSEGV);
  }
}

TEST("beyond ten thousand segments, each new non-faulting one costs an old one") {
  constexpr int MANY = 10000;
  const auto fill = [] {
    char* const base = reinterpret_cast<char*>(0x60000000);
    // Every other page is left free, so that no two segments touch and merge.
    for (int i = 0; i < MANY + 10; i++) REQUIRE_EQ(ask(Command::map_non_faulting, base + 2 * i * PAGE, PAGE), 0);
    CHECK_EQ(ask(Command::count_segments), MANY);
  };
  // Runs in a child, whose exit clears away all the segments.
  CHECK_EQ(wait_for(spawn(fill)), 0);
}
