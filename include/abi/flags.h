// Flag sets: an `enum class` with bit operators. Unlike a wrapper class, it travels in a register.
//
//   enum class Access : uint8_t { none = 0, read = 1, write = 2 };
//   KIVRA_FLAG_SET(Access);
//
//   if (has(access, Access::write)) ...
#pragma once

#include <type_traits>

extern "C++" {

// The number behind any enumerator.
template <typename E>
  requires std::is_enum_v<E>
[[gnu::always_inline]] constexpr std::underlying_type_t<E> raw(E value) {
  return static_cast<std::underlying_type_t<E>>(value);
}

}  // extern "C++"

// clang-format off
#define KIVRA_FLAG_SET(E)                                                                               \
  extern "C++" {                                                                                        \
  [[gnu::always_inline, maybe_unused]] constexpr E operator|(E a, E b) { return E(raw(a) | raw(b)); }   \
  [[gnu::always_inline, maybe_unused]] constexpr E operator&(E a, E b) { return E(raw(a) & raw(b)); }   \
  [[gnu::always_inline, maybe_unused]] constexpr E operator^(E a, E b) { return E(raw(a) ^ raw(b)); }   \
  [[gnu::always_inline, maybe_unused]] constexpr E operator~(E a) { return E(~raw(a)); }                \
  [[gnu::always_inline, maybe_unused]] constexpr E& operator|=(E& a, E b) { return a = a | b; }         \
  [[gnu::always_inline, maybe_unused]] constexpr E& operator&=(E& a, E b) { return a = a & b; }         \
  [[gnu::always_inline, maybe_unused]] constexpr E& operator^=(E& a, E b) { return a = a ^ b; }         \
  [[gnu::always_inline, maybe_unused]] constexpr bool any(E set) { return raw(set) != 0; }              \
  [[gnu::always_inline, maybe_unused]] constexpr bool has(E set, E bits) { return any(set & bits); }    \
  [[gnu::always_inline, maybe_unused]] constexpr bool has_all(E set, E bits) { return (set & bits) == bits; } \
  }                                                                                                     \
  static_assert(std::is_enum_v<E>)
// clang-format on
