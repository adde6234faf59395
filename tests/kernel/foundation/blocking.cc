// Condition variables, semaphores, sleepable locks, priority inheritance and shuttles.
#include <os/debug/lockstat.h>
#include <os/signal/signal.h>
#include <os/sync/rwstlock.h>
#include <os/sync/semaphore.h>
#include <os/sync/sleepq.h>
#include <os/sync/turnstile.h>

#include "support.h"

namespace {

// Starts sleepers of these priorities one after another, changes one's, wakes them one by one, and returns their
// indexes in order of waking, as decimal digits.
template <typename Sleep, typename Wake>
int waking_order(const void* channel, Sleep sleep, Wake wake) {
  int order = 0;
  const auto sleeper = [&](int index) {
    // The returned lambda outlives this call, so it copies the index and the sleep action; the
    // digits go to the one shared variable.
    return [=, &order] {
      sleep();
      write_once(order, order * 10 + index);
    };
  };
  Background a{sleeper(1), 70};
  // Each sleeper is seen on the channel before the next one starts, which fixes the order of
  // arrival.
  a.await_sleep_on(channel);
  Background b{sleeper(2), 70};
  b.await_sleep_on(channel);
  Background c{sleeper(3), 80};
  c.await_sleep_on(channel);
  Background d{sleeper(4), 65};
  d.await_sleep_on(channel);
  Background e{sleeper(5), 70};
  e.await_sleep_on(channel);
  {
    ThreadLockGuard guard{b.thread()};
    // The second sleeper is already queued, so its new priority must also move it within the
    // queue. The expected order is then 2 at 90, 3 at 80, 1 before 5 at 70, and 4 at 65: 23154.
    thread_change_pri(b.thread(), 90, false);
  }
  for (int i = 0; i < 5; i++) {
    const int before = read_once(order);
    wake();
    // Waiting for the digit before waking another keeps two sleepers from updating the number at
    // once.
    await([&] { return order != before; });
  }
  return order;
}

}  // namespace

TEST("sleepers wake by priority, and then in order of arrival") {
  kmutex_t lock{};
  kcondvar_t cv{};
  const auto wait = [&] {
    MutexGuard guard{lock};
    cv_wait(&cv, &lock);
  };
  CHECK_EQ(waking_order(&cv, wait, [&] { cv_signal(&cv); }), 23154);
  CHECK_EQ(cv.cv_waiters, 0);
  ksema_t sema{};
  CHECK_EQ(waking_order(
               &sema, [&] { sema_p(&sema); }, [&] { sema_v(&sema); }),
           23154);
}

TEST("a timed wait is never early, and a saturated count recovers") {
  kmutex_t lock{};
  kcondvar_t cv{};
  MutexGuard guard{lock};
  // A deadline that has already come must end the wait without a wake-up.
  CHECK_EQ(cv_timedwait(&cv, &lock, lbolt), CV_TIMED_OUT);
  const clock_t deadline = ticks_from_now(3);
  CHECK_EQ(cv_timedwait(&cv, &lock, deadline), CV_TIMED_OUT);
  CHECK(ticks_until(deadline) <= 0 && cv.cv_waiters == 0);

  // A count at its maximum no longer tells how many threads sleep, so one wait and one wake-up
  // leave it as it is. A signal that then finds nobody asleep sets it back to 0.
  cv.cv_waiters = CV_MAX_WAITERS;
  {
    Background waker{[&] {
      // This thread holds the lock until its wait has queued it, so the signal cannot come before
      // there is a sleeper.
      MutexGuard when_asleep{lock};
      cv_signal(&cv);
    }};
    // The deadline is 1000 seconds away, so a positive result means that the signal ended the
    // wait.
    CHECK_GT(cv_timedwait(&cv, &lock, ticks_from_now(1000 * hz)), 0);
  }
  CHECK_EQ(cv.cv_waiters, CV_MAX_WAITERS);
  cv_signal(&cv);
  CHECK_EQ(cv.cv_waiters, 0);
}

