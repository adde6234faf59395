// The kernel's form of a set of signals: signal n is bit n - 1, counted across the words.
#pragma once

#include <abi/types.h>

struct k_sigset_t {
  static constexpr int SIGNALS_PER_WORD = 32;
  uint32_t words[2];

  constexpr bool contains(int sig) const { return (words[word_of(sig)] & bit_of(sig)) != 0; }
  constexpr bool empty() const { return (words[0] | words[1]) == 0; }
  constexpr void add(int sig) { words[word_of(sig)] |= bit_of(sig); }
  constexpr void remove(int sig) { words[word_of(sig)] &= ~bit_of(sig); }

  constexpr k_sigset_t operator|(k_sigset_t o) const { return {{words[0] | o.words[0], words[1] | o.words[1]}}; }
  constexpr k_sigset_t operator&(k_sigset_t o) const { return {{words[0] & o.words[0], words[1] & o.words[1]}}; }
  constexpr k_sigset_t operator~() const { return {{~words[0], ~words[1]}}; }
  constexpr k_sigset_t& operator|=(k_sigset_t o) { return *this = *this | o; }
  constexpr k_sigset_t& operator&=(k_sigset_t o) { return *this = *this & o; }

 private:
  static constexpr uint_t word_of(int sig) { return uint_t(sig - 1) / SIGNALS_PER_WORD; }
  static constexpr uint32_t bit_of(int sig) { return 1u << (uint_t(sig - 1) % SIGNALS_PER_WORD); }
};
static_assert(sizeof(k_sigset_t) == 8);
