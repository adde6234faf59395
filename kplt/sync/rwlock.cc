// Reader/writer locks: the ways that the quick ones in <kplt/rwlock.h> leave to this file.
//
// The flags for waiters are set only under the turnstile's lock as well, and while `WAITERS` is set the last holder
// wakes someone.
//
// The lock favours throughput as a mutex does: a writer that is woken competes again with the threads that are running,
// which may take the lock first, instead of being handed it while it is still on its way. Handing it to sleepers would
// make every later holder pay for a wake-up once anyone slept, and queue behind it. Neither side starves: while a
// writer waits or has been woken, `WRITE_WANTED` keeps new readers out, and the readers who wait when a writer leaves
// are let in together, ahead of any writer.
#include <kplt/atomic.h>
#include <kplt/cpu.h>
#include <kplt/rwlock.h>
#include <os/sync/turnstile.h>

#include "kplt/sync/adaptive.h"

namespace {

using namespace rw_word;

constexpr uint32_t HOLDERS = ~(WAITERS | WRITE_WANTED);

uint32_t settled(const krwlock_t* lock) {
  uint32_t word;
  while ((word = read_once(lock->rw_word)) == BUSY) {
    if (panicstr != nullptr) return 0;
  }
  return word;
}

[[gnu::noinline]] uint32_t seize_contended(krwlock_t* lock) {
  uint32_t word;
  do {
    settled(lock);
    if (panicstr != nullptr) return 0;
  } while ((word = swap32(&lock->rw_word, BUSY)) == BUSY);
  return word;
}

// Lets `change` look at the word and alter it, as one step. Returns what `change` does.
template <typename Change>
[[gnu::always_inline]] inline bool update(krwlock_t* lock, Change change) {
  const int old_level = spl8();
  uint32_t word = swap32(&lock->rw_word, BUSY);
  if (word == BUSY) [[unlikely]]
    word = seize_contended(lock);
  const bool result = change(word);
  write_once(lock->rw_word, word);
  splx(old_level);
  return result;
}

uint32_t written_by(const kthread_t* t) { return reinterpret_cast<uintptr_t>(t) | WRITE_LOCKED; }

// A writer may take the lock whenever it has no holders, while others wait for it too; their flags stay.
[[gnu::always_inline]] inline bool take(uint32_t& word, RwMode mode) {
  if (mode == RwMode::writer) {
    if ((word & HOLDERS) != 0) return false;
    word |= written_by(curthread);
  } else {
    if ((word & (WRITE_LOCKED | WRITE_WANTED)) != 0) return false;
    word += ONE_READER;
  }
  return true;
}

constexpr sobj_ops_t rw_sobj_ops = {
    .sobj_type = SOBJ_RWLOCK,
    .sobj_owner = [](void* lock) { return rw_owner(static_cast<krwlock_t*>(lock)); },
    .sobj_unsleep = turnstile_stay_asleep,
    .sobj_change_pri = turnstile_change_pri,
};

kthread_t* writer_in(uint32_t word) { return reinterpret_cast<kthread_t*>(round_down(word, ONE_READER)); }

// Waits for a writer while it runs, and for readers a while, also when others sleep for the lock. A reader held back
// by a writer that wants the lock sleeps at once: it gets in only with the readers let in after that writer. Returns
// whether it took the lock.
bool spin_while_holders_run(krwlock_t* lock, RwMode mode) {
  for (int turn = 0; turn < SPIN_LIMIT; turn++) {
    const uint32_t word = read_once(lock->rw_word);
    if (word == BUSY) continue;
    if ((word & WRITE_LOCKED) != 0) {
      if (!is_running(writer_in(word))) return false;
      continue;
    }
    if (mode == RwMode::reader && (word & WRITE_WANTED) != 0) return false;
    const bool free_for_us = mode == RwMode::reader || (word & HOLDERS) == 0;
    if (free_for_us && update(lock, [=](uint32_t& now) { return take(now, mode); })) return true;
  }
  return false;
}

// Returns whether it took the lock; if not, it slept until it was woken. A reader is woken only once it has been let
// in.
bool take_or_sleep(krwlock_t* lock, RwMode mode) {
  const bool writes = mode == RwMode::writer;
  turnstile_t* ts = turnstile_lookup(lock);
  const bool taken = update(lock, [&](uint32_t& word) {
    if (take(word, mode)) return true;
    word |= WAITERS | (writes ? WRITE_WANTED : 0);
    return false;
  });
  if (taken) {
    turnstile_exit(lock);
    return true;
  }
  cpu_sysinfo_t& counts = curcpu()->cpu_sysinfo;
  (writes ? counts.rw_wrfails : counts.rw_rdfails)++;
  turnstile_block(ts, writes ? TS_WRITERS : TS_READERS, lock, &rw_sobj_ops);
  return !writes;
}

}  // namespace

