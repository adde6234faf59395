// The buffer cache, at its smallest, over a disk in memory that can be slow and can fail.
#include <devices/driver.h>
#include <fs/fbuf.h>
#include <fs/specfs.h>
#include <kplt/kstat.h>
#include <modules/modctl.h>
#include <os/mem/kmem.h>
#include <os/time/clock.h>
#include <tests/kernel/threads.h>

#include "support.h"

namespace {

// These tests drive the buffer cache, file buffers, split transfers and disk sorting, mostly over
// a disk in memory whose errors and delays are set through `control`. A test that needs the disk
// builds a `Disk`, which opens the device, finds its control record and its bytes, and clears the
// record. Block n lies at sector n * SECTORS for the cache and at byte n * SIZE in `data`, so a
// test can compare what is cached with what has reached the disk. The destructor expects an
// unforced invalidation to succeed, so a test must not end with a write that cannot be completed.
constexpr size_t SIZE = 4096;
constexpr daddr_t SECTORS = SIZE / DEV_BSIZE;

RamdiskControl* control;

// The disk, open and behaving, with nothing cached.
struct Disk {
  Disk() {
    // The open is given the address of `vp` and may replace it, so the destructor closes and
    // releases whatever `vp` is afterwards.
    VERIFY(vp->v_op->vop_open(&vp, FileFlags::read | FileFlags::write, kcred) == 0);
    control = reinterpret_cast<RamdiskControl*>(modgetsymvalue("ramdisk_control", false));
    data = *reinterpret_cast<char**>(modgetsymvalue("ramdisk_data", false));
    *control = {};
  }
  ~Disk() {
    CHECK_EQ(bfinval(RAMDISK, false), 0);
    vp->v_op->vop_close(vp, FileFlags::read | FileFlags::write, 1, 0, kcred);
    vn_rele(vp);
  }
  // The byte may be changed by a transfer in another thread, so each call loads it afresh;
  // `flush_until` would otherwise be able to spin on an old value.
  char byte_of(int block) const { return read_once(data[block * SIZE]); }

  vnode_t* vp = makespecvp(RAMDISK, VBLK);
  char* data;
};

buf_t* read_block(int block) { return bread(RAMDISK, block * SECTORS, SIZE); }

// Nothing is read first, because the whole block is overwritten. The buffer comes back held, and
// the caller gives it up by writing or releasing it.
buf_t* filled(int block, char byte, BufFlags flags = BufFlags::none) {
  buf_t* const bp = getblk(RAMDISK, block * SECTORS, SIZE);
  memset(bp->b_un.b_addr, byte, SIZE);
  bp->b_flags |= flags;
  return bp;
}

// '!' stands for a failed read, while 0 is a genuine answer from a block that holds zeros. The
// buffer is released either way, or the next request for the block would find it held.
char cached_byte(int block) {
  buf_t* const bp = read_block(block);
  const char byte = geterror(bp) == 0 ? *bp->b_un.b_addr : '!';
  brelse(bp);
  return byte;
}

// Has the flush daemon make passes until `done`.
template <typename Done>
void flush_until(Done done) {
  while (!done()) cv_signal(&fsflush_cv), delay(2);
}

}  // namespace

TEST("a block is read once, but again after an error") {
  Disk disk;
  disk.data[SIZE] = 'a';
  // The operands run left to right, so the count is looked at after both reads, and 1 means that
  // the second was answered from the cache.
  CHECK(cached_byte(1) == 'a' && cached_byte(1) == 'a' && control->reads == 1);
  // While this thread holds the block, a second try gets null instead of waiting, and `bcheck`
  // reports a busy buffer unless told to overlook this one.
  buf_t* const bp = trygetblk(RAMDISK, SECTORS);
  CHECK(bp != nullptr && trygetblk(RAMDISK, SECTORS) == nullptr && bcheck(RAMDISK, nullptr) && !bcheck(RAMDISK, bp));
  brelse(bp);

  *control = {.fail_reads = true, .last_bad = INT_MAX};
  // A failed read must leave nothing behind, or the read after `fail_reads` is cleared would
  // repeat the error instead of going to the disk.
  CHECK(cached_byte(2) == '!' && !bio_incore(RAMDISK, 2 * SECTORS));
  control->fail_reads = false;
  CHECK_EQ(cached_byte(2), 0);
}

