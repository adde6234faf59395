// Reader/writer locks. A waiter spins while the holders run, then sleeps on a turnstile. Readers that wait for a
// writer are let in together when it leaves; a writer that is woken competes for the lock again. A waiting writer holds
// back new readers, so a reader must not enter twice. A zeroed lock is free. A reader's hold raises its `t_kpri_req`.
//
// The word holds the writer's address or the number of readers, and three flags. With no compare-and-swap, it is
// changed by swapping it for `BUSY` and storing the new value, with interrupts held off meanwhile, so that nothing on
// this processor can wait for the word while it is away.
#pragma once

#include <kplt/atomic.h>
#include <kplt/panic.h>
#include <kplt/sync_types.h>

enum class RwMode : int { writer = 0, reader = 1 };

namespace rw_word {
constexpr uint32_t WAITERS = 0x1;       // the last holder wakes someone
constexpr uint32_t WRITE_WANTED = 0x2;  // new readers stay out
constexpr uint32_t WRITE_LOCKED = 0x4;
constexpr uint32_t ONE_READER = 0x8;
constexpr uint32_t BUSY = ~0u;  // being changed
}  // namespace rw_word

extern "C" {

void rw_init(krwlock_t* lock);
void rw_destroy(krwlock_t* lock);
bool rw_tryenter(krwlock_t* lock, RwMode mode);
void rw_downgrade(krwlock_t* lock);

// rw_enter and rw_exit, once their quick ways below have found that they need more.
void rw_enter_contended(krwlock_t* lock, RwMode mode);
void rw_exit_contended(krwlock_t* lock);

// Succeeds only for the sole reader, with no writer waiting.
bool rw_tryupgrade(krwlock_t* lock);

bool rw_read_held(const krwlock_t* lock);   // by anyone
bool rw_write_held(const krwlock_t* lock);  // by the caller
bool rw_lock_held(const krwlock_t* lock);   // either
bool rw_iswriter(const krwlock_t* lock);    // a writer holds it or waits for it
kthread_t* rw_owner(const krwlock_t* lock);

}  // extern "C"

// The quick ways in and out, inline, as those of a mutex are: for a lock that needs nobody else, which is one that no
// writer holds or wants (for a writer, one that nobody holds), and on the way out one that nobody waits for. Every
// other word, `BUSY` included, fails their tests. Each says whether it made the change; if it did not, the word is as
// it was, and the caller goes the whole way. They call nothing, so that leaf code may use them: they put the level back
// with a store alone, and the caller then owes lower_hardware_level if `level_pending`, which leaf code may leave to a
// tail call.
// One quick change: the word is taken for the moment with `BUSY`, and `change` either stores its new value and says
// so, or leaves it; a word that it leaves goes back as it was, unless another processor had it busy.
template <typename Change>
[[gnu::always_inline]] inline bool rw_change_quickly(krwlock_t* lock, Change change) {
  const int old_level = spl8();
  const uint32_t word = swap32(&lock->rw_word, rw_word::BUSY);
  const bool changed = change(word);
  if (!changed && word != rw_word::BUSY) write_once(lock->rw_word, word);
  compiler_barrier();
  write_once(curthread->t_pil, old_level);
  compiler_barrier();
  return changed;
}

[[gnu::always_inline]] inline bool rw_enter_quickly(krwlock_t* lock, RwMode mode) {
  return rw_change_quickly(lock, [&](uint32_t word) {
    using namespace rw_word;
    const bool reads = mode == RwMode::reader;
    const bool free = reads ? (word & (WRITE_LOCKED | WRITE_WANTED)) == 0 : word == 0;
    if (free) [[likely]] {
      write_once(lock->rw_word, reads ? word + ONE_READER : reinterpret_cast<uintptr_t>(curthread) | WRITE_LOCKED);
      if (reads) curthread->t_kpri_req++;
    }
    return free;
  });
}

[[gnu::always_inline]] inline bool rw_exit_quickly(krwlock_t* lock) {
  return rw_change_quickly(lock, [&](uint32_t word) {
    using namespace rw_word;
    const bool read = is_aligned(word, ONE_READER) && word != 0;  // readers, with no flag set
    const bool done = read || word == (reinterpret_cast<uintptr_t>(curthread) | WRITE_LOCKED);
    if (done) [[likely]] {
      write_once(lock->rw_word, read ? word - ONE_READER : 0);
      if (read) curthread->t_kpri_req--;
    }
    return done;
  });
}

// rw_exit_quickly for a caller that holds the lock as a reader: its word then counts at least that reader, and a word
// with any flag set, `BUSY` included, or a writer's, fails the test as it does there.
[[gnu::always_inline]] inline bool rw_exit_reader_quickly(krwlock_t* lock) {
  return rw_change_quickly(lock, [&](uint32_t word) {
    using namespace rw_word;
    const bool done = is_aligned(word, ONE_READER);
    ASSERT(word != 0);
    if (done) [[likely]] {
      write_once(lock->rw_word, word - ONE_READER);
      curthread->t_kpri_req--;
    }
    return done;
  });
}

// The whole ways, which start again from the state that a quick way that failed has left.
[[gnu::always_inline]] inline void rw_enter(krwlock_t* lock, RwMode mode) {
  if (!rw_enter_quickly(lock, mode)) [[unlikely]]
    return rw_enter_contended(lock, mode);
  lower_level_if_pending();
}

[[gnu::always_inline]] inline void rw_exit(krwlock_t* lock) {
  if (!rw_exit_quickly(lock)) [[unlikely]]
    return rw_exit_contended(lock);
  lower_level_if_pending();
}
