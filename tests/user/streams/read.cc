// What a reader sees of the messages that arrive at the head.
#include "loop_stream.h"

namespace {

// Injects messages through the loop-back driver and checks what the stream head makes of them:
// bytes for read, parts for getmsg, poll events and signals. Two tables hold the broad cases, and
// each row gets a fresh stream whose modes are set before its messages go in, so no row depends on
// what another left queued. Streams that must show an empty queue are opened with O_NONBLOCK, so
// that it reads as "error 11" instead of putting the test to sleep.
constexpr PollEvents INPUT = PollEvents::input | PollEvents::normal_input;
constexpr PollEvents EVERYTHING = PollEvents::requestable & ~PollEvents::band_output;
constexpr Option NO_OPTION = Option::refuse_links;  // set to 0

struct Read {
  size_t size;
  const char* result;
};

struct ReadCase {
  const char* name;
  ReadMode mode;
  Option option;
  std::initializer_list<Injection> messages;
  std::initializer_list<Read> reads;
};

}  // namespace

TEST("reads follow the read mode, the protocol mode, marks and delimiters") {
  // In "bytes" a read of 10 takes all of the first message and 6 bytes of the second, leaving
  // "kl". RMSGN stops at the end of a message and keeps an unread rest, so 3 bytes of "abcd" leave
  // "d"; RMSGD throws the "d" away. In an injected text a bar parts control from data: "PQ|b" read
  // as data after "a" gives "aP", then "Qb".
  const ReadCase cases[] = {
      {"bytes", RNORM, NO_OPTION, {{MSGT_DATA, "abcd"}, {MSGT_DATA, "efghijkl"}}, {{10, "abcdefghij"}, {9, "kl"}}},
      {"keep rest", RMSGN, NO_OPTION, {{MSGT_DATA, "abcd"}, {MSGT_DATA, "ef"}}, {{3, "abc"}, {9, "d"}, {9, "ef"}}},
      {"discard rest", RMSGD, NO_OPTION, {{MSGT_DATA, "abcd"}, {MSGT_DATA, "ef"}}, {{3, "abc"}, {9, "ef"}}},
      {"bands first", RNORM, NO_OPTION, {{MSGT_DATA, "c"}, {MSGT_DATA, "b", 1}, {MSGT_DATA, "a", 7}}, {{9, "abc"}}},
      {"empty", RNORM, NO_OPTION, {{MSGT_DATA, "a"}, {MSGT_DATA}, {MSGT_DATA, "b"}}, {{9, "a"}, {9, ""}, {9, "b"}}},
      {"empty ignored", RNORM, Option::ignore_empty, {{MSGT_DATA, "a"}, {MSGT_DATA}, {MSGT_DATA, "b"}}, {{9, "ab"}}},
      {"protocol",
       RNORM,
       NO_OPTION,
       {{MSGT_DATA, "a"}, {MSGT_PROTO, "P|b"}},
       {{9, "a"}, {9, "error 77"}, {9, "error 77"}}},
      {"protocol as data", RPROTDAT, NO_OPTION, {{MSGT_DATA, "a"}, {MSGT_PROTO, "PQ|b"}}, {{2, "aP"}, {9, "Qb"}}},
      {"protocol dropped", RPROTDIS, NO_OPTION, {{MSGT_PROTO, "P"}, {MSGT_PROTO, "Q|b"}}, {{9, "b"}}},
      {"mark",
       RNORM,
       NO_OPTION,
       {{MSGT_DATA, "a"}, {MSGT_DATA, "bc", 0, MSGF_MARK}, {MSGT_DATA, "d"}},
       {{9, "a"}, {1, "b"}, {9, "c"}, {9, "d"}}},
      {"delimiter",
       RNORM,
       Option::delimited,
       {{MSGT_DATA, "a"}, {MSGT_DATA, "bc", 0, MSGF_DELIM}, {MSGT_DATA, "d"}},
       {{2, "ab"}, {9, "c"}, {9, "d"}}},
      {"consolidated",
       RMSGN,
       Option::consolidate,
       {{MSGT_DATA, "a"}, {MSGT_DATA, "b"}, {MSGT_DATA, "c", 0, MSGF_MARK}},
       {{9, "ab"}, {9, "c"}}},
      {"joined to urgent", RPROTDAT, Option::consolidate, {{MSGT_PCPROTO, "P"}, {MSGT_DATA, "a"}}, {{9, "Pa"}}},
      {"one urgent only",
       RPROTDAT,
       NO_OPTION,
       {{MSGT_DATA, "a"}, {MSGT_PCPROTO, "P"}, {MSGT_PCPROTO, "Q"}},
       {{9, "Pa"}}},
      {"urgent dropped", RPROTDIS, NO_OPTION, {{MSGT_DATA, "a"}, {MSGT_PCPROTO, "P"}}, {{9, "a"}}},
      {"flushed",
       RNORM,
       NO_OPTION,
       {{MSGT_PCPROTO, "P"}, {MSGT_DATA, "a"}, {MSGT_FLUSH, "\1"}, {MSGT_DATA, "b"}},
       {{9, "b"}}},
      {"band flushed", RNORM, NO_OPTION, {{MSGT_DATA, "a", 2}, {MSGT_DATA, "b", 1}, {MSGT_FLUSH, "\5\2"}}, {{9, "b"}}},
  };
  for (const ReadCase& row : cases) {
    Loop loop{0, O_NONBLOCK};
    CHECK_EQ(ioctl(loop, I_SRDOPT, row.mode), 0, row.name);
    // The comparison is 0 for NO_OPTION, which clears that option, and 1 for the others.
    loop.set(row.option, row.option != NO_OPTION);
    for (const Injection& message : row.messages) loop.inject(message);
    for (const Read& step : row.reads) CHECK_TEXT(loop.get(step.size), step.result, row.name);
    // In this row the protocol message is never taken off the queue, so reads keep failing with 77
    // and the checks for an empty queue cannot hold.
    if (strcmp(row.name, "protocol") == 0) continue;

    // Nothing is left, and the place for a high-priority message is free again.
    CHECK_TEXT(loop.get(), "error 11", row.name);
    // The head keeps one high-priority message at a time, as "one urgent only" shows with "Q". Had
    // one been left behind, "Z" would be dropped.
    loop.inject({MSGT_PCPROTO, "Z"});
    CHECK_TEXT(receive(loop), "Z|- 0! 0", row.name);
  }
}

