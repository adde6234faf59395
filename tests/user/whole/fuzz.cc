// The system-call fuzzer: unprivileged processes make random calls with hostile arguments. The kernel must neither
// panic nor hang, and the memory must come back.
//
// /etc/fuzz, if it exists, holds the number of calls and then the seed, a line each. For a long round, give
// `./kivra run` the options that the suite's command line passes to the harness (`ctest -N -V -R '^fuzz$'` in
// build/checked shows them; the loop driver is among them), and `--append=/etc/fuzz:1000000 --append=/etc/fuzz:SEED`.
#include <abi/mman.h>
#include <abi/mount.h>
#include <abi/procset.h>
#include <abi/resource.h>
#include <abi/stropts.h>
#include <abi/timer.h>
#include <tests/check.h>
#include <user/lib/base.h>
#include <user/lib/lwp.h>
#include <user/lib/signals.h>

#include "../streams/loop_stream.h"
#include "memory.h"

namespace {

constexpr int LANES = 8;
constexpr uint32_t CALLS_PER_LIFE = 400;
constexpr uid_t FIRST_UID = 1000;
constexpr size_t ARENA_SIZE = 4 * PAGE;

// Calls that would only end the worker, or borrow its stack.
constexpr int NEVER[] = {SYS_exit, SYS_vfork, SYS_lwp_exit};

constexpr const char* PATHS[] = {
    "a",
    "b",
    "d",
    "d/a",
    "d/d",
    "d/..",
    ".",
    "..",
    "",
    "/",
    "/dev/null",
    "/dev/zero",
    "/bin/echo",
    "/etc/system",
    "a/",
    "process.max-file-descriptor",
    "task.max-lwps",
    "memfs",
    "ldterm",
    "TS",
};

constexpr uint32_t EXTREMES[] = {
    0xffffffff, 0xfffffffe, 0x80000000, 0x7fffffff, 0x7ffffff0, 0x40000000, 0xfffff000, 0xbffffffc, 0xbffffffe,
    0xc0000000, 0xe0004000, 0xf0004000, 0xf1000000, 0xfd100004, 0x10000,    0xffff,     0x1000,     1000000000,
};

uint32_t total_calls = 40000;
uint32_t seed = 1;

// What the workers of a lane share with it, and pass on to each other.
struct Lore {
  volatile uint32_t progress;
  uint32_t accepted[NSYSCALL][8];  // for each call, arguments with which it has succeeded
};

class Worker {
 public:
  Worker(uint32_t life_seed, Lore& lore) : state_(life_seed * 0x9e3779b97f4a7c15 + 1), lore_(lore) {}

  // Every other worker has a twin: a second LWP, which races it for the same descriptors and memory.
  void live(uid_t uid) {
    set_the_stage(uid);
    Worker twin = *this;
    twin.state_ = ~state_;
    if (below(2) == 0) start_lwp([](void* worker) { static_cast<Worker*>(worker)->work(); }, &twin);
    work();
  }

 private:
  uint32_t below(uint32_t limit) {
    state_ = state_ * 6364136223846793005 + 1442695040888963407;
    return uint32_t(state_ >> 32) % limit;
  }

  template <typename T, size_t N>
  T one_of(const T (&choices)[N]) {
    return choices[below(N)];
  }

  [[noreturn]] void work() {
    while (getpid() == self_ && lore_.progress < CALLS_PER_LIFE) {
      lore_.progress = lore_.progress + 1;
      make_call();
    }
    exit(0);
  }

