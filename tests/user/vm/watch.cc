// Watchpoints, set on the process itself by a module that stands in for a debugger.
#include <abi/core.h>
#include <user/lib/files.h>
#include <user/lib/lwp.h>
#include <user/lib/synch.h>

#include "support.h"

namespace {

constexpr int READ_HIT = 3, WRITE_HIT = 4, EXEC_HIT = 5;

struct Hits {
  int count;
  int code;
  void* addr;
  uint32_t word;  // what `observed` held then
};
volatile Hits hits;
volatile uint32_t* observed;

// Counts hits for a scope. One that traps before its access ends the watch, so that the access can be made.
struct Watch {
  Watch(const volatile void* addr, size_t length, uint32_t kind) {
    hits.count = 0;
    observed = nullptr;
    catch_signal(SIGTRAP, [](int, siginfo_t* info, ucontext_t*) {
      hits.count = hits.count + 1;
      hits.code = info->si_code;
      hits.addr = info->fault.addr;
      if (info->fault.trapno == 0) probe(Probe::unwatch_all);
      if (observed != nullptr) hits.word = *observed;
    });
    probe(Probe::watch, addr, length, kind);
  }
  ~Watch() { probe(Probe::unwatch_all); }
};

[[gnu::noinline]] int descend(int depth) {
  volatile int here = depth;
  return depth == 0 ? 0 : descend(depth - 1) + here;
}

// On a page of its own: branches of every sort, and a system call. Returns 3 more than getpid.
extern "C" int winding_path();
extern "C" char winding_path_end[];
asm(R"(
  .section .text.winding, "ax"
  .align 4096
winding_path:
  mov 20, %g1
  ta 8
  ba,a 1f
  unimp
1:cmp %o0, %o0
  bne,a 2f
   add %o0, 100, %o0
  be,a 2f
   add %o0, 1, %o0
  unimp
2:ba 3f
   add %o0, 1, %o0
  unimp
3:retl
winding_path_end:
   add %o0, 1, %o0
  .align 4096
  .previous
)");

}  // namespace

TEST("a store is reported before or after it happens, and its neighbours never") {
  const Mapping area{1};
  auto* words = reinterpret_cast<volatile uint32_t*>(area.at());
  for (const uint32_t when : {0u, uint32_t{WATCH_AFTER}}) {
    words[2] = 1;
    const Watch watch{&words[2], 4, WATCH_WRITE | when};
    observed = &words[2];
    words[1] = words[2];
    words[3] = 5;
    CHECK_EQ(hits.count, 0);
    words[2] = 2;
    CHECK(hits.count == 1 && hits.code == WRITE_HIT && hits.addr == &words[2]);
    CHECK_EQ(hits.word, when != 0 ? 2 : 1);
    CHECK(words[1] == 1 && words[2] == 2 && words[3] == 5);
  }
}

TEST("the kernel's copies hit watchpoints too") {
  const Mapping area{2};
  char* const edge = area.at(1);
  int ends[2];
  REQUIRE_EQ(pipe(ends), 0);
  write(ends[1], "0123456789abcdefghijklmnopqrstuv", 32);
  {
    const Watch watch{edge + 4, 4, WATCH_WRITE};
    CHECK_EQ(read(ends[0], edge - 8, 12), 12);
    CHECK_EQ(hits.count, 0);
    edge[0] = 0;
    CHECK_EQ(read(ends[0], edge - 8, 16), -EFAULT);
    CHECK(hits.count == 1 && hits.code == WRITE_HIT && hits.addr == edge + 4);
    CHECK(edge[0] == 'k' && edge[4] == 0);
  }
  close(ends[0]);
  close(ends[1]);

  strcpy(edge - 2, "/tmp");
  {
    const Watch watch{edge + 3, 1, WATCH_READ | WATCH_AFTER};
    CHECK_EQ(chdir(edge - 2), 0);  // the name ends just before it
    edge[2] = '/';
    CHECK_EQ(chdir(edge - 2), -EFAULT);
    CHECK(hits.count == 1 && hits.code == READ_HIT);
  }
  {
    // A name that does not end within the limit is too long, though the copy runs through a watched page.
    memset(area.at(0), 'a', 2 * PAGE - 1);
    const Watch watch{edge + PAGE - 8, 4, WATCH_WRITE};
    CHECK_EQ(chdir(edge - 100), -ENAMETOOLONG);
    CHECK_EQ(hits.count, 0);
  }

  // A string going out stops short of the watched byte.
  const char pattern[] = "core.%p";
  REQUIRE_EQ(syscall(SYS_corectl, CoreCommand::set_process_pattern, pattern, sizeof pattern, getpid()), 0);
  const auto get_pattern = [&] {
    return syscall(SYS_corectl, CoreCommand::get_process_pattern, edge - 3, 16, getpid());
  };
  memset(edge - 3, '-', 8);
  const Watch watch{edge + 5, 1, WATCH_WRITE};
  CHECK_EQ(get_pattern(), 0);
  CHECK(hits.count == 0 && strcmp(edge - 3, pattern) == 0);
  memset(edge - 3, '-', 8);
  probe(Probe::unwatch_all);
  probe(Probe::watch, edge + 3, 1, WATCH_WRITE);
  CHECK_EQ(get_pattern(), -EFAULT);
  CHECK(hits.count == 1 && hits.code == WRITE_HIT && hits.addr == edge + 3);
  CHECK(memcmp(edge - 3, "core.%-", 7) == 0);
}

