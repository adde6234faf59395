// The records that describe files, directories and file systems, byte for byte.
#include <user/lib/memory.h>

#include "support.h"

namespace {

// The table of changes holds plain function pointers, whose lambdas cannot capture a local buffer.
char buffer_for_reads[8];

// The words of a record that a call has filled, over a pattern that shows any that it has left alone.
template <size_t Count>
struct Words {
  Words() { memset(word, 0xee, sizeof word); }
  // Covers the words from the first up to but not including the second: zero(1, 4) looks at 1, 2
  // and 3. The first must not exceed the second, or the recursion runs on past it.
  bool zero(size_t from, size_t to) const { return from == to || (word[from] == 0 && zero(from + 1, to)); }
  // Counts in bytes, unlike the indexes into word: offset 88 is word 22.
  const char* text_at(size_t offset) const { return reinterpret_cast<const char*>(word) + offset; }
  // The alignment puts word on a doubleword and word + 1 four bytes past one, which the alignment
  // test relies on.
  alignas(8) uint32_t word[Count];
};

}  // namespace

TEST("stat and stat64 fill every byte") {
  Scratch scratch;
  make_file("file", "12345", 0640);
  // Given in microseconds but recorded in nanoseconds, so 1 becomes 1000 and 999999 becomes
  // 999999000 in the words below.
  const timeval times[] = {{100, 1}, {200, 999999}};
  // An id of -1 leaves that owner or group as it is, so the two calls together give 5 and 6.
  CHECK_EQ(chown("file", 5, -1) | chown("file", -1, 6) | syscall(SYS_utimes, "file", times), 0);

  // The record is 34 words long; the extra one must keep the pattern, which shows that nothing is
  // written past the end.
  Words<35> small;
  REQUIRE_EQ(syscall(SYS_xstat, 2, "file", small.word), 0);
  // These are words 5 to 17, from the mode to the modification time. The change time in words 18
  // and 19 comes from the clock and is not compared.
  const uint32_t middle[] = {0100640, 1, 5, 6, 0, 0, 0, 5, 0, 100, 1000, 200, 999999000};
  CHECK(memcmp(small.word + 5, middle, sizeof middle) == 0);
  CHECK(small.zero(1, 4) && small.zero(24, 34) && small.word[34] == 0xeeeeeeee);
  // The 5 bytes take one page of 4096, which is 8 blocks of 512.
  CHECK(small.word[20] == 4096 && small.word[21] == 8);
  const char type[FSTYPE_NAME_SIZE] = "memfs";  // and zeros to the field's end
  CHECK(memcmp(small.text_at(88), type, sizeof type) == 0);

  Words<39> large;
  REQUIRE_EQ(syscall(SYS_lstat64, "file", large.word), 0);
  // Size and block count take two words each here, the upper half first: the size 5 is in word 15
  // with word 14 zero, and the 8 blocks are in word 25.
  CHECK(large.word[0] == small.word[0] && large.word[5] == small.word[4] && large.word[15] == 5 && large.word[25] == 8);
  CHECK(large.zero(1, 5) && large.zero(10, 15) && large.zero(23, 25) && large.zero(28, 38));
  CHECK_EQ(large.word[38], 0xeeeeeeee);
  CHECK(memcmp(large.text_at(104), type, sizeof type) == 0);
  CHECK_EQ(syscall(SYS_stat, "file", BAD_ADDRESS), -EFAULT);
}

