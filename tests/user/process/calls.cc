// The way into and out of a system call.
#include <abi/resource.h>
#include <user/lib/system.h>

#include "support.h"

namespace {

// The indirect call, whose sixth to eighth arguments are on a stack at `sp`.
int digits_indirectly(const uint32_t* sp) {
  // The indirect call takes the number of the real call as its first argument, so that goes into
  // %o0, where the result also comes back.
  register int result asm("o0") = SYS_digits;
  // The real call's first five arguments follow in %o1 to %o5, and call number 0 goes into %g1.
  // The stack pointer is switched just for the trap, with the old one kept in %l0. The annulled
  // branch runs its delay slot only when the carry is set, so the error number is negated on
  // failure and a good result is left alone.
  asm volatile(
      "mov %%sp, %%l0; mov %1, %%sp\n"
      "mov 1, %%o1; mov 2, %%o2; mov 3, %%o3; mov 4, %%o4; mov 5, %%o5; clr %%g1; ta 8\n"
      "bcs,a 1f; neg %0\n"
      "1: mov %%l0, %%sp"
      : "+r"(result)
      : "r"(sp)
      : "l0", "g1", "o1", "o2", "o3", "o4", "o5", "cc", "memory");
  return result;
}

// It is volatile because the handler changes it while another LWP may be polling it.
volatile int caught;

void count_signal(int, siginfo_t*, ucontext_t*) { caught = caught + 1; }

}  // namespace

TEST("a loadable call gets all eight arguments, directly and indirectly, and loads again after an unload") {
  CHECK_EQ(syscall(SYS_digits, 1, 2, 3, 4, 5, 6, 7, 8), 0x12345678);
  CHECK_EQ(modunload(modload("sys/digits")), 0);

  // A stack pointer must be a multiple of 8, hence the alignment and the even index. The words
  // above it have to hold the window's save area and the arguments.
  alignas(8) static uint32_t stack[1024];
  uint32_t* sp = stack + 900;
  // In a SPARC frame, 16 words of window, one for a returned structure and six for the register
  // arguments come first, so the stack arguments begin at word 23.
  sp[23] = 0xa, sp[24] = 0xb, sp[25] = 0xc;
  // Each argument becomes one hexadecimal digit, so a lost or swapped one shows by its place: 1 to
  // 5 came from registers, a to c from the stack.
  CHECK_EQ(digits_indirectly(sp), 0x12345abc);
  // The last frame of user memory has room for a window, but not for arguments.
  isolated([] { CHECK_EQ(digits_indirectly(reinterpret_cast<uint32_t*>(0xc0000000 - 64)), -EFAULT); });
  CHECK_EQ(syscall(SYS_indir, SYS_getpid), getpid());
}

// Every word of a call reaches its handler: a read at an offset, which takes five words in registers and all six
// through the indirect call, and the loadable call of eight words, directly and indirectly.
void check_every_argument_arrives(int fd, const char* way) {
  // At 4093 the 37 bytes run across a 4096-byte boundary in the file.
  for (const uint32_t offset : {0u, 1u, 4093u, 5000u}) {
    // The read goes to `got + 1`, so bytes 0 and 38 stay zero unless it writes outside its 37
    // bytes.
    char got[40] = {};
    for (const bool indirectly : {false, true}) {
      // The 0 is the high word of the 64-bit offset, and `offset` the low one.
      const int read = indirectly ? syscall(SYS_indir, SYS_pread64, fd, got + 1, 37, 0, offset)
                                  : syscall(SYS_pread64, fd, got + 1, 37, 0, offset);
      CHECK_EQ(read, 37, way);
      bool same = got[0] == 0 && got[38] == 0;
      for (uint32_t n = 0; n < 37; n++) same = same && got[n + 1] == char((offset + n) % 251);
      CHECK(same, way);
    }
  }
  CHECK_EQ(syscall(SYS_digits, 1, 2, 3, 4, 5, 6, 7, 8), 0x12345678, way);
  alignas(8) static uint32_t stack[1024];
  uint32_t* sp = stack + 900;
  sp[23] = 0xa, sp[24] = 0xb, sp[25] = 0xc;
  CHECK_EQ(digits_indirectly(sp), 0x12345abc, way);
}

TEST("every argument reaches its handler, whether the call goes straight in or through pre_syscall") {
  const int fd = open("/tmp/arguments", O_RDWR | O_CREAT);
  REQUIRE(fd >= 0);
  static char pattern[8192];
  // 251 does not divide the page size, so the same place in two pages holds different bytes:
  // offset 0 has 0, and offset 4096 has 80.
  for (size_t n = 0; n < sizeof pattern; n++) pattern[n] = char(n % 251);
  CHECK_EQ(write(fd, pattern, sizeof pattern), int(sizeof pattern));

  check_every_argument_arrives(fd, "straight in");
  isolated([=] {
    inspect(Inspect::start_microstates, getpid());  // every call of this process goes through pre_syscall
    check_every_argument_arrives(fd, "through pre_syscall");
  });
  CHECK_EQ(close(fd), 0);
  CHECK_EQ(unlink("/tmp/arguments"), 0);
}

