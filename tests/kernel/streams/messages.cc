// Allocating, sharing and reshaping messages.
#include <kplt/atomic.h>
#include <os/sync/semaphore.h>
#include <os/time/clock.h>
#include <streams/flow_trace.h>
#include <tests/kernel/threads.h>

#include "support.h"

namespace {

// Without flow tracing and with it. Neither leaves a block or a history behind.
template <typename Body>
void traced_and_not(Body body) {
  static constexpr const char* CACHES[] = {"streams_dblk_56", "streams_dblk_esb", "streams_fthdr", "streams_ftblk"};
  int before[count_of(CACHES)];
  // The body must free what it allocates: the counts are compared after both rounds, so one leaked
  // block or history fails the test.
  for (size_t i = 0; i < count_of(CACHES); i++) before[i] = in_use(CACHES[i]);
  for (const int off : {0, 1}) {
    // Zero turns tracing on and one turns it off. The untraced round comes last, which leaves
    // tracing off for the tests that follow.
    str_ftnever = str_ftdebug = off;
    body();
  }
  for (size_t i = 0; i < count_of(CACHES); i++) CHECK_EQ(in_use(CACHES[i]), before[i], CACHES[i]);
}

void post(void* semaphore) { sema_v(static_cast<ksema_t*>(semaphore)); }

// A client whose callback cannot get its message after all, and so asks again.
struct {
  // Guards the fields below, which the callback and the test change from different threads.
  kmutex_t lock;
  bool stop;
  int calls;
  bufcall_id_t id;
} retrier;

void ask_again(void*) {
  // The lock is held until the new id is stored. Whoever sets stop under it therefore finds the id
  // of the last request, and no other request follows.
  MutexGuard guard{retrier.lock};
  retrier.calls++;
  if (!retrier.stop) retrier.id = bufcall(1, BlockPriority::low, ask_again, nullptr);
}

}  // namespace

TEST("a request gets the smallest class that holds it") {
  // Each pair of rows sits on both sides of a limit: 56 bytes fit the class of 56, and 57 need
  // 120. Above 73728 there is no class, and 73729 is rounded up to 73792.
  constexpr struct {
    size_t asked, given;
  } CASES[] = {{0, 56}, {56, 56}, {57, 120}, {3960, 3960}, {3961, 8192}, {73728, 73728}, {73729, 73792}};
  traced_and_not([&] {
    for (const auto& row : CASES) {
      mblk_t* mp = allocb(row.asked);
      CHECK_EQ(mp->b_datap->capacity(), row.given);
      // Fills the whole capacity and not just the size asked for, as a client may use all of it.
      memset(mp->b_rptr, 1, row.given);
      freeb(mp);
    }
  });
  // With so large a size, adding a header or rounding up would wrap around to a small number, and
  // a block far too short would be handed out.
  CHECK(allocb(SIZE_MAX - 10) == nullptr && allocb_tryhard(SIZE_MAX - 10) == nullptr);
  CHECK(testb(100, BlockPriority::low) && !testb(SIZE_MAX - 10, BlockPriority::low));
}

TEST("messages are pulled up and trimmed, whether or not their blocks are shared") {
  constexpr struct {
    bool (*edit)(mblk_t*, ssize_t);
    const char* before;
    ssize_t length;
    // Capitals make a block of protocol type, and an edit stays within the leading blocks of one
    // type. So "AB|Cd|ef" joins only up to "Cd", and "AB|cd" cannot give 3 bytes. When trimming,
    // the first block stays even if it is empty, while later ones that are used up go: 5 bytes off
    // "ab|cd|ef" leave "|f". INT_MIN is there because its negation does not fit an int.
    const char* after;  // null: it fails, and changes nothing
  } CASES[] = {
      {pullupmsg, "ab|cd|ef", 3, "abc|d|ef"}, {pullupmsg, "ab|cd|ef", 4, "abcd|ef"}, {pullupmsg, "ab||cd", -1, "abcd"},
      {pullupmsg, "AB|Cd|ef", -1, "ABCd|ef"}, {pullupmsg, "abc|d", 1, "abc|d"},      {pullupmsg, "AB|cd", 3, nullptr},
      {adjmsg, "ab|cd|ef", 5, "|f"},          {adjmsg, "ab|cd|ef", 1, "b|cd|ef"},    {adjmsg, "ab|cd|ef", -3, "ab|c"},
      {adjmsg, "AB|CD|ef", -4, "|ef"},        {adjmsg, "AB|cd", -3, nullptr},        {adjmsg, "ab", INT_MIN, nullptr},
  };
  traced_and_not([&] {
    for (const auto& row : CASES) {
      for (const bool shared : {false, true}) {
        mblk_t* mp = message(row.before);
        // The twin shares the data blocks, so an edit made in place would show in its text.
        mblk_t* twin = shared ? dupmsg(mp) : nullptr;
        CHECK_EQ(row.edit(mp, row.length), row.after != nullptr, row.before);
        if (shared) CHECK_TEXT(text_of(twin), row.before);
        freemsg(twin);

        // A block that was cached with a live message block would hand that out now.
        mblk_t* bystanders = message("x|y|z");
        CHECK_TEXT(text_of(mp), row.after != nullptr ? row.after : row.before);
        freemsg(bystanders);
        freemsg(mp);
      }
    }
  });
}

