// LWPs that count in memory while others change everything about it but its contents, and processes that reuse each
// other's frames.
#include <user/lib/lwp.h>

#include "support.h"

namespace {

constexpr size_t PAGES = 64;
constexpr int COUNTERS = 3;
constexpr int STEPS = 60;

struct Contest {
  const Mapping& area;
  volatile bool over = false;
  volatile int next_counter = 0;

  // Each counter has a word of its own in every page, and knows what should be there.
  void count() {
    const int mine = next_counter;
    next_counter = mine + 1;
    Random random{uint32_t(getpid() + mine)};
    uint32_t expected[PAGES] = {};
    while (!over) {
      const size_t page = random.below(PAGES);
      volatile uint32_t& word = (&area[page])[1 + mine];
      if (!CHECK_EQ(word, expected[page])) return;
      word = ++expected[page];
      if (expected[page] % 8 == 0) yield();
    }
  }

  void meddle(Random& random) {
    const size_t first = random.below(PAGES);
    const size_t len = (1 + random.below(PAGES - first)) * PAGE;
    char* const at = area.at(first);
    switch (random.below(8)) {
      case 0:
        mprotect(at, len, Prot::read);  // the counters fault, and try again
        CHECK_EQ(mprotect(at, len, Prot::read_write), 0);
        break;
      case 1: CHECK_EQ(memcntl(at, len, random.below(2) ? MC_LOCK : MC_UNLOCK), 0); break;
      case 2: memcntl(at, len, MC_SYNC, MemSync::invalidate); break;
      case 3: memcntl(at, len, MC_ADVISE, Advice(random.below(5))); break;
      case 4:
        set_page_size(PageSizeUse::range, random.below(2) ? LARGE_PAGE : PAGE, area.at(first & ~15), LARGE_PAGE);
        break;
      case 5: CHECK_EQ(probe(Probe::raw_read, at + PAGE / 2, 16, 0), 16); break;
      default: fork_and_scribble(at);
    }
  }

  // Only where the counters do not look, in case the memory is shared.
  static void fork_and_scribble(char* at) {
    const SyscallResult forked = syscall_pair(SYS_fork1);
    if (forked.second == 0) return void(CHECK_EQ(wait_for(forked.first), 0));
    at[PAGE - 1] = 1;
    exit(0);
  }
};

// One LWP maps pages afresh, or takes their access away and gives it back, and then stamps each with the number of
// that round; the others read the stamps meanwhile. A page may be found empty while it is being mapped afresh, but
// never holding what an earlier mapping of it held, nor anything that was never stamped.
struct Replacement {
  static constexpr size_t PAGES = 8;
  static constexpr uint32_t ROUNDS = 600;

  const Mapping& area;
  volatile bool over = false;
  volatile int readers = 0;
  // By page, the last round begun, the last that unmapped it, and the last one finished.
  volatile uint32_t begun[PAGES] = {};
  volatile uint32_t unmapped[PAGES] = {};
  volatile uint32_t finished[PAGES] = {};

  void read() {
    Random random{uint32_t(getpid() + readers)};
    readers = readers + 1;
    while (!over) {
      const size_t page = random.below(PAGES);
      const uint32_t done = finished[page];
      const uint32_t stamp = area[page];  // an access that is refused waits, and is made again
      const uint32_t last_unmap = unmapped[page];
      const uint32_t last = begun[page];
      // Nothing but a fresh mapping is empty once the page has been stamped.
      const bool holds =
          stamp == 0 ? done == 0 || CHECK_GT(last_unmap, done) : CHECK_GE(stamp, done) && CHECK_LE(stamp, last);
      if (!holds) return;
    }
  }

