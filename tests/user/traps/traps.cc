// Nothing that a program does with its registers or its stack pointer harms anyone but itself.
#include <abi/stat.h>
#include <abi/trap.h>
#include <tests/check.h>
#include <user/lib/base.h>
#include <user/lib/memory.h>
#include <user/lib/signals.h>

namespace {

// Keeps a different value in each frame's registers, and calls `bottom` under them all. Returns the frames found whole.
[[gnu::noinline]] uint32_t recurse(uint32_t depth, uint32_t seed, void (*bottom)()) {
  uint32_t mine = seed * 31 + depth;
  asm volatile("" : "+r"(mine));
  const uint32_t below = depth == 0 ? (bottom(), 0) : recurse(depth - 1, mine, bottom);
  return below + (mine == seed * 31 + depth);
}

// What went wrong below a bottom of `recurse`, whose own frames are checked on the way back.
uint32_t broken_below;

// Deep in its own right, on top of frames that the kernel may hold in its buffer when the signal comes.
void recurse_in_handler(int, siginfo_t*, ucontext_t*) {
  if (recurse(12, 7, [] { getpid(); }) != 13) broken_below++;
}

}  // namespace

TEST("register windows survive system calls, switches, signals and flushes at every depth, and a stack that grows") {
  REQUIRE(catch_signal(SIGUSR1, recurse_in_handler) == 0);
  void (*const bottoms[])() = {
      [] {},
      [] { getpid(); },
      [] { close(open("/etc/init", O_RDONLY)); },
      [] { sleep_ms(1); },
      [] {
        asm volatile("ta %0" : : "i"(SOFT_TRAP_FLUSH_WINDOWS) : "memory");
      },
      [] { kill(getpid(), SIGUSR1); },
      [] {
        const pid_t child =
            spawn([] { exit(recurse(10, 3, [] { close(open("/etc/init", O_RDONLY)); }) == 11 ? 0 : 1); });
        if (wait_for(child) != 0) broken_below++;
      },
  };
  for (const auto bottom : bottoms) {
    for (uint32_t depth = 0; depth < 20; depth++) CHECK_EQ(recurse(depth, 1, bottom), depth + 1);
  }
  CHECK_EQ(recurse(20000, 1, bottoms[1]), 20001);
  CHECK_EQ(broken_below, 0u);
}

TEST("and preemption, with more processes than processors") {
  pid_t children[10];
  for (pid_t& child : children) {
    child = spawn([] {
      for (uint32_t round = 0; round < 3000; round++) {
        if (recurse(round % 40, round, [] {}) != round % 40 + 1) exit(1);
      }
    });
  }
  for (const pid_t child : children) CHECK_EQ(wait_for(child), 0);
}

TEST("a hostile stack pointer ends only the process") {
  for (const uintptr_t sp :
       {0x0u, 0x3u, 0x40000004u, 0x40000000u, 0xbfffffe0u, 0xc0000000u, 0xf0004000u, 0xfffffff8u}) {
    const pid_t overflows = spawn([=] {
      asm volatile("mov %0, %%sp; .rept 10; save; mov %%fp, %%sp; .endr; ta 5" : : "r"(sp));
    });
    const pid_t underflows = spawn([=] { asm volatile("ta 3; mov %0, %%fp; restore; ta 5" : : "r"(sp)); });
    const pid_t is_signalled = spawn([=] {
      catch_signal(SIGTRAP, [](int, siginfo_t*, ucontext_t*) { exit(1); });
      asm volatile("mov %0, %%sp; ta 1" : : "r"(sp == 0xbfffffe0u || sp == 0xc0000000u ? sp + 0x1000 : sp));
    });
    for (const pid_t child : {overflows, underflows, is_signalled}) {
      const int sig = ending_signal(wait_for(child));
      CHECK(sig == SIGSEGV || sig == SIGILL);
    }
  }
}

TEST("a window that goes to or comes from a page that the process has yet to touch takes the long way, and is kept") {
  // A forked child is given only the pages at its pc and stack pointer, so its first touch of these is the copy of a
  // window by an overflow or an underflow trap: the fault sends the trap to the kernel's long way. Each child ends with
  // the %l0 of the window that went there and back, or came from there.
  constexpr uint32_t MARK = 42;
  alignas(4096) static uint32_t saved_to[1024], restored_from[1024];
  restored_from[0] = MARK;  // a window's %l0
  const pid_t overflows = spawn([] {
    asm volatile(
        "mov %1, %%sp; mov %0, %%l0; .rept 10; save %%sp, -96, %%sp; .endr; .rept 10; restore; .endr;"
        "mov %%l0, %%o0; mov %2, %%g1; ta 8"
        :
        : "i"(MARK), "r"(&saved_to[512]), "i"(SYS_exit));
  });
  const pid_t underflows = spawn([] {
    asm volatile("ta 3; mov %0, %%fp; restore; mov %%l0, %%o0; mov %1, %%g1; ta 8"
                 :
                 : "r"(restored_from), "i"(SYS_exit));
  });
  for (const pid_t child : {overflows, underflows}) {
    const int status = wait_for(child);
    CHECK_EQ(ending_signal(status), 0);
    CHECK_EQ(exit_code(status), int(MARK));
  }
}

