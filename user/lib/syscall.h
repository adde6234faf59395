// Entering the kernel. A call that fails returns its error number negated: there is no errno.
#pragma once

#include <abi/errno.h>
#include <abi/syscall.h>
#include <abi/types.h>

#include <type_traits>

struct SyscallResult {
  int first;  // or the error number, negated
  int second;
};

// Makes the call, again for as long as the kernel asks for a restart. The first result is the high word.
extern "C" uint64_t enter_kernel(int number, const uint32_t words[8]);

template <typename T>
uint32_t syscall_word(T argument) {
  static_assert(sizeof(T) <= sizeof(uint32_t), "pass a 64-bit value as high_word(v), low_word(v)");
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(argument);
  } else {
    return static_cast<uint32_t>(argument);
  }
}

constexpr uint32_t high_word(uint64_t value) { return value >> 32; }
constexpr uint32_t low_word(uint64_t value) { return value; }

// Both result words. Arguments are integers, enumerators and pointers, up to eight.
template <typename... Arguments>
SyscallResult syscall_pair(int number, Arguments... arguments) {
  const uint32_t words[8] = {syscall_word(arguments)...};
  const uint64_t results = enter_kernel(number, words);
  return {int(high_word(results)), int(low_word(results))};
}

template <typename... Arguments>
int syscall(int number, Arguments... arguments) {
  return syscall_pair(number, arguments...).first;
}

// Tells an error from a result that may look negative, such as an address.
constexpr bool is_error(int result) { return result < 0 && result > -256; }
