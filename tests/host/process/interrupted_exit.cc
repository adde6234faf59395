// Leaves the kernel over and over, by a system call or by a fault, until the debugger sets `stop`, and checks each time
// that what came back is right. Exits with the number of wrong results.
//
// Which way out it takes depends on its windows: when those that it has in the processor and those that the kernel
// needs are more than the processor has, some of the program's go to the window buffer, and it leaves by the buffered
// way. As it stands, a call to getpid needs none of them moved, and a fault on a page never touched needs more windows
// than there are. With "deep" the program enters from beneath a processor's worth of frames, so that every call
// buffers some. With "flushed" it writes its windows to its stack just before, so that only the window it enters from
// is left, and a fault on a page that is there, whose translation a change of protection has dropped, needs none moved.
#include <abi/trap.h>
#include <user/lib/base.h>
#include <user/lib/memory.h>

volatile int stop;

namespace {

constexpr int windows_in_processor = 8;

enum class Entry { as_it_stands, deep, flushed };

void before_entering(Entry entry) {
  if (entry == Entry::flushed) asm volatile("ta %0" : : "i"(SOFT_TRAP_FLUSH_WINDOWS) : "memory");
}

int calls(Entry entry) {
  const pid_t pid = getpid(), parent = getppid();
  int wrong = 0;
  while (!stop) {
    before_entering(entry);
    const auto [first, second] = syscall_pair(SYS_getpid);
    wrong += first != pid || second != parent;
  }
  return wrong;
}

int faults(Entry entry) {
  int wrong = 0;
  for (int round = 1; !stop; round++) {
    auto* page =
        reinterpret_cast<volatile int*>(mmap(nullptr, 4096, Prot::read_write, MapFlags::priv | MapFlags::anon));
    before_entering(entry);
    *page = round;  // a fault on a page never touched
    wrong += *page != round;
    munmap(const_cast<int*>(page), 4096);
  }
  return wrong;
}

int refaults(Entry entry) {
  auto* page = reinterpret_cast<volatile int*>(mmap(nullptr, 4096, Prot::read_write, MapFlags::priv | MapFlags::anon));
  int wrong = 0;
  for (int round = 1; !stop; round++) {
    mprotect(const_cast<int*>(page), 4096, Prot::read);
    mprotect(const_cast<int*>(page), 4096, Prot::read_write);  // which drops the translation
    before_entering(entry);
    *page = round;  // a fault on a page that is there
    wrong += *page != round;
  }
  return wrong;
}

// Runs `work` from beneath `depth` frames of its own, each with its window.
[[gnu::noinline]] int beneath(int depth, int (*work)(Entry), Entry entry) {
  if (depth == 0) return work(entry);
  const int wrong = beneath(depth - 1, work, entry);
  asm volatile("" : : : "memory");  // so that the call is not the last thing the frame does
  return wrong;
}

}  // namespace

int main(int argc, char** argv) {
  const char* kind = argc > 1 ? argv[1] : "call";
  const char* how = argc > 2 ? argv[2] : "";
  const Entry entry = strcmp(how, "deep") == 0      ? Entry::deep
                      : strcmp(how, "flushed") == 0 ? Entry::flushed
                                                    : Entry::as_it_stands;
  int (*work)(Entry) = strcmp(kind, "fault") == 0 ? faults : strcmp(kind, "refault") == 0 ? refaults : calls;
  printf("leaving\n");
  return beneath(entry == Entry::deep ? windows_in_processor : 0, work, entry);
}
