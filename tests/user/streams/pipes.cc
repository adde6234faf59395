// Pipes and named FIFOs.
#include <user/lib/lwp.h>

#include "loop_stream.h"

namespace {

// Exercises pipes and named FIFOs: data both ways, what one side sees when the other closes,
// flushes, and open files sent inside messages with I_SENDFD. Where a sleep or a race matters, a
// spawned child works on its own copies of the descriptors, so an end closes only when parent and
// child have both let go of it. Streams that carried each other in a circle would keep each other
// open, so the send that completes one must fail with -ELOOP. Tests that leave carried files
// behind compare a census of the system's streams and files before and after.
constexpr char FIFO[] = "/tmp/fifo";

void make_fifo() {
  // An earlier test may have left the path, on which mknod would fail; that there is nothing to
  // remove is no error here.
  unlink(FIFO);
  CHECK_EQ(syscall(SYS_mknod, FIFO, S_IFIFO | 0666, 0), 0);
}

}  // namespace

TEST("a pipe runs both ways, and a closed end shows as end of file and SIGPIPE") {
  Awaited broken{SIGPIPE};
  Pipe pipe;
  CHECK(pipe.near.put("there") == 5 && pipe.far.put("back") == 4 && pipe.near.put("") == 0);
  CHECK_TEXT(pipe.near.get(), "back");
  CHECK_EQ(lseek(pipe.near, 0, SEEK_SET), -ESPIPE);
  CHECK_EQ(ioctl(pipe.near, 0x4cff), -EINVAL);

  pipe.near.close_now();
  // Output is asked for but not reported, as nothing can be written to a closed peer; input still
  // is, because "there" has not been read yet.
  CHECK_EQ(pipe.far.events(PollEvents::input | PollEvents::output), PollEvents::input | PollEvents::hangup);
  CHECK_TEXT(pipe.far.get(), "there");
  CHECK_TEXT(pipe.far.get(), "");
  CHECK(pipe.far.put("x") == -EPIPE && broken.came());
  // The signal of the write above was already collected, so a signal here could only be a new one.
  // A putpmsg without MSG_XPG4 reports the closed peer by -ENXIO alone.
  CHECK(send(pipe.far, "P", nullptr) == -ENXIO && !broken.came());
  CHECK(send(pipe.far, "P", nullptr, 0, MSG_BAND | MSG_XPG4) == -EPIPE && broken.came());
}

TEST("a writer gets SIGPIPE when the reader goes, whether it is waiting for room or between messages") {
  for (int round = 0; round < 20; round++) {
    Pipe pipe;
    const pid_t writer = spawn([&] {
      static char plenty[256 * 1024];
      set_disposition(SIGPIPE, SIG_DFL);
      // The child's copy of the reading end would otherwise keep the pipe open after the parent's
      // close, and the write would never fail.
      pipe.far.close_now();
      write(pipe.near, plenty, sizeof plenty);
    });
    // The last round reads 1 + 19 * 8192 = 155649 of the 262144 bytes, so there is always a rest
    // that the reader has not taken when it goes.
    skip(pipe.far, 1 + round * 8192);
    // Time for the writer to fill the pipe and fall asleep for room; in the other rounds the close
    // follows the read at once.
    if (round == 0) sleep_ms(50);
    pipe.far.close_now();
    CHECK_EQ(wait_for(writer), SIGPIPE);
  }
}

