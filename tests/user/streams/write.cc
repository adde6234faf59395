// Writing: message sizes, flow control, zero-copy, and what becomes of output at close.
#include "loop_stream.h"

namespace {

// Eight pages of 4096 bytes, aligned to a page, because the zero-copy tests below count whole
// pages.
constexpr size_t BIG = 32 * 1024;
alignas(4096) char outgoing[BIG];
alignas(4096) char incoming[BIG];

}  // namespace

TEST("a write is cut to the packet sizes, or refused when it cannot be") {
  // A limit of -1 sets no bound. With no minimum, 250 bytes are cut into 100, 100 and 50. Blocks
  // of 30 split a message of 100 into 30, 30, 30 and 10. With a minimum of 10, a size outside the
  // range is refused, not cut. An empty write still sends one message.
  const struct {
    const char* name;
    int smallest, largest, block, size;
    int result, messages, blocks_of_last;
  } cases[] = {
      {"whole", 0, -1, -1, 150, 150, 1, 1},
      {"empty", 0, -1, -1, 0, 0, 1, 1},
      {"cut", 0, 100, -1, 250, 250, 3, 1},
      {"in blocks", 0, 100, 30, 100, 100, 1, 4},
      {"takes nothing", 0, 0, -1, 5, 0, 0, 0},
      {"too small", 10, 100, -1, 5, -ERANGE, 0, 0},
      {"too large", 10, 100, -1, 101, -ERANGE, 0, 0},
  };
  for (const auto& row : cases) {
    Loop loop{0, O_NONBLOCK};
    // Held messages stay in the stream, where they can be counted. O_NONBLOCK also spares the
    // close from waiting for output that will not drain.
    loop.set(Option::hold);
    loop.set(Option::min_packet, row.smallest);
    loop.set(Option::max_packet, row.largest);
    loop.set(Option::max_block, row.block);
    CHECK_EQ(write(loop, outgoing, row.size), row.result, row.name);
    CHECK_EQ(loop.count(Counter::held_messages), row.messages, row.name);
    CHECK_EQ(loop.count(Counter::blocks_of_last), row.blocks_of_last, row.name);
  }
}

TEST("putmsg refuses what is malformed or does not fit") {
  Loop loop;
  loop.set(Option::max_packet, 3);
  const strbuf huge{0, 5000, outgoing};
  // Two bytes are within the packet limit of 3, so what is refused is the null address.
  const strbuf wild{0, 2, nullptr};
  CHECK_EQ(send(loop, nullptr, "four"), -ERANGE);
  CHECK_EQ(putmsg(loop, &huge, nullptr, {}), -ERANGE);
  CHECK_EQ(putmsg(loop, &wild, nullptr, {}), -EFAULT);
  CHECK_EQ(putmsg(loop, nullptr, &wild, {}), -EFAULT);
  // A high-priority message needs a control part and has no band: the first call lacks the one,
  // the second names the other.
  CHECK_EQ(send(loop, nullptr, "a", 0, MSG_HIPRI), -EINVAL);
  CHECK_EQ(send(loop, "P", "a", 1, MSG_HIPRI), -EINVAL);
  CHECK_EQ(send(loop, "P", "a", 0, MSG_BAND | KMSG_NOFLOW), -EINVAL);
  CHECK_EQ(send(loop, "P", "a", -1), -EINVAL);
  CHECK_TEXT(receive(loop, 1, 1, -1, MSG_BAND), "error 22");
  CHECK_TEXT(receive(loop, 1, 1, 0, MSG_ANY | KMSG_NOSIG), "error 22");
  CHECK_EQ(send(Stream{open("/dev/null", O_RDWR)}, "P", "a"), -ENOSTR);
}

