// A register window that a program saves into holds nothing of the kernel's: only zeros, or what the program itself
// put there. Each case probes the windows below the current one after an event (windows.S, probe.inc).
#include <abi/context.h>
#include <abi/lwp.h>
#include <abi/stat.h>
#include <tests/check.h>
#include <user/lib/base.h>
#include <user/lib/memory.h>
#include <user/lib/signals.h>

namespace {

constexpr size_t PROBED_WINDOWS = 6;
constexpr size_t BLOCK_WORDS = 16;
// Words 0 to 7 of a block are the locals and 8 to 15 the outs or ins, so word 14 is %o6 or %i6. An
// address of the stack is right there, which is why the scans below pass over this word.
constexpr size_t STACK_POINTER = 14;  // the word of a block that a save itself writes, or the frame pointer
// The upper half tags a word as the program's and the lower half is free to vary: 0x5a5a0013
// counts as marked, 0x5a5b0013 does not.
constexpr uint32_t MARK = 0x5a5a0000, MARK_MASK = 0xffff0000;

using Block = uint32_t[BLOCK_WORDS];

// Where the program's own text lies: the addresses of its instructions are its own to find.
struct Text {
  uintptr_t start, end;
};

// The linker defines these symbols. Their addresses are the bounds; nothing is stored in them to
// be read.
extern "C" const char __executable_start[], etext[];
const Text this_program{reinterpret_cast<uintptr_t>(__executable_start), reinterpret_cast<uintptr_t>(etext)};

// Code addresses are allowed because calls leave return addresses in the windows. With the empty
// range {0, 0} the last test can't hold, so just zeros and marks pass.
bool is_programs(uint32_t word, const Text& text) {
  return word == 0 || (word & MARK_MASK) == MARK || (word >= text.start && word < text.end);
}

// The largest size_t, which no index into a handful of blocks can reach.
constexpr size_t NONE = ~size_t{0};

// The first word of the blocks, the stack pointers aside, that the program could not have put there; or NONE.
size_t foreign_word(const Block* blocks, size_t count, const Text& text = this_program) {
  // One flat index covers all blocks, and callers take it apart in the same way: n = 37 is word 5
  // of block 2.
  for (size_t n = 0; n < count * BLOCK_WORDS; n++) {
    if (n % BLOCK_WORDS != STACK_POINTER && !is_programs(blocks[n / BLOCK_WORDS][n % BLOCK_WORDS], text)) return n;
  }
  return NONE;
}

// Reports the first foreign word and stops there, since one is enough to fail the test.
void check_blocks(const Block* blocks, size_t count, const char* what, const Text& text = this_program) {
  const size_t n = foreign_word(blocks, count, text);
  if (n == NONE) return;
  const size_t w = n % BLOCK_WORDS;
  // Names the register as an assembler programmer would: word 3 is "local 3", word 9 is "out or in
  // 1".
  test_note("%s: block %u, %s%u", what, unsigned(n / BLOCK_WORDS), w < 8 ? "local " : "out or in ", unsigned(w % 8));
  // A foreign word is never zero, so this comparison is bound to fail. It is made for the message,
  // which shows the value that leaked.
  CHECK_EQ(blocks[n / BLOCK_WORDS][w], 0u, what);
}

// Stricter than foreign_word: zeros and code addresses count as a disturbance here. True means
// that the marks are all still in place, so nothing has used the windows since they were set.
bool all_marked(const Block* blocks, size_t count) {
  for (size_t b = 0; b < count; b++) {
    for (size_t w = 0; w < BLOCK_WORDS; w++) {
      if (w != STACK_POINTER && (blocks[b][w] & MARK_MASK) != MARK) return false;
    }
  }
  return true;
}

struct alignas(8) CallRecord {
  // The pad word puts the blocks at offset 8, which keeps them aligned for doubleword stores.
  uint32_t g1, pad;
  Block windows[PROBED_WINDOWS];
};

struct alignas(8) Record {
  Block windows[PROBED_WINDOWS];
};

}  // namespace

extern "C" {
// The two result registers of a system call come back as one 64-bit value, with the first in the
// upper half.
uint64_t probe_after_call(uint32_t a0, uint32_t a1, uint32_t a2, int number, CallRecord* record);
void probe_after_store(char* address, Record* record);
void probe_after_flush(Record* record);
void probe_after_spin(uint32_t rounds, Record* record);
void probe_after_underflow(Record* record);
void probe_after_overflow(Record* record);
void probe_in_handler(int, siginfo_t*, ucontext_t*);
void probe_in_lwp(Block* record);

// A handler is not passed a record, so what the probe finds in one is left in this global.
alignas(8) Block handler_record[1 + PROBED_WINDOWS];
}

