// Every register that a program may set comes back from a system call as it went in, but for the results in %o0 and
// %o1 and the carry, whichever way the call leaves; and whatever reads the registers that the kernel keeps for a
// program finds those values: a context that the program asks for, the context of a signal caught as the call
// returns, and a forked child. The same holds across a fault, all registers included, however it is resolved: on a
// page watched by a module that stands in for a debugger too.
// marked_call and marked_store (registers.S) make the calls and the faulting stores.
#include <abi/context.h>
#include <abi/stat.h>
#include <tests/check.h>
#include <tests/fixtures/vm/vmprobe.h>
#include <user/lib/base.h>
#include <user/lib/memory.h>
#include <user/lib/signals.h>

namespace {

constexpr uint32_t MARK_GLOBAL = 0x6b000000, MARK_OUT = 0x6f000000, MARK_Y = 0x79797979;
constexpr int CODES_AT = 20;
constexpr uint32_t CODES = 0xfu << CODES_AT, CARRY = 1u << CODES_AT;

// The condition codes that a call comes in with are those of an operand added to itself.
constexpr struct {
  uint32_t twice;
  uint32_t codes;
} code_patterns[] = {
    {0x40000000, 0xau << CODES_AT},  // negative and overflow
    {0x80000000, 0x7u << CODES_AT},  // zero, overflow and carry
};

struct Record {
  gregset_t registers;
  uint32_t sp_before;
};
static_assert(offsetof(Record, sp_before) == 76, "as registers.S has it");

using Marked = uint32_t(int number, uint32_t first, uint32_t second, Record* record, uint32_t twice);
extern "C" Marked marked_call, marked_store, marked_flushed_store;
extern "C" uint32_t codes_in_new_window(int number, uint32_t twice);

struct Call {
  int number;
  uint32_t first, second;
};

// What marked_call puts in each register for `call`, with `codes`, from the stack pointer that `record` holds.
void marks(const Call& call, uint32_t codes, const Record& record, gregset_t wanted) {
  wanted[GREG_PSR] = codes;
  wanted[GREG_PC] = wanted[GREG_NPC] = 0;
  wanted[GREG_Y] = MARK_Y;
  wanted[GREG_G1] = call.number;
  for (int n = 2; n <= 7; n++) wanted[GREG_G1 + n - 1] = MARK_GLOBAL + n;
  wanted[GREG_O0] = call.first;
  wanted[GREG_O0 + 1] = call.second;
  for (int n = 2; n <= 7; n++) wanted[GREG_O0 + n] = MARK_OUT + n;
  wanted[GREG_SP] = record.sp_before;
}

// A bit for each register of `found` that differs from `wanted`, by its index: the program counters are not
// compared, nor the first two outs where they hold results.
uint32_t differences(const gregset_t found, const gregset_t wanted, bool results) {
  uint32_t differ = (found[GREG_PSR] & CODES) != wanted[GREG_PSR] ? 1u << GREG_PSR : 0;
  for (int n = GREG_Y; n < GREG_COUNT; n++) {
    if (results && (n == GREG_O0 || n == GREG_O0 + 1)) continue;
    if (found[n] != wanted[n]) differ |= 1u << n;
  }
  return differ;
}

// Makes the call from `depth` frames down, so that the kernel finds as many windows of the program's in its way.
[[gnu::noinline]] uint32_t call_from(uint32_t depth, const Call& call, uint32_t twice, Record& record,
                                     Marked* how = marked_call) {
  uint32_t result = depth == 0 ? how(call.number, call.first, call.second, &record, twice)
                               : call_from(depth - 1, call, twice, record, how);
  asm volatile("" : "+r"(result));  // not a tail call
  return result;
}

uint32_t word_of(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace

TEST("every register but the results and the carry comes back from a call, whichever way it leaves") {
  static struct stat64 status;
  static const timespec a_moment = {0, 1'000'000};
  const struct {
    const char* name;
    Call call;
    uint32_t result;
    bool fails;
  } rows[] = {
      {"getpid", {SYS_getpid, 0, 0}, uint32_t(getpid()), false},
      {"a deeper call", {SYS_stat64, word_of("/etc/init"), word_of(&status)}, 0, false},
      {"a sleep", {SYS_nanosleep, word_of(&a_moment), 0}, 0, false},
      {"a failure", {SYS_close, uint32_t(-1), 0}, EBADF, true},
  };
  // From each depth up to a processor's worth of windows and past it, so that the windows that the kernel buffers and
  // puts back lie in every place.
  for (const auto& row : rows) {
    for (const auto& pattern : code_patterns) {
      for (uint32_t depth = 0; depth <= 10; depth++) {
        Record record{};
        CHECK_EQ(call_from(depth, row.call, pattern.twice, record), row.result, row.name);
        gregset_t wanted;
        marks(row.call, (pattern.codes & ~CARRY) | (row.fails ? CARRY : 0), record, wanted);
        CHECK_EQ(differences(record.registers, wanted, true), 0u, row.name);
      }
    }
  }
}

TEST("a window handed out at a program's first save after a call keeps the condition codes that the program set") {
  const struct {
    uint32_t twice, codes;
  } rows[] = {
      {0x40000000, 0xau << CODES_AT},  // negative and overflow
      {0x80000000, 0x7u << CODES_AT},  // zero, overflow and carry
      {0xc0000000, 0x9u << CODES_AT},  // negative and carry
      {0x00000001, 0},
  };
  for (const auto& row : rows) CHECK_EQ(codes_in_new_window(SYS_getpid, row.twice), row.codes);
}

TEST("a context asked for holds the registers that the call came in with") {
  for (const auto& pattern : code_patterns) {
    static ucontext_t context;
    const Call call{SYS_getsetcontext, uint32_t(ContextCommand::get), word_of(&context)};
    Record record{};
    CHECK_EQ(marked_call(call.number, call.first, call.second, &record, pattern.twice), 0u);
    gregset_t wanted;
    marks(call, pattern.codes, record, wanted);
    CHECK_EQ(differences(context.uc_mcontext.gregs, wanted, false), 0u);
    marks(call, pattern.codes & ~CARRY, record, wanted);
    CHECK_EQ(differences(record.registers, wanted, true), 0u);
  }
}

namespace {
gregset_t at_signal;
}  // namespace

TEST("and so do the context of a signal caught as the call returns, and a forked child") {
  catch_signal(SIGUSR1, [](int, siginfo_t*, ucontext_t* context) {
    for (int n = 0; n < GREG_COUNT; n++) at_signal[n] = context->uc_mcontext.gregs[n];
  });
  for (const auto& pattern : code_patterns) {
    const Call kill_self{SYS_kill, uint32_t(getpid()), SIGUSR1};
    Record record{};
    CHECK_EQ(marked_call(kill_self.number, kill_self.first, kill_self.second, &record, pattern.twice), 0u);
    gregset_t wanted;
    marks(kill_self, pattern.codes & ~CARRY, record, wanted);
    CHECK_EQ(differences(at_signal, wanted, true), 0u, "the handler's context");
    CHECK_EQ(differences(record.registers, wanted, true), 0u, "after the handler");

    const Call fork_self{SYS_fork, 0, 0};
    const pid_t child = marked_call(fork_self.number, 0, 0, &record, pattern.twice);
    marks(fork_self, pattern.codes & ~CARRY, record, wanted);
    const uint32_t differ = differences(record.registers, wanted, true);
    if (record.registers[GREG_O0 + 1] != 0) exit(differ == 0 ? 0 : 1);  // the child
    CHECK_EQ(differ, 0u, "the parent");
    CHECK_EQ(wait_for(child), 0, "the child");
  }
  set_disposition(SIGUSR1, SIG_DFL);
}

namespace {
gregset_t at_fault;
}  // namespace

TEST("every register comes back from a fault as it went in, from any depth, and a signal on the way out sees them") {
  constexpr uint32_t DEPTHS = 11;
  constexpr size_t PAGE = 4096;
  constexpr size_t PAGES = DEPTHS * (sizeof code_patterns / sizeof code_patterns[0]);
  catch_signal(SIGSEGV, [](int, siginfo_t* info, ucontext_t* context) {
    for (int n = 0; n < GREG_COUNT; n++) at_fault[n] = context->uc_mcontext.gregs[n];
    mprotect(reinterpret_cast<void*>(uintptr_t(info->fault.addr) & ~(PAGE - 1)), PAGE, Prot::read_write);
  });
  const struct {
    const char* name;
    Prot protection;
    bool read_first, signalled;
  } rows[] = {
      {"a new page", Prot::read_write, false, false},
      {"a write to a page read before", Prot::read_write, true, false},
      {"a write that a handler allows", Prot::read, false, true},
  };
  for (const auto& row : rows) {
    for (Marked* how : {marked_store, marked_flushed_store}) {
      const int mapped = mmap(nullptr, PAGES * PAGE, row.protection, MapFlags::priv | MapFlags::anon);
      CHECK(!is_error(mapped), row.name);
      auto* pages = reinterpret_cast<volatile char*>(mapped);
      size_t page = 0;
      for (const auto& pattern : code_patterns) {
        for (uint32_t depth = 0; depth < DEPTHS; depth++, page++) {
          volatile char* at = pages + page * PAGE + 8 * depth;
          if (row.read_first) CHECK_EQ(*at, 0, row.name);
          for (auto& n : at_fault) n = 0;
          const Call store{int(MARK_GLOBAL + 1), word_of(const_cast<char*>(at)), MARK_OUT + 1};
          Record record{};
          CHECK_EQ(call_from(depth, store, pattern.twice, record, how), store.first, row.name);
          gregset_t wanted;
          marks(store, pattern.codes, record, wanted);
          CHECK_EQ(differences(record.registers, wanted, false), 0u, row.name);
          if (row.signalled) CHECK_EQ(differences(at_fault, wanted, false), 0u, row.name);
        }
      }
      CHECK_EQ(syscall(SYS_munmap, mapped, PAGES * PAGE), 0, row.name);
    }
  }
  set_disposition(SIGSEGV, SIG_DFL);
}

namespace {
volatile int watch_hits;
gregset_t at_hit;
}  // namespace

TEST("and across the faults of a watched page: beside the watched word, on it and reported first, or reported after") {
  constexpr uint32_t DEPTHS = 11;
  constexpr size_t PAGE = 4096, WATCHED = 64;
  catch_signal(SIGTRAP, [](int, siginfo_t* info, ucontext_t* context) {
    watch_hits = watch_hits + 1;
    for (int n = 0; n < GREG_COUNT; n++) at_hit[n] = context->uc_mcontext.gregs[n];
    if (info->fault.trapno == 0) syscall(SYS_vmprobe, Probe::unwatch_all);  // reported first: let the store be made
  });
  const struct {
    const char* name;
    size_t offset;
    uint32_t kind;
    int hits;
  } rows[] = {
      {"beside the watched word", 8, WATCH_WRITE, 0},
      {"on it, reported first", 0, WATCH_WRITE, 1},
      {"on it, reported after", 0, WATCH_WRITE | WATCH_AFTER, 1},
  };
  const int mapped = mmap(nullptr, PAGE, Prot::read_write, MapFlags::priv | MapFlags::anon);
  CHECK(!is_error(mapped));
  auto* page = reinterpret_cast<volatile char*>(mapped);
  for (const auto& row : rows) {
    for (Marked* how : {marked_store, marked_flushed_store}) {
      for (const auto& pattern : code_patterns) {
        for (uint32_t depth = 0; depth < DEPTHS; depth++) {
          volatile char* at = page + WATCHED + row.offset;
          *at = 1;
          watch_hits = 0;
          CHECK_EQ(syscall(SYS_vmprobe, Probe::watch, page + WATCHED, 4, row.kind), 0, row.name);
          const Call store{int(MARK_GLOBAL + 1), word_of(const_cast<char*>(at)), MARK_OUT + 1};
          Record record{};
          CHECK_EQ(call_from(depth, store, pattern.twice, record, how), store.first, row.name);
          syscall(SYS_vmprobe, Probe::unwatch_all);
          gregset_t wanted;
          marks(store, pattern.codes, record, wanted);
          CHECK_EQ(differences(record.registers, wanted, false), 0u, row.name);
          CHECK_EQ(*at, 0, row.name);
          CHECK_EQ(watch_hits, row.hits, row.name);
          if (row.hits != 0) CHECK_EQ(differences(at_hit, wanted, false), 0u, row.name);
        }
      }
    }
  }
  CHECK_EQ(syscall(SYS_munmap, mapped, PAGE), 0);
  set_disposition(SIGTRAP, SIG_DFL);
}
