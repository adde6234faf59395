// User-level mutexes, condition variables and semaphores.
#include <tests/user/vm/support.h>
#include <user/lib/lwp.h>
#include <user/lib/synch.h>

namespace {

using enum UserMutexType;

// One page that processes share.
struct Board {
  lwp_mutex_t mutex;
  lwp_mutex_t second;
  lwp_cond_t cond;
  lwp_sema_t sema;
  // Plain increments of this are not atomic, which is the point: its final value is right only if
  // the lock around them excludes the others. Being volatile, it is read from memory each time.
  volatile int counter;
  // A flag from one process to another. Under under_fire it also stops the gunner, so a body that
  // runs there must leave it alone.
  volatile int ready;
};

struct SharedBoard : Mapping {
  // The page starts as zeros, so the condition and the semaphore need no more than their type set,
  // while the mutexes go through the kernel's own initialisation. Processes spawned later inherit
  // the mapping at the same address, so a pointer into the board holds in all of them.
  explicit SharedBoard(UserMutexType type) : Mapping{1, SHARED_ZEROS} {
    get()->cond.type = get()->sema.type = any(type);
    CHECK_EQ(mutex_init(&get()->mutex, type), 0);
    CHECK_EQ(mutex_init(&get()->second, type), 0);
  }
  // The const is that of the handle, not of the page: tests hold a const SharedBoard and still
  // write to the board.
  Board* get() const { return reinterpret_cast<Board*>(at()); }
  Board* operator->() const { return get(); }
};

template <typename Call>
int through_signals(Call call) {
  int result;
  // Only an interruption repeats the call. Success and all other errors go back to the caller.
  while ((result = call()) == -EINTR) {
  }
  return result;
}

int lock(lwp_mutex_t* mutex) {
  return through_signals([=] { return mutex_lock(mutex); });
}

// The way a library does it: the kernel is entered only under contention.
void quick_lock(lwp_mutex_t* mutex) {
  uint8_t was;
  // ldstub reads the byte and sets it to 0xff in one atomic step. If it was 0, the lock was free
  // and is now ours. If not, the byte still says locked and nothing has changed for the holder, so
  // the kernel can be asked to wait.
  asm volatile("ldstub %1, %0" : "=r"(was), "+m"(mutex->lock) : : "memory");
  if (was != 0) CHECK_EQ(lock(mutex), 0);
}

void quick_unlock(lwp_mutex_t* mutex) {
  uint32_t word = 0;  // the lock byte and the waiters byte go together
  // One atomic swap frees the lock and fetches the waiters byte. In two steps, a waiter that
  // registered between them would never be woken. On this big-endian machine the lock is the top
  // byte and the waiters the bottom one: 0xff000001 calls for a wakeup, 0xff000000 needs no system
  // call.
  asm volatile("swap [%1], %0" : "+r"(word) : "r"(&mutex->lock) : "memory");
  if ((word & 0xff) != 0) syscall(SYS_lwp_mutex_wakeup, mutex);
}

// The handler does nothing, but it has to exist: by default the signal would kill the process, and
// an ignored signal would not interrupt a sleeping call with -EINTR.
void catch_quietly(int sig) {
  catch_signal(sig, [](int, siginfo_t*, ucontext_t*) {});
}

// Runs body(0) to body(3) in four processes, and keeps interrupting them until they are done.
template <typename Body>
void under_fire(const SharedBoard& board, Body body) {
  // Set before the workers are spawned, so that they inherit the handler and no early shot can
  // kill one.
  catch_quietly(SIGUSR1);
  pid_t workers[4];
  for (int n = 0; n < 4; n++) workers[n] = spawn([&] { body(n); });
  // Spawned last, because its copy of the array must hold the four process numbers. It shoots at
  // the workers in turn and rests after every sixteenth shot, which leaves them time to get on.
  const pid_t gunner = spawn([&] {
    for (int shot = 0; board->ready == 0; shot++) {
      kill(workers[shot % 4], SIGUSR1);
      if (shot % 16 == 0) sleep_ms(1);
    }
  });
  for (const pid_t worker : workers) CHECK_EQ(wait_for(worker), 0);
  // Set only after the last worker has ended, so that the fire lasts as long as the work does.
  board->ready = 1;
  wait_for(gunner);
}

// The byte is set under the lock that a waker needs too, and that the waiter keeps until it is asleep.
void await_waiter(const volatile uint8_t& waiters) {
  wait_until([&] { return waiters != 0; });
}

// Runs a program that lasts until its input ends.
void become_reader(Board*) {
  // The caller has put a pipe on standard input, so cat sleeps until the other end is closed. The
  // process thus outlives its exec, and it must be the exec itself that gives up the locks, not a
  // later exit.
  const char* argv[] = {"cat", nullptr};
  execve("/bin/cat", argv);
  exit(1);
}

}  // namespace