  void replace(size_t page, uint32_t round) {
    char* const at = area.at(page);
    begun[page] = round;
    switch (round % 3) {
      case 0:
        unmapped[page] = round;
        CHECK_EQ(munmap(at, PAGE), 0);
        CHECK_EQ(mmap(at, PAGE, Prot::read_write, PRIVATE_ZEROS | MapFlags::fixed), intptr_t(at));
        break;
      case 1:
        CHECK_EQ(mprotect(at, PAGE, Prot::none), 0);
        CHECK_EQ(mprotect(at, PAGE, Prot::read_write), 0);
        break;
      default: CHECK_EQ(mprotect(at, PAGE, Prot::read), 0); CHECK_EQ(mprotect(at, PAGE, Prot::read_write), 0);
    }
    area[page] = round;
    finished[page] = round;
  }
};

// Starts an LWP running `body` on `object` for each place of `lwps`, each once the one before it has begun, as
// `started` (a count that each LWP raises as it begins) says.
template <typename Object>
void start_in_turn(id_t (&lwps)[COUNTERS], void (*body)(void*), Object* object, const volatile int& started) {
  for (int n = 0; n < COUNTERS; n++) {
    lwps[n] = start_lwp(body, object);
    wait_until([&] { return started > n; });
  }
}

}  // namespace

TEST("a page that is replaced or made inaccessible while other LWPs fault on it never shows an older mapping's data") {
  catch_signal(SIGSEGV, [](int, siginfo_t*, ucontext_t*) { yield(); });
  const Mapping area{Replacement::PAGES};
  Replacement replacement{area};
  id_t readers[COUNTERS];
  start_in_turn(
      readers, [](void* argument) { static_cast<Replacement*>(argument)->read(); }, &replacement, replacement.readers);
  Random random{uint32_t(getpid())};
  for (uint32_t round = 1; round <= Replacement::ROUNDS; round++)
    replacement.replace(random.below(Replacement::PAGES), round);
  replacement.over = true;
  for (const id_t reader : readers) join_lwp(reader);
}

TEST("no store is lost to a fork, a change of protection or page size, a lock or a write-back") {
  catch_signal(SIGSEGV, [](int, siginfo_t*, ucontext_t*) { yield(); });
  for (const MapFlags flags :
       {PRIVATE_ZEROS, PRIVATE_ZEROS | MapFlags::no_reserve, SHARED_ZEROS, MapFlags::priv, MapFlags::shared}) {
    const ScratchFile file{PAGES};
    const Mapping area{PAGES, flags, Prot::read_write, has(flags, MapFlags::anon) ? -1 : file.fd};
    Contest contest{area};
    id_t counters[COUNTERS];
    start_in_turn(
        counters, [](void* argument) { static_cast<Contest*>(argument)->count(); }, &contest, contest.next_counter);
    Random random{uint32_t(getpid())};
    for (int step = 0; step < STEPS; step++) contest.meddle(random);
    contest.over = true;
    for (const id_t counter : counters) join_lwp(counter);
  }
}

// Each process maps a range, finds it zeroed, stamps every page and checks the stamps before it unmaps them all: the
// frames that one process's unmap gives back, in batches, are the next that the others' faults take.
TEST("frames that an unmap gives back come to other processes' faults zeroed, and keep nobody else's stores") {
  constexpr size_t PAGES = 150;  // more than two batches
  constexpr size_t LAST_WORD = PAGE / sizeof(uint32_t) - 1;
  constexpr uint32_t ROUNDS = 20;
  pid_t children[COUNTERS + 1];
  for (pid_t& child : children) {
    child = spawn([] {
      const uint32_t me = uint32_t(getpid()) << 16;
      for (uint32_t round = 1; round <= ROUNDS; round++) {
        const Mapping area{PAGES};
        const auto stamp = [&](size_t page) { return me | round << 8 | uint32_t(page); };
        for (size_t page = 0; page < PAGES; page++) {
          volatile uint32_t* words = &area[page];
          if (!CHECK(words[0] == 0 && words[LAST_WORD] == 0)) return;
          words[0] = stamp(page);
          words[LAST_WORD] = stamp(page);
        }
        for (size_t page = 0; page < PAGES; page++) {
          const volatile uint32_t* words = &area[page];
          if (!CHECK(words[0] == stamp(page) && words[LAST_WORD] == stamp(page))) return;
        }
      }
    });
  }
  for (const pid_t child : children) CHECK_EQ(wait_for(child), 0);
}