  // A timer ends the calls that would wait for ever.
  void set_the_stage(uid_t uid) {
    const rlimit32 file_size = {1 << 20, 1 << 20}, memory = {16 << 20, 16 << 20}, none = {};
    syscall(SYS_setrlimit, RLIMIT_FSIZE, &file_size);
    syscall(SYS_setrlimit, RLIMIT_VMEM, &memory);
    syscall(SYS_setrlimit, RLIMIT_CORE, &none);
    syscall(SYS_setpgrp, GroupCommand::new_session);
    setuid(uid);
    self_ = getpid();
    chdir("/mnt");

    for (const int fd : {STDIN, STDOUT, STDERR}) close(fd);
    int ends[2];
    pipe(ends);
    open("a", O_RDWR | O_CREAT);
    open(".", O_RDONLY);
    open("/dev/zero", O_RDWR);
    pipe(ends);

    arena_ = map_pages(ARENA_SIZE / PAGE + 1);
    syscall(SYS_munmap, arena_ + ARENA_SIZE, PAGE);
    for (int sig = 1; sig <= MAXSIG; sig++) {
      const bool is_fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGTRAP || sig == SIGFPE;
      if (!is_fault) catch_signal(sig, [](int, siginfo_t*, ucontext_t*) {});
    }
    const itimerval often = {{0, 10000}, {0, 10000}};
    syscall(SYS_setitimer, IntervalTimer::real, &often, nullptr);
  }

  // A record of the same kind of words, or what an earlier call left there with a few of them changed.
  uint32_t record() {
    auto* words = reinterpret_cast<uint32_t*>(arena_ + 512 * below(8));
    const bool is_fresh = below(2) == 0;
    for (uint32_t n = 0; n < (is_fresh ? 12 : below(3)); n++)
      words[is_fresh ? n : below(32)] = below(3) == 0 ? 0 : plain_word();
    return syscall_word(words);
  }

  uint32_t plain_word() {
    switch (below(16)) {
      case 0: return 0;
      case 1: return one_of(EXTREMES);
      case 2: return 1u << below(32);
      case 3: return (1u << below(16)) | below(8);
      case 4: return below(64);
      case 5: return syscall_word(one_of(PATHS));
      case 6: return syscall_word(arena_ + 512 * below(8));
      case 7: return syscall_word(arena_ + (below(2) == 0 ? ARENA_SIZE - below(32) : below(ARENA_SIZE)));
      case 8: return below(2) == 0 ? -1 : last_result_;
      default: return below(8);
    }
  }

  uint32_t argument() {
    switch (below(10)) {
      case 0:
      case 1: return record();
      case 2: return syscall_word(one_of(PATHS));
      default: return plain_word();
    }
  }

  // Steers some calls past their first checks, which chance alone would seldom do.
  void aim(int& number, uint32_t (&words)[8]) {
    switch (below(24)) {
      case 0:
      case 1:
        number = SYS_ioctl;
        words[0] = below(8);
        words[1] = (below(4) == 0 ? 0x5400 : I_NREAD - 1) + below(48);
        break;
      case 2:
        number = SYS_fcntl;
        words[0] = below(8);
        words[1] = below(48);
        break;
      case 3:
        number = SYS_mmap;
        words[1] = PAGE * (1 + below(20));
        words[2] = below(8);
        words[3] = raw(MapFlags::modern) | (1 + below(2)) | below(2) * raw(MapFlags::anon) |
                   below(2) * raw(MapFlags::no_reserve);
        words[4] = (words[3] & raw(MapFlags::anon)) != 0 ? -1 : below(8);
        words[5] = PAGE * below(4);
        break;
      case 4:
        number = one_of({SYS_munmap, SYS_mprotect, SYS_memcntl, SYS_mincore});
        words[0] = last_mapping_ + PAGE * below(4);
        words[1] = PAGE * below(6);
        break;
      case 5:
        number = one_of({SYS_read, SYS_write, SYS_pread, SYS_pwrite});
        words[0] = below(8);
        words[1] = last_mapping_ + below(2 * PAGE);
        words[2] = below(3 * PAGE);
        break;
    }
  }