TEST("processes count exactly under contention, with signals flying") {
  constexpr int ROUNDS = 2000;
  const struct {
    const char* name;
    UserMutexType type;
    bool quick;
  } rows[] = {{"in the kernel", shared, false},
              {"in user code", shared, true},
              {"robust", shared | robust, false},
              {"inheriting", shared | inherit, false}};
  for (const auto& row : rows) {
    const SharedBoard board{row.type};
    under_fire(board, [&](int) {
      for (int round = 0; round < ROUNDS; round++) {
        row.quick ? quick_lock(&board->mutex) : void(CHECK_EQ(lock(&board->mutex), 0));
        const int seen = board->counter;
        // Giving up the processor between the read and the write makes lost updates likely if two
        // processes are ever inside together. It happens in rounds 0, 64, 128 and so on.
        if (round % 64 == 0) yield();
        board->counter = seen + 1;
        row.quick ? quick_unlock(&board->mutex) : void(CHECK_EQ(mutex_unlock(&board->mutex), 0));
      }
    });
    // Four workers of 2000 rounds must give exactly 8000. A smaller count means that two of them
    // held the lock at once.
    CHECK_EQ(board->counter, 4 * ROUNDS, row.name);
  }
}

TEST("no post and no signal is lost") {
  constexpr int ROUNDS = 1000;
  const SharedBoard tokens{shared};
  under_fire(tokens, [&](int n) {
    for (int round = 0; round < ROUNDS; round++) {
      // Workers 0 and 1 post 2000 times in all, and workers 2 and 3 wait as often. A lost post
      // would leave a waiter asleep for ever. A post is not retried, as it must succeed at once
      // even under fire.
      CHECK_EQ(n < 2 ? sema_post(&tokens->sema) : through_signals([&] { return sema_wait(&tokens->sema); }), 0);
    }
  });
  // The posts and the waits balance, so a token left over would mean that one of them was counted
  // wrongly.
  CHECK_EQ(sema_trywait(&tokens->sema), -EBUSY);

  for (const UserMutexType type : {shared, shared | inherit}) {
    const SharedBoard turns{type};
    under_fire(turns, [&](int n) {
      for (int round = 0; round < ROUNDS / 4; round++) {
        // cond_wait returns without the mutex, so the loop takes it again before it looks at the
        // counter. Its result can be ignored: whether a broadcast or a signal ended the wait, the
        // counter decides whose turn it is.
        for (lock(&turns->mutex); turns->counter % 4 != n; lock(&turns->mutex)) cond_wait(&turns->cond, &turns->mutex);
        turns->counter = turns->counter + 1;
        // The sleepers wait for different turns. Waking just one might pick a worker whose turn it
        // is not, and then nobody would go on.
        cond_broadcast(&turns->cond);
        mutex_unlock(&turns->mutex);
      }
    });
    CHECK_EQ(turns->counter, ROUNDS);
  }
}

TEST("one LWP can wait for a semaphore, a mutex and a condition in turn") {
  const SharedBoard board{local};
  // Held from the start, so that the waiter is sure to block at its second step.
  lock(&board->mutex);
  const id_t waiter = start_lwp(
      [](void* argument) {
        auto* b = static_cast<Board*>(argument);
        CHECK_EQ(sema_wait(&b->sema), 0);
        CHECK_EQ(mutex_lock(&b->mutex), 0);
        // The longest time that fits must act as a wait without end. If it overflowed to a moment
        // in the past, the result would be -ETIME and not 0.
        const timespec for_ever{INT32_MAX, 0};
        CHECK_EQ(cond_wait(&b->cond, &b->mutex, &for_ever), 0);
      },
      board.get());
  // Each step first makes sure that the LWP is asleep on the object and only then wakes it. A
  // signal to a condition that nobody waits for would simply be lost.
  await_waiter(board->sema.waiters);
  sema_post(&board->sema);
  await_waiter(board->mutex.waiters);
  mutex_unlock(&board->mutex);
  await_waiter(board->cond.waiters);
  cond_signal(&board->cond);
  join_lwp(waiter);
  // The mutex is free although the waiter never unlocks it, because its cond_wait let go of it.
  CHECK(board->sema.waiters == 0 && board->mutex.waiters == 0 && board->cond.waiters == 0 && board->mutex.lock == 0);
}

