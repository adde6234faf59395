// Writers, a reader and a plumber on one stream at once. The modules check their perimeters for themselves.
#include "loop_stream.h"

namespace {

constexpr int WRITERS = 4;
constexpr uint32_t RECORDS = 4000;

struct Record {
  uint32_t writer;
  uint32_t number;
  char padding[56];
};

constexpr const char* ALL_KINDS[] = {"none", "queue", "pair", "module", "shared", "outer", "hot", "failing"};
constexpr const char* HOT_ONLY[] = {"hot"};

void write_records(int fd, uint32_t writer) {
  for (Record record{writer, 0, {}}; record.number < RECORDS; record.number++) {
    REQUIRE_EQ(write(fd, &record, sizeof record), sizeof record);
  }
}

// Now and then it dawdles, so that flow control reaches back to the writers.
void read_records(int fd) {
  uint32_t expected[WRITERS] = {};
  Record records[8];
  for (uint32_t total = 0, reads = 0; total < WRITERS * RECORDS; reads++) {
    const ssize_t size = read(fd, records, sizeof records);
    REQUIRE(size > 0 && size % sizeof(Record) == 0);
    for (size_t i = 0; i < size / sizeof(Record); i++, total++) {
      REQUIRE_EQ(records[i].number, expected[records[i].writer]++);
    }
    if (reads % 200 == 0) sleep_ms(10);
  }
}

// Until there is something to read on `stop`.
template <size_t N>
void plumb(int fd, const Stream& stop, const char* const (&kinds)[N], uint32_t seed) {
  for (int depth = 0; !any(stop.events(PollEvents::input));) {
    seed = seed * 1103515245 + 12345;
    if (depth == 4 || (depth > 0 && (seed >> 16) % 2 == 0)) {
      REQUIRE_EQ(ioctl(fd, I_POP), 0);
      depth--;
    } else {
      const char* kind = kinds[(seed >> 20) % N];
      const bool fails = strcmp(kind, "failing") == 0;
      REQUIRE_EQ(ioctl(fd, I_PUSH, kind), fails ? -ENOEXEC : 0, kind);
      depth += !fails;
    }
  }
}

template <size_t N>
void exercise(int in, int out, const char* const (&kinds)[N]) {
  Pipe stop;
  pid_t children[WRITERS + 2];
  for (int i = 0; i < WRITERS; i++) children[i] = spawn([=] { write_records(in, i); });
  children[WRITERS] = spawn([&] { plumb(in, stop.far, kinds, getpid()); });
  children[WRITERS + 1] = spawn([&] {
    // On a stream of its own, unless there is a second end: the modules' shared perimeters are then busy elsewhere.
    Loop elsewhere{5};
    plumb(in != out ? out : elsewhere, stop.far, kinds, getpid());
  });
  read_records(out);
  stop.near.put("stop");
  for (const pid_t child : children) CHECK_EQ(wait_for(child), 0);
}

// With tasks, and then with none to be had. No queue or head is left over.
template <typename Body>
void both_ways(Body body) {
  Loop control{4};
  const int pairs = control.count(Counter::queue_pairs);
  const int heads = control.count(Counter::heads);
  for (const int fail : {0, 1}) {
    control.set(Option::fail_dispatch, fail);
    body();
  }
  control.set(Option::fail_dispatch, 0);
  CHECK_EQ(control.count(Counter::queue_pairs), pairs);
  CHECK_EQ(control.count(Counter::heads), heads);
}

constexpr int SHARED_PIPES = 6;
constexpr int PASSERS = 4;
constexpr int PASSES = 2000;

bool is_accepted(int result) { return result == 0 || result == -ELOOP || result == -EAGAIN; }

// Sends ends of the shared pipes, and of pipes of its own, into the shared ones; takes them out and sends them on;
// flushes; closes. A cycle of pipes that carry each other must never form, however the processes race.
void pass_at_random(const Pipe (&shared)[SHARED_PIPES], uint32_t seed) {
  for (int pass = 0; pass < PASSES; pass++) {
    seed = seed * 1103515245 + 12345;
    const uint32_t choice = seed >> 8;
    const Pipe& into = shared[choice % SHARED_PIPES];
    const Pipe& other = shared[choice / SHARED_PIPES % SHARED_PIPES];
    const int end = (choice & 0x1000) != 0 ? other.near.fd : other.far.fd;
    switch (choice >> 16 & 3) {
      case 0: CHECK(is_accepted(ioctl(into.near, I_SENDFD, end))); break;
      case 1: {
        const Pipe own;
        CHECK(is_accepted(ioctl(into.near, I_SENDFD, own.far.fd)));
        CHECK(is_accepted(ioctl(own.near, I_SENDFD, end)));
        break;
      }
      case 2: {
        strrecvfd taken;
        if (ioctl(into.far, I_RECVFD, &taken) != 0) break;
        CHECK(is_accepted(ioctl(other.near, I_SENDFD, taken.fd)));
        close(taken.fd);
        break;
      }
      case 3: CHECK_EQ(ioctl(into.far, I_FLUSH, FLUSHR), 0); break;
    }
  }
}

}  // namespace

