// What the tests of virtual memory share: touching memory that may fault, and seeing that nothing leaks.
#pragma once

#include <tests/check.h>
#include <tests/fixtures/vm/vmprobe.h>
#include <user/lib/base.h>
#include <user/lib/memory.h>
#include <user/lib/signals.h>

constexpr size_t PAGE = 4096;
constexpr size_t LARGE_PAGE = 16 * PAGE;
constexpr MapFlags PRIVATE_ZEROS = MapFlags::priv | MapFlags::anon;
constexpr MapFlags SHARED_ZEROS = MapFlags::shared | MapFlags::anon;

template <typename... Arguments>
int probe(Probe what, Arguments... arguments) {
  return syscall(SYS_vmprobe, what, arguments...);
}

// A mapping, aligned to a large page, for a scope.
class Mapping {
 public:
  explicit Mapping(size_t pages, MapFlags flags = PRIVATE_ZEROS, Prot prot = Prot::read_write, int fd = -1)
      : size_{pages * PAGE} {
    const int result = mmap(reinterpret_cast<void*>(LARGE_PAGE), size_, prot, flags | MapFlags::align, fd);
    if (!CHECK(!is_error(result))) exit(1);
    base_ = reinterpret_cast<char*>(result);
  }
  Mapping(const Mapping&) = delete;
  ~Mapping() { CHECK_EQ(munmap(base_, size_), 0); }

  char* at(size_t page = 0) const { return base_ + page * PAGE; }
  size_t size() const { return size_; }
  volatile uint32_t& operator[](size_t page) const { return *reinterpret_cast<uint32_t*>(at(page)); }

  Residency residency(size_t page) const {
    Residency bits = Residency::none;
    CHECK_EQ(mincore(at(page), PAGE, &bits), 0);
    return bits;
  }

 private:
  char* base_;
  const size_t size_;
};

// A nameless file whose every page begins with its own number, for a scope.
class ScratchFile {
 public:
  explicit ScratchFile(size_t pages) : fd{create()} {
    for (uint32_t page = 0; page < pages; page++) put(page, page);
    resize(pages * PAGE);
  }
  ScratchFile(const ScratchFile&) = delete;
  ~ScratchFile() { close(fd); }

  void put(size_t page, uint32_t word) const {
    CHECK_EQ(syscall(SYS_pwrite, fd, &word, sizeof word, page * PAGE), sizeof word);
  }

  uint32_t get(size_t page) const {
    uint32_t word = 0;
    CHECK_EQ(syscall(SYS_pread, fd, &word, sizeof word, page * PAGE), sizeof word);
    return word;
  }

  void resize(size_t size) const {
    const flock tail{.l_start = int32_t(size)};
    CHECK_EQ(fcntl(fd, FcntlCommand::free_space, &tail), 0);
  }

  const int fd;

 private:
  static int create() {
    char path[32];
    snprintf(path, sizeof path, "/tmp/scratch.%d", getpid());
    const int opened = open(path, O_RDWR | O_CREAT | O_TRUNC);
    CHECK_EQ(unlink(path), 0);
    return opened;
  }
};

// How an access ended. One that faults is skipped.
enum class Outcome { done, unmapped, denied, bus_error };

inline volatile Outcome last_outcome;

inline void skip_faults() {
  const SignalHandler skip = [](int sig, siginfo_t* info, ucontext_t* context) {
    last_outcome = sig == SIGBUS                  ? Outcome::bus_error
                   : info->si_code == SEGV_MAPERR ? Outcome::unmapped
                                                  : Outcome::denied;
    auto& registers = context->uc_mcontext.gregs;
    registers[GREG_PC] = registers[GREG_NPC];
    registers[GREG_NPC] += 4;
  };
  catch_signal(SIGSEGV, skip);
  catch_signal(SIGBUS, skip);
}

inline Outcome try_load(const void* addr, uint32_t* value = nullptr) {
  last_outcome = Outcome::done;
  const uint32_t word = *static_cast<const volatile uint32_t*>(addr);
  if (value != nullptr) *value = word;
  return last_outcome;
}

inline Outcome try_store(void* addr, uint32_t value) {
  last_outcome = Outcome::done;
  *static_cast<volatile uint32_t*>(addr) = value;
  return last_outcome;
}

inline anoninfo swap_totals() {
  anoninfo totals{};
  CHECK_EQ(swapctl(SwapCommand::totals, &totals), 0);
  return totals;
}

// Runs `body` in a child, so that its mappings and limits end with it.
template <typename Body>
void in_child(Body body) {
  CHECK_EQ(wait_for(spawn(body)), 0);
}

template <typename Condition>
void wait_until(Condition holds) {
  while (!holds()) sleep_ms(10);
}

// Checks, at the end of its scope, that all swap reserved and all slots taken in it have come back. A scope that makes
// LWPs or processes cannot use it: their kernel stacks are kept for reuse.
class SwapBalance {
 public:
  SwapBalance() {
    grow_stack();
    before_ = swap_totals();
  }
  ~SwapBalance() {
    const anoninfo after = swap_totals();
    CHECK_EQ(after.ani_resv, before_.ani_resv);
    // The test itself may have touched a few pages of its own.
    CHECK_LE(after.ani_max - after.ani_free, before_.ani_max - before_.ani_free + 8);
  }

 private:
  [[gnu::noinline]] static void grow_stack() {
    char depth[8 * PAGE];
    memset(depth, 0, sizeof depth);
    asm volatile("" : : "r"(depth) : "memory");
  }

  anoninfo before_;
};

class Random {
 public:
  explicit Random(uint32_t seed) : state_{seed * 2654435761u + 1} {}

  uint32_t below(uint32_t limit) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % limit;
  }

 private:
  uint32_t state_;
};
