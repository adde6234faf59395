// Entering the kernel. A call that fails returns its error number negated: there is no errno.
#pragma once

#include <abi/errno.h>
#include <abi/syscall.h>
#include <abi/trap.h>
#include <abi/types.h>

#include <type_traits>

struct SyscallResult {
  int first;  // or the error number, negated
  int second;
};

// Makes the call, again for as long as the kernel asks for a restart. The first result is the high word. The seventh
// and eighth words go on the stack.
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

// A call of up to six words, made inline: they go straight into %o0 to %o5, with no array, no call and no window of
// the library's own. The trap gives back every register but %o0, %o1 and the condition codes, and on failure %o1 as
// it was, so a restart only needs the first word again. Registers beyond the words passed hold whatever they hold; a
// call reads only the words it takes. The first word and the first result are moved in the statement itself: a
// variable held in %o0 would draw a warning in every function that calls vfork, whose result comes back there.
template <typename... Arguments>
SyscallResult syscall_in_registers(int number, Arguments... arguments) {
  constexpr size_t count = sizeof...(Arguments);
  static_assert(count <= 6);
  [[maybe_unused]] const uint32_t words[count + 1] = {syscall_word(arguments)...};
  register int g1 asm("g1") = number;
  register uint32_t o1 asm("o1");
  register uint32_t o2 asm("o2");
  register uint32_t o3 asm("o3");
  register uint32_t o4 asm("o4");
  register uint32_t o5 asm("o5");
  uint32_t first;
  asm("" : "=r"(o1), "=r"(o2), "=r"(o3), "=r"(o4), "=r"(o5), "=r"(first));  // those not passed: any value
  if constexpr (count > 0) first = words[0];
  if constexpr (count > 1) o1 = words[1];
  if constexpr (count > 2) o2 = words[2];
  if constexpr (count > 3) o3 = words[3];
  if constexpr (count > 4) o4 = words[4];
  if constexpr (count > 5) o5 = words[5];
  uint32_t result;
  asm volatile(
      "       mov     %[first], %%o0\n"
      "1:     ta      %[trap]\n"
      "       bcc     2f\n"
      "        cmp    %%o0, %[restart]\n"
      "       be,a    1b\n"
      "        mov    %[first], %%o0\n"
      "       neg     %%o0\n"
      "2:     mov     %%o0, %[result]"
      : [result] "=r"(result), "+r"(o1)
      : [trap] "i"(SOFT_TRAP_SYSCALL), [restart] "i"(ERESTART), [first] "r"(first), "r"(g1), "r"(o2), "r"(o3), "r"(o4),
        "r"(o5)
      : "o0", "cc", "memory");
  return {int(result), int(o1)};
}

// Both result words. Arguments are integers, enumerators and pointers, up to eight.
template <typename... Arguments>
SyscallResult syscall_pair(int number, Arguments... arguments) {
  if constexpr (sizeof...(Arguments) <= 6) {
    return syscall_in_registers(number, arguments...);
  } else {
    const uint32_t words[8] = {syscall_word(arguments)...};
    const uint64_t results = enter_kernel(number, words);
    return {int(high_word(results)), int(low_word(results))};
  }
}

template <typename... Arguments>
int syscall(int number, Arguments... arguments) {
  return syscall_pair(number, arguments...).first;
}

// Tells an error from a result that may look negative, such as an address.
constexpr bool is_error(int result) { return result < 0 && result > -256; }