// A read of a file moves it a page at a time, and only into a watched page does it copy piece by piece.
TEST("a read of a file over several pages stops at a watched word in the last of them") {
  constexpr size_t PAGES = 3, WATCHED = 2 * PAGE + 100;
  static char contents[PAGES * PAGE];
  for (size_t at = 0; at < sizeof contents; at++) contents[at] = char(at * 7 + 1);
  const int fd = open("/tmp/watched-read", O_RDWR | O_CREAT, 0600);
  REQUIRE(fd >= 0);
  REQUIRE_EQ(write(fd, contents, sizeof contents), ssize_t(sizeof contents));
  const Mapping area{PAGES};
  memset(area.at(), '-', PAGES * PAGE);
  {
    const Watch watch{area.at() + WATCHED, 4, WATCH_WRITE};
    CHECK_EQ(pread(fd, area.at(), PAGES * PAGE, 0), -EFAULT);
    CHECK(hits.count == 1 && hits.code == WRITE_HIT && hits.addr == area.at() + WATCHED);
    CHECK(memcmp(area.at(), contents, WATCHED) == 0 && area.at()[WATCHED] == '-');
  }
  CHECK_EQ(pread(fd, area.at(), PAGES * PAGE, 0), ssize_t(PAGES * PAGE));
  CHECK(memcmp(area.at(), contents, sizeof contents) == 0);
  close(fd);
  unlink("/tmp/watched-read");
}

TEST("so do its fetches and stores of single items, which fail if the signal cannot be taken") {
  const Mapping area{1};
  auto* items = reinterpret_cast<volatile uint64_t*>(area.at());
  // Each width's increment meets the last byte of the same word.
  const auto increment_each_width = [&] {
    items[0] = 0;
    for (const size_t size : {1, 2, 4, 8}) CHECK_EQ(probe(Probe::increment, area.at() + 8 - size, size), 0);
    return items[0] == 4;
  };
  CHECK(increment_each_width(), "with nothing watched");
  const Watch watch{&items[1], sizeof items[1], WATCH_READ | WATCH_AFTER};
  CHECK(increment_each_width() && hits.count == 0);
  CHECK_EQ(probe(Probe::increment, &items[1], 2), -EFAULT);
  CHECK(hits.count == 1 && hits.code == READ_HIT);
  set_disposition(SIGTRAP, SIG_IGN);
  CHECK_EQ(probe(Probe::increment, &items[1], 4), -EFAULT);
}

TEST("a debugger that traces hits decides what becomes of each") {
  const struct {
    const char* name;
    uint32_t when;
    Answer answer;
    bool completes;
    int signals;
  } rows[] = {
      {"delivered", WATCH_AFTER, Answer::deliver, false, 1},
      {"dismissed", WATCH_AFTER, Answer::dismiss, true, 0},
      {"aborted", WATCH_AFTER, Answer::dismiss_and_abort, false, 0},
      {"no longer watched", 0, Answer::dismiss_and_unwatch, true, 0},
  };
  const Mapping area{1};
  for (const auto& row : rows) {
    for (const bool by_kernel : {true, false}) {
      if (!by_kernel && row.answer == Answer::dismiss_and_abort) continue;
      const pid_t child = spawn([&] {
        int ends[2];
        REQUIRE_EQ(pipe(ends), 0);
        write(ends[1], "0123456789abcdef", 16);
        const Watch watch{area.at() + 8, 4, WATCH_WRITE | row.when};
        probe(Probe::trace_hits);
        if (by_kernel) {
          CHECK_EQ(read(ends[0], area.at(), 16), row.completes ? 16 : -EFAULT, row.name);
          CHECK_EQ(area.at()[15], row.completes ? 'f' : 0, row.name);
        } else {
          static_cast<volatile char*>(area.at())[8] = '8';
        }
        CHECK(area.at()[8] == '8' && hits.count == row.signals, row.name);
      });
      int code;
      wait_until([&] { return (code = probe(Probe::answer_stop, 0, child, row.answer)) != 0; });
      CHECK_EQ(code, WRITE_HIT, row.name);
      CHECK_EQ(wait_for(child), 0, row.name);
    }
  }
}

