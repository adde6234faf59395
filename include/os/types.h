// What every kernel file starts from: the scalar types, error numbers, flag sets, assertions and small arithmetic.
#pragma once

#include <abi/errno.h>
#include <abi/flags.h>
#include <abi/time.h>
#include <abi/types.h>
#include <kplt/bytes.h>
#include <kplt/layout.h>
#include <kplt/panic.h>

#include <type_traits>
#include <utility>

using pc_t = uintptr_t;

template <typename T>
constexpr T min(T a, std::type_identity_t<T> b) {
  return b < a ? b : a;
}

template <typename T>
constexpr T max(T a, std::type_identity_t<T> b) {
  return a < b ? b : a;
}

template <typename T>
constexpr T clamp(T value, std::type_identity_t<T> low, std::type_identity_t<T> high) {
  return min(max(value, low), high);
}

// -1, 0 or 1 as `a` sorts before, with or after `b`: the answer a comparison function of a sort or tree gives.
template <typename T>
constexpr int three_way(T a, std::type_identity_t<T> b) {
  return (b < a) - (a < b);
}

template <typename T, size_t N>
constexpr size_t count_of(const T (&)[N]) {
  return N;
}

// How many `unit`s it takes to hold `value`.
template <typename T>
constexpr T div_round_up(T value, std::type_identity_t<T> unit) {
  return value / unit + (value % unit != 0);
}

// Alignment of integers and pointers. `align` is a power of two.
template <typename T>
constexpr T round_down(T value, size_t align) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(round_down(reinterpret_cast<uintptr_t>(value), align));
  } else {
    return value & ~static_cast<T>(align - 1);
  }
}

template <typename T>
constexpr T round_up(T value, size_t align) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(round_up(reinterpret_cast<uintptr_t>(value), align));
  } else {
    return static_cast<T>(round_down(static_cast<std::make_unsigned_t<T>>(value) + (align - 1), align));
  }
}

template <typename T>
constexpr bool is_aligned(T value, size_t align) {
  return round_down(value, align) == value;
}

// One untorn access to a word (or less) that another processor may change or watch without a lock.
template <typename T>
[[gnu::always_inline]] inline T read_once(const T& word) {
  static_assert(sizeof(T) <= sizeof(uint32_t));
  return *static_cast<const volatile T*>(&word);
}

template <typename T>
[[gnu::always_inline]] inline void write_once(T& word, std::type_identity_t<T> value) {
  static_assert(sizeof(T) <= sizeof(uint32_t));
  *static_cast<volatile T*>(&word) = value;
}

// The base of every scoped object: what it holds has exactly one holder.
struct Immovable {
  Immovable() = default;
  Immovable(const Immovable&) = delete;
  Immovable& operator=(const Immovable&) = delete;
};

// The address that called the current function, which must not be inlined.
#define CALLER() (reinterpret_cast<caddr_t>(__builtin_return_address(0)))
