// A 32 MB machine that pages more than its page daemon can keep up with. The swapper takes out the LWPs that have
// slept long, and brings them back whole when they wake, while the processes that run go on paging.
#include <abi/system.h>

#include "swapping.h"

namespace {

constexpr size_t SLEEPER_PAGES = 4 * MEGABYTE_PAGES;
constexpr size_t RUNNER_PAGES = 28 * MEGABYTE_PAGES;  // more than memory holds
constexpr uint32_t STACK_WORDS = 1000;

int own_swaps() {
  rusage usage;
  CHECK_EQ(syscall(SYS_rusagesys, RUSAGE_GET, &usage), 0);
  return usage.ru_nswap;
}

// Marks its pages and the words of its stack as its own, sleeps until a signal, and checks every one of them.
void sleep_marked() {
  const uint32_t mark = getpid() << 16;
  const Mapping own{SLEEPER_PAGES};
  volatile uint32_t on_stack[STACK_WORDS];
  for (uint32_t i = 0; i < STACK_WORDS; i++) on_stack[i] = mark + i;
  fill(own, mark);
  CHECK_EQ(syscall(SYS_pause), -EINTR);
  holds(own, mark);
  for (uint32_t i = 0; i < STACK_WORDS; i++) CHECK_EQ(on_stack[i], mark + i);
}

// Goes round its memory, checking a page at a time, until it is told to finish.
void page_marked(const Mapping& finish) {
  const uint32_t mark = getpid() << 16;
  const Mapping own{RUNNER_PAGES};
  fill(own, mark);
  for (size_t page = 0; finish[0] == 0; page = (page + 1) % RUNNER_PAGES) {
    if (!CHECK_EQ(own[page], mark + page)) return;
  }
}

}  // namespace

TEST("sleepers are swapped out under real paging, and wake with every page and stack word as they left them") {
  REQUIRE_EQ(change_swap(SwapCommand::add, FIRST_DISK), 0);
  const Mapping finish{1, SHARED_ZEROS};
  catch_signal(SIGUSR1, [](int, siginfo_t*, ucontext_t*) {});

  pid_t sleepers[3];
  for (pid_t& sleeper : sleepers) {
    sleeper = spawn([] {
      sleep_marked();
      CHECK_GE(own_swaps(), 1);
    });
  }
  pid_t runners[2];
  for (pid_t& runner : runners) {
    runner = spawn([&] { page_marked(finish); });
  }

  wait_until([&] {
    for (const pid_t sleeper : sleepers) {
      if (probe(Probe::lwps_out, 0, sleeper) != 1) return false;
    }
    return true;
  });
  // They come back while the others still page.
  for (const pid_t sleeper : sleepers) kill(sleeper, SIGUSR1);
  for (const pid_t sleeper : sleepers) CHECK_EQ(wait_for(sleeper), 0);
  finish[0] = 1;
  for (const pid_t runner : runners) CHECK_EQ(wait_for(runner), 0);
}
