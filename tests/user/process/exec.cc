// What a new image is given, what it inherits, and how an exec fails.
#include <abi/elf.h>
#include <abi/mount.h>
#include <tests/fixtures/process/report.h>
#include <user/lib/system.h>

#include "support.h"

namespace {

constexpr const char* NO_STRINGS[] = {nullptr};

// The alignment lets ELF headers be read in place.
alignas(8) char image[96 * 1024];
// Two of these, 800 KB, fit in the arguments of an exec, and three do not. The last byte is never
// written, so it stays the null.
char long_string[400 * 1024];

// Runs `exec_it` in a child, and returns what the new image found.
template <typename Exec>
ImageReport report_of(Exec exec_it, void (*meanwhile)(pid_t) = nullptr) {
  const Channel channel;
  ImageReport report{};
  const pid_t child = spawn([&] {
    // The new image writes its report to this fixed descriptor, which leads back to `channel`.
    dup2(channel.out(), REPORT_FD);
    CHECK_EQ(exec_it(), 0);
    // This is reached only if the exec failed.
    exit(1);
  });
  // This runs in the parent while the child is alive, for a child that needs help before it can
  // end.
  if (meanwhile != nullptr) meanwhile(child);
  // After a failure nothing is read: the parent holds the writing end itself, so an empty channel
  // would block it for ever. The caller then gets a report of zeros.
  if (CHECK_EQ(wait_for(child), 0)) CHECK_EQ(read(channel.in(), &report, sizeof report), sizeof report);
  return report;
}

using Damage = void (*)(Elf32_Ehdr& header, Elf32_Phdr& last_segment);

void write_program(const char* path, mode_t mode, const char* contents, size_t size) {
  // Removing the old file first makes a new one each time, so no mode, owner or contents are left
  // over.
  unlink(path);
  const int to = open(path, O_WRONLY | O_CREAT);
  write(to, contents, size);
  close(to);
  // The owner is set before the mode, because a change of owner can clear the set-id bits.
  syscall(SYS_chown, path, 300, 400);
  syscall(SYS_chmod, path, mode);
}

// Copies the reporting program to `path`.
void install(const char* path, mode_t mode, Damage damage = nullptr, ssize_t cut_to = -1) {
  const int from = open(REPORT_PROGRAM, O_RDONLY);
  const ssize_t size = read(from, image, sizeof image);
  close(from);
  // A file that filled the buffer might have been cut off, so the size must be strictly smaller.
  CHECK_LT(size, sizeof image);
  auto& header = *reinterpret_cast<Elf32_Ehdr*>(image);
  // The search goes back from the last header to the last loadable segment, so the file must have
  // at least one.
  auto* segment = reinterpret_cast<Elf32_Phdr*>(image + header.e_phoff) + header.e_phnum - 1;
  while (segment->p_type != PT_LOAD) segment--;
  if (damage != nullptr) damage(header, *segment);
  // A negative `cut_to` means the whole file.
  write_program(path, mode, image, cut_to < 0 ? size : cut_to);
}

struct Layout {
  const char* name;
  bool headers_at_end;   // the segment headers move behind everything else, and the old ones are cleared
  size_t extra_headers;  // empty ones, after the others
  bool data_not_in_file;
};

// Rearranges the program in `image`, and gives its new size.
size_t rearrange(const Layout& layout, size_t size) {
  auto& header = *reinterpret_cast<Elf32_Ehdr*>(image);
  auto* segments = reinterpret_cast<Elf32_Phdr*>(image + header.e_phoff);
  if (layout.data_not_in_file) {
    Elf32_Phdr* data = segments + header.e_phnum - 1;
    while (data->p_type != PT_LOAD) data--;
    // The memory size stays, so the whole segment must now be filled with zeros.
    data->p_filesz = 0;
  }
  if (!layout.headers_at_end) return size;
  // The headers need an address that is a multiple of 4: a size of 10001 puts them at 10004.
  const size_t at = (size + 3) & ~size_t{3};
  const size_t bytes = header.e_phnum * sizeof(Elf32_Phdr);
  memcpy(image + at, segments, bytes);
  // A loader that still looked in the old place would find only empty headers.
  memset(segments, 0, bytes);
  memset(image + at + bytes, 0, layout.extra_headers * sizeof(Elf32_Phdr));
  header.e_phoff = at;
  // `bytes` was worked out from the old count, so the count may grow only now.
  header.e_phnum += layout.extra_headers;
  return at + header.e_phnum * sizeof(Elf32_Phdr);
}

ImageReport report_as_user(const char* path) {
  return report_of([=] {
    // The group comes first, since after `setuid` the process has no right to change it.
    syscall(SYS_setgid, 200);
    setuid(100);
    return execve(path, NO_STRINGS);
  });
}

}  // namespace

