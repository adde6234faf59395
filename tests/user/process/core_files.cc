// Core files: when they are written, where, as whom, and what is in them.
#include <abi/core.h>
#include <abi/elf.h>
#include <abi/resource.h>
#include <abi/stat.h>

#include "support.h"

namespace {

constexpr int DUMPED = SIGSEGV | WSTATUS_CORE;

constexpr uint32_t KEEPSAKE = 0x5eed1e55;
// It stays 0 until the spinning LWP has stored the value, so it also tells the main LWP when to
// crash.
volatile uint32_t keepsake;

template <typename... Arguments>
int corectl(CoreCommand command, Arguments... arguments) {
  return syscall(SYS_corectl, command, arguments...);
}

// The default is evaluated at each call, so in a child it means the child. The length includes the
// final null.
int set_pattern(const char* pattern, pid_t pid = getpid()) {
  return corectl(CoreCommand::set_process_pattern, pattern, strlen(pattern) + 1, pid);
}

int set_global_pattern(const char* pattern) {
  return corectl(CoreCommand::set_global_pattern, pattern, strlen(pattern) + 1);
}

void limit_core(uint32_t bytes) {
  // The hard limit is lowered too, so callers do this in a child that is about to crash.
  const rlimit32 limits{bytes, bytes};
  CHECK_EQ(syscall(SYS_setrlimit, RLIMIT_CORE, &limits), 0);
}

template <typename Prepare>
pid_t crash(const char* pattern, Prepare prepare) {
  return spawn([&] {
    // The pattern is set while the child still has its privileges, since `prepare` may give them
    // up.
    set_pattern(pattern);
    prepare();
    *static_cast<volatile int*>(BAD_ADDRESS) = 0;
  });
}

// The file's owner, or an error. The file is removed.
int take_file(const char* path) {
  struct stat status;
  const int error = syscall(SYS_stat, path, &status);
  unlink(path);
  // Errors are negative, so 0 means that the file was there and belonged to the superuser.
  return error != 0 ? error : status.st_uid;
}

template <typename T>
T read_at(int fd, off_t offset) {
  T value{};
  CHECK_EQ(syscall(SYS_pread, fd, &value, sizeof value, offset), sizeof value);
  return value;
}

template <typename T>
T read_memory(int core, uint32_t address) {
  const auto header = read_at<Elf32_Ehdr>(core, 0);
  // Header 0 describes the notes, so memory starts at header 1.
  for (int n = 1; n < header.e_phnum; n++) {
    const auto segment = read_at<Elf32_Phdr>(core, header.e_phoff + n * sizeof(Elf32_Phdr));
    // An address below the segment wraps round to a huge number, so one comparison checks both
    // ends. For a segment at 0x20000, address 0x20010 gives 0x10, while 0x1fff0 gives 0xfffffff0
    // and is passed over.
    const uint32_t into = address - segment.p_vaddr;
    if (into < segment.p_filesz) return read_at<T>(core, segment.p_offset + into);
  }
  return {};
}

}  // namespace

TEST("a crash leaves a file with the expanded name, the signal, the LWPs and the memory") {
  // `%%` gives one percent sign, while the unknown `%z` and the lone `%` at the end stay as they
  // are. The name therefore ends in `0%%z%`.
  const pid_t child = crash("/tmp/%f.%p.%u%%%z%", [] {
    start_lwp(sleep_for_ever);
    start_lwp([](void*) {
      // The store sits in the delay slot of a branch to itself, so the LWP never leaves the loop,
      // and %l0 holds the value whenever the crash comes.
      asm volatile("mov %0, %%l0; 1: ba 1b; st %%l0, [%1]" : : "r"(KEEPSAKE), "r"(&keepsake) : "l0");
    });
    wait_until([] { return keepsake != 0; });
  });
  REQUIRE_EQ(wait_for(child), DUMPED);
  char path[64];
  snprintf(path, sizeof path, "/tmp/admin.%d.0%%%%z%%", child);
  const int fd = open(path, O_RDONLY);
  REQUIRE(fd >= 0);

  const auto header = read_at<Elf32_Ehdr>(fd, 0);
  CHECK_EQ(header.e_type, ET_CORE);
  const auto notes = read_at<Elf32_Phdr>(fd, header.e_phoff);
  // The first note's contents come after its header and its name, which is padded to 8 bytes.
  const auto process = read_at<CoreProcess>(fd, notes.p_offset + sizeof(Elf32_Nhdr) + 8);
  CHECK(process.pid == child && process.signal == SIGSEGV && process.lwps == 3);
  CHECK_EQ(process.info.fault.addr, BAD_ADDRESS);
  CHECK_TEXT(process.arguments, "/tests/admin");

  CHECK_EQ(read_memory<uint32_t>(fd, syscall_word(&keepsake)), KEEPSAKE);
  const off_t lwps_end = notes.p_offset + notes.p_filesz;
  // The last LWP's record ends the notes, so it is found by counting back from their end.
  const auto spinner = read_at<CoreLwp>(fd, lwps_end - sizeof(CoreLwp));
  CHECK_EQ(spinner.id, 3);
  // %l0 is the first word saved at the stack pointer. It is right only if the LWP's register
  // window was written to its stack before the memory was dumped.
  CHECK_EQ(read_memory<rwindow>(fd, spinner.registers[GREG_SP]).rw_local[0], KEEPSAKE);
  close(fd);
  unlink(path);
}

