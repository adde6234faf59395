// The benchmarks. `bench costs` is for a machine that counts instructions as nanoseconds; `bench scaling` for one whose
// processors run in parallel.
#include <abi/mman.h>
#include <abi/resource.h>
#include <abi/signal.h>
#include <abi/stat.h>
#include <abi/timer.h>
#include <user/lib/base.h>

#include <initializer_list>

#include "common.h"

namespace {

constexpr size_t PAGE = 4096;
constexpr const char* FILE_NAME = "/tmp/a/b/f";

// Shared by the operations as pipe byte, file data and the result of stat64, so it is aligned for
// a structure.
alignas(8) char buffer[64 * 1024];

// The mean of `rounds` calls, once the caches are warm.
template <typename Operation>
int cost(int rounds, Operation operation) {
  // At least one warm-up call is made even for fewer than ten rounds: 20 rounds are preceded by 3
  // calls, 1000 by 101.
  for (int round = 0; round < rounds / 10 + 1; round++) operation();
  const hrtime_t start = now();
  for (int round = 0; round < rounds; round++) operation();
  return (now() - start) / rounds;
}

char* map(size_t pages, Prot prot = Prot::read_write) {
  const MapFlags flags = MapFlags::priv | MapFlags::anon | MapFlags::modern;
  return reinterpret_cast<char*>(must(syscall(SYS_mmap, nullptr, pages * PAGE, prot, flags, -1, 0), "mmap"));
}

void unmap(char* memory, size_t pages) { must(syscall(SYS_munmap, memory, pages * PAGE), "munmap"); }

// One store is enough to fault a page in, and volatile keeps the compiler from dropping stores
// that nobody reads.
void touch(volatile char* memory, size_t pages) {
  for (size_t page = 0; page < pages; page++) memory[page * PAGE] = 1;
}

// The call alone, without the library's way of making it.
void bare_getpid() { asm volatile("mov %0, %%g1; ta 8" : : "i"(SYS_getpid) : "g1", "o0", "o1", "cc"); }

void open_and_close() { close(must(open(FILE_NAME, O_RDONLY), "open")); }

void fork_exit_wait() {
  must(spawn([] {}), "fork");
  // This takes whichever child ends first. In fork_among the sleepers are paused, so it is the one
  // just made.
  wait(nullptr);
}

void fork_exec_wait() {
  static const char* const argv[] = {"/bench/nothing", nullptr};
  must(spawn([] { must(execve(argv[0], argv), "exec"); }), "fork");
  wait(nullptr);
}

int pipe_round_trip() {
  int there[2], back[2];
  must(pipe(there), "pipe");
  must(pipe(back), "pipe");
  const pid_t echo = spawn([&] {
    while (read(there[0], buffer, 1) == 1) write(back[1], buffer, 1);
  });
  const int result = cost(1000, [&] {
    // The read blocks until the echo has answered, so one round is a write and a read in each
    // process.
    write(there[1], buffer, 1);
    read(back[0], buffer, 1);
  });
  // The child holds its own copy of there[1], so closing the parent's would not end its read with
  // an end of file; it has to be killed.
  kill(echo, SIGKILL);
  wait(nullptr);
  for (const int fd : {there[0], there[1], back[0], back[1]}) close(fd);
  return result;
}

// Neighbours differ in protection, so that they do not merge.
int fault_among(int mappings) {
  constexpr size_t PAGES = 256;
  // Room for the largest count that costs() asks for; a larger one would overrun it.
  static char* others[2000];
  char* memory = nullptr;
  for (int n = 0; n < mappings; n++) {
    others[n] = map(1, n % 2 == 0 ? Prot::read : Prot::none);
    // Mapped once half of the others exist: for 10 mappings, right after the sixth. With no
    // mappings at all it would stay null.
    if (n == mappings / 2) memory = map(PAGES);
  }
  const hrtime_t start = now();
  touch(memory, PAGES);
  // These are first touches of fresh pages, so the figure is the mean of 256 faults.
  const int result = (now() - start) / PAGES;
  unmap(memory, PAGES);
  for (int n = 0; n < mappings; n++) unmap(others[n], 1);
  return result;
}

int open_among(int descriptors) {
  // A new descriptor gets the lowest free number, so with only the standard three open, a count of
  // 10 opens 3 to 9. The closing loop below shuts everything above STDERR, whoever opened it.
  int last = STDERR;
  while (last + 1 < descriptors) last = must(open(FILE_NAME, O_RDONLY), "open");
  const int result = cost(1000, open_and_close);
  for (; last > STDERR; last--) close(last);
  return result;
}

int fork_among(int processes) {
  static pid_t sleepers[500];
  for (int n = 0; n < processes; n++) sleepers[n] = must(spawn([] { syscall(SYS_pause); }), "fork");
  // Gives the children time to reach their pause, so that their starting up is not timed.
  sleep_ms(100);
  const int result = cost(200, fork_exit_wait);
  for (int n = 0; n < processes; n++) kill(sleepers[n], SIGKILL);
  while (wait(nullptr) > 0) continue;
  return result;
}

// How far a figure is from its budget, as the one over the other.
void report(const char* operation, int measured, int budget) {
  // Widened first, since an int would overflow from about 21 million on. A figure of 1500 against
  // 1392 gives 107, printed as 1.07.
  const int percent = int64_t{measured} * 100 / budget;
  printf("| %-56s | %8d | %8d | %5d.%02d |%s\n", operation, measured, budget, percent / 100, percent % 100,
         measured > budget ? " over" : "");
}

void report_growth(const char* operation, int (*measure)(int), int few, int many) {
  // A first run whose result is dropped, so that the smaller count does not bear the cost of cold
  // caches. The operation is a format string that takes both counts.
  measure(few);
  // A rise from 200 to 310 gives 155, printed as 1.55 and marked as over.
  const int small = measure(few), large = measure(many), percent = int64_t{large} * 100 / small;
  char title[64];
  snprintf(title, sizeof title, operation, few, many);
  printf("| %-56s | %8d | %8d | %d.%02d |%s\n", title, small, large, percent / 100, percent % 100,
         percent > 150 ? " over" : "");
}

void costs() {
  // open_among holds up to 2000 descriptors at once.
  const rlimit32 descriptors = {4096, 4096};
  must(syscall(SYS_setrlimit, RLIMIT_NOFILE, &descriptors), "setrlimit");
  // Not checked, so directories that already exist do not end the run.
  mkdir("/tmp/a");
  mkdir("/tmp/a/b");
  const int fd = must(open(FILE_NAME, O_RDWR | O_CREAT), FILE_NAME);
  must(write(fd, buffer, sizeof buffer), "write");
  const auto seek_and_read = [=](size_t size) {
    return cost(200, [=] {
      // Without going back to the start, every read after the first would begin where the last one
      // ended.
      lseek(fd, 0, SEEK_SET);
      must(read(fd, buffer, size), "read");
    });
  };
  const auto map_touch_unmap = [] {
    char* memory = map(256);
    touch(memory, 256);
    unmap(memory, 256);
  };

  // The page scanner's first scans, in the first second after it starts, only time the scanner, and each takes a whole
  // tick of whatever runs then. It starts before any program does.
  sleep_ms(1000);

  printf("| %-56s | %8s | %8s | %8s |\n", "instructions for", "measured", "budget", "of it");
  report("getpid", cost(10000, bare_getpid), 94);
  report("stat64 of /tmp/a/b/f", cost(1000, [] { must(syscall(SYS_stat64, FILE_NAME, buffer), "stat"); }), 1392);
  report("open and close of it", cost(1000, open_and_close), 2497);
  report("seek, and read 1 cached byte", seek_and_read(1), 1265);
  report("seek, and read 64 KB cached", seek_and_read(sizeof buffer), 18906);
  // Must come before open_among, which counts on nothing but the standard descriptors being open.
  close(fd);
  report("map 256 anonymous pages, touch each, unmap; per page", cost(20, map_touch_unmap) / 256, 2304);
  report("fork, exit, wait", cost(200, fork_exit_wait), 31775);
  report("fork, exec, exit, wait", cost(200, fork_exec_wait), 75335);
  report("one byte to another process and back, over two pipes", pipe_round_trip(), 6561);

  printf("\n| %-56s | %8s | %8s | %s |\n", "growth, at most 1.5 times", "few", "many", "rise");
  report_growth("fork, exit, wait with %d and %d processes alive", fork_among, 10, 500);
  report_growth("a fault among %d and %d mappings", fault_among, 10, 2000);
  report_growth("open and close with %d and %d descriptors open", open_among, 10, 2000);
}

}  // namespace

void scaling();  // in scaling.cc

int main(int argc, char** argv) {
  argc > 1 && strcmp(argv[1], "scaling") == 0 ? scaling() : costs();
  return 0;
}