TEST("a loadable call never fails while its module is being unloaded, by the pass or by id") {
  constexpr int CALLERS = 3, CALLS = 1000;
  const int module = modload("sys/pipe");
  REQUIRE(module > 0);
  const auto load_count = [=] {
    modinfo info{.mi_info = ModInfoRequest::uninstalled};
    CHECK_EQ(syscall(SYS_modctl, ModCommand::info, module, &info), 0);
    return info.mi_loadcnt;
  };
  // This is taken before the callers start, so that later loads can be told from those that came
  // before.
  const int first_loads = load_count();

  pid_t callers[CALLERS];
  for (pid_t& caller : callers) {
    caller = spawn([] {
      for (int i = 0; i < CALLS; i++) {
        int ends[2];
        if (!CHECK_EQ(pipe(ends), 0)) return;
        close(ends[0]);
        close(ends[1]);
      }
    });
  }
  // The status is kept, so that polling does not reap a caller whose result is still to be checked
  // below.
  const auto all_ended = [&] {
    for (const pid_t caller : callers) {
      if (await_change(caller, WaitFlags::exited | WaitFlags::no_hang | WaitFlags::keep_status).si_signo == 0) {
        return false;
      }
    }
    return true;
  };
  // Even rounds pass 0 and odd ones the module's own id. The result is ignored, since an unload
  // may well be refused while a caller is using the module.
  for (int round = 0; !all_ended(); round++) modunload(round % 2 == 0 ? 0 : module);
  for (const pid_t caller : callers) CHECK_EQ(wait_for(caller), 0);
  CHECK_GT(load_count(), first_loads + 1);  // the callers did load it again, more than once
}

TEST("an empty number gives SIGSYS and ENOSYS") {
  isolated([] {
    catch_signal(SIGSYS, count_signal);
    for (const int number : {208, 40, int(SYS_so_socket)}) {
      caught = 0;
      // The signal is caught, so the call returns and its error can be checked as well.
      CHECK_EQ(syscall(number), -ENOSYS);
      CHECK_EQ(caught, 1);
    }
  });
}

TEST("an interrupted read fails, restarts, or finds its descriptor closed") {
  enum class Then { nothing, data_comes, descriptor_closes };
  struct Row {
    const char* name;
    ActionFlags flags;
    Then then;
    int result;
  };
  // These are static because the functions that use them capture nothing.
  static const Row* row;
  static const Channel* channel;
  for (const Row& each : {Row{"EINTR", ActionFlags::none, Then::nothing, -EINTR},
                          Row{"restart", ActionFlags::restart, Then::data_comes, 4},
                          Row{"closed", ActionFlags::restart, Then::descriptor_closes, -EBADF}}) {
    // It is set before the child is made, so the child starts with the right row.
    row = &each;
    isolated([] {
      const Channel pipe;
      channel = &pipe;
      caught = 0;
      catch_signal(SIGUSR1, count_signal, row->flags);
      const id_t meddler = start_lwp([](void*) {
        await_sleep(getpid());
        if (row->then == Then::descriptor_closes) return void(close(channel->in()));
        syscall(SYS_lwp_kill, 1, SIGUSR1);
        // Data that came before the handler had run could satisfy the first read, and no restart
        // would be tested.
        wait_until([] { return caught == 1; });
        if (row->then == Then::data_comes) channel->send();
      });
      int value;
      CHECK_EQ(read(pipe.in(), &value, sizeof value), row->result, row->name);
      // NOLINTNEXTLINE(clang-analyzer-core.StackAddressEscape): nothing reads `channel` once the meddler is joined
      join_lwp(meddler);
    });
  }
}

TEST("a description of the main stack follows its limit, and one of another stack does not") {
  isolated([] {
    char* const top = reinterpret_cast<char*>(0xc0000000);
    rlimit32 limit;
    syscall(SYS_getrlimit, RLIMIT_STACK, &limit);
    static stack_t stack;
    // The main stack grows down from `top`, so its lowest address is `top` less the limit. The
    // call hands over the address of `stack`, and the later checks look for changes in that same
    // structure, which must therefore stay in place.
    stack = {top - limit.rlim_cur, limit.rlim_cur, StackFlags::none};
    CHECK_EQ(syscall(SYS_getsetcontext, ContextCommand::set_stack, &stack), 0);
    // With a limit of 8 MB, `half` is 4 MB, and the description should then begin 4 MB below the
    // top.
    const size_t half = limit.rlim_cur /= 2;
    CHECK_EQ(syscall(SYS_setrlimit, RLIMIT_STACK, &limit), 0);
    CHECK(stack.ss_sp == top - half && stack.ss_size == half);

    // The description now ends at `top - half` instead of `top`, so it is no longer that of the
    // main stack, and another change of the limit must leave its size alone.
    stack.ss_sp -= half;
    limit.rlim_cur /= 2;
    CHECK_EQ(syscall(SYS_setrlimit, RLIMIT_STACK, &limit), 0);
    CHECK_EQ(stack.ss_size, half);
  });
}
