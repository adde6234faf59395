// Streams linked under a multiplexor.
#include "loop_stream.h"

namespace {

// Links one loop-back stream under another and checks who can use the lower one: while linked it
// carries the upper stream's data and refuses its own descriptor, and after the unlink it works
// again. Refused links, cycles, persistent links, racing unlinks and a link that waits for another
// ioctl follow. The usual proof that a stream still works is this echo, which also fails if stale
// data was left to read.
bool echoes(Stream& stream) { return stream.put("echo") == 4 && strcmp(stream.get(), "echo") == 0; }

}  // namespace

TEST("a linked stream carries the multiplexor's data, and is its owner's again afterwards") {
  Loop upper;
  Loop lower{0, 0, LOOP2_MAJOR};
  ioctl(lower, I_PUSH, "pair");
  for (int round = 0; round < 2; round++) {
    const int before = lower.count(Counter::bytes_passed);
    const int id = ioctl(upper, I_LINK, lower.fd);
    REQUIRE(id > 0);
    CHECK(echoes(upper));
    CHECK_EQ(lower.put("x"), -EINVAL);
    CHECK_TEXT(lower.get(), "error 22");
    CHECK_EQ(ioctl(upper, I_PUNLINK, id), -EINVAL);
    CHECK_EQ(ioctl(upper, I_UNLINK, round == 0 ? id : MUXID_ALL), 0);
    CHECK_EQ(lower.count(Counter::bytes_passed), before + 4);
    CHECK(echoes(lower) && ioctl(lower, I_LIST, nullptr) == 2);
  }
}

TEST("a link that is refused, or would close a cycle, leaves both streams usable") {
  Loop a0{0};
  Loop a1{1};
  Loop b0{0, 0, LOOP2_MAJOR};
  Loop b1{1, 0, LOOP2_MAJOR};
  CHECK_EQ(ioctl(a0, I_LINK, 99), -EBADF);
  CHECK_EQ(ioctl(a0, I_LINK, a0.fd), -EINVAL);
  CHECK_EQ(ioctl(a0, I_LINK, a1.fd), -EINVAL);

  b0.put("kept");
  a0.set(Option::refuse_links);
  CHECK_EQ(ioctl(a0, I_LINK, b0.fd), -EPERM);
  a0.set(Option::refuse_links, 0);
  CHECK_TEXT(b0.get(), "kept");

  CHECK_GT(ioctl(a0, I_LINK, b0.fd), 0);
  // LOOP already lies over LOOP2 through a0 and b0, so the reverse link would close a cycle of
  // drivers, although neither b1 nor a1 is linked yet.
  CHECK_EQ(ioctl(b1, I_LINK, a1.fd), -EINVAL);
  CHECK(echoes(a0) && echoes(a1) && echoes(b1));
}

TEST("close undoes normal links, even against the driver's will, but not persistent ones") {
  Loop other{1};
  Loop normal{0, 0, LOOP2_MAJOR};
  Pipe persistent;
  int id;
  {
    Loop upper;
    CHECK_GT(ioctl(upper, I_LINK, normal.fd), 0);
    id = ioctl(upper, I_PLINK, persistent.near.fd);
    persistent.near.close_now();
    upper.set(Option::refuse_links);
    CHECK_EQ(ioctl(upper, I_UNLINK, MUXID_ALL), -EPERM);
    CHECK(echoes(upper));
  }
  other.set(Option::refuse_links, 0);
  CHECK(echoes(normal));

  Stream found{ioctl(other, I_LINKFD, id)};
  CHECK_EQ(found.put("x"), -EINVAL);
  CHECK_EQ(ioctl(other, I_PUNLINK, id), 0);
  CHECK_EQ(found.put("back"), 4);
  CHECK_TEXT(persistent.far.get(), "back");
}

TEST("of two racing unlinks one fails") {
  Loop upper;
  Loop lower{0, 0, LOOP2_MAJOR};
  for (int round = 0; round < 20; round++) {
    const int id = ioctl(upper, I_LINK, lower.fd);
    Pipe start;
    const auto unlink_it = [&] {
      // Each child takes one byte of "go", so one write releases both.
      start.far.get(1);
      exit(-ioctl(upper, I_UNLINK, id));
    };
    const pid_t one = spawn(unlink_it);
    const pid_t two = spawn(unlink_it);
    start.near.put("go");
    // The winner exits with 0 and the loser with EINVAL, which the wait status holds in its second
    // byte, so the sum is 22 << 8 = 5632 whichever wins.
    CHECK_EQ(wait_for(one) + wait_for(two), EINVAL << 8);
  }
  CHECK(echoes(lower));
}

TEST("a link takes the turn of an ioctl that is never answered") {
  Loop upper;
  Loop lower{0, 0, LOOP2_MAJOR};
  Loop watcher{1};
  const int ignored = watcher.count(Counter::ignored_requests);
  // The request must be counted as ignored before the link is tried, or the link could come first
  // and have nothing to wait for.
  const pid_t stuck = spawn([&] { CHECK_EQ(upper.command(LOOP_IGNORE, 0, -1), -ETIME); });
  while (watcher.count(Counter::ignored_requests) == ignored) sleep_ms(10);
  CHECK_GT(ioctl(upper, I_LINK, lower.fd), 0);
  CHECK_EQ(wait_for(stuck), 0);
  CHECK(echoes(upper) && ioctl(upper, I_UNLINK, MUXID_ALL) == 0);
}