  void make_call() {
    int number = below(NSYSCALL);
    uint32_t words[8];
    const bool follows_lore = below(2) == 0;
    for (size_t n = 0; n < 8; n++) words[n] = follows_lore && below(4) != 0 ? lore_.accepted[number][n] : argument();
    aim(number, words);
    for (const int unwanted : NEVER) {
      if (number == unwanted || (number == SYS_indir && int(words[0]) == unwanted)) number = SYS_getpid;
    }
    const int result = high_word(enter_kernel(number, words));
    if (is_error(result)) return;
    memcpy(lore_.accepted[number], words, sizeof words);
    last_result_ = result;
    if (number == SYS_mmap) last_mapping_ = result;
  }

  uint64_t state_;
  Lore& lore_;
  pid_t self_ = 0;
  char* arena_ = nullptr;
  uint32_t last_result_ = 0;
  uint32_t last_mapping_ = 0;
};

// Runs workers one after another, and kills those that have got stuck and whatever they leave behind.
void run_lane(int lane) {
  auto& lore = *reinterpret_cast<Lore*>(map_pages(sizeof(Lore) / PAGE + 1, MapFlags::shared));
  volatile uint32_t& progress = lore.progress;
  const uid_t uid = FIRST_UID + lane;
  const procset_t everything_of_theirs = procset_of(idtype_t::uid, uid);
  const itimerval patience = {{0, 50000}, {0, 50000}};
  catch_signal(SIGALRM, [](int, siginfo_t*, ucontext_t*) {});
  syscall(SYS_setitimer, IntervalTimer::real, &patience, nullptr);

  for (uint32_t life = 0, calls = 0; calls < total_calls / LANES; life++) {
    progress = 0;
    const pid_t worker = spawn([&] { Worker(seed << 20 ^ life * LANES ^ lane, lore).live(uid); });
    REQUIRE(worker > 0);
    for (uint32_t seen = 0; wait(nullptr) == -EINTR; seen = progress) {
      if (progress == seen && seen != 0) kill(worker, SIGKILL);
    }
    syscall(SYS_sigsendsys, &everything_of_theirs, SIGKILL);
    calls += progress < CALLS_PER_LIFE ? progress : CALLS_PER_LIFE;
  }
}

void read_settings() {
  char text[64] = {};
  const int fd = open("/etc/fuzz", O_RDONLY);
  if (read(fd, text, sizeof text - 1) <= 0) return;
  close(fd);
  total_calls = atoi(text);
  if (const char* second = strstr(text, "\n"); second != nullptr && second[1] != '\0') seed = atoi(second + 1);
}

// Read through a loop stream that is open only meanwhile, so that no worker can inherit it and link pipes under it.
struct KernelObjects {
  int heads;
  int files;
  bool operator==(const KernelObjects&) const = default;
};

KernelObjects kernel_objects() {
  const Loop watcher;
  return {watcher.count(Counter::heads), watcher.count(Counter::open_files)};
}

}  // namespace

TEST("random calls harm nobody, and the memory comes back") {
  read_settings();
  test_note("%u calls, seed %u", total_calls, seed);
  const KernelObjects objects = kernel_objects();
  const MemoryLevel before = memory_level();
  REQUIRE_EQ(syscall(SYS_mount, "fuzz", "/mnt", MountFlags::type_given | MountFlags::data_given, "memfs", nullptr, 0),
             0);
  REQUIRE_EQ(syscall(SYS_chmod, "/mnt", 0777), 0);

  pid_t lanes[LANES];
  for (int lane = 0; lane < LANES; lane++) lanes[lane] = spawn([=] { run_lane(lane); });
  for (const pid_t lane : lanes) CHECK_EQ(wait_for(lane), 0);

  // The last of the killed may still be on their way out.
  while (syscall(SYS_umount, "/mnt") == -EBUSY) sleep_ms(10);
  // Files that were passed and never received are closed in the background; a leak hangs here.
  while (kernel_objects() != objects) sleep_ms(10);
  check_memory_returns(before);
}
