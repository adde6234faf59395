// Record locks and shares between processes.
#include <user/lib/memory.h>
#include <user/lib/signals.h>

#include "support.h"

namespace {

constexpr LockType NONE = LockType::none, READ = LockType::read, WRITE = LockType::write, UNLOCK = LockType::unlock;

// The record is local, so what a query writes into it is lost; blocker returns it instead. A
// length of 0 reaches past any end of the file.
int request(int fd, FcntlCommand command, LockType type, offset_t start, offset_t length) {
  flock64 range{type, SEEK_SET, start, length, 0, 0, {}};
  return fcntl(fd, command, &range);
}

int try_lock(int fd, LockType type, offset_t start, offset_t length) {
  return request(fd, FcntlCommand::set_lock64, type, start, length);
}

int lock(int fd, LockType type, offset_t start, offset_t length) {
  return request(fd, FcntlCommand::set_lock_wait64, type, start, length);
}

// The kernel overwrites the record with the lock that is in the way, or sets its type to unlock if
// there is none.
flock64 blocker(int fd, LockType type, offset_t start, offset_t length) {
  flock64 range{type, SEEK_SET, start, length, 0, 0, {}};
  CHECK_EQ(fcntl(fd, FcntlCommand::query_lock64, &range), 0);
  return range;
}

// Removal must give the id that the share was added with; access and deny can then be 0.
int share(int fd, FcntlCommand command, int access, int deny, int id = 1) {
  const share_request asked{static_cast<ShareAccess>(access), static_cast<ShareDeny>(deny), id};
  return fcntl(fd, command, &asked);
}

// A process that does what it is told, and so is another owner of locks.
class Peer {
 public:
  // Orders cross the pipe as raw bytes. The function pointer holds in the child because it is
  // forked from this process, and fd holds only if it was opened before the Peer was made.
  struct Order {
    int (*action)(int fd, LockType type, offset_t start, offset_t length);
    int fd;
    LockType type;
    offset_t start, length;
  };

  Peer() {
    pipe(ends_);
    pid = spawn([&] {
      // Without a handler SIGUSR1 would kill the process; with one it interrupts a waiting
      // request, which then returns EINTR.
      catch_signal(SIGUSR1, [](int, siginfo_t*, ucontext_t*) {});
      for (Order order; read(ends_[1], &order, sizeof order) == sizeof order;) {
        const int result = order.action(order.fd, order.type, order.start, order.length);
        write(ends_[1], &result, sizeof result);
      }
    });
    close(ends_[1]);
  }
  // The process may be stuck in a lock, so it is killed rather than asked to stop. Its death
  // releases its locks, and waiting for it makes sure of that before the caller goes on.
  ~Peer() {
    kill(pid, SIGKILL);
    wait_for(pid);
    close(ends_[0]);
  }

  void start(const Order& order) const { write(ends_[0], &order, sizeof order); }
  // Blocks until the answer comes, so call it once for each start. The initial 1 is neither
  // success nor an error number, so a failed read can't pass for a granted lock.
  int result() const {
    int result = 1;
    read(ends_[0], &result, sizeof result);
    return result;
  }
  int run(const Order& order) const { return start(order), result(); }

  // Starts a request, and returns once it waits for something.
  void block(const Order& order) const {
    // The count is read before the order goes out, or an edge made at once would be missed and the
    // loop would never end. It never ends either if the request needn't wait, and an edge of
    // another process would end it too early.
    const int edges = kernel_word("edge_allocs");
    start(order);
    while (kernel_word("edge_allocs") == edges) sleep_ms(1);
  }
  // True if no answer comes within 20 ms. The poll leaves an answer in the pipe for result.
  bool is_waiting() const {
    pollfd answer{ends_[0], PollEvents::input, {}};
    return poll(&answer, 1, 20) == 0;
  }

  pid_t pid;

