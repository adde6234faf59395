// A process's translations as the other processors see them.
#include <user/lib/lwp.h>
#include <user/lib/scheduling.h>

#include "mapping.h"

namespace {

constexpr int OTHERS = 3;

volatile uint32_t* shared_word;
volatile uint32_t* latest;  // shared with the children
volatile bool finished;

void read_generations(void*) {
  while (!finished) {
    const uint32_t announced = *latest;
    if (!CHECK_GE(uint32_t{*shared_word}, announced)) return;
  }
}

// One way of taking a page from a process, and of giving it back.
struct Withdrawal {
  const char* name;
  bool store;  // what it refuses; otherwise a load
  void (*take)(char* page);
  void (*give)(char* page);
};

constexpr Withdrawal WITHDRAWALS[] = {
    {"unmapped", false, [](char* page) { CHECK_EQ(munmap(page, PAGE), 0); },
     [](char* page) {
       CHECK_EQ(mmap(page, PAGE, Prot::read_write, MapFlags::priv | MapFlags::anon | MapFlags::fixed),
                reinterpret_cast<intptr_t>(page));
     }},
    {"made read-only", true, [](char* page) { CHECK_EQ(mprotect(page, PAGE, Prot::read), 0); },
     [](char* page) { CHECK_EQ(mprotect(page, PAGE, Prot::read_write), 0); }},
};

constexpr uint32_t ROUNDS_EACH = 100;  // of each way

// Between the LWP that withdraws the page and those that watch it from the other processors. Rounds count from 1.
struct Watch {
  const Withdrawal* way;
  char* page;
  volatile uint32_t given;  // the round whose page is in place; past the last, the end
  volatile uint32_t taken;  // the round whose withdrawal has returned
  volatile uint32_t reached[OTHERS];
  volatile uint32_t refused[OTHERS];
} watch;

// A refused access sets %g1 and goes on after the instruction.
void skip_refused_access(int, siginfo_t*, ucontext_t* context) {
  uint32_t* registers = context->uc_mcontext.gregs;
  registers[GREG_G1] = 1;
  registers[GREG_PC] = registers[GREG_NPC];
  registers[GREG_NPC] += 4;
}

bool refused_access(char* page, bool store) {
  uint32_t refused, loaded;
  if (store) {
    asm volatile("mov 0, %%g1\n\tst %%g0, [%1]\n\tmov %%g1, %0" : "=r"(refused) : "r"(page) : "g1", "memory");
  } else {
    asm volatile("mov 0, %%g1\n\tld [%2], %1\n\tmov %%g1, %0"
                 : "=r"(refused), "=&r"(loaded)
                 : "r"(page)
                 : "g1", "memory");
  }
  return refused != 0;
}

// Reaches the page again and again while it is given; once its withdrawal has returned, it must be refused.
void watch_page(void* argument) {
  const int me = int(reinterpret_cast<intptr_t>(argument));
  CHECK_EQ(processor_bind(idtype_t::lwpid, P_MYID, me + 1), 0);
  bool failed = false;
  for (uint32_t round; (round = watch.given) <= ROUNDS_EACH;) {
    if (watch.refused[me] == round) continue;
    const uint32_t taken = watch.taken;
    if (refused_access(watch.page, watch.way->store)) {
      watch.refused[me] = round;
    } else if (taken != round) {
      watch.reached[me] = round;
    } else {
      // Reached after the withdrawal returned, through a stale translation: reported once, and the rounds go on.
      if (!failed) CHECK_NE(taken, round, watch.way->name);
      failed = true;
      watch.refused[me] = round;
    }
  }
}

void await_all(const volatile uint32_t (&marks)[OTHERS], uint32_t round) {
  for (const volatile uint32_t& mark : marks) {
    while (mark != round) continue;
  }
}

}  // namespace

TEST("no LWP goes on reading a page that has been replaced by its copy after a fork") {
  shared_word = reinterpret_cast<uint32_t*>(anonymous(1));
  latest = reinterpret_cast<uint32_t*>(mmap(nullptr, PAGE, Prot::read_write, MapFlags::shared | MapFlags::anon));
  id_t readers[OTHERS];
  constexpr uint32_t ROUNDS = 100;
  for (id_t& reader : readers) reader = start_lwp(read_generations);
  // The child keeps the old page until after the store, so a stale translation would show the last round's number.
  for (uint32_t round = 1; round <= ROUNDS; round++) {
    const pid_t child = fork1([=] {
      while (*latest != round) yield();
      CHECK_EQ(uint32_t{*shared_word}, round - 1);
    });
    *shared_word = round;
    *latest = round;
    CHECK_EQ(wait_for(child), 0);
  }
  finished = true;
  for (id_t reader : readers) join_lwp(reader);
}

