// Whose the registers are; saving and resuming contexts; and a program's own trap handlers.
#include <user/lib/lwp.h>

#include "support.h"

// Not a function of its own, so that the saved context stays good while its caller runs.
#define GET_CONTEXT(context)                                                    \
  asm volatile("mov %0, %%o1; mov %1, %%o0; mov %2, %%g1; ta 8"                 \
               :                                                                \
               : "r"(context), "n"(ContextCommand::get), "n"(SYS_getsetcontext) \
               : "o0", "o1", "g1", "cc", "memory")

// Counts in %g2, and returns past the instruction that trapped.
extern "C" void skip_and_count();
// The handler runs in a register window of its own, where %i0 is the %o0 of the trapped code. Each
// trap thus adds that %o0 to %g2. The jump goes to %l7, the address after the trapped instruction,
// and the restore in its delay slot gives the window back.
asm(R"(
  .text
  .align 4
skip_and_count:
  add %g2, %i0, %g2
  jmp %l7
   restore
)");

namespace {

constexpr uint32_t FMOVD = 0x02;

// Fills the lowest and the highest register, one that is only simulated, and the rounding direction.
void mark_registers(uint32_t mark) {
  // Register number 1 in a double operation means %f32, so the move copies %f30 and %f31 there and
  // the mark ends up in %f33.
  asm volatile("ld %0, %%f0; ld %0, %%f31; .word %1" : : "m"(mark), "n"(fpop(FMOVD, 1, 0, 30)));
  set_fsr(mark << FSR_ROUND_SHIFT);
}

// Brings %f32 and %f33 back through %f2 and %f3, which are overwritten. Only the low two bits of
// the mark fit the rounding field: 101 is seen as direction 1.
bool has_mark(uint32_t mark) {
  uint32_t seen[3];
  asm volatile("st %%f0, [%0]; st %%f31, [%0 + 4]; .word %1; st %%f3, [%0 + 8]"
               :
               : "r"(seen), "n"(fpop(FMOVD, 2, 0, 1))
               : "memory");
  // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult): the stores above fill `seen`
  return seen[0] == mark && seen[1] == mark && seen[2] == mark && get_fsr() >> FSR_ROUND_SHIFT == mark % 4;
}

// The addition after the call keeps it from becoming a jump, so each level holds a stack frame and
// a register window. Setcontext comes back here only if it fails.
[[gnu::noipa]] int resume_from_depth(int depth, const ucontext_t* context) {
  volatile int here = depth;
  return (depth == 0 ? setcontext(context) : resume_from_depth(depth - 1, context)) + here;
}

// Calls `spoil` on a context that would return here, and sets it. Returns 0 if that worked, or else the error.
template <typename Spoil>
[[gnu::noipa]] int set_spoiled_context(Spoil spoil) {
  static ucontext_t context;
  // Must be in memory and read afresh: setting the context restores registers, and a copy held in
  // one would go back to false.
  static volatile bool resumed;
  resumed = false;
  set_fsr(0);
  // Control passes here twice, first from saving the context and then from setting it. The flag
  // tells the two apart.
  GET_CONTEXT(&context);
  if (resumed) return 0;
  resumed = true;
  spoil(context);
  return setcontext(&context);
}

}  // namespace

TEST("more LWPs than processors keep their own registers, across preemption, signals and fork") {
  // The handler ruins two marked registers and inverts the rounding direction, so the mark
  // survives only if the return from the signal restores them.
  catch_signal(SIGUSR1, [](int, siginfo_t*, ucontext_t*) {
    asm volatile("fitos %f1, %f0; fitos %f1, %f31");
    set_fsr(~get_fsr() >> FSR_ROUND_SHIFT << FSR_ROUND_SHIFT);
  });
  const auto body = [](void* argument) {
    const auto mark = reinterpret_cast<uint32_t>(argument);
    mark_registers(mark);
    for (int round = 0; round < 300; round++) {
      for (volatile int spin = 0; spin < 20000;) spin = spin + 1;
      round % 2 == 0 ? yield() : syscall(SYS_lwp_kill, lwp_self(), SIGUSR1);
      REQUIRE(has_mark(mark));
    }
  };
  id_t lwps[9];
  // Marks 100 to 108 differ in every register and between them use all four rounding directions.
  for (uint32_t n = 0; n < 9; n++) lwps[n] = start_lwp(body, reinterpret_cast<void*>(100 + n));
  for (const id_t lwp : lwps) join_lwp(lwp);

  mark_registers(7);
  // The child must begin with the parent's registers, and its own mark must not reach the parent.
  in_child([] {
    CHECK(has_mark(7));
    mark_registers(8);
  });
  CHECK(has_mark(7));
  set_fsr(0);
}

