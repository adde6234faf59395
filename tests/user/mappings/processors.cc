// A process's translations as the other processors see them.
#include <user/lib/lwp.h>

#include "mapping.h"

namespace {

constexpr int OTHERS = 3;

volatile uint32_t* shared_word;
volatile uint32_t* latest;  // shared with the children
volatile bool finished;

void read_generations(void*) {
  while (!finished) {
    const uint32_t announced = *latest;
    if (!CHECK_GE(uint32_t{*shared_word}, announced)) return;
  }
}

}  // namespace

TEST("no LWP goes on reading a page that has been replaced by its copy after a fork") {
  shared_word = reinterpret_cast<uint32_t*>(anonymous(1));
  latest = reinterpret_cast<uint32_t*>(mmap(nullptr, PAGE, Prot::read_write, MapFlags::shared | MapFlags::anon));
  id_t readers[OTHERS];
  constexpr uint32_t ROUNDS = 100;
  for (id_t& reader : readers) reader = start_lwp(read_generations);
  // The child keeps the old page until after the store, so a stale translation would show the last round's number.
  for (uint32_t round = 1; round <= ROUNDS; round++) {
    const pid_t child = fork1([=] {
      while (*latest != round) yield();
      CHECK_EQ(uint32_t{*shared_word}, round - 1);
    });
    *shared_word = round;
    *latest = round;
    CHECK_EQ(wait_for(child), 0);
  }
  finished = true;
  for (id_t reader : readers) join_lwp(reader);
}