TEST("no wake-up is lost between time-outs and signals on four processors") {
  kmutex_t lock{};
  kcondvar_t filled{}, emptied{};
  int items = 0, taken = 0;
  constexpr int EACH = 1500;
  // Threads 0 to 3 fill a buffer of two items, and 4 to 7 empty it. Of the latter, the odd ones
  // time out after a tick and the even ones wait without limit, so a signal lost on a thread that
  // is timing out could leave the others asleep for good.
  in_parallel(8, [&](int id) {
    MutexGuard guard{lock};
    for (int n = 0; n < EACH; n++) {
      if (id < 4) {
        while (items == 2) cv_wait(&emptied, &lock);
        items++;
        cv_signal(&filled);
        continue;
      }
      while (items == 0) id % 2 == 0 ? cv_wait(&filled, &lock) : void(cv_timedwait(&filled, &lock, ticks_from_now(1)));
      items--;
      taken++;
      cv_signal(&emptied);
    }
  });
  CHECK(taken == 4 * EACH && filled.cv_waiters == 0 && emptied.cv_waiters == 0);
}

TEST("a semaphore and a sleepable lock keep contended counters exact") {
  ksema_t sema;
  // With a count of 1 the semaphore acts as a lock.
  sema_init(&sema, 1);
  rwstlock_t rw{};
  int by_semaphore = 0, first = 0, second = 0;
  constexpr int EACH = 2000;
  in_parallel(6, [&](int id) {
    for (int n = 0; n < EACH; n++) {
      if (!sema_tryp(&sema)) sema_p(&sema);
      // The read and the write are separate steps, so two threads inside together could lose an
      // increment.
      write_once(by_semaphore, read_once(by_semaphore) + 1);
      sema_v(&sema);

      // Each thread writes on half of its 2000 passes, so six threads make 6 * 1000 writes, which
      // is 3 * EACH.
      const RwMode mode = (n + id) % 2 == 0 ? RwMode::writer : RwMode::reader;
      if (!rwst_tryenter(&rw, mode)) rwst_enter(&rw, mode);
      // A holder that got in between a writer's two stores would see the counters differ.
      CHECK(rwst_lock_held(&rw, mode) && read_once(first) == read_once(second));
      if (mode == RwMode::writer) {
        write_once(first, first + 1);
        write_once(second, second + 1);
      }
      rwst_exit(&rw);
    }
  });
  CHECK(by_semaphore == 6 * EACH && first == 3 * EACH && sema.s_count == 1 && rw.rwst_count == 0);
}

TEST("a waiting writer holds new readers back, and the statistics hooks hear of it") {
  // Static, as the hooks are plain function pointers and their lambdas can capture nothing.
  static rwstlock_t rw;
  static int events;  // as decimal digits
  static constexpr auto hear = [](const void* lock, int digit) {
    // The hooks hear of other locks in the kernel too, and those must not add digits.
    if (lock == &rw) events = events * 10 + digit;
  };
  lockstat_record_op = [](const void* lock, const void*, LockEvent, uintptr_t readers, hrtime_t) {
    hear(lock, readers);
  };
  lockstat_enter_op = [](const void* lock, const void*, kthread_t*) { hear(lock, 2); };
  lockstat_exit_op = [](const void* lock, const void*, LockEvent, uintptr_t, kthread_t*) { hear(lock, 3); };
  // The probes are switched on after their hooks are in place, since an enabled probe calls its
  // hook.
  lockstat_event[raw(LockEvent::writer_waits_for_readers)] = LockProbes::record;
  lockstat_event[raw(LockEvent::writer_holds)] = LockProbes::enter | LockProbes::exit;
  {
    rwst_enter(&rw, RwMode::reader);
    Background writer{[&] {
      rwst_enter(&rw, RwMode::writer);
      rwst_exit(&rw);
    }};
    // Once the writer sleeps, a new reader must be refused even though only a reader holds the
    // lock.
    writer.await_sleep_on(&rw.rwst_wcv);
    CHECK(!rwst_tryenter(&rw, RwMode::reader));
    rwst_exit(&rw);
  }
  bzero(lockstat_event, sizeof lockstat_event);
  // The writer's wait reports the number of readers it waited for, 1; then come 2 for its entry
  // and 3 for its exit.
  CHECK_EQ(events, 123);
}