 private:
  int ends_[2];
};

// Closing any descriptor of a file drops all record locks that the process has on it, so this
// unlocks everything while fd stays open.
int close_another(int fd, LockType, offset_t, offset_t) { return close(dup(fd)); }

// A file to lock. When all is over, the kernel must have freed all that it made.
struct Stage : Scratch {
  explicit Stage(const char* wanted = "rw") : Scratch{wanted} { ftruncate(file, 100); }
  // The close drops this process's own locks. Peers are declared after the stage, so they are
  // destroyed before it, and their locks are gone too when the counts are compared.
  ~Stage() {
    close(dup(file));
    CHECK_EQ(kernel_word("flk_lock_allocs"), kernel_word("flk_lock_frees"));
    CHECK_EQ(kernel_word("flk_proc_vertex_allocs"), kernel_word("flk_proc_vertex_frees"));
    CHECK_EQ(kernel_word("flk_proc_edge_allocs"), kernel_word("flk_proc_edge_frees"));
    CHECK_EQ(in_use("flk_edges"), 0);
  }
  const Fd file = open("file", O_RDWR | O_CREAT);
};

}  // namespace

TEST("random requests of three owners agree with a model of each byte, merged as far as can be") {
  Stage stage;
  constexpr int OWNERS = 3, BYTES = 40;
  const Peer peers[OWNERS];
  // The extra column is never written. It keeps held[end] inside the row when end reaches BYTES in
  // the search below.
  LockType model[OWNERS][BYTES + 1] = {};
  Random random{3};
  for (int round = 0; round < 1500; round++) {
    const int who = random.below(OWNERS);
    const int start = random.below(BYTES);
    const int length = 1 + random.below(BYTES - start < 12 ? BYTES - start : 12);
    const auto type = static_cast<LockType>(1 + random.below(3));

    bool conflict = false;
    for (int other = 0; other < OWNERS; other++) {
      for (int i = start; i < start + length && other != who && type != UNLOCK; i++) {
        conflict |= model[other][i] == WRITE || (model[other][i] == READ && type == WRITE);
      }
    }
    const Peer::Order forwards{try_lock, stage.file, type, start, length};
    // A negative length counts back from the start byte and includes it: bytes 10 to 14 are start
    // 14 and length -5.
    const Peer::Order backwards{try_lock, stage.file, type, start + length - 1, -length};
    REQUIRE_EQ(peers[who].run(round % 2 == 0 ? forwards : backwards), conflict ? -EAGAIN : 0);
    for (int i = start; i < start + length && !conflict; i++) model[who][i] = type == UNLOCK ? NONE : type;

    const int byte = random.below(BYTES);
    const flock64 found = blocker(stage.file, WRITE, byte, 1);
    const LockType* held = nullptr;
    for (int owner = 0; owner < OWNERS; owner++) {
      if (found.l_type == UNLOCK) REQUIRE_EQ(model[owner][byte], NONE);
      if (found.l_type != UNLOCK && found.l_pid == peers[owner].pid) held = model[owner];
    }
    if (held == nullptr) continue;
    // Neighbouring locks of one owner and type must be reported as one: read locks on 3 to 5 and 6
    // to 9 give start 3 and length 7.
    int first = byte, end = byte;
    while (first > 0 && held[first - 1] == held[byte]) first--;
    while (held[end] == held[byte] && end < BYTES) end++;
    REQUIRE(found.l_type == held[byte] && found.l_start == first && found.l_len == end - first);
  }
}

TEST("a waiter wakes when its range is unlocked, downgraded or closed, or its holder dies") {
  Stage stage;
  const int fd = stage.file;
  const Peer waiter;
  try_lock(fd, WRITE, 0, 100);
  waiter.block({lock, fd, READ, 40, 20});
  // Byte 59 is still locked for writing, so the waiter must sleep on. Downgrading just that byte
  // then lets its read lock through.
  CHECK(try_lock(fd, UNLOCK, 40, 19) == 0 && waiter.is_waiting());
  CHECK(try_lock(fd, READ, 59, 1) == 0 && waiter.result() == 0);

  waiter.block({lock, fd, WRITE, 0, 0});
  CHECK(close(dup(fd)) == 0 && waiter.result() == 0);
  waiter.run({close_another, fd});
  {
    const Peer holder;
    holder.run({lock, fd, WRITE, 5, 1});
    waiter.block({lock, fd, WRITE, 0, 0});
  }
  CHECK_EQ(waiter.result(), 0);
}