TEST("a full stream refuses writers of that band, and tells them when it has drained") {
  Awaited signal{SIGPOLL};
  // Both descriptors lead to the same stream. One shows refusals at once, while the other can wait
  // in a writer.
  Loop loop{0, O_NONBLOCK};
  Loop blocking{0};
  const int total = fill(loop);
  CHECK_GE(total, 5120 + 2048);
  CHECK_EQ(loop.put("x"), -EAGAIN);
  CHECK_EQ(loop.events(PollEvents::output), PollEvents::none);
  // Only band 0 is full. Band 1 still takes a message, which is then read ahead of all the data
  // that went in before it.
  CHECK(ioctl(loop, I_CANPUT, 0) == 0 && ioctl(loop, I_CANPUT, 1) == 1);
  CHECK_EQ(send(loop, nullptr, "banded", 1), 0);
  CHECK_TEXT(receive(loop), "-|banded 1 0");

  ioctl(loop, I_SETSIG, S_OUTPUT);
  const pid_t writer = spawn([&] { CHECK_EQ(blocking.put("last"), 4); });
  const pid_t poller = spawn([&] { CHECK_EQ(loop.events(PollEvents::output, -1), PollEvents::output); });
  // Gives both children time to block. A signal before anything has been read would be premature.
  sleep_ms(100);
  CHECK(!signal.came());
  skip(blocking, total);
  CHECK_TEXT(blocking.get(), "last");
  CHECK(wait_for(writer) == 0 && wait_for(poller) == 0);
  CHECK(signal.came(60) && signal.info.si_code == SIGPOLL_OUTPUT);
}

TEST("so does a full band") {
  Awaited signal{SIGPOLL};
  Loop loop{0, O_NONBLOCK};
  Loop blocking{0};
  const strbuf block{0, 512, outgoing};
  int total = 0;
  while (putpmsg(loop, nullptr, &block, 1, MSG_BAND) == 0) total += block.len;
  // Both events are asked for and only ordinary output is reported: a full band 1 does not hold up
  // band 0.
  CHECK_EQ(loop.events(PollEvents::output | PollEvents::band_output), PollEvents::output);

  ioctl(loop, I_SETSIG, S_WRBAND);
  const pid_t poller = spawn([&] { CHECK_EQ(loop.events(PollEvents::band_output, -1), PollEvents::band_output); });
  sleep_ms(50);
  CHECK(!signal.came());
  skip(blocking, total);
  CHECK(wait_for(poller) == 0 && signal.came(60));
}

TEST("without buffers a write is cut short or waits, but a message goes whole or not at all") {
  constexpr int BLOCK = 1200;
  // Cut at BLOCK, this size leaves a second block of exactly STARVED_SIZE. The first can thus be
  // allocated and the second cannot.
  constexpr int SIZE = BLOCK + STARVED_SIZE;
  Loop loop{0, O_NONBLOCK};
  Loop blocking{0};
  loop.set(Option::max_block, BLOCK);
  loop.set(Option::starve_one_size);
  const strbuf data{0, SIZE, outgoing};
  CHECK_EQ(putmsg(loop, nullptr, &data, {}), -EAGAIN);
  CHECK_EQ(write(loop, outgoing, SIZE), BLOCK);
  // Just the 1200 bytes of the write are there, so the refused putmsg left nothing behind.
  CHECK_EQ(read(blocking, incoming, BIG), BLOCK);

  const pid_t writer = spawn([&] { CHECK_EQ(putmsg(blocking, nullptr, &data, {}), 0); });
  sleep_ms(50);
  // The waiting putmsg has sent no part of its message: the read finds nothing and fails with
  // EAGAIN, which is 11.
  CHECK_TEXT(loop.get(), "error 11");
  loop.set(Option::starve_one_size, 0);
  CHECK_EQ(read(blocking, incoming, BIG), SIZE);
  CHECK_EQ(wait_for(writer), 0);
}

TEST("a non-blocking write that fills the stream part way reports what it sent") {
  Loop loop{0, O_NONBLOCK};
  loop.set(Option::hold);
  loop.set(Option::max_packet, 1000);
  // Three packets of 1000 go in before the stream is full. As something was sent, the result is
  // that count and not -EAGAIN.
  CHECK_EQ(write(loop, outgoing, 10000), 3000);
  CHECK_EQ(ioctl(loop, I_FLUSH, FLUSHW), 0);
  CHECK_EQ(loop.count(Counter::held_messages), 0);
}

TEST("a blocked writer goes on when a module is pushed in front of what blocks it") {
  Loop loop{0, O_NONBLOCK};
  Loop blocking{0};
  loop.set(Option::hold);
  fill(loop);
  const pid_t writer = spawn([&] { CHECK_EQ(blocking.put("x"), 1); });
  sleep_ms(100);
  // The hold stays on, so nothing drains. The writer can go on only if the push makes it look
  // again and find room in the new module's queue.
  CHECK_EQ(ioctl(loop, I_PUSH, "pair"), 0);
  CHECK_EQ(wait_for(writer), 0);
  blocking.close_now();  // the last close is then the one that does not wait
}