TEST("a timed wait releases the mutex and never ends early") {
  const SharedBoard board{local};
  for (const int32_t nanoseconds : {0, 50'000'000}) {
    const timespec timeout{0, nanoseconds};
    timespec start, end;
    // Needed in each round, since the timed-out wait leaves the mutex unlocked.
    lock(&board->mutex);
    syscall(SYS_clock_gettime, 0, &start);
    CHECK_EQ(cond_wait(&board->cond, &board->mutex, &timeout), -ETIME);
    syscall(SYS_clock_gettime, 0, &end);
    // The sum is done in 64 bits, as a few seconds in nanoseconds overflow 32. From 10.98 s to
    // 11.03 s it gives 1,000,000,000 + 30,000,000 - 980,000,000 = 50,000,000, just enough for the
    // second row.
    CHECK_GE(int64_t{end.tv_sec - start.tv_sec} * NANOSEC + end.tv_nsec - start.tv_nsec, nanoseconds);
    CHECK_EQ(board->mutex.lock, 0);
  }
}

TEST("setting the clock back does not prolong a timed wait, and a pending unpark cuts one short") {
  const SharedBoard board{local};
  const id_t waiter = start_lwp(
      [](void* argument) {
        auto* b = static_cast<Board*>(argument);
        const timespec timeout{0, 300'000'000};
        CHECK_EQ(cond_wait(&b->cond, &b->mutex, &timeout), -ETIME);
      },
      board.get());
  await_waiter(board->cond.waiters);
  // The waiter is already asleep when the clock goes back an hour. A deadline kept by the wall
  // clock would now be an hour and 0.3 s away, and the join below would show it by hanging.
  CHECK_EQ(syscall(SYS_stime, syscall(SYS_time) - 3600), 0);
  join_lwp(waiter);

  // This LWP is not parked, so the unpark stays pending. The next wait has no timeout and no one
  // to signal it, so only the pending unpark can end it.
  CHECK_EQ(syscall(SYS_lwp_park, ParkCommand::unpark, lwp_self(), true), 0);
  CHECK_EQ(cond_wait(&board->cond, &board->mutex), -EINTR);
}

TEST("a robust mutex tells how its owner went, and is lost unless it is repaired") {
  const struct {
    const char* name;
    UserMutexType type;
    void (*leave)(Board*);
    int error;
  } rows[] = {
      {"exit", shared | robust, [](Board*) {}, EOWNERDEAD},
      {"exit, robust only", robust, [](Board*) {}, EOWNERDEAD},
      {"exit, inheriting", shared | inherit, [](Board*) {}, EOWNERDEAD},
      {"exec", shared | robust, become_reader, EOWNERDEAD},
      {"exec, inheriting", shared | inherit, become_reader, EOWNERDEAD},
      {"unmap", shared | robust, [](Board* b) { munmap(b, PAGE); }, ELOCKUNMAPPED},
      // NOLINTNEXTLINE(bugprone-unused-return-value): a failed mapping would leave the lock, and show as EOWNERDEAD
      {"map over", shared | robust, [](Board* b) { mmap(b, PAGE, Prot::read, PRIVATE_ZEROS | MapFlags::fixed); },
       ELOCKUNMAPPED},
  };
  for (const auto& row : rows) {
    const SharedBoard board{row.type};
    int input[2];
    REQUIRE_EQ(pipe(input), 0);
    const pid_t owner = spawn([&] {
      // The child's copy of the writing end must go, or cat would keep its own input open and
      // never see it end.
      close(input[1]);
      dup2(input[0], STDIN);
      lock(&board->mutex);
      lock(&board->second);
      board->ready = 1;
      // Gives the parent time to fall asleep on the first mutex. The two mutexes then cover both
      // cases: one has a waiter when its owner goes, the other is found abandoned later.
      sleep_ms(50);
      row.leave(board.get());
    });
    wait_until([&] { return board->ready != 0; });
    // The error comes along with the lock: the caller now owns the mutex, and is told that what it
    // protects may be half changed.
    CHECK_EQ(mutex_lock(&board->mutex), -row.error, row.name);
    // Closed only now, so in the exec rows cat is still running when the lock arrives, which shows
    // that the exec released it.
    close(input[0]);
    close(input[1]);
    CHECK_EQ(wait_for(owner), 0, row.name);
    CHECK_EQ(mutex_trylock(&board->second), -row.error, row.name);

    // For the holder of an abandoned mutex, initialising it is the repair. It keeps the lock, so
    // an unlock must follow.
    CHECK_EQ(mutex_init(&board->second, row.type), 0, row.name);
    CHECK_EQ(mutex_unlock(&board->second), 0, row.name);
    // With nothing to repair, a robust mutex that is already initialised refuses another
    // initialisation.
    CHECK_EQ(mutex_init(&board->second, row.type), -EBUSY, row.name);
    CHECK(mutex_lock(&board->second) == 0 && mutex_unlock(&board->second) == 0, row.name);

    const pid_t latecomer = spawn([&] { CHECK_EQ(mutex_lock(&board->mutex), -ENOTRECOVERABLE, row.name); });
    sleep_ms(30);
    // Unlocked without a repair, the first mutex is lost for good. The latecomer has had 30 ms to
    // fall asleep on it, and must be woken with the error rather than given the lock.
    CHECK_EQ(mutex_unlock(&board->mutex), 0, row.name);
    CHECK_EQ(wait_for(latecomer), 0, row.name);
  }
}