TEST("a signal ends each kind of interruptible wait, which then has taken nothing") {
  kthread_t* self = curthread;
  const auto signalled_on = [&](const void* channel, auto wait) {
    {
      Background sender{[&] {
        // The signal is sent once this thread is on the channel, so it interrupts the sleep itself
        // and does not merely precede it.
        await([&] { return self->t_lwpchan.lc_wchan == channel; });
        psignal(self->t_procp, SIGUSR1);
      }};
      wait();
    }
    // Takes the signal off the thread, as one left pending would end the next interruptible wait
    // at once.
    CHECK_EQ(std::exchange(self->t_lwp->lwp_cursig, 0), SIGUSR1);
  };
  kmutex_t lock{};
  kcondvar_t cv{};
  ksema_t sema{};
  rwstlock_t rw{};
  MutexGuard guard{lock};
  signalled_on(&cv, [&] { CHECK(!cv_wait_sig(&cv, &lock) && mutex_owned(&lock)); });
  signalled_on(&cv, [&] { CHECK_EQ(cv_timedwait_sig(&cv, &lock, ticks_from_now(1000 * hz)), CV_INTERRUPTED); });
  // The semaphore's count is still 0 and its queue is empty, so the interrupted thread left
  // neither a claim nor itself behind.
  signalled_on(&sema, [&] { CHECK(sema_p_sig(&sema) && sema.s_count == 0 && sema.s_slpq == nullptr); });
  // This thread's own read hold is what makes its request to write block.
  rwst_enter(&rw, RwMode::reader);
  signalled_on(&rw.rwst_wcv, [&] { CHECK_EQ(rwst_enter_sig(&rw, RwMode::writer), EINTR); });
  // A reader gets in again, so the interrupted writer has left no mark that would hold readers
  // back.
  CHECK(rwst_tryenter(&rw, RwMode::reader) && cv.cv_waiters == 0);
}

TEST("priority is lent along a chain, and taken back link by link") {
  kmutex_t first{};
  krwlock_t second{};
  ksema_t go{};
  pri_t low_afterwards, middle_holding, middle_afterwards;
  {
    Background low{[&] {
                     mutex_enter(&first);
                     sema_p(&go);
                     mutex_exit(&first);
                     low_afterwards = dispatch_priority(curthread);
                   },
                   61};
    // The first lock is held by now, so the middle thread is bound to block on it.
    low.await_sleep_on(&go);
    Background middle{[&] {
                        rw_enter(&second, RwMode::writer);
                        mutex_enter(&first);
                        mutex_exit(&first);
                        // The first lock has been given up, but the second, which the high thread
                        // wants, is still held, so the loan of 90 must stay until rw_exit.
                        middle_holding = dispatch_priority(curthread);
                        rw_exit(&second);
                        middle_afterwards = dispatch_priority(curthread);
                      },
                      70};
    // 70 shows that the middle thread is blocked and so already holds the second lock, which the
    // high thread must find taken.
    await([&] { return dispatch_priority(low.thread()) == 70; });
    Background high{[&] { ReadGuard guard{second}; }, 90};
    // The high thread waits for the middle one, which waits for the low one, so 90 has to travel
    // across two locks of different kinds.
    await([&] { return dispatch_priority(low.thread()) == 90; });
    // Lets the chain unwind; the end of the scope waits for the three threads, so their readings
    // are complete when they are checked.
    sema_v(&go);
  }
  CHECK(low_afterwards == 61 && middle_holding == 90 && middle_afterwards == 70);
}

TEST("threads of many priorities on nested locks end with none lent") {
  kmutex_t locks[4] = {};
  int counts[4] = {};
  constexpr int THREADS = 12, EACH = 500;
  in_parallel(THREADS, [&](int id) {
    {
      ThreadLockGuard guard{curthread};
      // Priorities are three apart, from minclsyspri to minclsyspri + 33, so a blocked thread
      // often has something to lend.
      thread_change_pri(curthread, minclsyspri + 3 * id, false);
    }
    Random random(id);
    for (int n = 0; n < EACH; n++) {
      // The inner index is larger than the outer one, as with outer 1 and inner 2 or 3. Taking the
      // locks in rising order rules out a deadlock.
      const uint32_t outer = random.below(3), inner = outer + 1 + random.below(3 - outer);
      MutexGuard a{locks[outer]}, b{locks[inner]};
      counts[outer]++;
      counts[inner]++;
      // Sleeps with both locks held, three times for each thread, to make others block and lend
      // their priority.
      if (n % 200 == id) delay(1);
    }
    // With both guards gone, the thread must run at its own priority and have no loan recorded.
    CHECK(dispatch_priority(curthread) == curthread->t_pri && curthread->t_prioinv == nullptr);
  });
  // Each pass adds one under each of its two locks, hence the factor of 2.
  CHECK_EQ(counts[0] + counts[1] + counts[2] + counts[3], 2 * THREADS * EACH);
}