// Each watcher has a processor of its own, and keeps the page's translation in use there until it is refused.
TEST("a page unmapped or made read-only is refused at once to LWPs running on the other processors") {
  catch_signal(SIGSEGV, skip_refused_access);
  CHECK_EQ(processor_bind(idtype_t::lwpid, P_MYID, 0), 0);
  for (const Withdrawal& way : WITHDRAWALS) {
    watch = {.way = &way, .page = anonymous(1), .given = 1};
    id_t watchers[OTHERS];
    for (int i = 0; i < OTHERS; i++) watchers[i] = start_lwp(watch_page, reinterpret_cast<void*>(intptr_t{i}));
    for (uint32_t round = 1; round <= ROUNDS_EACH; round++) {
      await_all(watch.reached, round);
      way.take(watch.page);
      watch.taken = round;
      await_all(watch.refused, round);
      way.give(watch.page);
      watch.given = round + 1;
    }
    for (id_t watcher : watchers) join_lwp(watcher);
    CHECK_EQ(munmap(watch.page, PAGE), 0);
  }
  set_disposition(SIGSEGV, SIG_DFL);
  CHECK_EQ(processor_bind(idtype_t::lwpid, P_MYID, BIND_NONE), 0);
}

namespace {

constexpr processorid_t PROCESSORS = OTHERS + 1;
constexpr uint32_t SUCCESSORS = 20;  // on each processor, in each way
auto* const PLACE = reinterpret_cast<volatile uint32_t*>(0x48000000);

void bind_to(processorid_t id) { CHECK_EQ(processor_bind(idtype_t::lwpid, P_MYID, id), 0); }

// Maps a fresh page at PLACE and marks it. It must read as zeros: a translation of PLACE that another process left in
// this processor's TLB would show that process's mark.
void map_fresh_and_mark(uint32_t mark, const char* way) {
  void* place = const_cast<uint32_t*>(PLACE);
  CHECK_EQ(mmap(place, PAGE, Prot::read_write, MapFlags::priv | MapFlags::anon | MapFlags::fixed),
           reinterpret_cast<intptr_t>(place), way);
  CHECK_EQ(uint32_t{*PLACE}, 0u, way);
  *PLACE = mark;
}

// How the process that had PLACE gives way to the one that maps it next, on the same processor.
struct Succession {
  const char* name;
  bool parent_follows;  // the parent runs there and maps PLACE after its child; else the next child does
  bool child_waits;     // the child is alive, blocked, while its parent maps PLACE
  bool child_moves;     // the child goes on to the next processor to exit, and leaves its space lent to an idle one
};

constexpr Succession SUCCESSIONS[] = {
    {"the parent, after its child exited there", true, false, false},
    {"the parent, while its child waits there", true, true, false},
    {"the next child, after the last exited there", false, false, false},
    {"the next child, after the last moved on and exited", false, false, true},
};

}  // namespace

// The freed space's record is the next one's, most often, and each processor runs in one context of its own.
TEST("a process never reaches a page that another process had at the same address on its processor") {
  for (const Succession& way : SUCCESSIONS) {
    for (processorid_t there = 0; there < PROCESSORS; there++) {
      bind_to(way.parent_follows ? there : (there + 2) % PROCESSORS);
      for (uint32_t round = 1; round <= SUCCESSORS; round++) {
        int mapped[2], answered[2];
        CHECK_EQ(pipe(mapped), 0);
        CHECK_EQ(pipe(answered), 0);
        char signal;
        const pid_t child = fork1([&] {
          bind_to(there);
          map_fresh_and_mark(round, way.name);
          if (way.child_waits) {
            write(mapped[1], "m", 1);
            read(answered[0], &signal, 1);
            CHECK_EQ(uint32_t{*PLACE}, round, way.name);  // the parent's page is not the child's either
          }
          if (way.child_moves) bind_to((there + 1) % PROCESSORS);
        });
        if (way.child_waits) {
          CHECK_EQ(read(mapped[0], &signal, 1), 1);
          map_fresh_and_mark(~round, way.name);
          write(answered[1], "a", 1);
        }
        CHECK_EQ(wait_for(child), 0, way.name);
        if (way.parent_follows && !way.child_waits) map_fresh_and_mark(~round, way.name);
        CHECK_EQ(munmap(const_cast<uint32_t*>(PLACE), PAGE), 0);
        for (const int fd : {mapped[0], mapped[1], answered[0], answered[1]}) close(fd);
      }
    }
  }
  bind_to(BIND_NONE);
}
