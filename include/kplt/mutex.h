// Mutexes. An adaptive one spins while its owner runs and otherwise sleeps on a turnstile; a spin mutex raises the
// interrupt level and never sleeps. Neither is recursive. A zeroed mutex is adaptive and free.
//
// `m_owner` is 0 when free. Its low 24 bits name the owner, and its top byte is the target of `ldstub`, which sets
// that byte to 0xff. The thread that found it 0 has won, and stores its own tag, whose top byte is neither 0 nor 0xff.
// So a later `ldstub` both fails and leaves a mark, by which the owner knows on leaving that it may have waiters.
//
// Between winning and storing the tag the mutex has no visible owner, so %g5 is 0 and %g6 is the mutex for exactly
// that time, and an interrupt that finds them so stores the tag itself.
#pragma once

#include <kplt/sync_types.h>

constexpr uint_t THREAD_TAG_SHIFT = 5;
constexpr uint32_t THREAD_TAG_BITS = 0x00ffffff;

extern "C" {

// `level` is a spin mutex's interrupt level, or a driver's interrupt cookie.
void mutex_init(kmutex_t* mutex, MutexType type = MutexType::adaptive, int level = 0);
void mutex_destroy(kmutex_t* mutex);
bool mutex_tryenter(kmutex_t* mutex);

// The owner of an adaptive mutex, or null.
kthread_t* mutex_owner(const kmutex_t* mutex);

// Whether the caller holds it; of a spin mutex, whether anyone does. Always true in a panic.
bool mutex_owned(const kmutex_t* mutex);

void mutex_enter_contended(kmutex_t* mutex);
void mutex_exit_contended(kmutex_t* mutex, uint32_t owner_word);
void mutex_exit_spin(kmutex_t* mutex);

}  // extern "C"

// The initial value of a spin mutex that is needed before any initialiser runs.
constexpr kmutex_t spin_mutex(int level) { return {~THREAD_TAG_BITS, MutexType::spin, 0, uint8_t(level), 0}; }

[[gnu::always_inline]] inline uint32_t thread_tag(const kthread_t* t) {
  return reinterpret_cast<uintptr_t>(t) >> THREAD_TAG_SHIFT;
}

// Takes an adaptive mutex if it is free, and marks it as contended if not.
[[gnu::always_inline]] inline bool mutex_claim(kmutex_t* mutex) {
  asm goto(
      "mov %0, %%g6\n\t"
      "ldstub [%%g6], %%g5\n\t"
      "tst %%g5\n\t"
      "bnz %l[taken]\n\t"
      " srl %%g7, %1, %%g1\n\t"
      "st %%g1, [%%g6]\n\t"
      "mov 1, %%g5"
      :
      : "r"(mutex), "I"(THREAD_TAG_SHIFT)
      : "g1", "cc", "memory"
      : taken);
  return true;
taken:
  return false;
}

[[gnu::always_inline]] inline void mutex_enter(kmutex_t* mutex) {
  if (!mutex_claim(mutex)) [[unlikely]]
    mutex_enter_contended(mutex);
}

// Lets go of an adaptive mutex and returns what its word held. That is the caller's tag unless someone marked it on
// the way to waiting; then the caller owes them mutex_exit_contended(mutex, word). For code that makes that call
// elsewhere, or knows its mutex to be adaptive.
[[gnu::always_inline]] inline uint32_t mutex_release(kmutex_t* mutex) {
  uint32_t word = 0;
  asm volatile("swap %1, %0" : "+r"(word), "+m"(mutex->m_owner) : : "memory");
  return word;
}

// mutex_exit of a mutex known to be adaptive, such as one that mutex_claim took: no look at its type.
[[gnu::always_inline]] inline void mutex_exit_adaptive(kmutex_t* mutex) {
  const uint32_t word = mutex_release(mutex);
  if (word != thread_tag(curthread)) [[unlikely]]
    mutex_exit_contended(mutex, word);
}

[[gnu::always_inline]] inline void mutex_exit(kmutex_t* mutex) {
  if (mutex->m_type != MutexType::adaptive) [[unlikely]]
    return mutex_exit_spin(mutex);
  mutex_exit_adaptive(mutex);
}

// One mutex of a table that every processor takes from, on a cache line of its own: packed eight to a line, each hold
// would take the line away from the processors that hold its neighbours, with nothing shared between them.
struct alignas(CACHE_LINE) LineMutex {
  kmutex_t mutex;
};