TEST("a fork of all LWPs copies the registers of one that is not running") {
  // The fork gives each process its own copy of these, so each releases and judges its own copy of
  // the other LWP.
  static volatile int marked, forked, verdict;
  const id_t other = start_lwp([](void*) {
    mark_registers(3);
    marked = 1;
    while (forked == 0) yield();
    verdict = has_mark(3) ? 1 : 2;
  });
  while (marked == 0) yield();
  const SyscallResult child = syscall_pair(SYS_fork);
  forked = 1;
  join_lwp(other);
  // The child hands its verdict over as its exit status, so a good one, 1, shows up as 1 << 8.
  if (child.second != 0) exit(verdict);
  CHECK(verdict == 1 && wait_for(child.first) == 1 << 8);
}

TEST("an LWP's own description of its stack is what a context shows, and follows the context that is set") {
  in_child([] {
    static char memory[64];
    static stack_t description = {memory, sizeof memory, StackFlags::none};
    const auto command = [](ContextCommand what, const void* arg) { return syscall(SYS_getsetcontext, what, arg); };
    stack_t* registered = nullptr;
    CHECK(command(ContextCommand::set_stack, nullptr) == -EFAULT && command(ContextCommand{4}, memory) == -EINVAL);
    CHECK(command(ContextCommand::set_stack, &description) == 0 &&
          command(ContextCommand::get_stack, &registered) == 0);
    CHECK_EQ(registered, &description);
    // The saved context shows size 64 and is set with 63. The kernel keeps the address of the
    // description, so the new size must appear in the program's own variable.
    set_spoiled_context([](ucontext_t& c) { CHECK_EQ(c.uc_stack.ss_size--, sizeof memory); });
    CHECK_EQ(description.ss_size, sizeof memory - 1);
  });
}

TEST("a context is resumed from deep in a recursion, with its mask, and nothing of the kernel's is in it") {
  static ucontext_t context;
  static volatile int passes;
  // Fills the context with ones, so that a word the kernel leaves unwritten fails the check for
  // zeros at the end.
  memset(&context, 0xff, sizeof context);
  volatile int on_the_stack = 42;
  sigprocmask(MaskChange::set, signal_set({SIGUSR2}));
  GET_CONTEXT(&context);
  passes = passes + 1;
  sigset_t mask;
  // Empties the mask and fetches the old one. As this happens on every pass, SIGUSR2 can be in it
  // again only if the context brought it back.
  sigprocmask(MaskChange::set, {}, &mask);
  CHECK(on_the_stack == 42 && mask.signals.contains(SIGUSR2));
  // The first pass resumes from depth 50 and the second from depth 100; the third goes on.
  if (passes < 3) resume_from_depth(50 * passes, &context);
  CHECK_EQ(passes, 3);

  const mcontext_t& machine = context.uc_mcontext;
  CHECK(context.uc_flags == ContextFlags::all && machine.gwins == nullptr && machine.fpregs.fpu_q == nullptr);
  const auto* words = reinterpret_cast<const uint32_t*>(&context);
  for (size_t i = offsetof(ucontext_t, uc_mcontext.fpregs) / 4 + 35; i < sizeof context / 4; i++) CHECK_EQ(words[i], 0);
}

