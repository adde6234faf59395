// LWPs that count in memory while others change everything about it but its contents.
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

}  // namespace

TEST("no store is lost to a fork, a change of protection or page size, a lock or a write-back") {
  catch_signal(SIGSEGV, [](int, siginfo_t*, ucontext_t*) { yield(); });
  for (const MapFlags flags :
       {PRIVATE_ZEROS, PRIVATE_ZEROS | MapFlags::no_reserve, SHARED_ZEROS, MapFlags::priv, MapFlags::shared}) {
    const ScratchFile file{PAGES};
    const Mapping area{PAGES, flags, Prot::read_write, has(flags, MapFlags::anon) ? -1 : file.fd};
    Contest contest{area};
    id_t counters[COUNTERS];
    for (int n = 0; n < COUNTERS; n++) {
      counters[n] = start_lwp([](void* argument) { static_cast<Contest*>(argument)->count(); }, &contest);
      wait_until([&] { return contest.next_counter > n; });
    }
    Random random{uint32_t(getpid())};
    for (int step = 0; step < STEPS; step++) contest.meddle(random);
    contest.over = true;
    for (const id_t counter : counters) join_lwp(counter);
  }
}