TEST("along a chain of mutexes each owner runs at the priority behind it, and each release gives back its own") {
  kmutex_t outer{}, inner{};
  ksema_t go{};
  pri_t low_afterwards, middle_holding_outer, middle_afterwards;
  {
    Background low{[&] {
                     mutex_enter(&inner);
                     sema_p(&go);
                     mutex_exit(&inner);
                     low_afterwards = dispatch_priority(curthread);
                   },
                   61};
    low.await_sleep_on(&go);
    Background middle{[&] {
                        MutexGuard holding{outer};
                        mutex_enter(&inner);
                        mutex_exit(&inner);
                        // The inner lock is free again, but the high thread still waits for the
                        // outer one, so this reading must be 90.
                        middle_holding_outer = dispatch_priority(curthread);
                        // Released by hand, because the next reading has to come after the lock is
                        // gone and before the lambda ends.
                        holding.unlock();
                        middle_afterwards = dispatch_priority(curthread);
                      },
                      70};
    await([&] { return dispatch_priority(low.thread()) == 70; });
    Background high{[&] { MutexGuard guard{outer}; }, 90};
    await([&] { return dispatch_priority(low.thread()) == 90; });
    // The middle thread is asleep itself, and must still be raised for the priority to pass on to
    // the low one.
    CHECK_EQ(dispatch_priority(middle.thread()), 90);
    sema_v(&go);
  }
  CHECK_EQ(low_afterwards, 61);
  CHECK_EQ(middle_holding_outer, 90);
  CHECK_EQ(middle_afterwards, 70);
}

namespace {

// An object whose owner the test names, so that a change of hands can be staged between two steps. Its waiters behave
// as a mutex's do: they are all woken, and block again while it has an owner.
struct StagedLock {
  kthread_t* owner;
};

// The turnstile code asks sobj_owner whom to lend priority to, so storing a thread in the owner
// field makes it the next borrower without any real hand-over.
constexpr sobj_ops_t staged_lock_ops = {
    .sobj_type = SOBJ_MUTEX,
    .sobj_owner = [](void* lock) { return read_once(static_cast<StagedLock*>(lock)->owner); },
    .sobj_unsleep = turnstile_stay_asleep,
    .sobj_change_pri = turnstile_change_pri,
};

void wait_while_owned(StagedLock& lock) {
  for (;;) {
    // The look-up locks the object's chain, and the owner is read under that lock. A waker needs
    // the same lock, so it cannot slip in between the check and the sleep.
    turnstile_t* ts = turnstile_lookup(&lock);
    if (read_once(lock.owner) == nullptr) return turnstile_exit(&lock);
    turnstile_block(ts, TS_WRITERS, &lock, &staged_lock_ops);
  }
}

void wake_all(StagedLock& lock) {
  turnstile_t* ts = turnstile_lookup(&lock);
  // No turnstile means no waiters, but the chain's lock must still be dropped.
  if (ts == nullptr) return turnstile_exit(&lock);
  // Wakes the whole queue and names no successor; the waiters read the owner again and may go back
  // to sleep.
  turnstile_wakeup(ts, TS_WRITERS, ts->ts_waiters, nullptr);
}

}  // namespace