// A record goes out by doublewords where both addresses lie on them, and by the general copy where the user's is 4 past
// one: the bytes must be the same. One that ends past the mapping fails, whichever way it would go.
TEST("stat64 gives one record at either alignment, and EFAULT where it runs past the mapping") {
  Scratch scratch;
  make_file("file", "12345", 0640);
  constexpr size_t SIZE = 38 * 4;
  Words<39> aligned;
  // One guard word before the 38 of the record and one after it.
  Words<40> shifted;
  REQUIRE_EQ(syscall(SYS_stat64, "file", aligned.word), 0);
  REQUIRE_EQ(syscall(SYS_stat64, "file", shifted.word + 1), 0);
  CHECK(memcmp(aligned.word, shifted.word + 1, SIZE) == 0);
  CHECK(aligned.word[38] == 0xeeeeeeee && shifted.word[0] == 0xeeeeeeee && shifted.word[39] == 0xeeeeeeee);

  constexpr size_t PAGE = 4096;
  // The second page is unmapped again, so that the first byte after end is sure to fault.
  char* const pages =
      reinterpret_cast<char*>(mmap(nullptr, 2 * PAGE, Prot::read_write, MapFlags::priv | MapFlags::anon));
  REQUIRE_EQ(munmap(pages + PAGE, PAGE), 0);
  char* const end = pages + PAGE;
  // A record that ends exactly at the mapping's end must still succeed. As 152 is a multiple of 8,
  // it starts on a doubleword.
  REQUIRE_EQ(syscall(SYS_stat64, "file", end - SIZE), 0);
  CHECK(memcmp(end - SIZE, aligned.word, SIZE) == 0);
  // Moved by 4 the record takes the general copy, by 8 the doublewords. Moved by SIZE - 8 = 144,
  // only its first 8 bytes still fit.
  for (const size_t past : {size_t{4}, size_t{8}, SIZE - 8})
    CHECK_EQ(syscall(SYS_stat64, "file", end - SIZE + past), -EFAULT);
  munmap(pages, PAGE);
}

// One LWP sets a file's access and modification times to a new pair, equal to each other, in each call; others stat
// the file meanwhile, and must never find the two apart.
TEST("a stat finds the times as one change or the next left them") {
  Scratch scratch;
  make_file("file");
  constexpr int CHANGES = 20000;
  volatile bool done = false;
  int apart[4] = {}, stats[4] = {};
  on_lwps(4, [&](int who) {
    if (who == 0) {
      for (int round = 1; round <= CHANGES; round++) {
        // Seconds and microseconds both change in each round, so a stat that mixes two rounds
        // finds the access and modification times different.
        const timeval both[] = {{round, round % 1000000}, {round, round % 1000000}};
        CHECK_EQ(syscall(SYS_utimes, "file", both), 0);
      }
      done = true;
      return;
    }
    while (!done) {
      const stat64 status = status_of("file");
      const bool same =
          status.st_atim.tv_sec == status.st_mtim.tv_sec && status.st_atim.tv_nsec == status.st_mtim.tv_nsec;
      (same ? stats : apart)[who]++;
    }
  });
  CHECK_EQ(apart[1] + apart[2] + apart[3], 0);
  // Without a single stat by the readers, the check above would prove nothing.
  CHECK_GT(stats[1] + stats[2] + stats[3], 0);
}

