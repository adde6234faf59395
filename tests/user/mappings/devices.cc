// Mappings of a device's registers and of its driver's memory.
#include "mapping.h"

namespace {

// Hands back the raw answer of mmap, an address or a negative error, so a test can compare a
// refusal directly. `first` is the page of the region where the mapping starts.
int try_map(Region region, size_t npages, size_t first = 0, Prot prot = Prot::read_write,
            MapFlags type = MapFlags::shared) {
  return mmap(nullptr, npages * PAGE, prot, type, mapper(), offset_of(region, first));
}

char* map(Region region, size_t npages = REGION_PAGES, size_t first = 0) {
  const int addr = try_map(region, npages, first);
  CHECK(!is_error(addr));
  return reinterpret_cast<char*>(addr);
}

// Each question takes the next event off the driver's queue, so the order counts. The closing
// -ENOENT proves that nothing else was reported and leaves the queue empty for the next check.
void check_events(std::initializer_list<int> events) {
  for (int expected : events) CHECK_EQ(ask(Command::next_event), expected);
  CHECK_EQ(ask(Command::next_event), -ENOENT);
}

}  // namespace

TEST("registers are the same through handles and frame by frame, and keep to each page's protection") {
  char* by_handle = map(Region::registers, 2);
  const int fd = open("/dev/frames", O_RDWR);
  // One page more than the two mapped below from the same offset, so the request runs past the
  // registers.
  CHECK_EQ(mmap(nullptr, 3 * PAGE, Prot::read, MapFlags::shared, fd), -ENXIO);
  CHECK_EQ(mmap(nullptr, PAGE, Prot::read, MapFlags::priv, fd), -EINVAL);
  auto* by_frame = reinterpret_cast<char*>(mmap(nullptr, 2 * PAGE, Prot::read_write, MapFlags::shared, fd));
  // The mapping stays after its descriptor is closed.
  close(fd);
  // Device memory is always there: it is resident, and syncing it or giving advice has nothing to do.
  Residency residency[2] = {};
  CHECK_EQ(mincore(by_frame, 2 * PAGE, residency), 0);
  CHECK(has(residency[0], Residency::in_memory) && has(residency[1], Residency::in_memory));
  CHECK_EQ(memcntl(by_frame, 2 * PAGE, MC_SYNC, MemSync::wait), 0);
  CHECK_EQ(memcntl(by_frame, 2 * PAGE, MC_ADVISE, Advice::dont_need), 0);

  // Each pass stores one more than the current value through one mapping, and both must then show
  // it, so neither may work on a copy.
  for (char* registers : {by_handle, by_frame}) {
    poke(registers + PAGE + 9, peek(by_handle + PAGE + 9) + 1);
    CHECK_EQ(peek(by_handle + PAGE + 9), peek(by_frame + PAGE + 9));
  }
  // Kept to prove at the end that the refused stores of 0 never reached the register.
  const char value = peek(by_frame + PAGE + 9);
  for (char* registers : {by_handle, by_frame}) {
    CHECK_EQ(mprotect(registers + PAGE, PAGE, Prot::read), 0);
    // The first page must stay writable although the second is now read-only. The child stores
    // back the byte it has just read, so the register keeps its value.
    CHECK_EQ(signal_from([&] { poke(registers + 9, peek(registers + 9)); }), 0);
    CHECK_EQ(munmap(registers, PAGE), 0);
    // Unmapping the first page cuts the mapping down, and the second must keep its own read-only
    // protection after that.
    CHECK_EQ(signal_from([&] { poke(registers + PAGE + 9, 0); }), SIGSEGV);
    CHECK_EQ(peek(registers + PAGE + 9), value);
    munmap(registers + PAGE, PAGE);
  }
}

