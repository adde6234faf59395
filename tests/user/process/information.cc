// The calls that describe the system and the caller.
#include <abi/mman.h>
#include <abi/stat.h>
#include <abi/system.h>

#include "support.h"

namespace {

int systeminfo(InfoName name, const void* buffer, int size) { return syscall(SYS_systeminfo, name, buffer, size); }

FileUse use_by(pid_t pid, const char* path, FileUsersQuery query = FileUsersQuery::none) {
  f_user users[32];
  const int count = syscall(SYS_utssys, path, query, UtsCommand::file_users, users);
  CHECK_GE(count, 0);
  for (int n = 0; n < count; n++) {
    if (users[n].fu_pid == pid) return users[n].fu_flags;
  }
  return FileUse::none;
}

}  // namespace

TEST("a name that is set is seen by every call, cut to what each has room for") {
  // Results count the terminating null, so ten letters give 11. The size of -1 has no effect on
  // setting.
  CHECK_EQ(systeminfo(InfoName::set_node, "wanderlust", -1), 11);
  char name[16] = "xxxxxxx";
  // Room for 5 takes four letters and a null, yet the result is still the full 11, from which a
  // caller learns what it needs.
  CHECK_EQ(systeminfo(InfoName::node, name, 5), 11);
  // The sixth byte must still be the x from the initializer, which shows that nothing was written
  // past the size given.
  CHECK(memcmp(name, "wand\0x", 6) == 0);
  CHECK_EQ(systeminfo(InfoName::node, nullptr, 0), 11);
  // Just the null of an empty reply. This holds only until the next test plants one.
  CHECK_EQ(systeminfo(InfoName::boot_reply, name, sizeof name), 1);

  static utsname_t full;
  short_utsname brief;
  CHECK_EQ(syscall(SYS_uname, &full), 1);
  CHECK_TEXT(full.nodename, "wanderlust");
  CHECK_EQ(syscall(SYS_utssys, &brief, 0, UtsCommand::short_uname), 1);
  // The short form has room for eight letters of the name.
  CHECK_TEXT(brief.names[1], "wanderlu");
}

TEST("the reply that came at boot is headed by the name of its interface") {
  inspect(Inspect::plant_boot_reply);
  char reply[32];
  // The interface name fills a field of 16 bytes, and the reply follows it with its own null.
  CHECK_EQ(systeminfo(InfoName::boot_reply, reply, sizeof reply), 16 + sizeof BOOT_REPLY);
  CHECK(memcmp(reply, "onboard", 7) == 0);
  CHECK_TEXT(reply + 16, BOOT_REPLY);
}

TEST("a full table of processes refuses even the superuser, until one has gone") {
  // The table holds 20 and this process has one place, so at most 19 children succeed and the
  // refused attempt's result still falls within the array.
  pid_t children[20];
  int count = 0;
  while ((children[count] = spawn([] { sleep_for_ever(); })) > 0) count++;
  CHECK_EQ(children[count], -EAGAIN);
  CHECK_EQ(inspect(Inspect::processes), 20);
  while (count > 0) kill_and_reap(children[--count]);
  isolated([] {});
}