TEST("pipes that pass each other about on every processor at once all close in the end") {
  Loop watcher;
  const Census before = census(watcher);
  for (const int fail : {0, 1}) {
    watcher.set(Option::fail_dispatch, fail);
    {
      const Pipe shared[SHARED_PIPES];
      for (const Pipe& pipe : shared) pipe.far.stop_blocking();
      pid_t passers[PASSERS];
      for (int n = 0; n < PASSERS; n++) passers[n] = spawn([&, n] { pass_at_random(shared, n * 7919 + fail); });
      for (const pid_t passer : passers) CHECK_EQ(wait_for(passer), 0);
    }
    check_census_returns(watcher, before, fail ? "with failing dispatch" : "");
  }
  watcher.set(Option::fail_dispatch, 0);
}

TEST("a device loses and reorders nothing while modules of every kind come and go") {
  both_ways([] {
    Loop loop;
    exercise(loop, loop, ALL_KINDS);
  });
}

TEST("nor does one that is plumbed without being stopped") {
  both_ways([] {
    Loop loop;
    exercise(loop, loop, HOT_ONLY);
  });
}

TEST("nor does one whose buffers keep running out") {
  Loop loop;
  loop.set(Option::starve_all, 53);
  exercise(loop, loop, ALL_KINDS);
  loop.set(Option::starve_all, 0);
}

TEST("nor does a pipe that is plumbed at both ends") {
  both_ways([] {
    Pipe pipe;
    exercise(pipe.near, pipe.far, ALL_KINDS);
  });
}

TEST("both ends of a pipe can be closed at once") {
  both_ways([] {
    for (int round = 0; round < 100; round++) {
      Pipe pipe;
      ioctl(pipe.near, I_PUSH, ALL_KINDS[round % 7]);
      const pid_t child = spawn([&] {
        pipe.near.close_now();
        pipe.far.put("ready");
      });
      pipe.far.close_now();
      pipe.near.get(1);
      pipe.near.close_now();
      CHECK_EQ(wait_for(child), 0);
    }
  });
}

// What is on its way when a link goes is lost, so here it is enough that nothing hangs or leaks.
TEST("a stream is linked and unlinked while data runs through it") {
  both_ways([] {
    Loop upper;
    Loop lower{0, O_NONBLOCK, LOOP2_MAJOR};
    ioctl(lower, I_PUSH, "pair");
    const pid_t children[] = {
        spawn([&] {
          for (;;) upper.put("record");
        }),
        spawn([&] {
          for (;;) upper.get();
        }),
    };
    for (int round = 0; round < 200; round++) {
      const int id = ioctl(upper, I_LINK, lower.fd);
      CHECK(id > 0 && ioctl(upper, I_UNLINK, id) == 0);
      CHECK_EQ(ioctl(lower, I_FLUSH, FLUSHRW), 0);
    }
    for (const pid_t child : children) CHECK(kill(child, SIGKILL) == 0 && wait_for(child) == SIGKILL);
    upper.stop_blocking();
  });
}

TEST("a link never starts in the middle of a push or a pop") {
  both_ways([] {
    Loop upper;
    Loop lower{0, 0, LOOP2_MAJOR};
    const pid_t plumber = spawn([&] {
      for (;; sleep_ms(1)) ioctl(lower, I_PUSH, "queue"), ioctl(lower, I_POP);
    });
    for (int round = 0; round < 1000; round++) {
      const int id = ioctl(upper, I_LINK, lower.fd);
      CHECK(id == -EINVAL || ioctl(upper, I_UNLINK, id) == 0);
    }
    CHECK(kill(plumber, SIGKILL) == 0 && wait_for(plumber) == SIGKILL);
    CHECK_EQ(lower.put("whole"), 5);
    CHECK_TEXT(lower.get(), "whole");
  });
}