TEST("a variable on the stack can be watched while register windows and signals use its page") {
  volatile int local = 0;
  const Watch watch{&local, sizeof local, WATCH_READ | WATCH_WRITE | WATCH_AFTER};
  CHECK_EQ(descend(20), 210);
  CHECK_EQ(hits.count, 0);
  local = 1;
  CHECK(hits.count == 1 && hits.code == WRITE_HIT && hits.addr == &local);
}

TEST("a robust mutex on a watched page is still passed on when its owner exits or unmaps it") {
  for (const bool unmaps : {false, true}) {
    const Mapping area{1, SHARED_ZEROS};
    auto* mutex = reinterpret_cast<lwp_mutex_t*>(area.at());
    CHECK_EQ(mutex_init(mutex, UserMutexType::shared | UserMutexType::robust), 0);
    in_child([&] {
      probe(Probe::watch, area.at() + PAGE / 2, 4, WATCH_WRITE);
      CHECK_EQ(mutex_lock(mutex), 0);
      if (unmaps) munmap(area.at(), PAGE);
    });
    CHECK_EQ(mutex_trylock(mutex), unmaps ? -ELOCKUNMAPPED : -EOWNERDEAD);
  }
}

TEST("code on a watched page is stepped through whatever it does") {
  const Watch watch{winding_path_end, 4, WATCH_EXEC | WATCH_AFTER};
  CHECK_EQ(winding_path(), getpid() + 3);
  CHECK(hits.count == 1 && hits.code == EXEC_HIT && hits.addr == winding_path_end);
}

TEST("a watch outlasts a change of protection, and a child is not watched") {
  skip_faults();
  const Mapping area{16};
  set_page_size(PageSizeUse::range, LARGE_PAGE, area.at(), area.size());
  const Watch watch{area.at(3), 4, WATCH_WRITE | WATCH_AFTER};
  CHECK_EQ(mprotect(area.at(), area.size(), Prot::read), 0);
  CHECK_EQ(try_store(area.at(3) + 8, 1), Outcome::denied);
  CHECK_EQ(mprotect(area.at(), area.size(), Prot::read_write), 0);
  in_child([&] {
    area[3] = 1;
    CHECK_EQ(hits.count, 0);
  });
  area[3] = 2;
  CHECK_EQ(hits.count, 1);
}

TEST("no LWP slips through a page that another has open") {
  struct Shared {
    lwp_mutex_t mutex;
    volatile uint32_t watched;
    volatile uint32_t counter;
  };
  constexpr int ROUNDS = 100;
  const Mapping area{1};
  auto* shared = reinterpret_cast<Shared*>(area.at());
  const Watch watch{&shared->watched, 4, WATCH_WRITE | WATCH_AFTER};

  const auto work = [](void* argument) {
    auto* s = static_cast<Shared*>(argument);
    for (int round = 0; round < ROUNDS; round++) {
      while (mutex_lock(&s->mutex) != 0) {
      }
      s->counter = s->counter + 1;
      s->watched = round;
      mutex_unlock(&s->mutex);
    }
  };
  const id_t others[] = {start_lwp(work, shared), start_lwp(work, shared)};
  work(shared);
  for (const id_t lwp : others) join_lwp(lwp);
  CHECK_EQ(shared->counter, 3 * ROUNDS);
  CHECK_EQ(hits.count, 3 * ROUNDS);
}

TEST("a vfork child is not watched, and its parent is again afterwards") {
  const Mapping area{1};
  auto* const word = reinterpret_cast<volatile uint32_t*>(area.at());
  const Watch watch{word, sizeof *word, WATCH_WRITE | WATCH_AFTER};
  const pid_t child = vfork();
  if (child == 0) {
    *word = 0;
    exit(hits.count);
  }
  CHECK_EQ(wait_for(child), 0);
  *word = 1;
  CHECK_EQ(hits.count, 1);
}