TEST("each call gives its answer or its error") {
  static char too_long[SYS_NMLN + 1];
  // The last byte of the static array stays null, so this is a string of SYS_NMLN letters, one
  // more than fits with its null.
  memset(too_long, 'x', SYS_NMLN);
  int words[8];
  struct stat root;
  syscall(SYS_stat, "/", &root);
  // The calls are made in the order of the rows while the table is being built; the comparison
  // comes afterwards, so a failing row does not keep later calls from being made.
  const struct {
    const char* name;
    int result, expected;
  } rows[] = {
      {"empty node name", systeminfo(InfoName::set_node, "", 0), -EINVAL},
      {"empty domain", systeminfo(InfoName::set_domain, "", 0), 1},
      {"long domain", systeminfo(InfoName::set_domain, too_long, 0), -ENAMETOOLONG},
      {"negative size", systeminfo(InfoName::system, words, -1), -EINVAL},
      {"unknown name", systeminfo(InfoName{10}, words, 4), -EINVAL},
      {"systeminfo fault", systeminfo(InfoName::system, BAD_ADDRESS, 9), -EFAULT},
      {"uname fault", syscall(SYS_uname, BAD_ADDRESS), -EFAULT},
      {"page size", syscall(SYS_sysconfig, 6), 4096},
      {"first real-time signal", syscall(SYS_sysconfig, 23), 39},
      {"stack protection", syscall(SYS_sysconfig, 43), 7},
      {"unknown selector", syscall(SYS_sysconfig, 9), -EINVAL},
      {"load averages", syscall(SYS_getloadavg, words, 7), 3},
      {"negative load averages", syscall(SYS_getloadavg, words, -1), -EINVAL},
      {"ustat", syscall(SYS_utssys, words, root.st_dev, UtsCommand::ustat), 0},
      {"ustat of nothing", syscall(SYS_utssys, words, 12345, UtsCommand::ustat), -EINVAL},
      {"users of a non-root", syscall(SYS_utssys, "/tmp", 2, UtsCommand::file_users, words), -EINVAL},
      {"rusage code", syscall(SYS_rusagesys, 1, words), -EINVAL},
      {"negative samples", syscall(SYS_pcsample, words, -1), -EINVAL},
      {"harmless audit", syscall(SYS_auditsys, 19, 0), 0},
      {"other audit", syscall(SYS_auditsys, 23, 0), -EINVAL},
      {"cluster flags", syscall(SYS_cladm, 0, 0, words) + words[0], 0},
      {"cluster node", syscall(SYS_cladm, 1, 0, words), -ENOSYS},
      {"checkpoint", syscall(SYS_uadmin, AdminCommand::checkpoint, 0, nullptr), -ENOTSUP},
      {"remount", syscall(SYS_uadmin, AdminCommand::remount, 0, nullptr), 0},
      {"LWP times", syscall(SYS_lwp_info, words), 0},
      {"unknown command", syscall(SYS_uadmin, 6, 0, nullptr), -EINVAL},
      {"unknown tracing", syscall(SYS_uadmin, AdminCommand::trace, 3, nullptr), -EINVAL},
  };
  for (const auto& row : rows) CHECK_EQ(row.result, row.expected, row.name);

  isolated([] {
    setuid(5);
    CHECK_EQ(systeminfo(InfoName::set_node, "mine", 0), -EPERM);
    CHECK_EQ(syscall(SYS_vhangup), -EPERM);
    for (const int command : {1, 2, 3, 4, 5, 15}) CHECK_EQ(syscall(SYS_uadmin, command, 0, nullptr), -EPERM);
  });
}

TEST("the users of a file are found by every way of using it") {
  const Channel ready;
  const pid_t user = spawn([&] {
    chdir("/tmp");
    open("open", O_RDWR | O_CREAT);
    const int fd = open("/bin/cat", O_RDONLY);
    // The mapping outlives the close below, so this file ends up mapped but not open.
    syscall(SYS_mmap, nullptr, 4096, Prot::read, MapFlags::shared | MapFlags::modern, fd, 0);
    close(fd);
    // Sent only when each kind of use is in place, since the checks begin as soon as it arrives.
    ready.send();
    sleep_for_ever();
  });
  ready.receive();
  CHECK_EQ(use_by(user, "/tmp"), FileUse::current_directory);
  CHECK_EQ(use_by(user, "/tmp/open"), FileUse::open);
  CHECK_EQ(use_by(user, "/tmp/open", FileUsersQuery::mandatory_locks_only), FileUse::none);
  CHECK_EQ(use_by(user, "/bin/cat"), FileUse::mapped);
  CHECK_EQ(use_by(user, "/tests/admin"), FileUse::program | FileUse::mapped);
  CHECK(has(use_by(user, "/dev/console"), FileUse::terminal));
  CHECK(has_all(use_by(user, "/", FileUsersQuery::whole_file_system), FileUse::open | FileUse::current_directory));
  kill_and_reap(user);
}

TEST("usage counts what exited LWPs did, and sampling fills its buffer") {
  isolated([] {
    catch_signal(SIGUSR1, [](int, siginfo_t*, ucontext_t*) {});
    // This LWP has exited and been joined before usage is read, so the total of 2 is reached only
    // if its signal was carried over to the process.
    join_lwp(start_lwp([](void*) { syscall(SYS_lwp_kill, lwp_self(), SIGUSR1); }));
    kill(getpid(), SIGUSR1);
    rusage usage;
    CHECK_EQ(syscall(SYS_rusagesys, RUSAGE_GET, &usage), 0);
    CHECK_EQ(usage.ru_nsignals, 2);

    // Filled while this process spins in the loop below. A zero means that the slot has no sample
    // yet, and volatile makes the loop read it afresh.
    static volatile uint32_t samples[3];
    CHECK_EQ(syscall(SYS_pcsample, samples, 3), 0);
    while (samples[2] == 0) continue;
    CHECK_EQ(syscall(SYS_pcsample, nullptr, 0), 3);
  });
}