TEST("errors and hang-ups show in reads, writes, poll and signals") {
  // The read and write columns can differ because an error may hit one direction only: in "writes
  // fail" the read just finds an empty queue, while the write gets -13.
  const struct {
    const char* name;
    Injection message;
    const char* read;
    int write;
    PollEvents polled;
    int signal_code;
  } cases[] = {
      {"data", {MSGT_DATA, "a"}, "a", 1, INPUT | PollEvents::output, SIGPOLL_INPUT},
      {"urgent",
       {MSGT_PCPROTO, "P"},
       "error 77",
       1,
       PollEvents::priority_input | PollEvents::output,
       SIGPOLL_HIGH_PRIORITY},
      {"signal", {MSGT_PCSIG, "\26"}, "error 11", 1, PollEvents::output, SIGPOLL_MESSAGE},
      {"both fail", {MSGT_ERROR, "\5"}, "error 5", -5, PollEvents::error, SIGPOLL_ERROR},
      {"writes fail", {MSGT_ERROR, "\377\15"}, "error 11", -13, PollEvents::error, SIGPOLL_ERROR},
      {"reads fail", {MSGT_ERROR, "\15\377"}, "error 13", 1, PollEvents::error, SIGPOLL_ERROR},
      {"hang-up", {MSGT_HANGUP}, "", -EIO, PollEvents::hangup, SIGPOLL_HANGUP},
  };
  Awaited signal{SIGPOLL};
  for (const auto& row : cases) {
    Loop loop{0, O_NONBLOCK};
    CHECK_EQ(ioctl(loop, I_SETSIG, S_INPUT | S_HIPRI | S_MSG | S_ERROR | S_HANGUP), 0);
    loop.inject(row.message);
    // Signal and poll events are checked before the read and the write, which change what is
    // queued.
    CHECK(signal.came(), row.name);
    CHECK_EQ(signal.info.si_code, row.signal_code, row.name);
    CHECK_EQ(loop.events(EVERYTHING), row.polled, row.name);
    CHECK_TEXT(loop.get(), row.read, row.name);
    // The byte may come back as input and raise SIGPOLL again, so the loop below collects what is
    // pending before the next row looks for its own signal.
    CHECK_EQ(loop.put("x"), row.write, row.name);
    while (signal.came()) continue;
  }
}