TEST("close waits for output to drain, but no longer than it is told to") {
  // This second stream stays open while the others close, so the count can still be read
  // afterwards.
  Loop watcher{1};
  const int before = watcher.count(Counter::bytes_passed);
  {
    Loop loop;
    // The hold ends by itself after 20 ticks. Close has to outlast it for the seven bytes of
    // "drained" to be counted.
    loop.set(Option::hold_ticks, 20);
    loop.put("drained");
  }
  CHECK_EQ(watcher.count(Counter::bytes_passed), before + 7);
  {
    Loop loop;
    const int milliseconds = 50, negative = -1;
    int now = 0;
    CHECK_EQ(ioctl(loop, I_SETCLTIME, &milliseconds), 0);
    // The refused value leaves the 50 in force, as the next line reads back.
    CHECK_EQ(ioctl(loop, I_SETCLTIME, &negative), -EINVAL);
    CHECK(ioctl(loop, I_GETCLTIME, &now) == 0 && now == milliseconds);
    // This hold has no end, so close gives up after 50 milliseconds and "lost" is not counted.
    loop.set(Option::hold);
    loop.put("lost");
  }
  CHECK_EQ(watcher.count(Counter::bytes_passed), before + 7);
}

TEST("a zero-copy write delivers the bytes as they were, whatever the writer does next") {
  Loop watcher{1};
  const int buffers = watcher.count(Counter::borrowed_buffers);
  {
    Loop loop;
    loop.set(Option::zero_copy);
    for (char round = 'a'; round < 'e'; round++) {
      // Blocks of 3000 do not line up with pages, so one round has the data divided across page
      // boundaries.
      loop.set(Option::max_block, round == 'b' ? 3000 : -1);
      loop.set(Option::hold);
      memset(outgoing, round, BIG);
      const int mapped = loop.count(Counter::mapped_pages);
      CHECK_EQ(write(loop, outgoing, BIG - 100), BIG - 100);
      // BIG - 100 is 32668 bytes: seven whole pages, 28672 bytes, and a rest of 3996. Only the
      // whole pages are mapped.
      CHECK_EQ(loop.count(Counter::mapped_pages), mapped + 7);
      // The data is still held in the stream. If its pages were simply shared with the writer, the
      // dashes would show up in the read.
      memset(outgoing, '-', BIG);

      loop.set(Option::hold, 0);
      CHECK_EQ(read(loop, incoming, BIG), BIG - 100);
      size_t intact = 0;
      while (incoming[intact] == round) intact++;
      CHECK_EQ(intact, BIG - 100);
    }
    write(loop, outgoing, BIG);  // left for close to free
  }
  CHECK_EQ(watcher.count(Counter::borrowed_buffers), buffers);
}

TEST("zero-copy is given up on a writer that keeps changing its pages, and only then") {
  for (const bool changes : {false, true}) {
    Loop loop;
    loop.set(Option::zero_copy);
    memset(outgoing, 'a', BIG);
    int mapped = 0;
    for (int round = 0; round < 10; round++) {
      // Taken anew each round, so that the difference at the end covers the tenth round alone: no
      // pages if the writer kept changing them, all eight if it did not.
      mapped = loop.count(Counter::mapped_pages);
      CHECK_EQ(write(loop, outgoing, BIG), BIG);
      // The write is still unread here, so changing the pages now is what makes lending them
      // costly.
      if (changes) memset(outgoing, round, BIG);
      skip(loop, BIG);
    }
    CHECK_EQ(loop.count(Counter::mapped_pages) - mapped, changes ? 0 : BIG / 4096);
  }
}

TEST("a read that cannot exchange pages copies them, and does not try again") {
  Loop loop;
  loop.set(Option::flip_reads);
  // The pattern repeats every 251 bytes, which does not divide 4096. Each page starts 80 further
  // on than the last, modulo 251, so pages put in the wrong order would be noticed.
  for (size_t i = 0; i < BIG; i++) outgoing[i] = i % 251;
  CHECK(write(loop, outgoing, BIG) == BIG && loop.count(Counter::flips_reads) == 1);
  CHECK(read(loop, incoming, BIG) == BIG && memcmp(incoming, outgoing, BIG) == 0);
  // The first read that had to copy has switched the exchange off for this stream.
  CHECK_EQ(loop.count(Counter::flips_reads), 0);
}