TEST("a failed write is kept if it may be retried, and invalidation drops it only by force") {
  Disk disk;
  *control = {.fail_writes = true, .last_bad = INT_MAX};
  // Without `retry_write` the failed contents are dropped, so the next read brings the old zero
  // from the disk.
  bwrite(filled(3, 'x'));
  CHECK_EQ(cached_byte(3), 0);
  // With `retry_write` the buffer stays as the one good copy, and an unforced invalidation reports
  // EIO instead of losing it.
  bwrite(filled(3, 'b', BufFlags::retry_write | BufFlags::async));
  CHECK_EQ(cached_byte(3), 'b');
  CHECK_EQ(bfinval(RAMDISK, false), EIO);

  control->fail_writes = false;
  blkflush(RAMDISK, 3 * SECTORS);
  CHECK_EQ(disk.byte_of(3), 'b');
  // The delayed write has not reached the disk, so forcing the invalidation discards 'c', and the
  // block is read back as 'b'.
  bdwrite(filled(3, 'c'));
  CHECK(bfinval(RAMDISK, true) == 0 && cached_byte(3) == 'b');

  control->delay_ticks = 2;
  buf_t* const bp = filled(4, 'd', BufFlags::async);
  bwrite2(bp);  // waits all the same
  CHECK_EQ(disk.byte_of(4), 'd');
  // `bwrite2` leaves the buffer with its caller, unlike `bwrite`, so it has to be released here.
  brelse(bp);
}

TEST("threads that count in many more blocks than fit lose no count") {
  Disk disk;
  constexpr int BLOCKS = 100, FIRST = 100, ROUNDS = 1500;
  in_parallel(6, [](int who) {
    uint32_t random = who / 2;  // pairs of them want the same blocks at about the same time
    for (int round = 0; round < ROUNDS; round++) {
      // Threads 0 and 1 both start from 0: the first value is 1013904223, shifted right by 8 it is
      // 3960563, and the block is 100 + 63 = 163. The shift drops the low bits, which repeat after
      // short periods in a generator of this kind.
      random = random * 1664525 + 1013904223;
      const int block = FIRST + (random >> 8) % BLOCKS;
      buf_t* const bp =
          round % 5 == 0 ? breada(RAMDISK, block * SECTORS, (block + 1) * SECTORS, SIZE) : read_block(block);
      // A plain increment is enough, because the buffer is held by this thread from the read until
      // the write that releases it.
      ++*reinterpret_cast<uint32_t*>(bp->b_un.b_addr);
      (round % 7 == 0 ? bawrite : bdwrite)(bp);
      // Each thread does this once in a hundred rounds, at its own turn: thread 3 flushes at round
      // 3, invalidates at 103 and flushes again at 203. An invalidation that dropped delayed
      // writes would show as a lower total.
      if (round % 100 == who) round % 200 < 100 ? bflush(RAMDISK) : binval(RAMDISK);
      if (round % 100 == 0) cv_signal(&fsflush_cv);
    }
  });
  // The totals are read straight from the disk, so delayed writes are pushed out first, and then
  // the busy buffers are waited for.
  bflush(RAMDISK);
  while (bcheck(RAMDISK, nullptr)) delay(1);
  uint32_t total = 0;
  int cached = 0;
  for (int block = FIRST; block < FIRST + BLOCKS; block++) {
    total += *reinterpret_cast<uint32_t*>(disk.data + block * SIZE);
    cached += bio_incore(RAMDISK, block * SECTORS);
  }
  CHECK_EQ(total, 6 * ROUNDS);
  // 80 KB is room for 20 blocks of 4096 bytes, far fewer than the 100 in use, so blocks must have
  // been evicted and read again.
  CHECK_LE(cached * SIZE, 80 * 1024);
}

TEST("the flush daemon writes a delayed write when it is old enough, and a modified page") {
  Disk disk;
  const clock_t start = lbolt;
  bdwrite(filled(5, 'e'));
  // The daemon is woken over and over, so the two seconds checked below come from the age the
  // write must reach, not from the daemon sleeping.
  flush_until([&] { return disk.byte_of(5) == 'e'; });
  CHECK_GE(ticks_since(start), 2 * hz);

  fbuf* piece;
  REQUIRE_EQ(fbread(common_specvp(disk.vp), 6 * SIZE, 1, S_WRITE, &piece), 0);
  *piece->fb_addr = 'f';
  fbdwrite(piece);
  flush_until([&] { return disk.byte_of(6) == 'f'; });
}