TEST("copies keep their alignment and reallocation keeps the bytes") {
  traced_and_not([] {
    mblk_t* mp = message("xabcdef|GH");
    // Moves the data one byte off the start of its block. The copy must repeat that offset, and
    // pulling up must then bring the data back to a multiple of 4.
    mp->b_rptr++;
    mp->b_band = 4;
    mblk_t* copy = copymsg(mp);
    CHECK_TEXT(text_of(copy), "abcdef|GH");
    CHECK(copy->b_band == 4 && copy->b_rptr - copy->b_datap->db_base == 1 && copy->b_cont->type() == MSGT_PROTO);
    CHECK(pullupmsg(copy, 2) && is_aligned(copy->b_rptr, 4));

    mblk_t* joined = msgpullup(mp, 1);
    // Only the first block is copied, and the rest of the chain is shared. Asking for 7 fails
    // because "GH" has another type and only 6 bytes come before it.
    CHECK(joined->b_cont->b_datap == mp->b_cont->b_datap && msgpullup(mp, 7) == nullptr);
    // Minus one says that the block is not in the chain, which differs from null for a chain left
    // empty.
    CHECK_EQ(rmvb(mp, joined), reinterpret_cast<mblk_t*>(-1));

    // The block is big enough and not shared, so it is kept, and its bytes slide down to the base.
    CHECK(reallocb(mp, 56, true) == mp && mp->b_rptr == mp->b_datap->db_base);
    CHECK_TEXT(text_of(mp), "abcdef|GH");
    for (mblk_t* done : {mp, copy, joined}) freemsg(done);

    // Shared, and holding more than is asked for.
    mblk_t* large = allocb(1000);
    large->b_wptr += 1000;
    // Reallocation uses up the duplicate it is given, so only one reference to the large block is
    // left. All 1000 bytes are kept although 10 were asked for.
    mblk_t* own = reallocb(dupb(large), 10, true);
    CHECK(own->length() == 1000 && own->b_datap->capacity() >= 1000 && large->b_datap->db_ref == 1);
    freeb(own);
    freeb(large);
  });
}

TEST("an edit that finds no memory leaves its message as it was, and leaks nothing") {
  traced_and_not([] {
    mblk_t* mp = message("ab|cd|EF");
    // Sharing the first block keeps reallocb from working in place, so each of the three edits
    // needs memory.
    mblk_t* twin = dupb(mp);
    starve("streams_dblk_", 1);
    const bool refused = !pullupmsg(mp, 3) && msgpullup(mp, 3) == nullptr && reallocb(mp, 10, true) == nullptr;
    starve("streams_dblk_", 0);
    CHECK(refused);
    freeb(twin);

    // These may fail at any block.
    starve("streams_", 3);
    for (int round = 0; round < 100; round++) {
      for (mblk_t* result : {copymsg(mp), dupmsg(mp), msgpullup(mp, 3)}) {
        // A result is either null or complete: whatever its division into blocks, "ab|cd|EF" has 6
        // bytes. A half-built chain that was not freed shows up in the counts of traced_and_not.
        if (result != nullptr) CHECK_EQ(msgsize(result), 6);
        freemsg(result);
      }
    }
    starve("streams_", 0);
    CHECK_TEXT(text_of(mp), "ab|cd|EF");
    freemsg(mp);
  });
}

TEST("a data block takes 255 references and no more") {
  mblk_t* mp = message("a");
  int count = 1;
  // Each duplicate is linked behind the last, so a single freemsg releases them all. The count
  // starts at 1 for the original, and the null that ends the loop also ends the chain.
  for (mblk_t* last = mp; (last->b_cont = dupb(mp)) != nullptr; last = last->b_cont) count++;
  CHECK_EQ(count, 255);
  freemsg(mp);
}