TEST("an image gets its arguments, its environment and an auxiliary vector") {
  syscall(SYS_symlink, REPORT_PROGRAM, "/tmp/link");
  const char* const argv[] = {"name", "", "b c", nullptr};
  const char* const envp[] = {"X=1", nullptr};
  const ImageReport full = report_of([&] { return execve("/tmp/link", argv, envp); });
  CHECK(full.argc == 3 && full.envc == 1);
  // Each string is followed by a space, so the empty argument shows as two spaces in a row.
  CHECK_TEXT(full.strings, "name  b c X=1 ");
  // The path is that of the program itself, not of the link that was given.
  CHECK_TEXT(full.path, REPORT_PROGRAM);
  CHECK(full.page_size == 4096 && full.entry_is_start && full.bss_is_zero);

  const ImageReport bare = report_of([] { return syscall(SYS_exec, REPORT_PROGRAM, NO_STRINGS); });
  CHECK(bare.argc == 0 && bare.envc == 0 && bare.page_size == 4096);

  memset(long_string, 'x', sizeof long_string - 1);
  const char* const large[] = {long_string, long_string, nullptr};
  CHECK_EQ(report_of([&] { return execve(REPORT_PROGRAM, large, NO_STRINGS); }).string_bytes, 2 * sizeof long_string);
}

TEST("it inherits ignored and held signals and open descriptors, but no handlers and no LWPs") {
  const ImageReport report = report_of([] {
    catch_signal(SIGUSR1, [](int, siginfo_t*, ucontext_t*) {});
    set_disposition(SIGUSR2, SIG_IGN);
    set_disposition(SIGCLD, SIG_IGN);
    sigprocmask(MaskChange::set, signal_set({SIGTERM}));
    dup2(STDOUT, 20);
    dup2(STDOUT, 21);
    fcntl(21, FcntlCommand::set_descriptor_flags, FD_CLOEXEC);

    const id_t zombie = start_lwp([](void*) {});
    // The LWP has ended once a signal can no longer be sent to it. Nobody joins it, so the exec
    // finds it still waiting to be reaped.
    wait_until([=] { return syscall(SYS_lwp_kill, zombie, 0) == -ESRCH; });
    start_lwp(spin_for_ever);
    start_lwp(sleep_for_ever, nullptr, LwpCreateFlags::suspended);
    // The exec is made by an LWP other than the first, while others sleep, spin or are suspended.
    // The new image must still have one LWP, with id 1.
    start_lwp([](void*) { exit(-execve(REPORT_PROGRAM, NO_STRINGS)); }, nullptr, LwpCreateFlags::daemon);
    sleep_for_ever();
    return 0;
  });
  CHECK_EQ(report.dispositions[SIGUSR1], SIG_DFL);
  CHECK_EQ(report.dispositions[SIGUSR2], SIG_IGN);
  // SIGCLD is the exception: it goes back to the default even though it was ignored.
  CHECK_EQ(report.dispositions[SIGCLD], SIG_DFL);
  // Signal n is bit n - 1 of the set.
  CHECK(report.held.signals.words[0] == 1 << (SIGTERM - 1) && report.held.signals.words[1] == 0);
  // Bit 20 is open and nothing above it is, so descriptor 21 was closed by the exec.
  CHECK_EQ(report.open_descriptors >> 20, 1);
  CHECK_EQ(report.lwp, 1);
  // With no other LWP to wait for, the wait is refused, which shows that even the unreaped one is
  // gone.
  CHECK_EQ(report.wait_for_any_lwp, -EDEADLK);
}

