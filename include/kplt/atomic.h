// Atomic operations.
//
// The processor has no compare-and-swap, so each operation runs under a spin lock chosen by address, with interrupts
// masked. They are atomic against each other, but not against a plain store to the same word. Each is a full barrier.
#pragma once

#include <kplt/spin.h>

constexpr size_t ATOMIC_LOCKS = 1024;
extern "C" lock_t atomic_locks[ATOMIC_LOCKS];

// The spin lock that the operations on `*word` run under, at the highest level.
[[gnu::always_inline]] inline lock_t* atomic_lock_of(const volatile void* word) {
  return &atomic_locks[(reinterpret_cast<uintptr_t>(word) >> 3) % ATOMIC_LOCKS];
}

// Runs `step` as one atomic operation on `*word`, and returns its result. It must not fault, block or nest.
template <typename Step>
[[gnu::always_inline]] inline auto atomically(const volatile void* word, Step step) {
  lock_t* lock = atomic_lock_of(word);
  const int old_level = spl8();
  lock_set(lock);
  const auto result = step();
  lock_clear_splx(lock, old_level);
  return result;
}

// Adds, wrapping, and returns the new value.
template <typename T>
[[gnu::always_inline]] inline T atomic_add(T* word, std::make_signed_t<T> delta) {
  using Bits = std::make_unsigned_t<T>;
  return atomically(word, [=] { return *word = T(Bits(*word) + Bits(delta)); });
}

// Stores `replacement` if the word holds `expected`. Returns what it held.
template <typename T>
[[gnu::always_inline]] inline T atomic_cas(T* word, std::type_identity_t<T> expected,
                                           std::type_identity_t<T> replacement) {
  return atomically(word, [=] {
    const T old = *word;
    if (old == expected) *word = replacement;
    return old;
  });
}

// Reads a 64-bit counter untorn.
template <typename T>
inline T atomic_read(const T* word) {
  return atomically(word, [=] { return *word; });
}

inline void atomic_add_32(uint32_t* word, int32_t delta) { atomic_add(word, delta); }
inline void atomic_add_long(ulong_t* word, long delta) { atomic_add(word, delta); }
inline void atomic_add_64(uint64_t* word, int64_t delta) { atomic_add(word, delta); }
inline uint32_t atomic_add_32_nv(uint32_t* word, int32_t delta) { return atomic_add(word, delta); }
inline ulong_t atomic_add_long_nv(ulong_t* word, long delta) { return atomic_add(word, delta); }
inline uint64_t atomic_add_64_nv(uint64_t* word, int64_t delta) { return atomic_add(word, delta); }

inline uint32_t cas32(uint32_t* word, uint32_t expected, uint32_t replacement) {
  return atomic_cas(word, expected, replacement);
}

template <typename T>
inline T* casptr(T** word, std::type_identity_t<T*> expected, std::type_identity_t<T*> replacement) {
  return atomic_cas(word, expected, replacement);
}

// The hardware's own exchange. It takes no lock, so it is not atomic against the operations above.
[[gnu::always_inline]] inline uint32_t swap32(uint32_t* word, uint32_t value) {
  asm volatile("swap %1, %0" : "+r"(value), "+m"(*word) : : "memory");
  return value;
}

// Stores are seen in order and so are loads; only a load may pass an earlier store.
inline void membar_producer() { compiler_barrier(); }
inline void membar_consumer() { compiler_barrier(); }
inline void membar_exit() { compiler_barrier(); }

inline void membar_sync() {
  lock_t scratch = 0;
  lock_try(&scratch);
}
inline void membar_enter() { membar_sync(); }
