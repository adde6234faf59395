// ext2 on a small disk in memory, which starts each case as a copy of /image.
#include <tests/user/files/support.h>
#include <user/lib/memory.h>

namespace {

// Drives ext2 through a RAM disk whose contents and failures the cases control. Creating a Disk
// reads /image into a shared buffer and writes that through the character node; attach then mounts
// the block node of the same device. A case changes the buffer and loads it again, or switches
// faults on, and compares the results of ordinary file calls. Each case has to leave /mnt
// unmounted for the next one.
constexpr size_t BLOCK = 4096;
char image[256 * BLOCK];
char data[30 * BLOCK];

struct Disk {
  Disk() {
    mknod("/tmp/disk", S_IFBLK | 0600, RAMDISK);
    set({});
    read(Fd{open("/image", O_RDONLY)}, image, sizeof image);
    load();
  }
  void load() const { CHECK_EQ(pwrite(raw, image, sizeof image, 0), sizeof image); }
  void set(const RamdiskControl& control) const { ioctl(raw, RAMDISK_SET, &control); }
  static int attach(MountFlags flags = MountFlags::none) { return mount("ext2", "/tmp/disk", "/mnt", flags); }

  // Initialised before the constructor's body runs, which needs it for set and load. The comma
  // makes the node before opening it.
  const Fd raw = (mknod("/tmp/raw", S_IFCHR | 0600, RAMDISK), open("/tmp/raw", O_RDWR));
};

statvfs64 room() {
  statvfs64 status{};
  syscall(SYS_statvfs64, "/mnt", &status);
  return status;
}

// Every kind of operation, whatever its result.
void exercise() {
  // Damage can turn any of these names into a FIFO, and O_NONBLOCK keeps an open from waiting for
  // its other end.
  read(Fd{open("/mnt/link/file", O_RDONLY | O_NONBLOCK)}, data, sizeof data);
  syscall(SYS_getdents64, Fd{open("/mnt/dir", O_RDONLY | O_NONBLOCK)}.fd, data, sizeof data);
  // Fourteen blocks go past the twelve direct pointers, so an indirect block is needed too. The
  // truncation below ends at 53,249 bytes, one byte into the fourteenth block.
  write(Fd{open("/mnt/dir/sub/new", O_WRONLY | O_CREAT | O_NONBLOCK)}, data, 14 * BLOCK);
  ftruncate(Fd{open("/mnt/dir/file", O_RDWR | O_LARGEFILE | O_NONBLOCK)}, 13 * BLOCK + 1);
  mkdir("/mnt/made");
  rename("/mnt/made", "/mnt/dir/sub/made");
  rename("/mnt/dir/sub", "/mnt/lost+found");
  for (const char* path : {"/mnt/dir/file", "/mnt/link"}) unlink(path);
  rmdir("/mnt/dir");
}

}  // namespace

TEST("running out of blocks or inodes is ENOSPC, and removing the files gives all of them back") {
  Disk disk;
  REQUIRE_EQ(disk.attach(), 0);
  const statvfs64 before = room();
  int result;
  for (const Fd filler = open("/mnt/filler", O_WRONLY | O_CREAT); (result = write(filler, data, sizeof data)) > 0;)
    continue;
  CHECK(result == -ENOSPC && room().f_bfree == 0 && mkdir("/mnt/full") == -ENOSPC);

  char name[16];
  // Empty files use up inodes without needing data blocks, of which none are left.
  int made = 0;
  while (snprintf(name, sizeof name, "/mnt/%d", made), (result = try_open(name, O_WRONLY | O_CREAT)) == 0) made++;
  CHECK(result == -ENOSPC && room().f_ffree == 0);
  while (made-- != 0) unlink((snprintf(name, sizeof name, "/mnt/%d", made), name));
  unlink("/mnt/filler");
  // A file is freed at its last release, which may be the flush daemon's, still writing it: unmounting waits for that.
  REQUIRE_EQ(umount("/mnt") | disk.attach(), 0);
  CHECK(room().f_bfree == before.f_bfree && room().f_ffree == before.f_ffree);
  CHECK_EQ(umount("/mnt"), 0);
}