TEST("a poller asleep on one end of a pipe wakes at the close of the other, or finds it closed") {
  for (int round = 0; round < 10; round++) {
    Pipe pipe;
    const pid_t closer = spawn([&] {
      sleep_ms(round * 10);
      pipe.near.close_now();
    });
    // The child's copy is now the last, so its close, after 0 to 90 ms, is the one that hangs up.
    // The long timeout turns a lost wakeup into a failed check instead of a test that never ends.
    pipe.near.close_now();
    REQUIRE(has(pipe.far.events(PollEvents::input, 60'000), PollEvents::hangup));
    CHECK_EQ(wait_for(closer), 0);
  }
}

TEST("what a pipe's modules still hold arrives before the end of the file") {
  Pipe pipe;
  ioctl(pipe.near, I_PUSH, "pair");
  pipe.near.stop_blocking();
  const int total = fill(pipe.near);
  const pid_t reader = spawn([&] {
    pipe.near.close_now();
    pipe.far.put("closed");
    // Leaves the parent time to close its end while the data that filled the pipe is still unread.
    // The end of file may come only after exactly `total` bytes.
    sleep_ms(100);
    skip(pipe.far, total);
    CHECK_TEXT(pipe.far.get(), "");
  });
  // The read below must sleep until "closed" arrives. If it returned at once, the parent could
  // close first, and the child's copy would still hold the end open.
  fcntl(pipe.near, FcntlCommand::set_flags, 0);
  pipe.near.get();
  pipe.near.close_now();
  CHECK_EQ(wait_for(reader), 0);
}

TEST("each end of a pipe flushes its own sides") {
  Pipe pipe;
  // FLUSHR on the near end drops "r" and leaves "w" at the far end. That "w" stays into the next
  // round, where FLUSHW drops it together with the new one and "r" stays; FLUSHRW then empties
  // both ends.
  for (const FlushFlags which : {FLUSHR, FLUSHW, FLUSHRW}) {
    pipe.near.put("w");
    pipe.far.put("r");
    CHECK_EQ(ioctl(pipe.near, I_FLUSH, which), 0);
    CHECK_EQ(any(pipe.near.events(PollEvents::input)), !has(which, FLUSHR));
    CHECK_EQ(any(pipe.far.events(PollEvents::input)), !has(which, FLUSHW));
  }
}

// Three LWPs keep asking for the status, the poll events and the count of unread bytes of the descriptors of a pipe,
// while the main one closes them, each end's last descriptor in turn the first to go and the last.
TEST("a pipe end's status, poll events and ioctls race the close of it and of its peer, and answer soundly") {
  constexpr int ROUNDS = 600;
  constexpr int WRITTEN = 4;
  struct Race {
    volatile int fds[3];  // near, far, and a second descriptor of far
    volatile bool over;
    volatile uint32_t unsound;
  };
  // Static, so that the lambda below can use it without a capture and be passed to start_lwp as a
  // plain function.
  static Race race;
  race = {{-1, -1, -1}, false, 0};
  const CensusReturns census_returns;

  const auto ask = [](void* which) {
    const auto question = reinterpret_cast<intptr_t>(which);
    for (uint32_t turn = 0; !race.over; turn++) {
      const int fd = race.fds[turn % 3];
      bool sound;
      if (question == 0) {
        struct stat64 status {};
        const int result = syscall(SYS_fstat64, fd, &status);
        // The number may have been closed, or may already belong to an end of the next round's
        // pipe, so -EBADF and the status of any pipe with 0 to 4 unread bytes are both right.
        sound = result == -EBADF || (result == 0 && (status.st_mode & S_IFMT) == S_IFIFO && status.st_size >= 0 &&
                                     status.st_size <= WRITTEN);
      } else if (question == 1) {
        pollfd entry{fd, PollEvents::input, {}};
        const int result = syscall(SYS_poll, &entry, 1, 0);
        // Poll does not fail for a closed descriptor but reports it in the entry and counts it, so
        // -EBADF would be wrong here.
        sound = result == 0 || result == 1;
      } else {
        int count = -1;
        const int result = ioctl(fd, I_NREAD, &count);
        // I_NREAD returns the number of messages and stores the bytes in the first; one write of 4
        // bytes makes at most one message.
        sound = result == -EBADF || (result >= 0 && result <= 1 && count >= 0 && count <= WRITTEN);
      }
      if (!sound) race.unsound = race.unsound + 1;
    }
  };
  id_t askers[3];
  for (intptr_t question = 0; question < 3; question++)
    askers[question] = start_lwp(ask, reinterpret_cast<void*>(question));

  for (int round = 0; round < ROUNDS; round++) {
    const SyscallResult ends = syscall_pair(SYS_pipe);
    REQUIRE(ends.first >= 0);
    const int fds[3] = {ends.first, ends.second, dup(ends.second)};
    CHECK_EQ(write(fds[0], "data", WRITTEN), WRITTEN);
    for (int i = 0; i < 3; i++) race.fds[i] = fds[i];
    // Round 0 closes near, far, second far; round 1 far, second far, near; round 2 second far,
    // near, far. So near goes before, after and between the two descriptors of far.
    for (int i = 0; i < 3; i++) close(fds[(round + i) % 3]);
  }
  race.over = true;
  for (const id_t asker : askers) join_lwp(asker);
  CHECK_EQ(race.unsound, 0u);
}

TEST("a descriptor is passed to another process, with its sender's identity") {
  Pipe carrier;
  const pid_t sender = spawn([&] {
    Pipe passed;
    passed.near.put("secret");
    // After the pipes are open and before the send, so that the uid received below must be that of
    // the sender at the send.
    setuid(NOBODY);
    CHECK_EQ(ioctl(carrier.near, I_SENDFD, 99), -EBADF);
    CHECK_EQ(ioctl(carrier.near, I_SENDFD, passed.far.fd), 0);
    carrier.near.put("data");
  });
  CHECK_EQ(wait_for(sender), 0);

  o_strrecvfd narrow;
  strrecvfd received;
  // A passed file cannot be read as data. This and the next two failures must leave the message in
  // place for the I_RECVFD that succeeds; the 16-bit form fails because a uid of 70000 does not
  // fit.
  CHECK_TEXT(carrier.far.get(), "error 77");
  CHECK_EQ(ioctl(carrier.far, I_RECVFD16, &narrow), -EOVERFLOW);
  CHECK_EQ(ioctl(carrier.far, I_RECVFD, nullptr), -EFAULT);
  REQUIRE_EQ(ioctl(carrier.far, I_RECVFD, &received), 0);
  CHECK_EQ(received.uid, NOBODY);
  CHECK_TEXT(Stream{received.fd}.get(), "secret");
  CHECK_EQ(ioctl(carrier.far, I_RECVFD, &received), -EBADMSG);
}

TEST("a file that is passed but never received is closed") {
  const bandinfo band_zero{0, raw(FLUSHW)};
  constexpr const char* WAYS[] = {"carrier closed", "flushed", "band flushed"};
  for (int way = 0; way < 3; way++) {
    const CensusReturns census_returns{WAYS[way]};
    Pipe carrier;
    Pipe passed;
    ioctl(carrier.near, I_SENDFD, passed.near.fd);
    // The message now holds the last reference to this end, so the read of the far end below sees
    // the end of file only once the carried file is closed.
    passed.near.close_now();
    if (way == 0) carrier.far.close_now();
    if (way == 1) ioctl(carrier.near, I_FLUSH, FLUSHW);
    if (way == 2) ioctl(carrier.near, I_FLUSHBAND, &band_zero);
    CHECK_TEXT(passed.far.get(), "");
  }
}

TEST("flushing a pipe that carries the last reference to one of its ends closes that end") {
  const CensusReturns census_returns;
  Pipe pipe;
  ioctl(pipe.far, I_PUSH, "queue");
  // What is sent through near lands at far, so after the close below the only reference to near
  // waits in its own peer's queue.
  CHECK_EQ(ioctl(pipe.near, I_SENDFD, pipe.near.fd), 0);
  pipe.near.close_now();
  CHECK_EQ(ioctl(pipe.far, I_FLUSH, FLUSHRW), 0);
  CHECK_TEXT(pipe.far.get(), "");
}

// Pipe n is sent the far end of pipe n + 1, and the last pipe that of the first, the sends going forwards or back: only
// the last send would close the cycle.
TEST("no send closes a cycle of pipes that carry each other, and the pipes that were sent close with their carriers") {
  Loop watcher;
  const Census before = census(watcher);
  constexpr const char* LENGTHS[] = {"", "itself", "two", "three", "four", "five"};
  for (int length = 1; length <= 5; length++) {
    for (const bool forwards : {true, false}) {
      Pipe pipes[5];
      for (int i = 0; i < length; i++) {
        const int n = forwards ? i : length - 1 - i;
        // With three pipes sent forwards, pipe 0 gets the end of 1 and pipe 1 that of 2; the last
        // send, 2 to 0, must fail. With one pipe the first send is already the last, as far would
        // carry itself.
        const int expected = i == length - 1 ? -ELOOP : 0;
        CHECK_EQ(ioctl(pipes[n].near, I_SENDFD, pipes[(n + 1) % length].far.fd), expected, LENGTHS[length]);
      }
      // Each end of one pipe, carried by the other.
      Pipe pipe;
      CHECK_EQ(ioctl(pipe.near, I_SENDFD, pipe.near.fd), 0);
      CHECK_EQ(ioctl(pipe.far, I_SENDFD, pipe.far.fd), -ELOOP);
    }
    check_census_returns(watcher, before, LENGTHS[length]);
  }
}

// A send through one end lands at the other. The far ends of pipes a to d are streams A to D.
TEST("a send that closes no cycle goes through, however carried the streams that it names are") {
  const CensusReturns census_returns;
  {
    Pipe p, q, r;
    CHECK_EQ(ioctl(q.near, I_SENDFD, p.near.fd), 0);
    CHECK_EQ(ioctl(p.far, I_SENDFD, r.near.fd), 0);      // into a carried stream, of a stream that carries nothing
    CHECK_EQ(ioctl(r.far, I_SENDFD, q.near.fd), 0);      // the chain goes on, away from the stream it started from
    CHECK_EQ(ioctl(r.far, I_SENDFD, q.far.fd), -ELOOP);  // Q holds P, which holds R
  }
  Pipe a, b, c, d;
  CHECK_EQ(ioctl(a.near, I_SENDFD, b.far.fd), 0);
  CHECK_EQ(ioctl(a.near, I_SENDFD, c.far.fd), 0);
  CHECK_EQ(ioctl(b.near, I_SENDFD, d.far.fd), 0);
  CHECK_EQ(ioctl(c.near, I_SENDFD, d.far.fd), 0);  // D is held open two ways
  CHECK_EQ(ioctl(d.near, I_SENDFD, a.far.fd), -ELOOP);
  // The near end of b is a stream of its own, apart from B, and carries nothing, so D may hold it
  // although B holds D.
  CHECK_EQ(ioctl(d.near, I_SENDFD, b.near.fd), 0);
  CHECK_EQ(ioctl(a.near, I_SENDFD, d.near.fd), 0);

  // Once neither way leads to D, A may go into it.
  strrecvfd taken{};
  c.far.stop_blocking();
  // Takes D out of C; the way from A through B to D remains, so the next send is still refused
  // until B is flushed.
  REQUIRE_EQ(ioctl(c.far, I_RECVFD, &taken), 0);
  close(taken.fd);
  CHECK_EQ(ioctl(d.near, I_SENDFD, a.far.fd), -ELOOP);
  CHECK_EQ(ioctl(b.far, I_FLUSH, FLUSHR), 0);
  CHECK_EQ(ioctl(d.near, I_SENDFD, a.far.fd), 0);
  for (Pipe* pipe : {&a, &b, &c, &d}) {
    pipe->near.close_now();
    pipe->far.close_now();
  }
}

TEST("a send that was refused goes through once the end it waited for is received, or read past") {
  for (const bool received : {true, false}) {
    const CensusReturns census_returns{received ? "received" : "read past"};
    Pipe first;
    Pipe second;
    const Stream plain{open("/etc/system", O_RDONLY)};
    CHECK_EQ(ioctl(first.near, I_SENDFD, second.far.fd), 0);
    CHECK_EQ(ioctl(second.near, I_SENDFD, first.far.fd), -ELOOP);
    CHECK_EQ(ioctl(second.near, I_SENDFD, plain.fd), 0);  // only a stream can carry files
    if (received) {
      strrecvfd taken{};
      REQUIRE_EQ(ioctl(first.far, I_RECVFD, &taken), 0);
      close(taken.fd);
    } else {
      // Makes reads discard what is not data, so the read of "x" passes over the carried file and
      // drops its reference.
      CHECK_EQ(ioctl(first.far, I_SRDOPT, RNORM | RPROTDIS), 0);
      first.near.put("x");
      CHECK_TEXT(first.far.get(), "x");
    }
    CHECK_EQ(ioctl(second.near, I_SENDFD, first.far.fd), 0);
  }
}

TEST("the opens of a named FIFO wait for each other, unless told not to") {
  make_fifo();
  CHECK_EQ(open(FIFO, O_WRONLY | O_NONBLOCK), -ENXIO);
  for (const int first : {O_RDONLY, O_WRONLY}) {
    const auto use = [](int mode) {
      Stream end{open(FIFO, mode)};
      if (mode == O_WRONLY) return void(CHECK_EQ(end.put("hello"), 5));
      CHECK_TEXT(end.get(), "hello");
      CHECK_TEXT(end.get(), "");
    };
    const pid_t child = spawn([&] { use(first); });
    // Lets the child reach its open and wait there, so that each mode in turn is the one that
    // waits.
    sleep_ms(50);
    use(first == O_RDONLY ? O_WRONLY : O_RDONLY);
    CHECK_EQ(wait_for(child), 0);
  }
}

TEST("a named FIFO follows its readers and writers as they come and go") {
  Awaited broken{SIGPIPE};
  make_fifo();
  Stream reader{open(FIFO, O_RDONLY | O_NONBLOCK)};
  CHECK_TEXT(reader.get(), "");
  // No writer has come yet, so there is no hang-up to report, although the read above already
  // gives the end of the file.
  CHECK_EQ(reader.events(PollEvents::input), PollEvents::none);
  // The temporary writer closes at the end of this statement, which leaves both the data and a
  // hang-up behind.
  Stream{open(FIFO, O_WRONLY)}.put("one");
  CHECK(has(reader.events(PollEvents::input), PollEvents::hangup));
  CHECK_TEXT(reader.get(), "one");
  CHECK_TEXT(reader.get(), "");

  Stream writer{open(FIFO, O_WRONLY)};
  CHECK_TEXT(reader.get(), "error 11");
  reader.close_now();
  CHECK(writer.put("x") == -EPIPE && broken.came());

  // This open need not wait for a writer, since `writer` outlived the reader that went.
  Stream again{open(FIFO, O_RDONLY)};
  CHECK_EQ(ioctl(again, I_PUSH, "pair"), 0);
  CHECK_EQ(writer.put("two"), 3);
  CHECK_TEXT(again.get(), "two");
  CHECK_EQ(ioctl(again, I_POP), 0);
  CHECK_EQ(writer.put("three"), 5);
  CHECK_TEXT(again.get(), "three");
}