TEST("a waiter that blocks while an object changes hands raises the new owner, and each owner's waive lowers it") {
  StagedLock lock{};
  ksema_t go{};
  // These two only sleep on the semaphore, and serve as owners whose priorities can be watched.
  Background first{[&] { sema_p(&go); }, 61};
  Background second{[&] { sema_p(&go); }, 62};
  first.await_sleep_on(&go);
  second.await_sleep_on(&go);
  lock.owner = first.thread();
  Background middle{[&] { wait_while_owned(lock); }, 70};
  await([&] { return dispatch_priority(first.thread()) == 70; });

  // Handed on, and the first owner has yet to wake the waiters.
  write_once(lock.owner, second.thread());
  Background high{[&] { wait_while_owned(lock); }, 80};
  await([&] { return dispatch_priority(second.thread()) == 80; });
  // The middle thread's loan was made to the first owner and stays with it until the waiters are
  // woken, although the object has moved on.
  CHECK_EQ(dispatch_priority(first.thread()), 70);

  wake_all(lock);
  CHECK_EQ(dispatch_priority(first.thread()), 61);
  // Both waiters find the second thread as owner and block again. The test waits for that, so the
  // next wake-up has them both to deal with.
  middle.await_sleep_on(&lock);
  high.await_sleep_on(&lock);
  CHECK_EQ(dispatch_priority(second.thread()), 80);

  // Cleared before the wake-up, since waiters that still saw an owner would go back to sleep with
  // nobody left to wake them.
  write_once(lock.owner, nullptr);
  wake_all(lock);
  CHECK_EQ(dispatch_priority(second.thread()), 62);
  sema_v(&go);
  sema_v(&go);
}

TEST("a loan that ends while its inheritor sleeps behind a lock taken out of order is taken back when it wakes") {
  // Two objects whose chains' locks lie in a known order.
  StagedLock pair[2] = {};
  const auto chain_index = [](const void* lock) {
    const auto a = reinterpret_cast<uintptr_t>(lock);
    // The order found here means something only while this formula ranks chains as the turnstile
    // table does.
    return ((a >> 2) + (a >> 9)) % 128;
  };
  StagedLock& lower = chain_index(&pair[0]) < chain_index(&pair[1]) ? pair[0] : pair[1];
  StagedLock& upper = &lower == &pair[0] ? pair[1] : pair[0];

  ksema_t go{};
  pri_t middle_afterwards = 0;
  {
    Background low{[&] { sema_p(&go); }, 61};
    low.await_sleep_on(&go);
    lower.owner = low.thread();
    Background middle{[&] {
                        wait_while_owned(lower);
                        middle_afterwards = dispatch_priority(curthread);
                      },
                      62};
    // The middle thread owns the upper object and waits for the lower, so a loan made through the
    // upper one must pass through it to the low thread.
    upper.owner = middle.thread();
    middle.await_sleep_on(&lower);
    await([&] { return dispatch_priority(low.thread()) == 62; });
    Background high{[&] { wait_while_owned(upper); }, 80};
    // 80 has now crossed both objects: from high to middle through the upper one, and on to low
    // through the lower one.
    await([&] { return dispatch_priority(low.thread()) == 80; });
    CHECK_EQ(dispatch_priority(middle.thread()), 80);

    // The upper object is released while the lower chain's lock is held, as by a walk passing through it.
    turnstile_lookup(&lower);
    // The look-up keeps the interrupt level to return to in this thread, and the nested look-up in
    // wake_all overwrites it. Without the saved copy, the last turnstile_exit would restore the
    // level of the inner look-up, not the outer one.
    const uint16_t outer_level = curthread->t_oldspl;
    write_once(upper.owner, nullptr);
    wake_all(upper);
    curthread->t_oldspl = outer_level;
    turnstile_exit(&lower);

    write_once(lower.owner, nullptr);
    wake_all(lower);
    // With the lower object's waiters woken, nothing that the low thread borrowed through it may
    // remain.
    CHECK_EQ(dispatch_priority(low.thread()), 61);
    sema_v(&go);
  }
  // The loan of 80 ended while the middle thread slept, so by the time it runs on it must be back
  // at its own 62.
  CHECK_EQ(middle_afterwards, 62);
}