TEST("device memory that is aligned for it is loaded a large page at a time, and never beyond its maximum protection") {
  constexpr size_t LARGE = 16 * PAGE;
  char* const low = reinterpret_cast<char*>(0x50000000);
  REQUIRE_EQ(
      mmap(low, 2 * LARGE, Prot::read, MapFlags::shared | MapFlags::fixed, mapper(), offset_of(Region::low_memory)),
      int(low));
  // A single load, in page 21 of the mapping, which is page 5 of the second large page.
  peek(low + LARGE + 5 * PAGE);
  // An answer that is not an error means that a translation is loaded. The first and last bytes of
  // the second large page both have one, though neither was touched.
  CHECK(ask(Command::take_modified, low + LARGE) >= 0 && ask(Command::take_modified, low + 2 * LARGE - 1) >= 0);
  // The byte just below belongs to the first large page, which nothing has reached yet.
  CHECK_EQ(ask(Command::take_modified, low + LARGE - 1), -EFAULT);
  // The driver was opened for reading and writing, so this refusal comes from the mapping's
  // maximum protection and not from the descriptor.
  CHECK_EQ(mprotect(low, PAGE, Prot::read_write), -EACCES);
  CHECK_EQ(mprotect(low + PAGE, PAGE, Prot::none), 0);
  CHECK_EQ(signal_from([&] { peek(low), peek(low + PAGE); }), SIGSEGV);
  munmap(low, 2 * LARGE);
}

TEST("a mapping that the driver describes wrongly, or that leaves its memory, is refused and leaves no segment") {
  const int segments = ask(Command::count_segments);
  // Starting at page 1 with the region's full length, the request ends one page beyond it.
  CHECK_EQ(try_map(Region::resident, REGION_PAGES, 1), -ENXIO);
  CHECK_EQ(try_map(Region::before_start, 1), -ENXIO);
  CHECK_EQ(try_map(Region::registers, 3), -ENXIO);
  CHECK_EQ(try_map(Region::low_memory, 1), -ENXIO);
  CHECK_EQ(try_map(Region::no_progress, 1), -EINVAL);
  CHECK_EQ(try_map(Region::too_much, 1), -EINVAL);
  CHECK_EQ(try_map(Region::resident, 1, 0, Prot::read, MapFlags::priv), -EINVAL);
  CHECK_EQ(try_map(Region::page_by_page, 3, 1), -ENXIO);
  // Only the page-by-page request got far enough to be reported: pages 1 and 2 were mapped, page 3
  // was refused, and the two already made were then undone.
  check_events({event('m', 1, 1), event('m', 2, 1), event('u', 1, 1), event('u', 2, 1)});
  CHECK_EQ(ask(Command::count_segments), segments);
}

TEST("the driver hears of forks and of every piece that is unmapped, with its survivors") {
  char* memory = map(Region::watched);
  CHECK_EQ(munmap(memory + PAGE, PAGE), 0);
  // Page 1 goes from the middle of four, so the driver is told of survivors on both sides.
  check_events({event('m', 0, 4), event('u', 1, 1, BELOW | ABOVE)});
  CHECK(peek(memory) == 'a' && peek(memory + 2 * PAGE) == 'c');
  CHECK_EQ(signal_from([&] { CHECK_EQ(peek(memory + 3 * PAGE), 'd'), peek(memory + PAGE); }), SIGSEGV);
  // The child made by signal_from inherits two pieces, page 0 and pages 2 to 3. That gives one 'd'
  // for each, and one 'u' for each when the child exits.
  check_events({event('d', 0, 0), event('d', 0, 0), event('u', 0, 1), event('u', 2, 2)});
  CHECK_EQ(munmap(memory, 3 * PAGE), 0);
  CHECK(peek(memory + 3 * PAGE) == 'd' && munmap(memory + 3 * PAGE, PAGE) == 0);
  // The first call spans the hole at page 1. Page 0 was a piece by itself and leaves no survivor,
  // while page 2 leaves page 3 above it, which goes last.
  check_events({event('u', 0, 1), event('u', 2, 1, ABOVE), event('u', 3, 1)});

  memory = map(Region::page_by_page, 3);
  // Starts 8 bytes before page 1 and stops exactly at its end, so one transfer crosses two
  // separately mapped pages and must leave page 2 alone.
  CHECK_EQ(read(mapper(), memory + PAGE - 8, 8 + PAGE), 8 + PAGE);
  CHECK(peek(memory + PAGE - 1) == RAW_BYTE && peek(memory + PAGE) == RAW_BYTE && peek(memory + 2 * PAGE) == 'c');
  poke(memory + PAGE, 'b');
  // A soft lock that fails half way must give back its pages and its claim, or what follows would wait for ever.
  CHECK(mprotect(memory + 2 * PAGE, PAGE, Prot::read) == 0 && read(mapper(), memory + PAGE + 1, PAGE) < 0);
  CHECK(munmap(memory + PAGE, PAGE) == 0 && peek(memory + 2 * PAGE) == 'c' && munmap(memory, 3 * PAGE) == 0);
  // Page 1 was unmapped first, by itself, and the last call then took pages 0 and 2 around the
  // hole.
  check_events(
      {event('m', 0, 1), event('m', 1, 1), event('m', 2, 1), event('u', 1, 1), event('u', 0, 1), event('u', 2, 1)});
}