TEST("readers queue behind a waiting writer, and keep waiting for the right thing when it is interrupted") {
  Stage stage;
  const int fd = stage.file;
  const Peer writer, reader, late;
  try_lock(fd, READ, 0, 10);
  writer.block({lock, fd, WRITE, 0, 20});
  // Nobody holds byte 15, but the waiting writer wants 0 to 19, and new readers may not pass it.
  CHECK_EQ(reader.run({try_lock, fd, READ, 15, 1}), -EAGAIN);
  CHECK_EQ(try_lock(fd, READ, 2, 2), 0);                  // it has that already
  CHECK_EQ(blocker(fd, WRITE, 0, 0).l_type, UNLOCK);      // only granted locks are reported
  CHECK_EQ(reader.run({try_lock, fd, WRITE, 19, 1}), 0);  // a writer overtakes
  CHECK_EQ(reader.run({try_lock, fd, UNLOCK, 19, 1}), 0);
  reader.block({lock, fd, READ, 15, 1});
  // This process holds byte 5 for reading, so late must go on waiting even when the writer in
  // front of it gives up.
  late.block({lock, fd, WRITE, 5, 1});

  kill(writer.pid, SIGUSR1);
  CHECK_EQ(writer.result(), -EINTR);
  CHECK_EQ(reader.result(), 0);
  CHECK(late.is_waiting());
  CHECK(try_lock(fd, UNLOCK, 0, 0) == 0 && late.result() == 0);
}

TEST("a circle of three owners over two files is a deadlock") {
  Stage stage;
  const int first = stage.file;
  const Fd second = open("second", O_RDWR | O_CREAT);
  const Peer a, b;
  try_lock(first, WRITE, 0, 1);
  a.run({lock, second, WRITE, 0, 1});
  b.run({lock, second, WRITE, 1, 1});
  a.block({lock, first, WRITE, 0, 1});
  b.block({lock, second, WRITE, 0, 1});
  // This process would wait for b, b waits for a, and a waits for this process. The next request
  // closes a shorter circle, straight through a.
  CHECK_EQ(lock(second, WRITE, 1, 1), -EDEADLK);
  CHECK_EQ(lock(second, READ, 0, 1), -EDEADLK);
  CHECK(try_lock(first, UNLOCK, 0, 0) == 0 && a.result() == 0);
  CHECK(a.run({close_another, second}) == 0 && b.result() == 0);
}

TEST("processes that wait for random ranges never share a byte that one of them writes, and never hang") {
  Stage stage;
  constexpr int OWNERS = 6, BYTES = 12;
  using Claims = volatile LockType[OWNERS][BYTES];
  auto& claims = *reinterpret_cast<Claims*>(mmap(nullptr, 4096, Prot::read_write, MapFlags::shared | MapFlags::anon));
  pid_t owners[OWNERS];
  for (int who = 0; who < OWNERS; who++) {
    owners[who] = spawn([&] {
      catch_signal(SIGUSR1, [](int, siginfo_t*, ucontext_t*) {});
      Random random{static_cast<uint32_t>(who)};
      for (int round = 0; round < 4000; round++) {
        const int start = random.below(BYTES);
        const int end = start + 1 + random.below(BYTES - start);
        const auto type = static_cast<LockType>(1 + random.below(3));
        // The request may unlock or downgrade bytes, so the old claims go first: a claim must
        // never outlive its lock. After a failure old locks may remain without claims, which only
        // makes the check weaker.
        for (int i = start; i < end; i++) claims[who][i] = NONE;
        const int result = lock(stage.file, type, start, end - start);
        REQUIRE(result == 0 || result == -EDEADLK || result == -EINTR);
        for (int i = start; i < end && result == 0 && type != UNLOCK; i++) {
          claims[who][i] = type;
          for (int other = 0; other < OWNERS; other++) {
            const LockType theirs = claims[other][i];
            REQUIRE(other == who || theirs == NONE || (theirs == READ && type == READ));
          }
        }
        // The child's copy of the array was made before younger owners started, so it knows the
        // pids of its elders alone.
        const pid_t elder = who != 0 ? owners[random.below(who)] : 0;
        if (elder != 0 && round > 500 && round % 16 == 0) kill(elder, SIGUSR1);
      }
      for (volatile LockType& claim : claims[who]) claim = NONE;
    });
    sleep_ms(10);
  }
  for (const pid_t owner : owners) CHECK_EQ(wait_for(owner), 0);
}