namespace {

uint32_t word_of(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Processes that want the processors, so that calls that wait or yield give them to another.
struct Competition {
  pid_t spinners[6];
  Competition() {
    for (pid_t& spinner : spinners)
      spinner = spawn([] {
        // The empty asm counts as a side effect, so the compiler may not drop the endless loop.
        for (;;) asm volatile("");
      });
  }
  ~Competition() {
    for (const pid_t spinner : spinners) {
      // The spinners never end by themselves. Each is killed first and then reaped, as waiting
      // first would hang.
      kill(spinner, SIGKILL);
      wait_for(spinner);
    }
  }
};

}  // namespace

TEST("after each call, the windows below hold nothing of the kernel's, and %g1 holds the number") {
  // An unknown call number raises SIGSYS, which would end the process by default. Ignored, it lets
  // the last row return like a failed call.
  set_disposition(SIGSYS, SIG_IGN);
  const int file = open("/etc/init", O_RDONLY);
  REQUIRE(file >= 0);
  int ends[2];
  REQUIRE(pipe(ends) == 0);
  static struct stat64 status;
  static char buffer[16];
  static const timespec millisecond{0, 1000000};

  // The order of the rows matters: "write" puts into the pipe the one byte that "read of a pipe"
  // takes out. The other way round the read would sleep for ever, because this process holds the
  // writing end open itself.
  const struct {
    const char* name;
    int number;
    uint32_t a0, a1, a2;
  } rows[] = {
      {"getpid", SYS_getpid, 0, 0, 0},
      {"stat64", SYS_stat64, word_of("/etc/init"), word_of(&status), 0},
      {"open", SYS_open, word_of("/etc/init"), O_RDONLY, 0},
      {"read", SYS_read, uint32_t(file), word_of(buffer), sizeof buffer},
      {"write", SYS_write, uint32_t(ends[1]), word_of(buffer), 1},
      {"read of a pipe", SYS_read, uint32_t(ends[0]), word_of(buffer), 1},
      {"pipe", SYS_pipe, 0, 0, 0},
      {"fork", SYS_fork1, 0, 0, 0},
      {"yield", SYS_yield, 0, 0, 0},
      {"nanosleep", SYS_nanosleep, word_of(&millisecond), 0, 0},
      {"a failure", SYS_close, uint32_t(-1), 0, 0},
      {"an unknown call", 256, 0, 0, 0},
  };
  // Declared after the table and just before the loop, so the spinners run during all the probes
  // and are gone when the test returns.
  Competition competition;
  for (const auto& row : rows) {
    static CallRecord record;
    // Cleared for each row, so that what is checked can't be left over from the row before.
    record = {};
    const uint64_t results = probe_after_call(row.a0, row.a1, row.a2, row.number, &record);
    const auto first = uint32_t(results >> 32), second = uint32_t(results);
    // After a fork both processes arrive here. The second result is non-zero in the child and zero
    // in the parent.
    if (row.number == SYS_fork1 && second != 0) {
      const bool clean = foreign_word(record.windows, PROBED_WINDOWS) == NONE && record.g1 == uint32_t(row.number);
      // The child hands its verdict to the parent as an exit status. Since exit does not destroy
      // local objects, the child's copy of competition does not kill the spinners that the parent
      // still needs.
      exit(clean ? 0 : 1);
    }
    CHECK_EQ(record.g1, uint32_t(row.number), row.name);
    check_blocks(record.windows, PROBED_WINDOWS, row.name);
    if (row.number == SYS_open) close(first);
    // A pipe returns a descriptor in each of its two results, and both are closed so that none
    // pile up.
    if (row.number == SYS_pipe) close(first), close(second);
    if (row.number == SYS_fork1) CHECK_EQ(wait_for(first), 0, "the forked child");
  }
  close(file);
  close(ends[0]);
  close(ends[1]);
}

TEST("and after a fault, a flush of the windows, and the window traps of a deep call") {
  // Nothing has touched this fresh anonymous page yet, so the probe's store to it has to fault.
  auto* page = reinterpret_cast<char*>(mmap(nullptr, 4096, Prot::read_write, MapFlags::priv | MapFlags::anon));
  REQUIRE(!is_error(int(reinterpret_cast<uintptr_t>(page))));
  Record record{};
  probe_after_store(page, &record);
  check_blocks(record.windows, PROBED_WINDOWS, "a page fault");
  munmap(page, 4096);

  record = {};
  probe_after_flush(&record);
  check_blocks(record.windows, PROBED_WINDOWS, "a flush");

  record = {};
  probe_after_underflow(&record);
  check_blocks(record.windows, PROBED_WINDOWS, "a return from the stack");

  record = {};
  probe_after_overflow(&record);
  check_blocks(record.windows, 1, "a call that overflows");
}

TEST("and after an interrupt or a switch, with more processes than processors") {
  pid_t children[6];
  for (pid_t& child : children) {
    child = spawn([] {
      // Until a probe finds that something came between the marks and it.
      for (int round = 0; round < 5000; round++) {
        Record record{};
        probe_after_spin(200000, &record);
        if (all_marked(record.windows, PROBED_WINDOWS)) continue;
        exit(foreign_word(record.windows, PROBED_WINDOWS) == NONE ? 0 : 1);
      }
      // If nothing came between in 5000 rounds, the test has shown nothing. The parent expects 0,
      // so this too is a failure.
      exit(2);
    });
  }
  for (const pid_t child : children) CHECK_EQ(wait_for(child), 0);
}

TEST("and in a signal handler's windows") {
  const sigaction_t action = {ActionFlags::info, reinterpret_cast<sighandler_t>(probe_in_handler), {}, {}};
  REQUIRE(syscall(SYS_sigaction, SIGUSR1, &action, nullptr) == 0);
  // A process that signals itself with the signal unblocked gets it before kill returns, so the
  // record is filled when the next line reads it.
  kill(getpid(), SIGUSR1);
  check_blocks(handler_record, 1 + PROBED_WINDOWS, "a handler");
  set_disposition(SIGUSR1, SIG_DFL);
}

TEST("and at the first instruction of a new LWP") {
  alignas(8) static char stack[8192];
  alignas(8) static Block probed[1 + PROBED_WINDOWS];
  ucontext_t context{.uc_flags = ContextFlags::registers};
  uint32_t* registers = context.uc_mcontext.gregs;
  registers[GREG_PC] = word_of(reinterpret_cast<const void*>(probe_in_lwp));
  // SPARC keeps two program counters because of its delay slots. For straight-line execution the
  // second is one instruction, four bytes, after the first.
  registers[GREG_NPC] = registers[GREG_PC] + 4;
  // A window that is saved goes to the 64 bytes from the stack pointer upwards, so the pointer has
  // to start well below the end of the stack. 8192 - 96 = 8096 keeps it a multiple of eight.
  registers[GREG_SP] = word_of(stack + sizeof stack - 96);
  // %o0 carries the first argument, so probe_in_lwp receives this as its record.
  registers[GREG_O0] = word_of(probed);
  id_t id = 0;
  REQUIRE(syscall(SYS_lwp_create, &context, LwpCreateFlags::none, &id) > 0);
  // The other LWP fills the blocks, so they may be read only once it has ended.
  REQUIRE(syscall(SYS_lwp_wait, id, nullptr) == 0);
  check_blocks(probed, 1 + PROBED_WINDOWS, "a new LWP");
}

TEST("and at the first instruction of a new program, where all but the stack pointer is zero") {
  int ends[2];
  REQUIRE(pipe(ends) == 0);
  const pid_t child = spawn([&] {
    dup2(ends[1], STDOUT);
    static const char* const argv[] = {"/tests/first_window", nullptr};
    execve(argv[0], argv);
    exit(1);
  });
  // The reader sees the end of the pipe only when no writing end is open. With this one left open,
  // a child that failed early would leave the loop below waiting for ever.
  close(ends[1]);
  // The layout has to match byte for byte what the new program writes: two blocks of its own
  // registers, six of the windows below, then the bounds of its text.
  struct alignas(8) {
    Block registers[2 + PROBED_WINDOWS];
    Text text;
  } record{};
  size_t got = 0;
  // A pipe may deliver the record in pieces. End of file and errors both leave the loop, and the
  // size check after it catches a short record.
  while (got < sizeof record) {
    const ssize_t n = read(ends[0], reinterpret_cast<char*>(&record) + got, sizeof record - got);
    if (n <= 0) break;
    got += n;
  }
  close(ends[0]);
  CHECK_EQ(wait_for(child), 0);
  REQUIRE(got == sizeof record);
  // The empty text range forbids code addresses here: at its first instruction the program has
  // made no call that could have left one.
  check_blocks(record.registers, 2, "the program's own registers", {0, 0});
  // The windows below may hold code addresses of the new program, so they are judged by the bounds
  // it sent and not by this program's.
  check_blocks(record.registers + 2, PROBED_WINDOWS, "a new program", record.text);
}
