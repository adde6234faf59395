// How the kernel's paths scale over the processors: each operation in one process, then in four processes started
// together, each doing the same count, in host time. The figure is the work done per second by four over that by one;
// 4.00 would be perfect. A bare trap and a computing loop are measured the same way, as the ceiling and the reference.
#include <abi/mman.h>
#include <abi/stat.h>
#include <abi/timer.h>
#include <user/lib/base.h>
#include <user/lib/memory.h>

#include <initializer_list>

#include "common.h"

namespace {

constexpr int WORKERS = 4;
constexpr int TRIES = 3;  // each ratio is the median of so many, every one from a pair of runs taken back to back
constexpr size_t PAGE = 4096;
constexpr size_t TRANSFER = 100;
constexpr size_t PIPE_TRANSFER = 512;
constexpr size_t MAPPED_PAGES = 16;
constexpr const char* CONFIGURATION = "/etc/system";

alignas(8) char buffer[PIPE_TRANSFER];
alignas(8) char status[256];

// What one worker names as its own; each process has its copy.
struct Own {
  char directory[32];
  char file[48];        // in its own directory
  char shared_dir[48];  // in /tmp, beside the other workers'
  int fd;
} own;

// The lightest trap a program can make besides a system call: it asks only that the program's windows be flushed to its
// stack, and goes through the kernel's general way in and out.
void trap_only() { asm volatile("ta 3" : : : "memory"); }
void bare_getpid() { asm volatile("mov %0, %%g1; ta 8" : : "i"(SYS_getpid) : "g1", "o0", "o1", "cc"); }
void stat_configuration() { must(syscall(SYS_stat64, CONFIGURATION, status), "stat"); }
void open_and_close() { close(must(open(CONFIGURATION, O_RDONLY), "open")); }

void create_write_remove(const char* path) {
  const int fd = must(open(path, O_WRONLY | O_CREAT | O_TRUNC), path);
  must(write(fd, buffer, TRANSFER), "write");
  close(fd);
  must(unlink(path), "unlink");
}
void create_in_tmp() { create_write_remove(own.shared_dir); }

void create_remove_own() {
  close(must(open(own.file, O_WRONLY | O_CREAT | O_TRUNC), own.file));
  must(unlink(own.file), "unlink");
}

void seek_and_write() {
  lseek(own.fd, 0, SEEK_SET);
  must(write(own.fd, buffer, TRANSFER), "write");
}

void seek_and_read() {
  lseek(own.fd, 0, SEEK_SET);
  must(read(own.fd, buffer, TRANSFER), "read");
}

void map_touch_unmap() {
  char* memory = reinterpret_cast<char*>(
      must(mmap(nullptr, MAPPED_PAGES * PAGE, Prot::read_write, MapFlags::priv | MapFlags::anon), "mmap"));
  for (size_t page = 0; page < MAPPED_PAGES; page++) static_cast<volatile char*>(memory)[page * PAGE] = 1;
  must(munmap(memory, MAPPED_PAGES * PAGE), "munmap");
}

void fork_exit_wait() {
  must(spawn([] {}), "fork");
  wait(nullptr);
}

void pipe_through() {
  int ends[2];
  must(pipe(ends), "pipe");
  must(write(ends[1], buffer, PIPE_TRANSFER), "write");
  must(read(ends[0], buffer, PIPE_TRANSFER), "read");
  close(ends[0]);
  close(ends[1]);
}

void compute() {
  for (uint32_t value = 1, turn = 0; turn < 1'000'000; turn++) {
    value = value * 5 + turn;
    asm volatile("" : "+r"(value));
  }
}

// Each worker makes what it names before the start, so that only the operation is timed.
void prepare(int worker) {
  snprintf(own.directory, sizeof own.directory, "/tmp/scaling.%d", worker);
  snprintf(own.file, sizeof own.file, "%s/f", own.directory);
  snprintf(own.shared_dir, sizeof own.shared_dir, "/tmp/scaling.%d.f", worker);
  mkdir(own.directory);
  own.fd = must(open(own.file, O_RDWR | O_CREAT | O_TRUNC), own.file);
  must(write(own.fd, buffer, TRANSFER), "write");
}

void clean_up() {
  close(own.fd);
  unlink(own.file);
  syscall(SYS_rmdir, own.directory);
}

struct Operation {
  const char* name;
  int rounds;  // about a tenth of a second in one process
  void (*run)();
};

// Host time for `workers` processes that each run the operation `rounds` times, from the moment all are let go until
// the last has finished.
hrtime_t time_together(const Operation& operation, int workers) {
  int ready[2], go[2], done[2];
  for (int* ends : {ready, go, done}) must(pipe(ends), "pipe");
  for (int worker = 0; worker < workers; worker++) {
    must(spawn([&] {
           close(go[1]);
           prepare(worker);
           write(ready[1], "r", 1);
           read(go[0], buffer, 1);  // the end of file, when the parent closes its end
           for (int round = 0; round < operation.rounds; round++) operation.run();
           write(done[1], "d", 1);
           clean_up();
         }),
         "fork");
  }
  for (int worker = 0; worker < workers; worker++) must(read(ready[0], buffer, 1), "ready");
  const hrtime_t start = now();
  close(go[1]);
  for (int worker = 0; worker < workers; worker++) must(read(done[0], buffer, 1), "done");
  const hrtime_t elapsed = now() - start;
  while (wait(nullptr) > 0) continue;
  for (const int fd : {ready[0], ready[1], go[0], done[0], done[1]}) close(fd);
  return elapsed;
}

struct Try {
  hrtime_t alone;  // per operation
  int hundredths;  // four times the work over the time four took, against once the work over the time one took
};

// The try with the median ratio.
void report(const Operation& operation) {
  Try tries[TRIES];
  for (Try& t : tries) {
    const hrtime_t one = time_together(operation, 1);
    t = {one / operation.rounds, int(one * WORKERS * 100 / time_together(operation, WORKERS))};
  }
  for (int i = 1; i < TRIES; i++) {
    for (int j = i; j > 0 && tries[j - 1].hundredths > tries[j].hundredths; j--) {
      const Try swapped = tries[j];
      tries[j] = tries[j - 1];
      tries[j - 1] = swapped;
    }
  }
  const Try& median = tries[TRIES / 2];
  printf("| %-52s | %8lld | %2d.%02d |\n", operation.name, median.alone, median.hundredths / 100,
         median.hundredths % 100);
}

constexpr Operation REFERENCES[] = {
    {"a trap that only flushes the windows (ta 3)", 50'000, trap_only},
    {"computing", 100, compute},
};

constexpr Operation OPERATIONS[] = {
    {"getpid", 200'000, bare_getpid},
    {"stat64 of a file in /etc", 20'000, stat_configuration},
    {"open and close of it", 10'000, open_and_close},
    {"create, write 100 bytes, close, unlink; in /tmp", 3'000, create_in_tmp},
    {"create, close, unlink; each in its own directory", 3'000, create_remove_own},
    {"seek and write 100 bytes to one's own file", 20'000, seek_and_write},
    {"seek and read 100 bytes", 20'000, seek_and_read},
    {"map 16 anonymous pages, touch each, unmap", 1'000, map_touch_unmap},
    {"fork, exit, wait", 300, fork_exit_wait},
    {"make a pipe, 512 bytes through it, close", 5'000, pipe_through},
};

}  // namespace

void scaling() {
  printf("\n| %-52s | %8s | %s |\n", "four processes against one, in host time", "ns alone", "ratio");
  for (const Operation& operation : OPERATIONS) report(operation);
  printf("| %-52s | %8s | %5s |\n", "for reference", "", "");
  for (const Operation& operation : REFERENCES) report(operation);
}
