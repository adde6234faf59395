// A mixed load on the machine's disk. It prints the size and checksum of the files that it leaves, for the host to
// check.
#include <tests/user/files/support.h>
#include <user/lib/memory.h>

namespace {

// Puts a mounted ext2 disk under random load and compares it with a model in memory. Each of four
// processes applies its changes both to its own files and to their modelled contents, and in
// between disturbs a directory that all of them share. The cases depend on their order: the first
// mounts the disk and enters it, the later ones use relative names, and the last unmounts it.
constexpr size_t PAGE = 4096;
constexpr size_t LARGEST = 40 * PAGE;  // well past the direct pointers
constexpr int FILES = 3;

// For "a", low becomes 1 + 97 = 98 and high 0 + 98 = 98, giving 0x620062. No bytes give 1.
uint32_t adler32(const char* data, size_t length) {
  uint32_t low = 1, high = 0;
  for (size_t i = 0; i < length; i++) {
    low = (low + static_cast<uint8_t>(data[i])) % 65521;
    high = (high + low) % 65521;
  }
  return high << 16 | low;
}

// A file, and what should be in it.
struct Modelled {
  void change(Random& random, const char* other_name) {
    const Fd file = open(name, O_RDWR | O_CREAT);
    const size_t offset = random.below(LARGEST);
    // At least 1 and at most 30,000, and never past LARGEST, so the model's array cannot overflow.
    const size_t length = 1 + random.below(LARGEST - offset < 30000 ? LARGEST - offset : 30000);
    switch (random.below(8)) {
      case 0:
        CHECK_EQ(ftruncate(file, size = offset), 0);
        // Bytes of the model past size stay zero. A later write beyond the end, or a truncation
        // that lengthens the file, then leaves the zeros that a hole reads as.
        memset(data + size, 0, LARGEST - size);
        break;
      case 1:
      case 2: store(file, offset, length, random.below(256)); break;
      case 3:
        // The new name holds the worker and the round, so it is not in use yet.
        CHECK_EQ(rename(name, other_name), 0);
        strcpy(name, other_name);
        break;
      case 4:
        if (random.below(8) == 0) CHECK_EQ(fsync(file), 0);
        verify();
        break;
      default:
        memset(data + offset, random.below(256), length);
        CHECK_EQ(pwrite(file, data + offset, length, offset), length);
        if (offset + length > size) size = offset + length;
    }
  }

  void store(int fd, size_t offset, size_t length, char byte) {
    char* const mapped = reinterpret_cast<char*>(mmap(nullptr, LARGEST, Prot::read_write, MapFlags::shared, fd));
    // Stops at size, because touching a mapped page wholly past the end of the file is a fault.
    // Each byte is compared before it is changed, so the mapping must show what earlier writes
    // left.
    for (size_t i = offset; i < offset + length && i < size; i += 1000) {
      CHECK_EQ(mapped[i], data[i]);
      mapped[i] = data[i] = byte;
    }
    // The fill byte also picks the sync: 8 invalidates, 12 syncs asynchronously, and 9 does
    // neither.
    if (byte % 4 == 0) memcntl(mapped, LARGEST, MC_SYNC, byte % 8 == 0 ? MemSync::invalidate : MemSync::async);
    munmap(mapped, LARGEST);
  }

  void verify() const {
    static char seen[LARGEST];
    // Asks for LARGEST bytes rather than size, so that a file that is too long is noticed too.
    CHECK_EQ(pread(Fd{open(name, O_RDONLY)}, seen, LARGEST, 0), size, name);
    CHECK(memcmp(seen, data, size) == 0, name);
  }

  char name[32];
  size_t size;
  char data[LARGEST];
};

// Names that every worker fights over.
void meddle(Random& random) {
  // The names nest, so x/a may be a file, a directory or missing when another worker needs it as a
  // parent. Renaming can also try to move x/a below itself. Results go unchecked because they
  // depend on the other workers.
  static const char* const names[] = {"x/a", "x/b", "x/a/a", "x/a/b", "x/b/a", "x/a/b/a"};
  const char* const name = names[random.below(6)];
  switch (random.below(7)) {
    case 0: mkdir(name); break;
    case 1: rmdir(name); break;
    case 2: unlink(name); break;
    case 3: pwrite(Fd{open(name, O_RDWR | O_CREAT | O_TRUNC)}, "x", 1, random.below(LARGEST)); break;
    case 4: link(name, names[random.below(6)]); break;
    default: rename(name, names[random.below(6)]);
  }
}

void work(int who) {
  static Modelled files[FILES];
  Random random{static_cast<uint32_t>(who)};
  for (int i = 0; i < FILES; i++) snprintf(files[i].name, sizeof files[i].name, "d0/first%d.%d", who, i);
  for (int round = 0; round < 150; round++) {
    char name[32];
    snprintf(name, sizeof name, "d%d/file%d.%d", random.below(2), who, round);
    files[random.below(FILES)].change(random, name);
    meddle(random);
  }
  for (const Modelled& file : files) {
    file.verify();
    test_note("file %s %d %x", file.name, file.size, adler32(file.data, file.size));
  }
}

// The result lies in one static buffer, which the next call overwrites.
const char* long_name(int number) {
  static char name[MAXNAMELEN + 8];
  snprintf(name, sizeof name, "many/%0200d", number);
  return name;
}

void mount_disk() {
  CHECK_EQ(mount("ext2", "/dev/disk0", "/mnt"), 0);
  chdir("/mnt");
}

void unmount_disk() {
  // A working directory on the disk would keep it busy.
  chdir("/");
  CHECK_EQ(umount("/dev/disk0"), 0);
}

}  // namespace