TEST("a failed write is reported, and its data is kept until a write succeeds") {
  Disk disk;
  REQUIRE_EQ(disk.attach(), 0);
  memset(data, 'k', sizeof data);
  {
    const Fd file = open("/mnt/dir/kept", O_WRONLY | O_CREAT);
    disk.set({.fail_writes = true, .last_bad = INT_MAX});
    // The write only reaches memory and so succeeds; fsync meets the error. The second fsync must
    // fail as well, which shows that the first did not drop the data.
    CHECK_EQ(write(file, data, sizeof data), sizeof data);
    CHECK_EQ(fsync(file), -EIO);
    CHECK_EQ(fsync(file), -EIO);
    CHECK_EQ(write(Fd{open("/mnt/synchronous", O_WRONLY | O_CREAT | O_SYNC)}, data, 1), -EIO);
  }
  // The failed unmount leaves the disk mounted with its data, so it can be unmounted again once
  // writes work.
  CHECK_EQ(umount("/mnt"), -EIO);
  disk.set({});
  REQUIRE_EQ(umount("/mnt") | disk.attach(MountFlags::read_only), 0);

  // Cleared so that the 'k' found below must have come from the disk.
  memset(data, 0, sizeof data);
  CHECK(read(Fd{open("/mnt/dir/kept", O_RDONLY)}, data, sizeof data) == sizeof data && data[sizeof data - 1] == 'k');
  CHECK_EQ(unlink("/mnt/dir/kept"), -EROFS);
  CHECK_EQ(umount("/mnt"), 0);
}

TEST("a failed read is EIO, for as long as it fails") {
  Disk disk;
  REQUIRE_EQ(disk.attach(), 0);
  {
    // Opened before reads fail, since looking up the path may need the disk.
    const Fd file = open("/mnt/dir/file", O_RDWR);
    disk.set({.fail_reads = true, .last_bad = INT_MAX});
    CHECK_EQ(read(file, data, 1), -EIO);
    // Even a write of one byte has to read the block first, to keep the rest of it.
    CHECK_EQ(write(file, data, 1), -EIO);
    CHECK_EQ(access("/mnt/dir/sub/x", F_OK), -EIO);
    disk.set({});
    CHECK(read(file, data, sizeof data) == 100'000 && data[0] == 'f');
  }
  CHECK_EQ(umount("/mnt"), 0);
}

TEST("another layout, or a feature, is refused") {
  Disk disk;
  // Each pair is an offset from byte 1024, where the superblock starts, and the byte to put there.
  // The last offset, 3072, lands on byte 4096, the start of the second block. Bytes are changed
  // one at a time and put back, so each refusal has a single cause.
  const int changes[][2] = {{56, 0x54}, {24, 0},  {92, 0x4},  {96, 0x2},
                            {100, 0x3}, {7, 0x1}, {88, 0x81}, {BLOCK - 1024, 0}};
  for (const auto& [offset, value] : changes) {
    const char old = image[1024 + offset];
    image[1024 + offset] = value;
    disk.load();
    CHECK_EQ(disk.attach(), -EINVAL);
    image[1024 + offset] = old;
  }
  CHECK_EQ(mount("ext2", "/tmp/raw", "/mnt"), -ENOTBLK);
}

TEST("whatever is damaged, every call returns and the disk unmounts") {
  Disk disk;
  // Damage goes where the bytes mean something: near those that are neither zero, filling nor a file's data.
  static uint32_t targets[4096];
  uint32_t count = 0;
  for (uint32_t at = 0; at < sizeof image && count < 4096; at++) {
    if (image[at] != 0 && image[at] != 'f' && image[at] != '\xff') targets[count++] = at;
  }
  Random random{9};
  static char sound[sizeof image];
  memcpy(sound, image, sizeof image);
  for (int round = 0; round < 100; round++) {
    for (int hits = 1 + random.below(6); hits != 0; hits--) {
      // One hit in three may land up to seven bytes further on, which reaches zero bytes that the
      // targets leave out.
      const uint32_t at = targets[random.below(count)] + (random.below(3) == 0 ? random.below(8) : 0);
      // Half of the values are below 64, so they can pass for block numbers on a disk of 256
      // blocks.
      image[at] = random.below(2) != 0 ? random.below(64) : random.below(256);
    }
    disk.load();
    // Restored at once, so that damage does not add up over the rounds.
    memcpy(image, sound, sizeof image);
    // Refusing the mount is a fair answer to damage; there is then nothing to unmount.
    if (disk.attach() != 0) continue;
    exercise();
    REQUIRE_EQ(umount("/mnt"), 0);
  }
}
