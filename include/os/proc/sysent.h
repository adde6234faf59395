// Entries of the system-call table, made from the types of their handlers.
//
// The trap code knows only words. For each handler these templates make an adapter that turns the words into its
// parameters and its result into the two result registers, so that no function is called through the wrong type.
#pragma once

#include <os/proc/syscall.h>

#include <type_traits>
#include <utility>

namespace sysent_detail {

template <typename T>
[[gnu::always_inline]] inline T from_word(uint32_t word) {
  static_assert(sizeof(T) <= sizeof word, "a 64-bit argument arrives as two words");
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(word);
  } else {
    return static_cast<T>(word);
  }
}

// Calls the handler. One that has a single result leaves `second` as the other.
template <auto Handler, typename Result, typename... Parameters, size_t... Index>
[[gnu::always_inline]] inline int64_t invoke(Result (*)(Parameters...), [[maybe_unused]] const uint32_t* words,
                                             uint32_t second, std::index_sequence<Index...>) {
  const auto call = [&] { return Handler(from_word<Parameters>(words[Index])...); };
  if constexpr (std::is_void_v<Result>) {
    call();
    return result_pair(0, second);
  } else if constexpr (std::is_same_v<Result, rval_t>) {
    const rval_t result = call();
    return result_pair(result.r_val1, result.r_val2);
  } else if constexpr (sizeof(Result) == sizeof(int64_t)) {
    return call();
  } else {
    return result_pair(call(), second);
  }
}

template <typename Result, typename... Parameters>
constexpr int8_t arity(Result (*)(Parameters...)) {
  static_assert(sizeof...(Parameters) <= MAXSYSARGS);
  return sizeof...(Parameters);
}

template <auto Handler>
using Indices = std::make_index_sequence<arity(Handler)>;

template <auto Handler>
int64_t from_registers(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
  const uint32_t words[] = {a0, a1, a2, a3, a4, a5};
  return invoke<Handler>(Handler, words, a1, Indices<Handler>{});
}

template <auto Handler>
int from_vector(const uint32_t* words, rval_t* result) {
  const int64_t pair = invoke<Handler>(Handler, words, result->r_val2, Indices<Handler>{});
  *result = {int(pair >> 32), int(pair)};
  return curlwp()->lwp_errno;
}

}  // namespace sysent_detail

// An entry for a handler that is part of the kernel.
template <auto Handler>
constexpr sysent_t builtin_syscall(SysentFlags flags = SysentFlags::none) {
  using namespace sysent_detail;
  if constexpr (arity(Handler) <= REGISTER_ARGS) {
    return {.sy_narg = arity(Handler), .sy_flags = flags, .sy_callc = from_registers<Handler>};
  } else {
    return {.sy_narg = arity(Handler),
            .sy_flags = flags | SysentFlags::wide_result,
            .sy_call = {.vector = from_vector<Handler>},
            .sy_callc = from_registers<syscall_ap>};
  }
}

// The entry that a module's linkage points at.
template <auto Handler>
constexpr sysent_t module_syscall(SysentFlags flags = SysentFlags::none) {
  using namespace sysent_detail;
  if constexpr (arity(Handler) <= REGISTER_ARGS) {
    return {.sy_narg = arity(Handler),
            .sy_flags = flags | SysentFlags::register_args,
            .sy_call = {.direct = from_registers<Handler>}};
  } else {
    return {.sy_narg = arity(Handler), .sy_flags = flags, .sy_call = {.vector = from_vector<Handler>}};
  }
}
