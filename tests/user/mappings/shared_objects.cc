// Shared memory with shared translations, of both kinds.
#include <user/lib/synch.h>

#include "mapping.h"

// HERE's 37 pages end at 0x40025000, well below this, so one process can hold both attachments.
static char* const THERE = reinterpret_cast<char*>(0x48010000);

TEST("attachments in two processes and a child show the same memory, and go only whole") {
  for (int flags : {0, int(PAGEABLE)}) {
    const Object object{flags};
    poke(HERE + SIZE - 1, 1);
    CHECK_EQ(wait_for(spawn([] {
               CHECK_EQ(ask(Command::attach_object, THERE, 3 * PAGE), 0);
               ask(Command::swap_out);
               // Reads the parent's 1 through the inherited attachment and stores 2 through the
               // new one, after a swap-out. The parent must find it at HERE + 2 * PAGE.
               poke(THERE + 2 * PAGE, peek(HERE + SIZE - 1) + 1);
               // The new attachment is three pages long, so the load from its fourth page draws
               // the signal. The store of 3 comes before it and must reach the parent.
               CHECK_EQ(signal_from([] { poke(HERE, 3), peek(THERE), peek(THERE + 3 * PAGE); }), SIGSEGV);
             })),
             0);
    CHECK(peek(HERE + 2 * PAGE) == 2 && peek(HERE) == 3);
    CHECK_EQ(munmap(HERE, PAGE), -EINVAL);
    // An object cannot be destroyed while it is attached, which is why ~Object unmaps it first.
    CHECK_EQ(ask(Command::destroy_object), -EBUSY);
  }
}

TEST("an attachment keeps the object's protection whatever it asks, and serves a lock shared between processes") {
  for (int flags : {0, int(PAGEABLE)}) {
    const Object object{flags};
    // The call reports success but changes nothing: the store that follows must still work.
    CHECK_EQ(mprotect(HERE, PAGE, Prot::read), 0);
    poke(HERE, 4);
    CHECK_EQ(peek(HERE), 4);
    CHECK_EQ(memcntl(HERE, SIZE, MC_SYNC, MemSync::wait), 0);

    auto* mutex = reinterpret_cast<lwp_mutex_t*>(HERE + PAGE);
    CHECK(mutex_init(mutex, UserMutexType::shared) == 0 && mutex_lock(mutex) == 0);
    // The child uses the same lock through its inherited attachment and finds it held by the
    // parent. Once it is unlocked, another child can take it.
    CHECK_EQ(wait_for(spawn([=] { CHECK_EQ(mutex_trylock(mutex), -EBUSY); })), 0);
    CHECK_EQ(mutex_unlock(mutex), 0);
    CHECK_EQ(wait_for(spawn([=] { CHECK(mutex_trylock(mutex) == 0 && mutex_unlock(mutex) == 0); })), 0);
  }
}

TEST("a read-only object signals a store and refuses raw input") {
  for (int flags : {int(READ_ONLY), READ_ONLY | PAGEABLE}) {
    const Object object{flags};
    CHECK_EQ(signal_from([] { poke(HERE, 1); }), SIGSEGV);
    // The load comes first, so the translation that it brings in must not let the store through.
    CHECK_EQ(signal_from([] { poke(HERE, peek(HERE)); }), SIGSEGV);
    // Raw input stores into the memory, so a read from the driver counts as a write here.
    CHECK_LT(read(mapper(), HERE, PAGE), 0);
    CHECK_EQ(peek(HERE), 0);
  }
}

TEST("raw input reaches either kind, and leaves pageable pages modified whether or not they are locked") {
  {
    const Object object{0};
    // The second round finds the pages already in place. It starts at page 1, so the byte just
    // below must stay zero.
    for (int round = 0; round < 2; round++) CHECK_EQ(read(mapper(), HERE + PAGE, SIZE - PAGE), SIZE - PAGE);
    CHECK(peek(HERE + PAGE - 1) == 0 && peek(HERE + SIZE - 1) == RAW_BYTE);
  }
  const Object object{PAGEABLE};
  // The loop takes one page that is not locked, page 0, and this one.
  CHECK_EQ(memcntl(HERE + 17 * PAGE, PAGE, MC_LOCK), 0);
  for (char* page : {HERE, HERE + 17 * PAGE}) {
    peek(page);
    // Clears any earlier mark, so that the 1 below is due to the raw input.
    ask(Command::take_modified, page);
    CHECK_EQ(read(mapper(), page, PAGE), PAGE);
    CHECK(ask(Command::take_modified, page) == 1 && peek(page) == RAW_BYTE);
  }
}

TEST("a pageable object's locks are an attachment's own, are paid for once, and end with it") {
  constexpr int LOCKED = 32, NOISE = 8;  // the kernel's own needs move the count a little
  const Object object{PAGEABLE};
  // Brings in every page before the first measurement, so that cost() counts the locks and not the
  // pages themselves.
  for (size_t done = 0; done < SIZE; done += PAGE) peek(HERE + done);
  // The starting figure is read once, when the lambda is made; each call gives the pages used up
  // since then.
  const auto cost = [before = ask(Command::available_memory)] { return before - ask(Command::available_memory); };
  CHECK(memcntl(HERE, LOCKED * PAGE, MC_LOCK) == 0 && memcntl(HERE, PAGE, MC_LOCK) == 0);
  CHECK_EQ(read(mapper(), HERE, PAGE), PAGE);
  CHECK(cost() >= LOCKED - NOISE && cost() <= LOCKED + NOISE);
  // One unlock is enough for page 0, although it was locked twice, and it may cover pages that
  // were never locked.
  CHECK(memcntl(HERE, SIZE, MC_UNLOCK) == 0 && read(mapper(), HERE, PAGE) == PAGE);
  CHECK_LE(cost(), NOISE);

  Residency residency;
  CHECK_EQ(memcntl(HERE, PAGE, MC_LOCK), 0);
  CHECK(mincore(HERE, PAGE, &residency) == 0 && has(residency, Residency::locked_here));
  // The child inherits the attachment but not its lock.
  CHECK_EQ(
      wait_for(spawn([&] { CHECK(mincore(HERE, PAGE, &residency) == 0 && !has(residency, Residency::locked_here)); })),
      0);

  // An attachment may be longer than its object, but the pages past the object's 37 cannot be
  // reached.
  CHECK_EQ(ask(Command::attach_object, THERE, 64 * PAGE), 0);
  CHECK_LT(mincore(THERE + 63 * PAGE, PAGE, &residency), 0);
  munmap(THERE, 64 * PAGE);
}