TEST("an invalid handle signals until it is remapped, and then only to memory that holds all of it") {
  char* memory = map(Region::invalid, 2);
  CHECK_EQ(signal_from([&] { peek(memory); }), SIGBUS);
  // The mapping is two pages long and the region four: from page 3 it would need a page 4, which
  // does not exist.
  for (int page : {-1, 3, 4}) CHECK_EQ(ask(Command::remap, nullptr, 0, page), -ENXIO);
  // Page 2 is the last start that fits, and shows 'd' in the second page. Going on to 0 must show
  // 'b', so the translation loaded in the first pass has to be dropped.
  for (int page : {2, 0}) {
    CHECK_EQ(ask(Command::remap, nullptr, 0, page), 0);
    CHECK_EQ(peek(memory + PAGE), 'b' + page);
  }
  munmap(memory, 2 * PAGE);
}

TEST("pageable memory takes raw input and is marked for it; trash memory is one page") {
  char* memory = map(Region::pageable);
  // The load comes first because take_modified fails without a translation. Taking the mark here
  // means that the 1 found below comes from the raw input.
  CHECK(peek(memory + PAGE) == 'b' && ask(Command::take_modified, memory + PAGE) >= 0);
  CHECK_EQ(read(mapper(), memory + PAGE, 2 * PAGE), 2 * PAGE);
  CHECK_EQ(ask(Command::take_modified, memory + PAGE), 1);
  ask(Command::poke_kernel);
  // The raw input covered only pages 1 and 2, so the byte in page 0 is the one that the kernel
  // stored itself.
  CHECK(peek(memory) == RAW_BYTE && peek(memory + 2 * PAGE) == RAW_BYTE && peek(memory + 3 * PAGE) == 'd');
  CHECK_EQ(munmap(memory, REGION_PAGES * PAGE), 0);

  char* trash = map(Region::trash);
  poke(trash, 5);
  // Page 3 shows what was stored in page 0, since one page stands behind the whole mapping.
  CHECK_EQ(peek(trash + 3 * PAGE), 5);
  munmap(trash, REGION_PAGES * PAGE);
}

TEST("two processes take turns with a device's context") {
  constexpr int TURNS = 10;
  char* turn = map(Region::context, 1) + 100;
  // Set before the other process exists, or a 1 left in the memory could let it start out of turn.
  poke(turn, 0);
  const auto play = [=](int first) {
    // The parent plays 0, 2, 4, 6, 8 and the child 1, 3, 5, 7, 9. Each waits for its number and
    // stores the next, so the byte ends at 10.
    for (int mine = first; mine < TURNS; mine += 2) {
      while (peek(turn) != mine) yield();
      poke(turn, char(mine + 1));
    }
  };
  const pid_t other = spawn([&] { play(1); });
  play(0);
  CHECK_EQ(wait_for(other), 0);
  // A lower bound only, because a waiting process also reaches the device each time it polls.
  CHECK_GE(ask(Command::context_switches), TURNS);
  munmap(turn - 100, PAGE);
}