TEST("two threads hand the processor back and forth by shuttle") {
  kmutex_t lock{};
  kthread_t* client = nullptr;
  int turns = 0;
  constexpr int CALLS = 1000;
  Background server{[&] {
    mutex_enter(&lock);
    // Goes to sleep on the shuttle and gives up the lock, which the loop below takes again on each
    // turn.
    shuttle_swtch(&lock);
    while (turns < 2 * CALLS) {
      mutex_enter(&lock);
      // The client makes the even turns and the server the odd ones, so a turn run out of order
      // shows up as wrong parity.
      CHECK_EQ(turns++ % 2, 1);
      shuttle_resume(client, &lock);
    }
  }};
  // A thread can be resumed by shuttle only while it sleeps on one, so the client must not start
  // before this.
  await([&] { return server.thread()->t_sobj_ops == &shuttle_sobj_ops; });
  in_parallel(1, [&](int) {
    // Set before the first hand-off, as the server reads it as soon as it is resumed.
    client = curthread;
    for (int n = 0; n < CALLS; n++) {
      mutex_enter(&lock);
      CHECK_EQ(turns++ % 2, 0);
      shuttle_resume(server.thread(), &lock);
    }
  });
  // After turn 2000 the server has handed over once more and sleeps on the shuttle. Woken here, it
  // finds its count reached and ends.
  setrun(server.thread());
}

TEST("a thread that has put itself on the shuttle can run another without waiting for an answer") {
  kmutex_t lock{};
  bool resumed = false;
  Background server{[&] {
    mutex_enter(&lock);
    shuttle_swtch(&lock);
    write_once(resumed, true);
  }};
  await([&] { return server.thread()->t_sobj_ops == &shuttle_sobj_ops; });
  Background client{[&] {
    MutexGuard{lock}.unlock();  // the server is past its last use of it
    // Once shuttle_sleep has marked this thread as asleep, a preemption would switch it out before
    // it had run the server.
    NoPreempt no_preempt;
    shuttle_sleep(curthread);
    shuttle_resume_async(server.thread());
  }};
  await([&] { return resumed; });
  // Nobody has resumed the client, so it must still be on the shuttle; setrun then lets it end.
  CHECK_EQ(client.thread()->t_sobj_ops, &shuttle_sobj_ops);
  setrun(client.thread());
}

TEST("a hand-off by shuttle asks the thread that it runs to give way to a better one already waiting there") {
  constexpr processorid_t HERE = 0;
  const auto waiting_pri = static_cast<pri_t>(minclsyspri + 20);
  // The client is better than the waiter, so waking the waiter puts it in the queue and does not
  // displace the client.
  const auto client_pri = static_cast<pri_t>(minclsyspri + 30);
  kmutex_t lock{};
  kmutex_t waiter_lock{};
  kcondvar_t waiter_cv{};
  bool asked_to_give_way = false;
  bool recorded = false;
  Background server{[&] {
    mutex_enter(&lock);
    shuttle_swtch(&lock);
    // Before anything here can switch, and so answer the request.
    write_once(asked_to_give_way, read_once(curcpu()->cpu_runrun) != 0 && read_once(curthread->_tu._t_astflag) != 0);
    // Stored second, because the test thread reads the other flag once it sees this one.
    write_once(recorded, true);
  }};
  await([&] { return server.thread()->t_sobj_ops == &shuttle_sobj_ops; });
  // Bound, so that it waits in this processor's queue and nowhere else.
  Background waiter{[&] {
                      OnProcessor stay{HERE};
                      MutexGuard guard{waiter_lock};
                      cv_wait(&waiter_cv, &waiter_lock);
                    },
                    waiting_pri};
  waiter.await_sleep_on(&waiter_cv);
  Background client{[&] {
                      // The hand-off runs the server on the client's processor, which must be the
                      // one where the waiter is queued.
                      OnProcessor stay{HERE};
                      {
                        MutexGuard guard{waiter_lock};
                        cv_signal(&waiter_cv);  // queued behind this thread, which is better
                      }
                      mutex_enter(&lock);
                      shuttle_resume(server.thread(), &lock);
                    },
                    client_pri};
  await([&] { return read_once(recorded); });
  CHECK(asked_to_give_way);
  // The client must have reached the shuttle before setrun can wake it from there.
  await([&] { return client.thread()->t_sobj_ops == &shuttle_sobj_ops; });
  setrun(client.thread());
}