TEST("the three records, their limits, and queries that must change nothing") {
  Stage stage;
  const int fd = stage.file;
  const Peer peer;
  peer.run({lock, fd, WRITE, offset_t{1} << 32, 1});
  peer.run({lock, fd, READ, 90, 5});

  // The file has 100 bytes, so this asks about byte 92, inside the lock on 90 to 94. The answer
  // counts from the start of the file and clears the padding.
  flock narrow{WRITE, SEEK_END, -8, 1, 0, 0, {1, 2, 3, 4}};
  CHECK_EQ(fcntl(fd, FcntlCommand::query_lock, &narrow), 0);
  CHECK(narrow.l_type == READ && narrow.l_whence == 0 && narrow.l_start == 90 && narrow.l_pad[3] == 0);
  narrow = {WRITE, SEEK_END, -1, 1, 5, 6, {}};
  CHECK(fcntl(fd, FcntlCommand::query_lock, &narrow) == 0 && narrow.l_type == UNLOCK && narrow.l_pid == 6);
  old_flock old{WRITE, SEEK_SET, 0, 100, 0, 0};
  CHECK(fcntl(fd, FcntlCommand::old_query_lock, &old) == 0 && old.l_len == 5 && old.l_pid == peer.pid);
  // The search runs without end and meets the lock at 2^32, whose start doesn't fit the old
  // record.
  old = {WRITE, SEEK_SET, 100, 0, 0, 0};
  CHECK_EQ(fcntl(fd, FcntlCommand::old_query_lock, &old), -EOVERFLOW);

  // The third row reaches back from byte 3 to -1, the fourth starts 100 bytes past INT32_MAX, and
  // the fifth ends at 2^31, one past the largest 32-bit offset.
  const struct {
    flock range;
    int expected;
  } rows[] = {{{WRITE, 3, 0, 1}, -EINVAL},
              {{WRITE, SEEK_SET, -1, 1}, -EINVAL},
              {{WRITE, SEEK_SET, 3, -5}, -EINVAL},
              {{WRITE, SEEK_END, INT32_MAX, 1}, -EOVERFLOW},
              {{WRITE, 0, INT32_MAX, 2}, -EOVERFLOW},
              {{LockType{9}, SEEK_SET, 0, 1}, -EINVAL}};
  for (const auto& row : rows) CHECK_EQ(fcntl(fd, FcntlCommand::set_lock, &row.range), row.expected);
  CHECK_EQ(try_lock(Fd{open("file", O_RDONLY)}, WRITE, 0, 1), -EBADF);

  try_lock(fd, WRITE, 0, 1);
  CHECK_EQ(request(fd, FcntlCommand::query_lock64, UNLOCK, 0, 0), 0);
  CHECK_EQ(request(fd, FcntlCommand::query_lock64, LockType::unlock_system, 0, 0), -EINVAL);
  CHECK_EQ(request(fd, FcntlCommand::set_mandatory_lock64, WRITE, 0, 1), -EINVAL);
  CHECK_EQ(peer.run({try_lock, fd, READ, 0, 1}), -EAGAIN);
}

TEST("in mandatory mode, a transfer waits for a lock or is refused") {
  Stage stage;
  const int fd = stage.file;
  // Set-group-ID without group execute turns on mandatory mode.
  chmod("file", 02666);
  const Peer peer;
  const auto write_at = [](int file, LockType, offset_t start, offset_t length) {
    return pwrite(file, "abcd", length, start);
  };
  try_lock(fd, READ, 10, 10);
  CHECK_EQ(peer.run({write_at, fd, NONE, 6, 4}), 4);
  apart([] {
    char byte;
    // O_NONBLOCK turns the wait into EAGAIN. Reading passes a read lock, but cutting the file to
    // 15 would remove locked bytes.
    const Fd impatient = open("file", O_RDWR | O_NONBLOCK);
    CHECK_EQ(pread(impatient, &byte, 1, 10), 1);
    CHECK_EQ(pwrite(impatient, &byte, 1, 10), -EAGAIN);
    CHECK_EQ(ftruncate(impatient, 15), -EAGAIN);
    CHECK_EQ(try_open("file", O_RDWR | O_TRUNC), -EAGAIN);
  });
  // Bytes 7 to 10 touch the lock at byte 10 only, so unlocking that one is enough.
  peer.block({write_at, fd, NONE, 7, 4});
  CHECK(try_lock(fd, UNLOCK, 10, 1) == 0 && peer.result() == 4);
}

