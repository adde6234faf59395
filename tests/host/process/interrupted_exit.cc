// Leaves the kernel over and over, by a system call or by a fault, until the debugger sets `stop`, and checks each time
// that what came back is right. Exits with the number of wrong results.
#include <user/lib/base.h>
#include <user/lib/memory.h>

volatile int stop;

namespace {

int calls(pid_t pid, pid_t parent) {
  int wrong = 0;
  while (!stop) {
    const auto [first, second] = syscall_pair(SYS_getpid);
    wrong += first != pid || second != parent;
  }
  return wrong;
}

int faults() {
  int wrong = 0;
  for (int round = 1; !stop; round++) {
    volatile int* page =
        reinterpret_cast<volatile int*>(mmap(nullptr, 4096, Prot::read_write, MapFlags::priv | MapFlags::anon));
    *page = round;  // a fault on a page never touched
    wrong += *page != round;
    munmap(const_cast<int*>(page), 4096);
  }
  return wrong;
}

}  // namespace

int main(int argc, char** argv) {
  printf("leaving\n");
  return argc > 1 && argv[1][0] == 'f' ? faults() : calls(getpid(), getppid());
}
