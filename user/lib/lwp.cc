// Starting and joining LWPs.
#include <user/lib/lwp.h>
#include <user/lib/signals.h>

namespace {

constexpr size_t STACKS = 64;
constexpr size_t STACK_SIZE = 32 * 1024;
constexpr size_t FIRST_FRAME = 96;

alignas(8) char stacks[STACKS][STACK_SIZE];
size_t stacks_used;
uint8_t stacks_lock;

char* next_stack_top() {
  while (__atomic_test_and_set(&stacks_lock, __ATOMIC_ACQUIRE)) syscall(SYS_yield);
  char* top = stacks[stacks_used++ % STACKS] + STACK_SIZE;
  __atomic_clear(&stacks_lock, __ATOMIC_RELEASE);
  return top;
}

[[noreturn]] void run_lwp(void (*body)(void*), void* argument) {
  body(argument);
  syscall(SYS_lwp_exit);
  __builtin_trap();
}

}  // namespace

id_t start_lwp(void (*body)(void*), void* argument, LwpCreateFlags flags) {
  ucontext_t context{.uc_flags = ContextFlags::sigmask | ContextFlags::registers};
  sigprocmask(MaskChange::block, {}, &context.uc_sigmask);
  uint32_t* registers = context.uc_mcontext.gregs;
  registers[GREG_PC] = syscall_word(run_lwp);
  registers[GREG_NPC] = registers[GREG_PC] + 4;
  registers[GREG_SP] = syscall_word(next_stack_top() - FIRST_FRAME);
  registers[GREG_O0] = syscall_word(body);
  registers[GREG_O0 + 1] = syscall_word(argument);

  id_t id = 0;
  const int result = syscall(SYS_lwp_create, &context, flags, &id);
  return result < 0 ? result : id;
}

int join_lwp(id_t id) {
  int result;
  do {
    result = syscall(SYS_lwp_wait, id, nullptr);
  } while (result == -EINTR);
  return result;
}