// Every change stamps the times it sets from one clock that never goes back, so that they are never before any time
// the file had; a change made once the clock has moved on by a tick stamps a later time. Each change is made after a
// pause of three ticks; then all are made again one after another, each of them at once after a different one.
TEST("a file's times follow its changes in order, and move once the clock has") {
  Scratch scratch;
  make_file("file", "12345");
  struct Change {
    const char* name;
    void (*call)();
    bool access, modify, change;  // the times it sets
  };
  static const Change changes[] = {
      {"write", [] { CHECK_EQ(write(Fd{open("file", O_WRONLY)}, "x", 1), 1); }, false, true, true},
      {"read", [] { CHECK_EQ(read(Fd{open("file", O_RDONLY)}, buffer_for_reads, 1), 1); }, true, false, false},
      {"chmod", [] { CHECK_EQ(chmod("file", 0600), 0); }, false, false, true},
      {"utimes, now", [] { CHECK_EQ(syscall(SYS_utimes, "file", nullptr), 0); }, true, true, true},
      {"truncate", [] { CHECK_EQ(ftruncate(Fd{open("file", O_WRONLY)}, 3), 0); }, false, true, true},
      {"store through a mapping",
       [] {
         // The unmapping belongs to the change, so the times are looked at only once the mapping
         // has gone.
         const Fd file = open("file", O_RDWR);
         char* mapped = reinterpret_cast<char*>(mmap(nullptr, 4096, Prot::read_write, MapFlags::shared, file));
         mapped[0] = 'y';
         CHECK_EQ(munmap(mapped, 4096), 0);
       },
       false, true, true},
  };
  // The seconds are widened before they are multiplied: 5 seconds in nanoseconds no longer fit in
  // 32 bits.
  const auto in_nanoseconds = [](const timespec& t) { return hrtime_t{t.tv_sec} * NANOSEC + t.tv_nsec; };
  for (const bool paused : {true, false}) {
    for (const Change& change : changes) {
      if (paused) sleep_ms(30);
      const stat64 before = status_of("file");
      const hrtime_t was[] = {in_nanoseconds(before.st_atim), in_nanoseconds(before.st_mtim),
                              in_nanoseconds(before.st_ctim)};
      hrtime_t latest = 0;
      // A new stamp is held against the latest of all three old times and not just its own. After
      // a read, for instance, the next chmod must give a change time no earlier than the access
      // time.
      for (const hrtime_t stamp : was) latest = stamp > latest ? stamp : latest;
      change.call();
      const stat64 after = status_of("file");
      const hrtime_t is[] = {in_nanoseconds(after.st_atim), in_nanoseconds(after.st_mtim),
                             in_nanoseconds(after.st_ctim)};
      const bool sets[] = {change.access, change.modify, change.change};
      for (int which = 0; which < 3; which++) {
        char row[64];
        snprintf(row, sizeof row, "%s%s: time %d", change.name, paused ? ", paused" : "", which);
        if (!sets[which]) {
          // A time that the change does not set has to stay exactly the same.
          CHECK_EQ(is[which], was[which], row);
        } else if (paused) {
          CHECK_OP(is[which], >, latest, row);
        } else {
          CHECK_OP(is[which], >=, latest, row);
        }
      }
    }
  }
}

TEST("bad owners and times are refused") {
  // One has its bad value in the modification time and the other in the access time, so both
  // entries must be examined. 1000000 is the first count of microseconds that is out of range.
  const timeval late[] = {{0, 0}, {0, 1000000}}, negative[] = {{0, -1}, {0, 0}};
  CHECK_EQ(syscall(SYS_utimes, "/tmp", late), -EINVAL);
  CHECK_EQ(syscall(SYS_utimes, "/tmp", negative), -EINVAL);
  // Only -1 means "leave alone"; -2 is a bad id.
  CHECK_EQ(chown("/tmp", -2, 0), -EINVAL);
  CHECK_EQ(syscall(SYS_fchmod, 99, 0), -EBADF);
}

TEST("directories are read in both formats, and a reader keeps its place while they change") {
  Scratch scratch;
  make_file("abc");
  const Fd directory = open(".", O_RDONLY);
  Words<16> narrow;
  // In the wider format "." and ".." take 24 bytes each, so a third entry would pass 64. In the
  // narrow one they take 12 and 16, which gives 28, and "abc" is left for the next call.
  REQUIRE_EQ(syscall(SYS_getdents, directory.fd, narrow.word, 64), 28);  // what fits in the wider format
  REQUIRE_EQ(syscall(SYS_getdents, directory.fd, narrow.word, 64), 16);
  // Inode number, offset, then the record length 16 in the upper half of the third word, followed
  // by the name and its terminator.
  const uint32_t entry[] = {static_cast<uint32_t>(status_of("abc").st_ino), 3, 0x00106162, 0x63000000};
  CHECK(memcmp(narrow.word, entry, sizeof entry) == 0);
  CHECK_EQ(syscall(SYS_getdents, directory.fd, narrow.word, 64), 0);
  // The shortest entry, for ".", takes 24 bytes. A buffer too small for the next entry is an
  // error, as 0 would mean the end.
  CHECK_EQ(syscall(SYS_getdents64, directory.fd, narrow.word, 23), -EINVAL);
  CHECK_EQ(syscall(SYS_getdents64, Fd{open("abc", O_RDONLY)}.fd, narrow.word, 64), -ENOTDIR);

  char name[8];
  for (int i = 0; i < 300; i++) make_file((snprintf(name, sizeof name, "%d", i), name));
  int removed = 0;
  // Continues on the descriptor that has already met the end, and finds the new files. Room for
  // one entry per call means that each file is removed before the next is read; a reader that lost
  // its place would skip some and the count would fall short of 300.
  for (dirent64 one; syscall(SYS_getdents64, directory.fd, &one, sizeof one) > 0;) {
    removed += unlink(reinterpret_cast<char*>(&one) + offsetof(dirent64, d_name)) == 0;
  }
  CHECK_EQ(removed, 300);
}