TEST("no file is written against a limit, after privileges, or under a doubtful name") {
  static char too_long[1000] = "/tmp/dump";
  // The last `%t` goes in at 997, and its null at 999, so the pattern just fills the array.
  for (size_t n = strlen(too_long); n < sizeof too_long - 2; n += 2) strcpy(too_long + n, "%t");
  const struct {
    const char* name;
    const char* pattern;
    void (*prepare)();
  } rows[] = {
      {"limit 0", "/tmp/dump", [] { limit_core(0); }},
      {"was the superuser", "/tmp/dump", [] { setuid(5); }},
      {"too long", too_long, [] {}},
      {"a link", "/tmp/link", [] { syscall(SYS_symlink, "/tmp/dump", "/tmp/link"); }},
      {"a directory", "/tmp", [] {}},
  };
  for (const auto& row : rows) {
    // The status must lack the core flag, and the next check shows that nothing was written
    // through the link either.
    CHECK_EQ(wait_for(crash(row.pattern, row.prepare)), SIGSEGV, row.name);
    CHECK_EQ(take_file("/tmp/dump"), -ENOENT, row.name);
  }

  // A file that hits the limit is cut off there and kept, but the status does not claim a core.
  CHECK_EQ(wait_for(crash("/tmp/dump", [] { limit_core(8192); })), SIGSEGV);
  struct stat status;
  CHECK(syscall(SYS_stat, "/tmp/dump", &status) == 0 && status.st_size == 8192 && (status.st_mode & 0777) == 0600);
  CHECK_EQ(wait_for(crash("/tmp/dump", [] {})), DUMPED);  // it replaces the old one
  unlink("/tmp/dump");
}

TEST("the global file, and that of a process which has had privileges, belong to the superuser") {
  CHECK_EQ(set_global_pattern("/tmp/global.%u"), 0);
  CHECK_EQ(corectl(CoreCommand::set_options, CoreOptions::valid), 0);
  CHECK_EQ(wait_for(crash("/tmp/own", [] { setuid(5); })), DUMPED);
  // The name has the user id of the process, 5, while the owner is 0.
  CHECK_EQ(take_file("/tmp/global.5"), 0);
  CHECK_EQ(take_file("/tmp/own"), 0);
  CHECK_EQ(inspect(Inspect::processes_of_user, 0, 5), 0);
  // The options are global, so they are put back for the tests that follow.
  corectl(CoreCommand::set_options, CoreOptions::per_process);
}

TEST("corectl keeps patterns, and refuses what it should") {
  char pattern[32];
  CHECK_EQ(set_global_pattern(""), 0);
  CHECK(corectl(CoreCommand::get_global_pattern, pattern, sizeof pattern) == 0 && pattern[0] == '\0');
  CHECK_EQ(set_global_pattern("relative"), -EINVAL);
  CHECK_EQ(corectl(CoreCommand::set_options, 0x20), -EINVAL);
  CHECK_EQ(corectl(CoreCommand{7}), -EINVAL);
  CHECK_EQ(set_pattern("x", 29999), -ESRCH);
  // The child gives up its privileges here, and the test process keeps its own.
  isolated([&] {
    setuid(5);
    CHECK_EQ(corectl(CoreCommand::set_process_pattern, "mine", -1, 0), 0);  // the group, of which only this is its own
    CHECK_EQ(corectl(CoreCommand::get_process_pattern, pattern, sizeof pattern, getpid()), 0);
    CHECK_TEXT(pattern, "mine");
    // `mine` needs five bytes with its null.
    CHECK_EQ(corectl(CoreCommand::get_process_pattern, pattern, 4, getpid()), -ENAMETOOLONG);
    CHECK_EQ(corectl(CoreCommand::get_process_pattern, pattern, sizeof pattern, 1), 0);
    CHECK_TEXT(pattern, "core");
    CHECK_EQ(corectl(CoreCommand::get_process_pattern, pattern, sizeof pattern, getppid()), -EPERM);
    CHECK_EQ(set_pattern("x", getppid()), -EPERM);
    CHECK_EQ(set_global_pattern("/x"), -EPERM);
    CHECK_EQ(corectl(CoreCommand::set_options, 0), -EPERM);
  });
}
