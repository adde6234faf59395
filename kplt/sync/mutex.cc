// Mutexes, when the inline paths fail. <kplt/mutex.h> describes the owner word.
//
// A spin mutex keeps its owner word taken for good, so that every entry comes here.
#include <kplt/cpu.h>
#include <kplt/mutex.h>
#include <kplt/spin.h>
#include <os/sync/turnstile.h>

#include "kplt/sync/adaptive.h"

namespace {

constexpr uintptr_t THREAD_ADDRESS_BITS = ~(THREAD_TAG_BITS << THREAD_TAG_SHIFT | ((1u << THREAD_TAG_SHIFT) - 1));
static_assert(THREAD_ADDRESS_BITS == SEGKP_BASE, "a tag must be able to name any thread");

kthread_t* owner_in(uint32_t word) {
  if ((word & THREAD_TAG_BITS) == 0) return nullptr;
  return reinterpret_cast<kthread_t*>(word << THREAD_TAG_SHIFT | THREAD_ADDRESS_BITS);
}

bool is_marked(uint32_t word) { return (word | THREAD_TAG_BITS) == ~0u; }

// Priority may be lent only to an owner that will come to the turnstile on leaving, and so give it back.
kthread_t* marked_owner(void* mutex) {
  const uint32_t word = read_once(static_cast<kmutex_t*>(mutex)->m_owner);
  return is_marked(word) ? owner_in(word) : nullptr;
}

constexpr sobj_ops_t mutex_sobj_ops = {
    .sobj_type = SOBJ_MUTEX,
    .sobj_owner = marked_owner,
    .sobj_unsleep = turnstile_stay_asleep,
    .sobj_change_pri = turnstile_change_pri,
};

void misuse(const char* what, const kmutex_t* mutex) {
  if (panicstr == nullptr) panic("%s, lock %p, owner %p", what, mutex, mutex_owner(mutex));
}

void enter_spin(kmutex_t* mutex) {
  uint16_t old_level;
  lock_set_spl(&mutex->m_spinlock, mutex->m_level, &old_level);
  mutex->m_oldlevel = old_level;
}

// Returns whether the mutex came free.
bool spin_while_owner_runs(const kmutex_t* mutex) {
  for (int turn = 0; turn < SPIN_LIMIT; turn++) {
    const uint32_t word = read_once(mutex->m_owner);
    if (word == 0) return true;
    const kthread_t* owner = owner_in(word);
    if (owner != nullptr && !is_running(owner)) break;
  }
  return false;
}

// Returns whether it got the mutex instead of sleeping.
bool claim_or_sleep(kmutex_t* mutex) {
  turnstile_t* ts = turnstile_lookup(mutex);
  const bool claimed = mutex_claim(mutex);

  // An owner that finds the mark will come for the turnstile, which is ours until we sleep on it.
  const uint32_t word = read_once(mutex->m_owner);
  if (!claimed && is_marked(word) && owner_in(word) != nullptr) {
    turnstile_block(ts, TS_WRITERS, mutex, &mutex_sobj_ops);
  } else {
    turnstile_exit(mutex);
  }
  return claimed;
}

}  // namespace

void mutex_init(kmutex_t* mutex, MutexType type, int level) {
  const bool spins = type == MutexType::spin || (type == MutexType::driver && level > LOCK_LEVEL);
  *mutex = spins ? spin_mutex(max(level, DISP_LEVEL)) : kmutex_t{};
}

namespace {

// Out of line, so that mutex_destroy is a leaf: it is often the last call of an object's teardown at the bottom of a
// deep path, where a register window of its own would spill one.
[[gnu::noinline]] void destroy_misused(kmutex_t* mutex) {
  misuse("mutex_destroy: not owner", mutex);
  *mutex = {};
}

}  // namespace

void mutex_destroy(kmutex_t* mutex) {
  const kthread_t* owner = mutex_owner(mutex);
  if (owner != nullptr && owner != curthread) [[unlikely]]
    return destroy_misused(mutex);
  *mutex = {};
}

bool mutex_tryenter(kmutex_t* mutex) {
  if (mutex->m_type == MutexType::adaptive) {
    return (read_once(mutex->m_owner) == 0 && mutex_claim(mutex)) || panicstr != nullptr;
  }
  const int old_level = splr(mutex->m_level);
  if (!lock_try(&mutex->m_spinlock) && panicstr == nullptr) {
    splx(old_level);
    return false;
  }
  mutex->m_oldlevel = old_level;
  return true;
}

kthread_t* mutex_owner(const kmutex_t* mutex) { return owner_in(read_once(mutex->m_owner)); }

bool mutex_owned(const kmutex_t* mutex) {
  if (panicstr != nullptr) return true;
  return mutex->m_type == MutexType::adaptive ? mutex_owner(mutex) == curthread : lock_held(&mutex->m_spinlock);
}

void mutex_enter_contended(kmutex_t* mutex) {
  if (mutex->m_type == MutexType::spin) return enter_spin(mutex);
  if (panicstr != nullptr) return;
  if (mutex->m_type != MutexType::adaptive) misuse("mutex_enter: bad mutex", mutex);
  if (mutex_owner(mutex) == curthread) misuse("recursive mutex_enter", mutex);
  if (on_high_interrupt(curcpu()) && getpil() > LOCK_LEVEL) misuse("mutex_enter: adaptive at high level", mutex);

  curcpu()->cpu_sysinfo.mutex_adenters++;
  while (!(spin_while_owner_runs(mutex) ? mutex_claim(mutex) : claim_or_sleep(mutex))) continue;
}

void mutex_exit_spin(kmutex_t* mutex) {
  if (mutex->m_type != MutexType::spin) misuse("mutex_exit: bad mutex", mutex);
  lock_clear_splx(&mutex->m_spinlock, mutex->m_oldlevel);
}

// The mutex is free already, and may be gone: it serves only as the turnstile's key.
void mutex_exit_contended(kmutex_t* mutex, uint32_t owner_word) {
  if (panicstr != nullptr) return;
  if (owner_in(owner_word) != curthread) panic("mutex_exit: not owner, lock %p, owner %p", mutex, owner_in(owner_word));

  turnstile_t* ts = turnstile_lookup(mutex);
  if (ts == nullptr) {
    turnstile_exit(mutex);
  } else {
    turnstile_wakeup(ts, TS_WRITERS, ts->ts_waiters, nullptr);
  }
  // A raise lent during a hand-over, or a loan ended without the lowering, may still stand: the priority comes
  // back to the highest of the loans this thread still holds.
  if (curthread->t_epri != 0) turnstile_pi_recalc();
}