TEST("the three records of a file system agree") {
  Scratch scratch{"size=1m,nosuid"};
  statvfs64 large;
  statvfs32 small;
  statfs old;
  REQUIRE_EQ(syscall(SYS_statvfs64, ".", &large) | syscall(SYS_statvfs, ".", &small), 0);
  REQUIRE_EQ(syscall(SYS_fstatfs, Fd{open(".", O_RDONLY)}.fd, &old, sizeof old, 0), 0);
  // The same megabyte in two units: 256 blocks of 4096, and 2048 blocks of 512 in the old record.
  CHECK(large.f_blocks == 256 && small.f_blocks == 256 && old.f_blocks == 2048 && old.f_frsize == 0);
  CHECK_EQ(small.f_flag, StatvfsFlags::no_setuid | StatvfsFlags::no_truncation);
  CHECK_EQ(small.f_fsid, status_of(".").st_dev);

  char type[FSTYPE_NAME_SIZE];
  // The old record names its type by an index, which must lead to the name that the large record
  // holds.
  CHECK_EQ(syscall(SYS_sysfs, SysfsCommand::name_of_index, old.f_fstyp, type), 0);
  CHECK_TEXT(type, large.f_basetype);
  CHECK_EQ(syscall(SYS_sysfs, SysfsCommand::type_count), 30);
  // One more than the count of types.
  CHECK_EQ(syscall(SYS_sysfs, SysfsCommand::name_of_index, 31, type), -EINVAL);
  CHECK_EQ(syscall(SYS_statfs, ".", &old, 41, 0), -EINVAL);
}