TEST("each trap gives its signal, code and address") {
  static const struct {
    const char* name;
    void (*provoke)();
    int sig, code;
    uintptr_t address;  // 0: the instruction's own
  } rows[] = {
      {"unmapped", [] { asm volatile("ld [%g0 + 16], %g0"); }, SIGSEGV, SEGV_MAPERR, 16},
      {"kernel load", [] { asm volatile("ld [%0], %%g1"
                                        :
                                        : "r"(0xf0004000)
                                        : "g1"); }, SIGSEGV, SEGV_MAPERR,
       0xf0004000},
      {"kernel jump", [] { asm volatile("jmp %0; nop"
                                        :
                                        : "r"(0xf0004000)); }, SIGSEGV, SEGV_MAPERR, 0xf0004000},
      {"text store", [] { asm volatile("st %%g0, [%0]"
                                       :
                                       : "r"(0x10000)); }, SIGSEGV, SEGV_ACCERR, 0x10000},
      {"data jump",
       [] {
         // NOLINTNEXTLINE(bugprone-unused-return-value): without the mapping, the code would be SEGV_MAPERR
         mmap(reinterpret_cast<void*>(0x40000000), 1, Prot::read, MapFlags::priv | MapFlags::anon | MapFlags::fixed);
         asm volatile("jmp %0; nop" : : "r"(0x40000000));
       },
       SIGSEGV, SEGV_ACCERR, 0x40000000},
      {"misaligned", [] { asm volatile("ld [%0 + 2], %%g1"
                                       :
                                       : "r"(0x10000)
                                       : "g1"); }, SIGBUS, BUS_ADRALN, 0x10002},
      {"illegal", [] { asm volatile("unimp 0"); }, SIGILL, ILL_ILLOPC, 0},
      {"privileged", [] { asm volatile("wr %g0, %wim"); }, SIGILL, ILL_PRVOPC, 0},
      {"unknown trap", [] { asm volatile("ta 0x55"); }, SIGILL, ILL_ILLTRP, 0},
      {"breakpoint", [] { asm volatile("ta 1"); }, SIGTRAP, TRAP_BRKPT, 0},
      {"division",
       [] {
         asm volatile("udiv %%g0, %%g0, %%g1" ::: "g1");
       },
       SIGFPE, FPE_INTDIV, 0},
  };
  for (const auto& row : rows) {
    static decltype(&rows[0]) expected;
    expected = &row;
    const pid_t child = spawn([&] {
      catch_signal(row.sig, [](int, siginfo_t* info, ucontext_t* context) {
        CHECK_EQ(info->si_code, expected->code, expected->name);
        CHECK_EQ(info->fault.addr, expected->address != 0 ? expected->address : context->uc_mcontext.gregs[GREG_PC],
                 expected->name);
        exit(42);
      });
      row.provoke();
    });
    CHECK_EQ(wait_for(child), 42 << 8, row.name);
  }
}

TEST("a call number out of range is refused, directly and indirectly") {
  set_disposition(SIGSYS, SIG_IGN);
  // Numbers whose low byte or halfword names a real call, too.
  for (const int number : {256, 256 + SYS_getpid, 0x10000 + SYS_getpid, -1, INT_MAX, INT_MIN}) {
    CHECK_EQ(syscall(number), -ENOSYS);
    CHECK_EQ(syscall(SYS_indir, number), -ENOSYS);
  }
  CHECK_EQ(syscall(SYS_indir, SYS_indir), -ENOSYS);
  CHECK_EQ(syscall(SYS_indir, SYS_getpid), getpid());
}

namespace {

// Makes a call of two words with the carry set or clear, and returns the carry that the call left.
uint32_t carry_after(int number, uint32_t first, uint32_t second, uint32_t carry_before) {
  uint32_t carry;
  asm volatile(
      "mov %[number], %%g1\n"
      "mov %[first], %%o0\n"
      "mov %[second], %%o1\n"
      "subcc %%g0, %[before], %%g0\n"  // a borrow, unless `before` is 0
      "ta %[trap]\n"
      "addx %%g0, 0, %[carry]"
      : [carry] "=r"(carry)
      : [number] "r"(number), [first] "r"(first), [second] "r"(second), [before] "r"(carry_before),
        [trap] "i"(SOFT_TRAP_SYSCALL)
      : "g1", "o0", "o1", "cc", "memory");
  return carry;
}

uint32_t word_of(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace

TEST("a call that succeeds clears the carry, whatever it was, and one that fails sets it") {
  static struct stat64 status;
  const struct {
    const char* name;
    int number;
    uint32_t first, second;
    uint32_t carry;
  } rows[] = {
      {"getpid", SYS_getpid, 0, 0, 0},
      {"a deeper call", SYS_stat64, word_of("/etc/init"), word_of(&status), 0},
      {"a failure", SYS_close, uint32_t(-1), 0, 1},
  };
  for (const auto& row : rows) {
    for (const uint32_t before : {0u, 1u}) {
      CHECK_EQ(carry_after(row.number, row.first, row.second, before), row.carry, row.name);
    }
  }
}