TEST("file buffers are written at once, or straight to another block, and report a failed read") {
  Disk disk;
  vnode_t* const vp = common_specvp(disk.vp);
  fbuf* piece;
  disk.data[8 * SIZE + 100] = 'x';
  // Only 10 bytes are asked for, yet the 'x' at byte 100 must be gone from the disk too: the rest
  // of the block is cleared with them.
  fbzero(vp, 8 * SIZE, 10, &piece);
  *piece->fb_addr = 'g';
  CHECK(fbwrite(piece) == 0 && disk.byte_of(8) == 'g' && disk.data[8 * SIZE + 100] == 0);
  REQUIRE_EQ(fbread(vp, 8 * SIZE, SIZE, S_READ, &piece), 0);
  CHECK(fbiwrite(piece, vp, 9, SIZE) == 0 && disk.byte_of(9) == 'g');

  *control = {.fail_reads = true, .last_bad = INT_MAX};
  CHECK_EQ(fbread(vp, 500 * SIZE, 1, S_READ, &piece), EIO);
}

TEST("a split transfer zeroes its holes, remembers a failed piece, and calls back once at the end") {
  Disk disk;
  // Without a delay both pieces are finished before `fdb_ioerrdone` is called; with 3 ticks they
  // can still be under way then. The callback must come once in either order.
  for (const int delay_ticks : {0, 3}) {
    *control = {.delay_ticks = delay_ticks, .fail_reads = true, .first_bad = 21 * SECTORS, .last_bad = 21 * SECTORS};
    disk.data[20 * SIZE] = 'h';
    KmemBuffer<char> memory{4 * SIZE};
    memset(memory.get(), '?', memory.bytes());
    volatile int calls = 0;
    fdbuffer_t* const fdb = fdb_addr_create(memory.get(), memory.bytes(), FdbFlags::zero_holes, nullptr, nullptr);
    fdb_set_iofunc(fdb, [](fdbuffer_t*, void* count, buf_t*) { ++*static_cast<int*>(count); }, const_cast<int*>(&calls),
                   {});
    // The holes are added last first, so the list cannot depend on their arriving by offset.
    fdb_add_hole(fdb, 3 * SIZE, SIZE);
    fdb_add_hole(fdb, SIZE, SIZE);
    for (const int piece : {0, 1}) {
      buf_t* const bp = fdb_iosetup(fdb, 2 * piece * SIZE, SIZE, disk.vp, BufFlags::read | BufFlags::async);
      bio_set_device(bp, RAMDISK);
      bp->_b_blkno = (20 + piece) * SECTORS;
      bdev_strategy(bp);
    }
    while (delay_ticks == 0 && read_once(fdb->fd_iodispatch) != 0) delay(1);
    // This says that no more pieces will be started, with no error of its own; the callback is
    // waited for only after it.
    fdb_ioerrdone(fdb, 0);
    while (calls == 0) delay(1);

    // The length is the good piece and the two holes, 3 * 4096 = 12288 bytes; the failed piece is
    // left out, and its memory keeps the '?' it was filled with.
    CHECK(fdb_get_error(fdb) == EIO && fdb_get_iolen(fdb) == 3 * SIZE && fdb_get_holes(fdb) == nullptr);
    CHECK(memory[0] == 'h' && memory[SIZE] == 0 && memory[2 * SIZE] == '?' && memory[4 * SIZE - 1] == 0 && calls == 1);
    fdb_free(fdb);
  }
}

TEST("disksort sweeps one way, and keeps equals in order of arrival") {
  static buf_t requests[8];
  const size_t cylinders[] = {50, 20, 70, 50, 10, 60, 20, 90};
  // The sweep starts at the first request, 50, and goes up through 50, 60, 70 and 90; the lower
  // ones wait for the next sweep, 10, 20, 20. Requests 0 and 3, and 1 and 6, are the equal pairs.
  const int order[] = {0, 3, 5, 2, 7, 4, 1, 6};
  diskhd queue{};
  for (int i = 0; i < 8; i++) {
    requests[i].b_resid = cylinders[i];
    disksort(&queue, &requests[i]);
  }
  const buf_t* bp = queue.av_forw;
  for (const int expected : order) CHECK_EQ(std::exchange(bp, bp->av_forw) - requests, expected);
  CHECK(bp == nullptr && queue.av_back == &requests[6]);
}