TEST("a program runs whatever the layout of its file") {
  const Layout layouts[] = {
      {"segment headers at the end", true, 0, false},
      {"more segment headers than are read with the file header", true, 12, false},
      {"data with no bytes in the file, from the middle of a page", false, 0, true},
  };
  for (const Layout& layout : layouts) {
    const int from = open(REPORT_PROGRAM, O_RDONLY);
    const ssize_t size = read(from, image, sizeof image);
    close(from);
    write_program("/tmp/program", 0755, image, rearrange(layout, size));
    const ImageReport report = report_of([] { return execve("/tmp/program", NO_STRINGS); });
    CHECK(report.page_size == 4096 && report.entry_is_start && report.open_descriptors != 0, layout.name);
  }
}

TEST("a failed exec leaves the old image running") {
  struct Row {
    const char* name;
    int error;
    mode_t mode;
    Damage damage = nullptr;
    ssize_t size = -1;
  };
  const Row rows[] = {
      {"no execute bit", EACCES, 0644},
      {"shorter than a magic number", ENOEXEC, 0755, nullptr, 7},
      {"cut short", ENOEXEC, 0755, nullptr, 200},
      {"no loader", ENOEXEC, 0755, [](Elf32_Ehdr& h, Elf32_Phdr&) { h.e_ident[1] = 'X'; }},
      {"extended instructions", ENOEXEC, 0755, [](Elf32_Ehdr& h, Elf32_Phdr&) { h.e_machine = 18, h.e_flags = 0x100; }},
      {"64-bit machine", ENOEXEC, 0755, [](Elf32_Ehdr& h, Elf32_Phdr&) { h.e_machine = 43; }},
      {"headers beyond the file", ENOEXEC, 0755, [](Elf32_Ehdr& h, Elf32_Phdr&) { h.e_phoff = 0xfffffff0; }},
      {"entry in the kernel", ENOEXEC, 0755, [](Elf32_Ehdr& h, Elf32_Phdr&) { h.e_entry = 0xf0004000; }},
      {"more file than memory", ENOEXEC, 0755, [](Elf32_Ehdr&, Elf32_Phdr& s) { s.p_memsz = 1; }},
  };
  for (const Row& row : rows) {
    // The exec below is made by the test process itself, so one that wrongly succeeded would
    // replace the test program.
    install("/tmp/program", row.mode, row.damage, row.size);
    CHECK_EQ(execve("/tmp/program", NO_STRINGS), -row.error, row.name);
  }

  const char* const too_large[] = {long_string, long_string, long_string, nullptr};
  const char* const bad_string[] = {static_cast<char*>(BAD_ADDRESS), nullptr};
  CHECK_EQ(execve(REPORT_PROGRAM, too_large), -E2BIG);
  CHECK_EQ(execve(REPORT_PROGRAM, bad_string), -EFAULT);
  CHECK_EQ(syscall(SYS_exece, REPORT_PROGRAM, NO_STRINGS, BAD_ADDRESS), -EFAULT);
  CHECK_EQ(syscall(SYS_exec, REPORT_PROGRAM, nullptr), -EFAULT);
  CHECK_EQ(execve("/tmp", NO_STRINGS), -EACCES);
  CHECK_EQ(execve("/tmp/nothing", NO_STRINGS), -ENOENT);
  sigset_t held;
  // Blocking an empty set changes nothing and just reads the mask, which the failed execs must
  // have left empty.
  sigprocmask(MaskChange::block, {}, &held);
  CHECK(held.signals.empty());
}

TEST("a segment that reaches into the kernel kills only the caller") {
  const Damage damages[] = {
      [](Elf32_Ehdr&, Elf32_Phdr& s) { s.p_vaddr = 0xf0004001, s.p_filesz = 0; },
      [](Elf32_Ehdr&, Elf32_Phdr& s) { s.p_vaddr = 0xbffff000 + s.p_offset % 4096, s.p_memsz = 0x10000; },
      [](Elf32_Ehdr&, Elf32_Phdr& s) { s.p_memsz = 0xfffffff0; },
  };
  for (const Damage damage : damages) {
    install("/tmp/program", 0755, damage);
    // By the time the segment is mapped the old image is gone, and there is nothing to return an
    // error to. The exec is therefore made in a child, which is killed.
    CHECK_EQ(wait_for(spawn([] { execve("/tmp/program", NO_STRINGS); })), SIGKILL);
  }
}

