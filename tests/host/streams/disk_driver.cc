// The guest's half of disk_driver.py. Each word of a disk starts as its own offset, and is to end up inverted.
#include <tests/check.h>
#include <tests/fixtures/files/files.h>
#include <user/lib/base.h>
#include <user/lib/signals.h>

namespace {

constexpr off_t LARGE_DISK = 4 << 20;
// 129 sectors, so the disk does not end on a 4096-byte boundary, and it divides into three parts
// of 43 sectors.
constexpr off_t SMALL_DISK = 64 * 1024 + 512;
constexpr size_t SECTOR = 512;

// 163840 bytes. The largest transfer is 300 sectors, 153600 bytes, placed 300 words into the
// array, and ends at 154800.
uint32_t memory[40 * 1024];

// Inverts a stretch that has not been inverted before: word 3 at offset 512 must read 524. A
// second pass over the same stretch would fail here.
void invert(int fd, off_t offset, size_t size, uint32_t* words) {
  lseek(fd, offset, SEEK_SET);
  REQUIRE_EQ(read(fd, words, size), size);
  for (size_t i = 0; i < size / 4; i++) {
    REQUIRE_EQ(words[i], offset + i * 4);
    words[i] = ~words[i];
  }
  lseek(fd, offset, SEEK_SET);
  CHECK_EQ(write(fd, words, size), size);
}

}  // namespace

TEST("the edges of a disk are respected") {
  CHECK_EQ(open("/dev/rdisk2", O_RDONLY), -ENXIO);
  const int fd = open("/dev/rdisk1", O_RDWR);
  CHECK_EQ(read(fd, memory, 100), -EINVAL);
  CHECK_EQ(read(fd, nullptr, SECTOR), -EFAULT);
  lseek(fd, 100, SEEK_SET);
  CHECK_EQ(read(fd, memory, SECTOR), -EINVAL);
  lseek(fd, SMALL_DISK - SECTOR, SEEK_SET);
  CHECK_EQ(read(fd, memory, 8 * SECTOR), SECTOR);
  CHECK_EQ(read(fd, memory, SECTOR), 0);
  // The only write in this test lies past the end, so the contents that the later tests rely on
  // are unchanged.
  CHECK_EQ(write(fd, memory, SECTOR), -ENOSPC);
  close(fd);
}

TEST("transfers can be started together and collected later") {
  constexpr int COUNT = 4;
  constexpr size_t WORDS = 2048;
  set_disposition(SIGPOLL, SIG_IGN);
  const int fd = open("/dev/rdisk0", O_RDWR);
  const auto offset_of = [](int piece) { return (COUNT - piece) * 100 * SECTOR; };  // against the elevator
  const auto transfer = [&](bool writing) {
    // Requests and results live here until all transfers have been reaped, and the results are
    // read only after that.
    AsyncRequest requests[COUNT];
    AsyncResult results[COUNT];
    for (int i = 0; i < COUNT; i++) {
      requests[i] = {fd, writing, false, memory + i * WORDS, WORDS * 4, offset_of(i), 0, &results[i]};
    }
    REQUIRE_EQ(syscall(SYS_fsprobe, Probe::submit, requests, COUNT, 0), 0);
    for (int i = 0; i < COUNT; i++) CHECK_EQ(syscall(SYS_fsprobe, Probe::reap), 0);
    for (const AsyncResult& result : results) CHECK(result.count == WORDS * 4 && result.error == 0);
  };

  // Inverted twice, the words are as the next case expects them.
  for (const uint32_t salt : {0u, ~0u}) {
    transfer(false);
    for (size_t i = 0; i < COUNT * WORDS; i++) {
      // Word 2049 is the second of piece 1, which starts at 153600, so it should be 153604. On the
      // second pass the salt of all ones undoes the first inversion.
      REQUIRE_EQ(memory[i] ^ salt, offset_of(i / WORDS) + i % WORDS * 4);
      memory[i] = ~memory[i];
    }
    transfer(true);
  }
  close(fd);
}

TEST("four processes use the raw device, and a fifth the other disk's block device, at once") {
  constexpr off_t SHARE = LARGE_DISK / 4;
  pid_t children[4];
  for (int child = 0; child < 4; child++) {
    children[child] = spawn([child] {
      const int fd = open("/dev/rdisk0", O_RDWR);
      size_t sectors = 1;
      // The sizes run from 1 to 300 sectors in an order that depends on the child: child 0 goes 1,
      // 38, 207, and child 1 goes 1, 39.
      for (off_t done = 0; done < SHARE; sectors = (sectors * 37 + child) % 300 + 1) {
        const size_t size = sectors * SECTOR < size_t(SHARE - done) ? sectors * SECTOR : SHARE - done;
        // The buffer starts `sectors` words into the array, so its alignment varies with the size.
        invert(fd, child * SHARE + done, size, memory + sectors);
        done += size;
      }
    });
  }
  const int fd = open("/dev/disk1", O_RDWR);
  // Each part is 22016 bytes, five pages of 4096 and 1536 bytes more, so the second and third
  // parts start in the middle of a page.
  for (off_t offset = 0; offset < SMALL_DISK; offset += SMALL_DISK / 3) invert(fd, offset, SMALL_DISK / 3, memory);
  CHECK_EQ(close(fd), 0);
  for (const pid_t child : children) CHECK_EQ(wait_for(child), 0);
}