TEST("on an nbmand mount, mandatory locks and shares refuse other processes at once") {
  Stage stage{"nbmand"};
  const int fd = stage.file;
  char byte;
  CHECK_EQ(request(fd, FcntlCommand::set_mandatory_lock64, WRITE, 10, 10), 0);
  CHECK_EQ(try_lock(fd, WRITE, 50, 10), 0);  // advisory
  CHECK_EQ(pread(fd, &byte, 1, 10), 1);
  apart([&] {
    const sendfilevec piece{fd, 0, 10, 1};
    uint32_t sent;
    CHECK_EQ(pread(fd, &byte, 1, 10), -EACCES);
    CHECK_EQ(syscall(SYS_sendfilev, 0, open("copy", O_RDWR | O_CREAT), &piece, 1, &sent), -EACCES);
    CHECK_EQ(pwrite(fd, "ab", 2, 9), -EACCES);
    CHECK(pwrite(fd, "a", 1, 9) == 1 && pwrite(fd, "a", 1, 55) == 1);
    CHECK_EQ(ftruncate(fd, 19), -EACCES);
    CHECK_EQ(try_open("file", O_RDWR | O_TRUNC), -EACCES);
    CHECK_EQ(try_open("file", O_RDWR | O_TRUNC | O_CREAT), -EACCES);
    CHECK_EQ(share(fd, FcntlCommand::add_mandatory_share, 1, 2), -EAGAIN);
  });

  try_lock(fd, UNLOCK, 0, 0);
  // Access 3 with deny 2 lets others read but not write, so below access 2 is refused and access 1
  // is granted.
  CHECK_EQ(share(fd, FcntlCommand::add_mandatory_share, 3, 2), 0);
  apart([&] {
    CHECK_EQ(pread(fd, &byte, 1, 0), 1);
    CHECK_EQ(pwrite(fd, &byte, 1, 0), -EACCES);
    CHECK_EQ(unlink("file"), -EACCES);
    CHECK_EQ(rename("file", "moved"), -EACCES);
    CHECK_EQ(try_lock(fd, WRITE, 0, 1), -EAGAIN);
    CHECK_EQ(share(fd, FcntlCommand::add_share, 2, 0), -EAGAIN);
    CHECK_EQ(share(fd, FcntlCommand::add_share, 1, 0), 0);
    CHECK_EQ(share(fd, FcntlCommand::remove_share, 0, 0, 2), -EINVAL);
  });

  // A request waits first for the share and then for a lock, and keeps nobody out meanwhile.
  const Peer waiter;
  // The waiter now has two obstacles: the share denies writing, and this lock covers its byte.
  // Removing the share leaves the lock, so it must still wait.
  try_lock(fd, WRITE, 0, 1);
  waiter.start({lock, fd, WRITE, 0, 1});
  CHECK(waiter.is_waiting() && share(fd, FcntlCommand::remove_share, 0, 0) == 0);
  CHECK(waiter.is_waiting() && pread(fd, &byte, 1, 0) == 1);
  CHECK(try_lock(fd, UNLOCK, 0, 0) == 0 && waiter.result() == 0);
}

TEST("on an nbmand mount, a reader of a mandatory-mode file does not queue behind a waiting writer") {
  Stage stage{"nbmand"};
  chmod("file", 02666);
  const Peer writer;
  try_lock(stage.file, READ, 0, 10);
  writer.block({lock, stage.file, WRITE, 0, 10});
  apart([&] {
    char byte;
    // The granted lock is a read lock, so reading passes although a writer waits. Writing fails at
    // once instead of waiting, though the descriptor is a blocking one.
    CHECK_EQ(pread(stage.file, &byte, 1, 0), 1);
    CHECK_EQ(pwrite(stage.file, &byte, 1, 0), -EACCES);
  });
  CHECK(try_lock(stage.file, UNLOCK, 0, 0) == 0 && writer.result() == 0);
}

TEST("a close that removes a share always wakes the request that waits for it") {
  Stage stage{"nbmand"};
  const Peer waiter;
  for (int round = 0; round < 500; round++) {
    REQUIRE_EQ(share(stage.file, FcntlCommand::add_mandatory_share, 3, 2), 0);
    waiter.start({lock, stage.file, WRITE, 0, 1});
    // Zero to 49 cheap calls shift the close, so that it can meet the request before, while or
    // after it goes to sleep.
    for (int spin = 0; spin < round % 50; spin++) getpid();
    // Closing any descriptor of the file also removes this process's share, so each round adds it
    // anew.
    close(dup(stage.file));
    REQUIRE_EQ(waiter.result() | waiter.run({close_another, stage.file}), 0);
  }
}