TEST("an error can be made to last for one report only") {
  Loop loop{0, O_NONBLOCK};
  CHECK_EQ(ioctl(loop, I_SETERRMODE, READ_ERROR_ONCE | WRITE_ERROR_ONCE), 0);
  // The ioctl that injects it is answered before it looks for errors.
  loop.inject({MSGT_ERROR, "\5"});
  CHECK_TEXT(loop.get(), "error 5");
  CHECK_TEXT(loop.get(), "error 11");
  // The read's report used up only the read error; the write side still has its own to give, once.
  CHECK_EQ(loop.put("a"), -EIO);
  CHECK_EQ(loop.put("a"), 1);
}

TEST("a sleeping reader and a sleeping poller are woken by data, and by the end of the file") {
  Loop loop;
  Pipe progress;
  const pid_t child = spawn([&] {
    CHECK_TEXT(loop.get(), "first");
    loop.set(Option::hold);
    loop.put("second");
    loop.set(Option::hold_ticks, 5);
    CHECK_EQ(loop.events(INPUT, -1), INPUT);
    CHECK_TEXT(loop.get(), "second");
    // Tells the parent that "second" is gone. Only then, and after a pause for the child to fall
    // asleep again, may the end of the file be sent.
    progress.near.put("read");
    CHECK_TEXT(loop.get(), "");
  });
  // Time for the child to fall asleep in its first read.
  sleep_ms(50);
  loop.put("first");
  progress.far.get();
  sleep_ms(50);
  loop.set(Option::end_of_file);
  CHECK_EQ(wait_for(child), 0);
}

TEST("a driver that asks for it is told how much a reader is about to wait for") {
  Loop loop;
  loop.set(Option::answer_reads);
  loop.inject({MSGT_DATA, "ready"});
  // Data is already waiting, so the reader gets it and not the "40" that the driver would answer;
  // the next read finds nothing and gets its own size back.
  CHECK_TEXT(loop.get(40), "ready");
  CHECK_TEXT(loop.get(17), "17");
}

TEST("an ordinary signal keeps its place among the data") {
  Awaited signal{SIGPOLL};
  Loop loop;
  ioctl(loop, I_SETSIG, S_MSG);
  loop.inject({MSGT_DATA, "ab"});
  // Queued behind "ab", so it is raised only when the "b" before it has been read, unlike the
  // high-priority signal in the table above.
  loop.inject({MSGT_SIG, "\26"});
  CHECK_TEXT(loop.get(1), "a");
  CHECK(!signal.came());
  CHECK_TEXT(loop.get(1), "b");
  CHECK(signal.came());
}