// The quick ways may have left an interrupt pending; the first update's splx takes it.
void rw_enter_contended(krwlock_t* lock, RwMode mode) {
  if (mode == RwMode::reader) curthread->t_kpri_req++;  // also while it waits, as before it holds the lock
  if (update(lock, [=](uint32_t& word) { return take(word, mode); }) || panicstr != nullptr) return;
  if (rw_owner(lock) == curthread) panic("recursive rw_enter, lock %p", lock);
  while (!spin_while_holders_run(lock, mode) && !take_or_sleep(lock, mode)) continue;
}

namespace {

int waiting_readers(const turnstile_t* ts) {
  int count = 0;
  for (const kthread_t* t = ts->ts_sleepq[TS_READERS].sq_first; t != nullptr; t = t->t_link) count++;
  return count;
}

void set_word(krwlock_t* lock, uint32_t value) {
  update(lock, [=](uint32_t& word) {
    word = value;
    return true;
  });
}

// Gives the lock to every waiting reader, and to `others` more. Releases the turnstile.
void admit_readers(krwlock_t* lock, turnstile_t* ts, int readers, int others) {
  const bool writer_waits = ts->ts_waiters > readers;
  set_word(lock, (readers + others) * ONE_READER | (writer_waits ? WAITERS | WRITE_WANTED : 0));
  turnstile_wakeup(ts, TS_READERS, readers, nullptr);
}

// The last holder leaves while others sleep. Readers and writers take turns, so that neither starves: after a writer,
// the waiting readers are let in; otherwise the first writer is woken to compete for the lock, and readers stay out
// until a writer has had it. Until the word is set no one else can enter: `WAITERS` is set.
[[gnu::noinline]] void hand_on(krwlock_t* lock, bool was_writer) {
  turnstile_t* ts = turnstile_lookup(lock);
  kthread_t* writer = ts->ts_sleepq[TS_WRITERS].sq_first;
  const int readers = waiting_readers(ts);
  if (writer == nullptr || (was_writer && readers != 0)) return admit_readers(lock, ts, readers, 0);

  set_word(lock, WRITE_WANTED | (ts->ts_waiters > 1 ? WAITERS : 0));
  turnstile_wakeup(ts, TS_WRITERS, 1, nullptr);
}

}  // namespace

void rw_exit_contended(krwlock_t* lock) {
  uint32_t before;
  const bool released = update(lock, [&](uint32_t& word) {
    before = word;
    if ((word & HOLDERS) == written_by(curthread)) {
      if ((word & WAITERS) != 0) return false;
      word = 0;  // a writer that was woken and wanted it comes to find it free
    } else if ((word & WRITE_LOCKED) == 0 && word >= (word & WAITERS ? 2 * ONE_READER : ONE_READER)) {
      word -= ONE_READER;
    } else {
      return false;
    }
    return true;
  });
  const bool was_writer = (before & WRITE_LOCKED) != 0;
  if (!was_writer) curthread->t_kpri_req--;
  if (released || panicstr != nullptr) return;

  if ((before & HOLDERS) != (was_writer ? written_by(curthread) : ONE_READER))
    panic("rw_exit: not held, lock %p", lock);
  hand_on(lock, was_writer);
}

void rw_init(krwlock_t* lock) { *lock = {}; }

void rw_destroy(krwlock_t* lock) { ASSERT((settled(lock) & WAITERS) == 0); }

bool rw_tryenter(krwlock_t* lock, RwMode mode) {
  if (!update(lock, [=](uint32_t& word) { return take(word, mode); })) return false;
  if (mode == RwMode::reader) curthread->t_kpri_req++;
  return true;
}

void rw_downgrade(krwlock_t* lock) {
  ASSERT(rw_write_held(lock));
  curthread->t_kpri_req++;
  if (turnstile_t* ts = turnstile_lookup(lock)) return admit_readers(lock, ts, waiting_readers(ts), 1);
  set_word(lock, ONE_READER);
  turnstile_exit(lock);
}

bool rw_tryupgrade(krwlock_t* lock) {
  const bool upgraded = update(lock, [](uint32_t& word) {
    if (word != ONE_READER) return false;
    word = written_by(curthread);
    return true;
  });
  if (upgraded) curthread->t_kpri_req--;
  return upgraded;
}

kthread_t* rw_owner(const krwlock_t* lock) {
  const uint32_t word = settled(lock);
  return (word & WRITE_LOCKED) != 0 ? writer_in(word) : nullptr;
}

bool rw_read_held(const krwlock_t* lock) {
  const uint32_t word = settled(lock);
  return ((word & WRITE_LOCKED) == 0 && word >= ONE_READER) || panicstr != nullptr;
}

bool rw_write_held(const krwlock_t* lock) { return rw_owner(lock) == curthread || panicstr != nullptr; }
bool rw_lock_held(const krwlock_t* lock) { return rw_read_held(lock) || rw_write_held(lock); }
bool rw_iswriter(const krwlock_t* lock) { return (settled(lock) & (WRITE_LOCKED | WRITE_WANTED)) != 0; }