TEST("a hostile context is refused or made harmless") {
  static gwindows_t windows;
  // One entry more than the maximum, so that too high a count is refused for itself and not
  // because memory ran out.
  static fq queue[FP_QUEUE_MAX + 1];
  const auto with_windows = [](int count) {
    return set_spoiled_context([=](ucontext_t& c) { (c.uc_mcontext.gwins = &windows)->wbcnt = count; });
  };
  const auto with_queue = [](const void* entries, int count, int entry_size) {
    return set_spoiled_context([=](ucontext_t& c) {
      fpregset_t& fp = c.uc_mcontext.fpregs;
      fp.fpu_q = static_cast<fq*>(const_cast<void*>(entries));
      fp.fpu_qcnt = count;
      fp.fpu_q_entrysize = entry_size;
    });
  };
  const auto* kernel = reinterpret_cast<ucontext_t*>(0xf0004000);
  CHECK(with_windows(-1) == -EINVAL && with_windows(9) == -EINVAL && with_windows(0) == 0);
  CHECK(with_queue(queue, 17, 8) == -EINVAL && with_queue(queue, 1, 0) == -EINVAL &&
        with_queue(queue, 1, 9) == -EINVAL);
  // A null queue makes its count meaningless, so 5 is accepted with it.
  CHECK(with_queue(kernel, 1, 8) == -EFAULT && with_queue(nullptr, 5, 8) == 0 && setcontext(kernel) == -EFAULT);

  catch_and_step_over();
  CHECK_EQ(set_spoiled_context([](ucontext_t& c) {
             uint32_t* gregs = c.uc_mcontext.gregs;
             // Asks for every status bit, supervisor mode included, and for misaligned program
             // counters. The context must still be accepted and resume at the right place.
             gregs[GREG_PSR] = ~0u;
             gregs[GREG_PC] |= 3;
             gregs[GREG_NPC] |= 1;
           }),
           0);
  uint32_t psr;
  // Reading %psr is privileged, so SIGILL here proves that the process is still in user mode.
  asm volatile("rd %%psr, %0" : "=r"(psr));
  CHECK_EQ(take_caught(), SIGILL, "it is still not the supervisor");

  CHECK_EQ(wait_for(spawn([] { exit(setcontext(nullptr) + 1); })), 0);
  const auto dies_of = [](int sig, auto attempt) {
    const int status = wait_for(spawn([&] {
      // The children inherit the handlers that step over a fault; only with the default action
      // does the signal end them.
      for (const int fatal : {SIGILL, SIGSEGV, SIGBUS}) set_disposition(fatal, SIG_DFL);
      attempt();
    }));
    CHECK_EQ(ending_signal(status), sig);
  };
  dies_of(SIGILL, [&] { with_queue(queue, 16, 4); });
  dies_of(SIGSEGV, [&] {
    // These are the stack addresses that go with the saved windows. Pointing into the kernel, they
    // must cost the process its life and never be written through.
    for (uint32_t& sp : windows.spbuf) sp = 0xf0004000;
    with_windows(8);
    resume_from_depth(20, kernel);
  });
}

TEST("the queued operations of a context are carried out") {
  // The second operation needs the result of the first: 3 in %f9 becomes 3.0 in %f10, and adding
  // that to itself leaves 6.0 in %f11.
  static const fq queue[] = {{0, fpop(0xc4, 10, 0, 9)}, {0, fpop(0x41, 11, 10, 10)}};  // convert, and double
  set_spoiled_context([](ucontext_t& c) {
    fpregset_t& fp = c.uc_mcontext.fpregs;
    fp.fpu_fr[9] = 3;
    fp.fpu_q = const_cast<fq*>(queue);
    fp.fpu_qcnt = 2;
    fp.fpu_q_entrysize = sizeof(fq);
  });
  float result;
  asm volatile("st %%f11, %0" : "=m"(result));
  CHECK(result == 6.0f);
}

TEST("a process's own handler takes its misaligned accesses, and is inherited") {
  in_child([] {
    uint32_t old = 1;
    const auto install = [&](int type, auto handler) { return syscall(SYS_install_utrap, type, handler, &old); };
    CHECK(install(3, skip_and_count) == -EINVAL && install(15, 0x1001) == -EINVAL);
    CHECK(install(15, skip_and_count) == 0 && old == 0);
    // Asks for the present handler without replacing it.
    CHECK(install(15, UTRAP_NO_CHANGE) == 0 && old == reinterpret_cast<uint32_t>(skip_and_count));
    in_child([] {
      int total;
      // Address 5 is misaligned for both the load and the store. Each traps once and adds the 5 in
      // %o0, which makes 10.
      asm volatile("clr %%g2; mov 5, %%o0; ld [%%o0], %%g0; st %%g0, [%%o0]; mov %%g2, %0"
                   : "=r"(total)
                   :
                   : "g2", "o0");
      CHECK_EQ(total, 10);
    });
  });
}

TEST("a process's own handler takes the first floating-point instruction of an LWP") {
  in_child([] {
    CHECK_EQ(syscall(SYS_install_utrap, UserTrap::fp_disabled, skip_and_count, nullptr), 0);
    // Needs a new LWP, one that has not used floating point yet. A total of 5 means a single trap.
    join_lwp(start_lwp([](void*) {
      int total;
      asm volatile("clr %%g2; mov 5, %%o0; fmovs %%f0, %%f1; mov %%g2, %0" : "=r"(total) : : "g2", "o0");
      CHECK_EQ(total, 5);
    }));
  });
}

TEST("the private pointer is %g7") {
  syscall(SYS_lwp_setprivate, 0x12345678);
  uint32_t seen;
  asm volatile("mov %%g7, %0" : "=r"(seen));
  CHECK(seen == 0x12345678 && syscall(SYS_lwp_getprivate) == 0x12345678);
}