TEST("a set-id program gets its owner's ids, unless its file system forbids that") {
  install("/tmp/program", 06755);
  const ImageReport setid = report_as_user("/tmp/program");
  // The program belongs to 300 and 400, and the caller is 100 and 200, so each id shows where it
  // came from.
  CHECK(setid.real_uid == 100 && setid.effective_uid == 300 && setid.effective_gid == 400);
  CHECK(setid.setid == 1 && setid.setid_in_child == 1);
  CHECK_EQ(report_as_user(REPORT_PROGRAM).setid, 0);

  const MountFlags flags = MountFlags::type_given | MountFlags::data_given | MountFlags::no_setuid;
  REQUIRE_EQ(syscall(SYS_mount, "none", "/mnt", flags, "memfs", nullptr, 0), 0);
  install("/mnt/program", 06755);
  const ImageReport plain = report_as_user("/mnt/program");
  CHECK(plain.effective_uid == 100 && plain.effective_gid == 200 && plain.setid == 0);
  CHECK_EQ(syscall(SYS_umount, "/mnt"), 0);  // exec has kept no hold on the program
}

TEST("a program that its parent traces stops after exec, gains no ids, and takes none from its parent") {
  install("/tmp/program", 06755);
  isolated([] {
    syscall(SYS_setreuid, 2, 3);
    // The real and effective ids are now 2, and 3 remains only as the saved id.
    syscall(SYS_seteuid, 2);
    const ImageReport report = report_of(
        [] {
          inspect(Inspect::trace_by_parent, getpid());
          inspect(Inspect::trace_signal, getpid(), SIGTRAP);
          return execve("/tmp/program", NO_STRINGS);
        },
        [](pid_t child) {
          const siginfo_t info = await_change(child, WaitFlags::trapped);
          CHECK(info.si_code == raw(ChildStatus::trapped) && info.child.status == SIGTRAP);
          // The child is resumed without its SIGTRAP. Left stopped, it would never send its
          // report, and `report_of` would wait for ever.
          inspect(Inspect::resume_aborting, child);
        });
    CHECK(report.effective_uid == 2 && report.setid == 0);
    // This is allowed only because the saved id is still 3. The exec set the child's saved id to
    // 2, which would show here if the two shared their credentials.
    CHECK_EQ(syscall(SYS_seteuid, 3), 0);  // the child's saved id was changed in a copy
  });
}

TEST("a module brings a loader of its own, whose interpreter runs with the script's name and the script's ids") {
  const auto write_script = [](const char* line, mode_t mode) {
    write_program("/tmp/script", mode, line, strlen(line));
  };
  const char* const argv[] = {"dropped", "kept", nullptr};
  install("/tmp/program", 06755);
  write_script("#!/tmp/program -x", 0755);
  // No loader for scripts is known yet, so the file is refused like any other unknown format.
  CHECK_EQ(execve("/tmp/script", argv), -ENOEXEC);

  REQUIRE_EQ(modunload(modload("exec/script")), 0);  // from now on it is loaded when needed
  // The interpreter and its option come first, then the script's path in place of `dropped`, then
  // the remaining arguments.
  CHECK_TEXT(report_of([&] { return execve("/tmp/script", argv, NO_STRINGS); }).strings,
             "/tmp/program -x /tmp/script kept ");
  // The interpreter is set-id here and the script is not, so the user keeps id 100.
  CHECK_EQ(report_as_user("/tmp/script").effective_uid, 100);

  write_script("#!/tests/report", 04755);
  const ImageReport setid = report_as_user("/tmp/script");
  CHECK(setid.effective_uid == 300 && setid.setid == 1 && setid.argc == 2);
  CHECK((setid.open_descriptors >> atoi(setid.strings + sizeof REPORT_PROGRAM) & 1) != 0);

  // The script names itself as its interpreter, which would go round for ever if it were followed.
  write_script("#!/tmp/script", 04755);
  // Opening and closing a file finds the lowest free number, which a descriptor left behind by the
  // failed exec would take. The last check shows that it is still free.
  const int lowest_free = open("/dev/null", O_RDONLY);
  close(lowest_free);
  CHECK_EQ(execve("/tmp/script", argv), -ENOEXEC);
  CHECK_EQ(close(lowest_free), -EBADF);
}
