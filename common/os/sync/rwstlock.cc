// Sleepable reader/writer locks: a count under a mutex, and a condition variable for each side.
#include <kplt/time.h>
#include <os/debug/lockstat.h>
#include <os/guards.h>
#include <os/sync/rwstlock.h>

namespace {

// Keeps the whole state of a lock in rwst_count, guarded by rwst_lock: 0 is free, a positive
// number counts readers, and a negative one means a writer. The enter calls share one loop that
// tests the count, sleeps on the condition variable of its side and tests again. Exit lowers the
// count and picks which side to wake.
enum class Patience { wait, wait_interruptibly, none };

bool is_write_held(const rwstlock_t* l) { return l->rwst_count < 0; }

// A writer counts as waiting only until it is woken.
bool writer_waits(const rwstlock_t* l) { return cv_has_waiters(&l->rwst_wcv); }

bool must_wait(const rwstlock_t* l, RwMode rw) {
  // A waiting writer holds back new readers, or a steady stream of them could keep it out for
  // ever. With a count of 2 and a writer waiting, a third reader waits too.
  return rw == RwMode::writer ? l->rwst_count != 0 : is_write_held(l) || writer_waits(l);
}

LockEvent holding_event(bool writer) { return writer ? LockEvent::writer_holds : LockEvent::reader_holds; }

LockEvent waiting_event(const rwstlock_t* l, RwMode rw) {
  if (rw == RwMode::writer) {
    return is_write_held(l) ? LockEvent::writer_waits_for_writer : LockEvent::writer_waits_for_readers;
  }
  return is_write_held(l) ? LockEvent::reader_waits_for_writer : LockEvent::reader_waits_for_waiter;
}

uintptr_t holders(const rwstlock_t* l) { return is_write_held(l) ? 1 : l->rwst_count; }

// False if a signal ended the wait.
bool wait_once(rwstlock_t* l, RwMode rw, Patience patience, caddr_t caller) {
  kcondvar_t* cv = rw == RwMode::writer ? &l->rwst_wcv : &l->rwst_rcv;
  // Event and count are taken before the wait, which drops the mutex and lets others change both.
  const LockEvent event = waiting_event(l, rw);
  const uintptr_t count = holders(l);
  const bool recorded = lockstat_wants(event, LockProbes::record);
  const hrtime_t start = recorded ? gethrtime() : 0;

  bool woken = true;
  if (patience == Patience::wait_interruptibly) {
    woken = cv_wait_sig(cv, &l->rwst_lock);
  } else {
    cv_wait(cv, &l->rwst_lock);
  }
  if (recorded) lockstat_record(l, caller, event, count, gethrtime() - start);
  return woken;
}

// Returns 0, EBUSY for a try that fails, or EINTR. In a panic a wait is skipped, and nothing is taken.
int rwst_enter_common(rwstlock_t* l, RwMode rw, Patience patience, caddr_t caller) {
  const bool writer = rw == RwMode::writer;
  MutexGuard guard{l->rwst_lock};
  // Waking grants nothing: another thread may have got in first, so the test is repeated under the
  // mutex.
  while (must_wait(l, rw)) {
    if (patience == Patience::none) return EBUSY;
    if (panicstr != nullptr) return 0;
    if (wait_once(l, rw, patience, caller)) continue;
    // Readers may have been held back for this writer alone.
    if (writer && !must_wait(l, RwMode::reader)) cv_broadcast(&l->rwst_rcv);
    return EINTR;
  }
  // INTPTR_MIN sets the sign bit, so the count is negative for a writer whatever the thread's
  // address.
  l->rwst_count = writer ? reinterpret_cast<intptr_t>(curthread) | INTPTR_MIN : l->rwst_count + 1;
  if (lockstat_wants(holding_event(writer), LockProbes::enter)) lockstat_enter(l, caller);
  return 0;
}

}  // namespace

void rwst_init(rwstlock_t* l) { *l = {}; }

void rwst_destroy(rwstlock_t* l) { mutex_destroy(&l->rwst_lock); }

[[gnu::noinline]] void rwst_enter(rwstlock_t* l, RwMode rw) { rwst_enter_common(l, rw, Patience::wait, CALLER()); }

[[gnu::noinline]] int rwst_enter_sig(rwstlock_t* l, RwMode rw) {
  return rwst_enter_common(l, rw, Patience::wait_interruptibly, CALLER());
}

[[gnu::noinline]] bool rwst_tryenter(rwstlock_t* l, RwMode rw) {
  return rwst_enter_common(l, rw, Patience::none, CALLER()) == 0;
}

[[gnu::noinline]] void rwst_exit(rwstlock_t* l) {
  MutexGuard guard{l->rwst_lock};
  const LockEvent event = holding_event(is_write_held(l));
  if (lockstat_wants(event, LockProbes::exit)) lockstat_exit(l, CALLER(), event, holders(l));

  // Readers go from 3 to 2, and a writer's negative count to 0. A count of 0, as an enter during a
  // panic can leave it, stays 0.
  l->rwst_count = l->rwst_count > 0 ? l->rwst_count - 1 : 0;
  // With two readers in and a writer waiting, the first exit wakes nobody and the second signals
  // the writer.
  if (!writer_waits(l)) {
    cv_broadcast(&l->rwst_rcv);
  } else if (l->rwst_count == 0) {
    cv_signal(&l->rwst_wcv);
  }
}

// Tells whether anybody holds the lock in that mode, not whether the caller does.
bool rwst_lock_held(const rwstlock_t* l, RwMode rw) {
  return rw == RwMode::reader ? l->rwst_count > 0 : is_write_held(l);
}