TEST("an inheriting mutex lends priority, knows its owner and sees a deadlock coming") {
  const SharedBoard board{shared | inherit};
  const pid_t owner = spawn([&] {
    CHECK_EQ(mutex_unlock(&board->mutex), -EPERM);
    CHECK_EQ(mutex_lock(&board->mutex), 0);
    CHECK_EQ(mutex_lock(&board->mutex), -EDEADLK);
    // Lowers the owner's own priority, so that the parent has a better one to lend.
    syscall(SYS_nice, 19);
    board->ready = 1;
    // Spins until the parent sleeps on the mutex. By then the parent holds the second one, so
    // asking for that would close a circle: each would wait for the other, and the kernel has to
    // refuse.
    while (probe(Probe::inherited_priority) == 0) {
    }
    CHECK_EQ(mutex_lock(&board->second), -EDEADLK);
    CHECK_EQ(mutex_unlock(&board->mutex), 0);
    CHECK_EQ(probe(Probe::inherited_priority), 0);
  });
  wait_until([&] { return board->ready != 0; });
  CHECK_EQ(mutex_trylock(&board->mutex), -EBUSY);
  // The order sets up the deadlock: second is taken first and kept while this process sleeps on
  // mutex.
  CHECK(mutex_lock(&board->second) == 0 && mutex_lock(&board->mutex) == 0);
  CHECK(mutex_unlock(&board->second) == 0 && mutex_unlock(&board->mutex) == 0);
  CHECK_EQ(wait_for(owner), 0);
}

TEST("only the super-user may hold any number of inheriting mutexes") {
  constexpr int LIMIT = 2000;
  static lwp_mutex_t mutexes[LIMIT + 2];
  in_child([] {
    for (lwp_mutex_t& mutex : mutexes) mutex.type = inherit;
    // Locks 0 to 2000, which is 2001 mutexes and one over the limit. That works only for the
    // super-user.
    for (int n = 0; n <= LIMIT; n++) REQUIRE_EQ(mutex_lock(&mutexes[n]), 0);
    setuid(7);
    // Leaves 2000 held, exactly the limit, so one more is refused. The unlock after that makes it
    // 1999, and the same lock then succeeds.
    CHECK_EQ(mutex_unlock(&mutexes[0]), 0);
    CHECK_EQ(mutex_lock(&mutexes[LIMIT + 1]), -ENOMEM);
    CHECK_EQ(mutex_unlock(&mutexes[1]), 0);
    CHECK_EQ(mutex_lock(&mutexes[LIMIT + 1]), 0);
  });
}

TEST("objects that are not wholly in writable user memory are refused") {
  const SharedBoard board{local};
  const Mapping read_only{1, PRIVATE_ZEROS, Prot::read};
  // In turn: null, a misaligned address in a writable page, a page that can't be written, an
  // object that starts in user memory but runs over its end, and an address inside the kernel.
  const uintptr_t places[] = {0, uintptr_t(board.at()) + 2, uintptr_t(read_only.at()), 0xc0000000 - 8, 0xf0004000};
  for (const uintptr_t place : places) {
    for (const int call :
         {SYS_lwp_mutex_lock, SYS_lwp_mutex_trylock, SYS_lwp_mutex_unlock, SYS_lwp_mutex_wakeup, SYS_lwp_mutex_init,
          SYS_lwp_cond_signal, SYS_lwp_cond_broadcast, SYS_lwp_sema_wait, SYS_lwp_sema_trywait, SYS_lwp_sema_post}) {
      CHECK_EQ(syscall(call, place, 0), -EFAULT);
    }
    // This call takes two addresses, so each is tried as the bad one while the other is good.
    CHECK_EQ(syscall(SYS_lwp_cond_wait, place, &board->mutex, nullptr), -EFAULT);
    CHECK_EQ(syscall(SYS_lwp_cond_wait, &board->cond, place, nullptr), -EFAULT);
  }
  // Nanoseconds must stay below a full second, so NANOSEC is the smallest value that is too large.
  const timespec malformed{0, NANOSEC};
  CHECK_EQ(cond_wait(&board->cond, &board->mutex, &malformed), -EINVAL);
  board->sema.count = INT32_MAX;
  CHECK_EQ(sema_post(&board->sema), -EOVERFLOW);
}