TEST("getmsg keeps the parts apart, leaves what does not fit, and selects by band") {
  Loop loop{0, O_NONBLOCK};
  CHECK_TEXT(receive(loop), "error 11");
  // With no room asked for in either part, an empty queue gives two empty parts instead of an
  // error.
  CHECK_TEXT(receive(loop, 0, 0), "| 0 0");
  CHECK_EQ(send(loop, "control", "data", 2), 0);
  CHECK_TEXT(receive(loop, 31, 31, 3, MSG_BAND), "error 11");
  CHECK_TEXT(receive(loop, 31, 31, 0, MSG_HIPRI), "error 11");
  // The last number tells what is left: 1 for control, 2 for data, 3 for both. Here "rol" and
  // "ata" remain; a room of -1 then skips a part without losing it, so "at", "rol" and "a" come
  // out in three calls.
  CHECK_TEXT(receive(loop, 4, 1, 2, MSG_BAND), "cont|d 2 3");
  CHECK_TEXT(receive(loop, -1, 2), "-|at 2 3");
  CHECK_TEXT(receive(loop, 31, -1), "rol|- 2 2");
  CHECK_TEXT(receive(loop), "-|a 2 0");

  // With neither part there is no message at all, so none of the receives below shows it. The
  // empty data part two lines down does make one, seen as "-| 0 0".
  CHECK_EQ(send(loop, nullptr, nullptr), 0);
  CHECK_EQ(send(loop, "only", nullptr), 0);
  CHECK_EQ(send(loop, nullptr, ""), 0);
  CHECK_EQ(send(loop, "urgent", "xy", 0, MSG_HIPRI), 0);
  // The high-priority message comes first although band 3 was asked for. Its unread "y" stays at
  // the front but has lost the priority, so the next result has no "!".
  CHECK_TEXT(receive(loop, 31, 1, 3, MSG_BAND), "urgent|x 0! 2");
  CHECK_TEXT(receive(loop), "-|y 0 0");
  CHECK_TEXT(receive(loop), "only|- 0 0");
  CHECK_TEXT(receive(loop), "-| 0 0");
  CHECK_TEXT(receive(loop), "error 11");
}

TEST("the read queue can be looked at without being changed") {
  Loop loop;
  int value;
  CHECK_EQ(ioctl(loop, I_GETBAND, &value), -ENODATA);
  loop.inject({MSGT_DATA, "mark", 0, MSGF_MARK});
  loop.inject({MSGT_PROTO, "PQ|abc", 3});
  // Two messages wait, and the value is the data in the first. The one in band 3 has overtaken
  // "mark", so that is "abc", 3 bytes; FIONREAD adds the 4 of "mark" and leaves out the control
  // part.
  CHECK_EQ(ioctl(loop, I_NREAD, &value), 2);
  CHECK_EQ(value, 3);
  CHECK(ioctl(loop, FIONREAD, &value) == 0 && value == 7);
  CHECK(ioctl(loop, I_GETBAND, &value) == 0 && value == 3);
  CHECK(ioctl(loop, I_CKBAND, 3) == 1 && ioctl(loop, I_CKBAND, 2) == 0 && ioctl(loop, I_CKBAND, 4) == 0);
  CHECK_EQ(ioctl(loop, I_ATMARK, ANYMARK), 0);

  char control[4] = {};
  char data[4] = {};
  // With RS_HIPRI the peek looks for a high-priority message only and finds none. The arrays are
  // zeroed and larger than the rooms given, so what is copied ends in a null for strcmp.
  strpeek peek{{1, 0, control}, {3, 0, data}, RS_HIPRI};
  CHECK_EQ(ioctl(loop, I_PEEK, &peek), 0);
  peek.flags = {};
  CHECK_EQ(ioctl(loop, I_PEEK, &peek), 1);
  CHECK(peek.ctlbuf.len == 1 && peek.databuf.len == 3 && strcmp(control, "P") == 0 && strcmp(data, "abc") == 0);

  CHECK_TEXT(receive(loop), "PQ|abc 3 0");
  // The marked message is first only now that the one in band 3 is gone.
  CHECK_EQ(ioctl(loop, I_ATMARK, LASTMARK), 1);
}

TEST("a synchronous module copies for writers and readers") {
  Loop loop{0, O_NONBLOCK};
  REQUIRE_EQ(ioctl(loop, I_PUSH, "direct"), 0);
  const int passed = loop.count(Counter::bytes_passed);
  CHECK_EQ(loop.put("hello "), 6);
  CHECK_EQ(loop.put("world"), 5);
  // An unchanged count shows that the module kept the 11 bytes itself and the driver passed none.
  CHECK_EQ(loop.count(Counter::bytes_passed), passed);
  int bytes;
  CHECK(ioctl(loop, FIONREAD, &bytes) == 0 && bytes == 11);
  CHECK_EQ(loop.events(INPUT), INPUT);
  // The read runs across both writes: 6 bytes of the first and 2 of the second.
  CHECK_TEXT(loop.get(8), "hello wo");
  CHECK_TEXT(loop.get(), "rld");
  CHECK_TEXT(loop.get(), "error 11");
  CHECK_EQ(write(loop, nullptr, 5), -EFAULT);
}