TEST("a borrowed buffer that every processor shares is given back once") {
  // These are static because the routine is called through a pointer, outside the scope of the
  // body.
  static uint8_t buffer[16];
  static ksema_t returned;
  static frtn_t routine{post, &returned};
  traced_and_not([] {
    for (const auto wrap : {desballoc, desballoca, esballoc, esballoca}) {
      for (const int fail : {0, 1}) {
        streams_dispatch_fails = fail;
        mblk_t* shares[NCPU] = {wrap(buffer, sizeof buffer, BlockPriority::low, &routine)};
        // The variants ending in "a" begin with two references, the others with one.
        CHECK_EQ(shares[0]->b_datap->db_ref, wrap == desballoca || wrap == esballoca ? 2 : 1);
        for (int i = 1; i < ncpus; i++) shares[i] = dupb(shares[0]);
        on_every_processor([&](int id) {
          // The new duplicate is made before the old one is freed, so each processor keeps a
          // reference throughout and the count cannot reach zero in the loop. Traced rounds are
          // far fewer.
          for (int round = 0; round < (str_ftnever ? 5000 : 10); round++)
            freeb(std::exchange(shares[id], dupb(shares[id])));
          // This processor still holds its share, so the routine cannot have run yet.
          CHECK(!sema_tryp(&returned));
          freeb(shares[id]);
        });
        sema_p(&returned);
      }
    }
    streams_dispatch_fails = 0;
    // The block goes back to its cache just after the routine has run.
    while (in_use("streams_dblk_esb") != 0) delay(1);
    CHECK(!sema_tryp(&returned));
  });
}

TEST("blocks with the same history make one flow") {
  NoPreempt stay;
  str_ftnever = str_ftdebug = 0;
  int flows[3];
  // Three identical lives of a block are traced one after another. If the number of flows still
  // grew, equal histories would be counted as new ones.
  for (int& count : flows) {
    mblk_t* mp = allocb(33);
    for (int i = 0; i < 10; i++) freeb(dupb(mp));
    freeb(mp);
    count = str_flows;
  }
  str_ftnever = str_ftdebug = 1;
  CHECK(flows[0] > 0 && flows[2] == flows[0]);
}

TEST("a private cache outlives its destruction until its last block is back") {
  bcache_t* cache = bcache_create("test", 100, 128);
  mblk_t* mp = bcache_allocb(cache, BlockPriority::low);
  CHECK(mp->b_datap->capacity() == 100 && is_aligned(mp->b_rptr, 128));
  bcache_destroy(cache);
  // After its destruction the cache refuses new blocks but must stay until the one outstanding is
  // freed. Then its statistics disappear too, and reading them fails.
  CHECK(bcache_allocb(cache, BlockPriority::low) == nullptr && in_use("test_dblk_cache") == 1);
  freeb(mp);
  uint64_t unused;
  CHECK_NE(kstat_read_named("kplt", 0, "test_dblk_cache", "buf_inuse", &unused), 0);
}

TEST("a bufcall that cannot be met holds up neither earlier nor later ones") {
  static ksema_t called;
  static ksema_t never;
  // No allocation can satisfy this, so it stays on the list while the others are met.
  const bufcall_id_t hopeless = bufcall(SIZE_MAX, BlockPriority::low, post, &never);
  for (int round = 0; round < 3; round++) {
    CHECK_NE(bufcall(100, BlockPriority::low, post, &called), 0);
    sema_p(&called);
  }
  unbufcall(hopeless);
  CHECK(!sema_tryp(&never));
  CHECK_EQ(strwaitbuf(100, BlockPriority::low), 0);
}

// Once the list has been run and something is left, it is run again when the allocator says that memory has come
// free, a quarter second apart at most, and not for each bufcall made meanwhile: else a client that asks again, from
// its callback or from the thread that it wakes, would have it run every tick or faster.
TEST("clients that ask again, from a callback or after a wait, are called back four times a second at most") {
  static ksema_t never;
  // Something must remain on the list after each run, for that is when the list has to wait before
  // it is run again.
  const bufcall_id_t hopeless = bufcall(SIZE_MAX, BlockPriority::low, post, &never);
  {
    MutexGuard guard{retrier.lock};
    retrier.id = bufcall(1, BlockPriority::low, ask_again, nullptr);
  }
  clock_t start = lbolt;
  delay(hz);
  MutexGuard guard{retrier.lock};
  retrier.stop = true;
  const int calls = retrier.calls;
  // Measured after the count was read, since the delay may last longer than asked. The limits
  // below scale with this time: one second allows 4 + 2 = 6 calls, the 2 covering both ends of the
  // interval.
  clock_t ticks = ticks_since(start);
  const bufcall_id_t last = retrier.id;
  // A callback under way needs this lock to finish, so it is dropped before the request is
  // cancelled.
  guard.unlock();
  unbufcall(last);
  CHECK_GE(calls, 2);
  CHECK_LE(calls, 4 * ticks / hz + 2);

  int waits = 0;
  for (start = lbolt; ticks_since(start) < hz; waits++) CHECK_EQ(strwaitbuf(1, BlockPriority::low), 0);
  ticks = ticks_since(start);
  CHECK_LE(waits, 4 * ticks / hz + 2);
  unbufcall(hopeless);
  CHECK(!sema_tryp(&never));
}