TEST("what the host put there can be read, through short and long links") {
  mount_disk();
  CHECK_EQ(mount("ext2", "/dev/disk0", "/tmp"), -EBUSY);
  CHECK_EQ(status_of("given/short").st_ino, status_of("given/long").st_ino);
  const Fd file = open("given/long", O_RDONLY);
  static uint8_t data[50'000];
  for (int done = 0; done < 5'000'000; done += sizeof data) {
    REQUIRE_EQ(read(file, data, sizeof data), sizeof data);
    // The pattern repeats every 251 bytes, which does not divide a block size, so misplaced blocks
    // show up: byte 50,000 must be 51.
    for (size_t i = 0; i < sizeof data; i += 97) REQUIRE_EQ(data[i], (done + i) % 251);
  }
  CHECK_EQ(umount("/mnt"), -EBUSY);
}

TEST("four processes write, map, truncate and rename") {
  for (const char* directory : {"d0", "d1", "x"}) mkdir(directory);
  pid_t workers[4];
  for (int who = 0; who < 4; who++) workers[who] = spawn([=] { work(who); });
  for (const pid_t worker : workers) CHECK_EQ(wait_for(worker), 0);
}

TEST("on a small machine, a file larger than memory is written and read back") {
  static uint32_t block[16 * 1024];
  constexpr uint32_t BLOCKS = 560;
  if (access("/short_of_memory", F_OK) != 0) return;
  const Fd file = open("large", O_RDWR | O_CREAT);
  // The open descriptor keeps the file alive, and its space is released after the close.
  unlink("large");
  // The first word of each 64 KiB block is both the loop counter and the block's number; 560
  // blocks make 35 MiB.
  for (block[0] = 0; block[0] < BLOCKS; block[0]++) REQUIRE_EQ(write(file, block, sizeof block), sizeof block);
  for (uint32_t i = 0; i < BLOCKS; i++) REQUIRE(pread(file, block, 4, i * sizeof block) == 4 && block[0] == i);
}

TEST("every kind of file, a deep sparse one and a large directory come back after an unmount") {
  // With 4096-byte blocks these reach a direct pointer, the indirect block, the double indirect
  // one and, for the last two, the triple one, which begins a little above 4 GiB.
  const offset_t places[] = {0, 13 * PAGE, 2000 * PAGE, offset_t{5} << 30, offset_t{900} << 30};
  {
    const Fd sparse = open("sparse", O_RDWR | O_CREAT | O_LARGEFILE);
    for (const offset_t& place : places) CHECK_EQ(pwrite(sparse, &place, sizeof place, place), sizeof place);
    // Ends the file one byte before the last place, so only the first four are read back.
    CHECK_EQ(ftruncate(sparse, places[4] - 1), 0);
    const Fd program = open("echo", O_WRONLY | O_CREAT, 0755);
    const sendfilevec whole{open("/bin/echo", O_RDONLY), 0, 0, static_cast<uint32_t>(status_of("/bin/echo").st_size)};
    uint32_t sent;
    syscall(SYS_sendfilev, 0, program.fd, &whole, 1, &sent);
  }
  // Major 300 does not fit in 8 bits nor minor 70000 in 16, so the number must be stored in a wide
  // form. The owner and group below exceed 16 bits likewise.
  const dev_t wide = 300 << 18 | 70000;
  CHECK_EQ(mknod("null", S_IFCHR | 0666, status_of("/dev/null").st_rdev) | mknod("wide", S_IFBLK | 0600, wide), 0);
  // The link's target has 205 characters, too many to be kept in the inode, so it takes a block.
  CHECK_EQ(mknod("fifo", S_IFIFO | 0600) | chown("fifo", 70000, 80000) | symlink(long_name(0), "slow") | mkdir("many"),
           0);
  for (int i = 0; i < 300; i++) make_file(long_name(i));
  for (int i = 1; i < 300; i += 2) CHECK_EQ(unlink(long_name(i)), 0);
  unmount_disk();

  mount_disk();
  const Fd sparse = open("sparse", O_RDONLY | O_LARGEFILE);
  for (int i = 0; i < 4; i++) {
    // Starts as -1, so the zero after each record must really be read.
    offset_t seen[2] = {-1, -1};
    CHECK(pread(sparse, seen, sizeof seen, places[i]) == sizeof seen && seen[0] == places[i] && seen[1] == 0);
  }
  CHECK(status_of("wide").st_rdev == wide && status_of("fifo").st_gid == 80000 && try_open("null", O_WRONLY) == 0);
  CHECK_EQ(status_of("slow").st_ino, status_of(long_name(0)).st_ino);
  const Fd directory = open("many", O_RDONLY);
  int entries = 0;
  // The 256-byte buffer has room for one of the long names but not two, so each call counts one
  // entry.
  for (uint64_t record[32]; syscall(SYS_getdents64, directory.fd, record, sizeof record) > 0;) entries++;
  CHECK_EQ(entries, 150 + 1);  // the dots come together
  apart([] {
    const char* const arguments[] = {"echo", "# run from the disk", nullptr};
    // execve returns only when it fails, and its error becomes the exit status.
    exit(-execve("echo", arguments));
  });
}

TEST("the disk unmounts") { unmount_disk(); }