TEST("pathconf, the list made from a mode, and the ioctls that need no file system") {
  Scratch scratch;
  make_file("file", "0123456789", 0751);
  // Each pair is the selector and the answer expected for it, where a negative answer is an error.
  const int answers[][2] = {{1, 32767},    {4, 255}, {5, 1024}, {7, 1},       {10, 1},
                            {11, -EINVAL}, {12, 1},  {100, 0},  {99, -EINVAL}};
  for (const auto& [name, value] : answers) CHECK_EQ(syscall(SYS_pathconf, "file", name), value);

  Words<12> entries;
  CHECK_EQ(syscall(SYS_acl, "file", AclCommand::count, 0, nullptr), 4);
  // Room for 3 of the 4 entries fails outright, and no shortened list is given.
  CHECK_EQ(syscall(SYS_acl, "file", AclCommand::get, 3, entries.word), -ENOSPC);
  CHECK_EQ(syscall(SYS_acl, "file", AclCommand::get, 4, entries.word), 4);
  // The digits of the mode 0751 are the permissions of the first, second and fourth entries, and
  // the third has 0777. Each entry is a type, an id and the permissions shifted up by 16.
  const uint32_t sorted[] = {0x1, 0, 7 << 16, 0x4, 0, 5 << 16, 0x10, ~0u, 0777 << 16, 0x20, ~0u, 1 << 16};
  CHECK(memcmp(entries.word, sorted, sizeof sorted) == 0);
  CHECK_EQ(syscall(SYS_acl, "file", AclCommand::set, 2, entries.word), -EINVAL);
  CHECK_EQ(syscall(SYS_acl, "file", AclCommand::set, 4, entries.word), -ENOSYS);
  // The list is examined before setting is refused as such: an inherited entry on something that
  // is no directory gives -ENOTDIR and not -ENOSYS.
  entries.word[0] |= raw(AclType::inherited);
  CHECK_EQ(syscall(SYS_acl, "file", AclCommand::set, 4, entries.word), -ENOTDIR);

  const Fd file = open("file", O_RDONLY);
  int word = 1;
  CHECK(ioctl(file, FIONBIO, &word) == 0 && fcntl(file, FcntlCommand::get_flags) == O_NDELAY);
  // Of 10 bytes, 6 are left after offset 4. Past the end the answer is 0 and not a negative
  // number.
  CHECK(lseek(file, 4, SEEK_SET) == 4 && ioctl(file, FIONREAD, &word) == 0 && word == 6);
  CHECK(lseek(file, 40, SEEK_SET) == 40 && ioctl(file, FIONREAD, &word) == 0 && word == 0);
  CHECK_EQ(syscall(SYS_gtty, file.fd, &word), -ENOTTY);
}

TEST("the answers that only an unusual file system gives") {
  char options[MOUNT_OPTIONS_MAX] = "xattr";
  REQUIRE_EQ(mount("oddfs", "", "/mnt", MountFlags::none, options), 0);
  statvfs32 small;
  Words<16> record;
  // The narrow statvfs answers with the largest 32-bit number where the older statfs below fails
  // with -EOVERFLOW.
  CHECK(syscall(SYS_statvfs, "/mnt", &small) == 0 && small.f_favail == UINT32_MAX);
  CHECK_EQ(syscall(SYS_statfs, "/mnt", record.word, 40, 0), -EOVERFLOW);
  CHECK_EQ(syscall(SYS_getdents, Fd{open("/mnt", O_RDONLY)}.fd, record.word, 64), -EOVERFLOW);
  CHECK_EQ(syscall(SYS_acl, "/mnt/stuck", AclCommand::get, 4, record.word), -EIO);
  {
    // The descriptors of this block close at its end, so that no open file keeps the file system
    // busy at the unmount.
    const Fd stuck = open("/mnt/stuck", O_WRONLY);
    const sendfilevec piece{SENDFILE_FROM_MEMORY, 0, reinterpret_cast<int32_t>(options), 1};
    CHECK_EQ(syscall(SYS_sendfilev, 0, stuck.fd, &piece, 1, record.word), -EAGAIN);
    CHECK_EQ(syscall(SYS_sendfilev, 0, Fd{open("/mnt/socket", O_WRONLY)}.fd, &piece, 1, record.word), -ENOTCONN);
    // A failed open would hand close a negative number, so this one check covers both calls.
    CHECK_EQ(close(syscall(SYS_fsat, AtCall::open, stuck.fd, "attribute", O_RDONLY | O_ATTRIBUTE)), 0);

    // This name stands for descriptor 20: the open fails while that is closed, and afterwards
    // gives a second descriptor for the same open file. Moving one to offset 7 therefore moves the
    // other.
    CHECK_EQ(open("/mnt/again", O_RDONLY), -EBADF);
    const Fd original = dup2(Fd{open("/etc/system", O_RDONLY)}, 20);
    const Fd twin = open("/mnt/again", O_RDONLY);
    // The twin gets the lowest free number, which shows that the failed open above kept none.
    CHECK(twin == stuck + 1 && lseek(twin, 7, SEEK_SET) == 7 && lseek(original, 0, SEEK_CUR) == 7);
  }
  CHECK_EQ(umount("/mnt"), 0);
}
