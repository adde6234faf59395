// Reading, writing, seeking and sending; and memfs's pages under all of them.
#include <user/lib/memory.h>
#include <user/lib/signals.h>

#include "support.h"

namespace {

constexpr offset_t SMALL_MAX = INT32_MAX;
constexpr size_t PAGE = 4096;

int create(const char* path, int flags = 0) { return open(path, O_RDWR | O_CREAT | flags); }

// Reads at an offset without moving the descriptor's own, which later checks rely on. The text is
// empty after a failed read, and the next call overwrites it.
const char* text_of(int fd, offset_t offset = 0) {
  static char text[256];
  const ssize_t length = pread(fd, text, sizeof text - 1, offset);
  text[length > 0 ? length : 0] = '\0';
  return text;
}

// The length may exceed the file's: tests map the most they need once, and let the file grow and
// shrink beneath it.
char* map_shared(int fd, size_t length) {
  return reinterpret_cast<char*>(mmap(nullptr, length, Prot::read_write, MapFlags::shared, fd));
}

// The first argument tells the kernel which of the two layouts the pieces have, 0 for sendfilevec
// and 1 for ksendfilevec64.
template <typename Piece>
int send(int fd, const Piece* pieces, int count, uint32_t* sent) {
  return syscall(SYS_sendfilev, std::is_same_v<Piece, ksendfilevec64>, fd, pieces, count, sent);
}

// A piece from memory carries the text's address where a file's piece has its offset. The
// terminator is not sent.
sendfilevec from_memory(const char* text) {
  return {SENDFILE_FROM_MEMORY, 0, reinterpret_cast<int32_t>(text), strlen(text)};
}

}  // namespace

TEST("offsets around 2^31, with and without the large-file flag") {
  Scratch scratch;
  // Two opens of one file, of which only the second may go past 2^31 - 1.
  const Fd small = create("sparse");
  const Fd large = create("sparse", O_LARGEFILE);
  char byte;
  CHECK_EQ(lseek(small, SMALL_MAX - 2, SEEK_SET), SMALL_MAX - 2);
  // Only two of the four bytes fit below the limit. The file then ends exactly there, so a read by
  // the small descriptor gives 0 and a plain open still works.
  CHECK_EQ(write(small, "abcd", 4), 2);
  CHECK_EQ(write(small, "c", 1), -EFBIG);
  CHECK_EQ(read(small, &byte, 1), 0);
  CHECK_EQ(syscall(SYS_pwrite, small.fd, "c", 1, INT32_MAX), -EFBIG);
  CHECK_EQ(try_open("sparse", O_RDONLY), 0);

  // Now there is data past the limit, and the same read and open turn into -EOVERFLOW.
  CHECK_EQ(pwrite(large, "cdef", 4, SMALL_MAX), 4);
  CHECK_TEXT(text_of(large, SMALL_MAX - 2), "abcdef");
  CHECK_EQ(read(small, &byte, 1), -EOVERFLOW);
  CHECK_EQ(syscall(SYS_pread, small.fd, &byte, 1, INT32_MAX), -EOVERFLOW);
  CHECK_EQ(syscall(SYS_pread, small.fd, &byte, 1, -1), -EINVAL);
  CHECK_EQ(try_open("sparse", O_RDONLY), -EOVERFLOW);
  // Refused before the truncation, as the size checked below shows.
  CHECK_EQ(try_open("sparse", O_RDWR | O_CREAT | O_TRUNC), -EOVERFLOW);
  struct stat status;
  CHECK_EQ(syscall(SYS_stat, "sparse", &status), -EOVERFLOW);
  CHECK_EQ(status_of("sparse").st_size, SMALL_MAX + 4);
  // The six bytes lie on both sides of the page boundary at 2^31, so two pages of 8 blocks each
  // are in use.
  CHECK_EQ(status_of("sparse").st_blocks, 16);

  CHECK_EQ(lseek(small, 0, SEEK_END), -EOVERFLOW);
  CHECK_EQ(lseek(small, INT32_MIN, SEEK_SET), -EINVAL);
  CHECK_EQ(lseek(small, 0, 3), -EINVAL);
  CHECK_EQ(llseek(large, -1, SEEK_END), SMALL_MAX + 3);
  CHECK_EQ(llseek(large, INT64_MAX, SEEK_CUR), -EOVERFLOW);
  // One byte fits before the largest offset, so the write is cut from two to one.
  CHECK_EQ(pwrite(large, "xy", 2, INT64_MAX - 1), 1);
  set_disposition(SIGXFSZ, SIG_IGN);  // no file-size limit is higher than this
  CHECK_EQ(pwrite(large, "y", 1, INT64_MAX), -EFBIG);
  CHECK_EQ(lseek(small, 0, SEEK_SET) | fcntl(small, FcntlCommand::set_flags, O_APPEND), 0);
  // Appending starts at the file's end and not at the descriptor's offset 0, so it is past what
  // this descriptor may reach.
  CHECK_EQ(write(small, "z", 1), -EFBIG);
  set_disposition(SIGXFSZ, SIG_DFL);
}

TEST("the file-size limit cuts a write short, and then signals") {
  Scratch scratch;
  const int status = wait_for(spawn([] {
    const Fd file = create("limited");
    set_limit(RLIMIT_CORE, 0);
    set_limit(RLIMIT_FSIZE, 3);
    // The write that crosses the limit is cut to 3 bytes without a signal. The next one starts at
    // the limit, can write nothing, and ends the child.
    CHECK_EQ(write(file, "abcde", 5), 3);
    write(file, "d", 1);
  }));
  CHECK_EQ(ending_signal(status), SIGXFSZ);
  CHECK_EQ(status_of("limited").st_size, 3);
}

TEST("vectors, bad buffers and wrong modes") {
  Scratch scratch;
  const Fd file = create("file");
  char first[4] = {}, second[4] = {};
  const iovec out[] = {{const_cast<char*>("abc"), 3}, {nullptr, 0}, {const_cast<char*>("def"), 3}};
  // The third buffer is never touched in the first read, because the file's 6 bytes fill the first
  // two.
  const iovec in[] = {{first, 3}, {second, 3}, {BAD_ADDRESS, 3}};
  // Each length is allowed, but their sum is one more than INT32_MAX.
  const iovec too_much[] = {{first, INT32_MAX}, {second, 1}};
  const iovec negative[] = {{first, -1}};
  CHECK_EQ(syscall(SYS_writev, file.fd, out, 3), 6);
  CHECK_EQ(lseek(file, 0, SEEK_SET), 0);
  CHECK_EQ(syscall(SYS_readv, file.fd, in, 3), 6);
  CHECK_TEXT(second, "def");
  CHECK_EQ(lseek(file, 0, SEEK_SET), 0);
  // Starts with the second buffer, which is filled before the bad one fails. The call reports the
  // error and not the 3 bytes.
  CHECK_EQ(syscall(SYS_readv, file.fd, in + 1, 2), -EFAULT);
  CHECK_TEXT(second, "abc");
  CHECK_EQ(syscall(SYS_readv, file.fd, in, 17), -EINVAL);
  CHECK_EQ(syscall(SYS_readv, file.fd, too_much, 2), -EINVAL);
  CHECK_EQ(syscall(SYS_readv, file.fd, negative, 1), -EINVAL);
  CHECK_EQ(pwrite(file, reinterpret_cast<char*>(0xf0004000), 8, 100), -EFAULT);
  // The write at offset 100 failed, so the file must not have grown towards it.
  CHECK_EQ(status_of("file").st_size, 6);
  CHECK_EQ(read(file, first, -1), -EINVAL);
  CHECK_EQ(write(Fd{open("file", O_RDONLY)}, "x", 1), -EBADF);

  int ends[2];
  pipe(ends);
  CHECK_EQ(pread(Fd{ends[0]}, first, 1, 0), -ESPIPE);
  close(ends[1]);
  const Fd device = open("/dev/zero", O_RDONLY);
  lseek(device, INT32_MIN, SEEK_SET);
  // A device takes the 32-bit offset as unsigned, so INT32_MIN becomes 2^31. The same seek on a
  // file is -EINVAL.
  CHECK_EQ(llseek(device, 0, SEEK_CUR), SMALL_MAX + 1);
}

TEST("writes, stores through a mapping and truncations agree with a model") {
  Scratch scratch;
  // Beyond size the model is all zeros. A write past the end leaves a gap that must read as zeros,
  // and the model has them there already.
  constexpr size_t MOST = 6 * PAGE;
  static char model[MOST], data[MOST];
  const Fd file = create("file");
  char* const mapped = map_shared(file, MOST);
  size_t size = 0;
  // The seed is fixed, so a failure comes back in the same round.
  Random random{7};
  for (int round = 0; round < 1500; round++) {
    const size_t offset = random.below(MOST);
    // Offset and length never pass MOST: at offset 24570 of 24576 the length is 1 to 6.
    const size_t length = 1 + random.below(MOST - offset < 5000 ? MOST - offset : 5000);
    switch (random.below(4)) {
      case 0:
        memset(model + offset, round, length);
        REQUIRE_EQ(pwrite(file, model + offset, length, offset), length);
        if (offset + length > size) size = offset + length;
        break;
      case 1:
        REQUIRE_EQ(ftruncate(file, size = offset), 0);
        memset(model + size, 0, MOST - size);
        break;
      default:  // a store beyond the end, in the last page, must never become part of the file
        // Stores only into pages that the file reaches, as others would raise SIGBUS. With a size
        // of 5000, offsets up to 8191 are allowed, but only those below 5000 change the model.
        if (offset / PAGE * PAGE < size) mapped[offset] = round;
        if (offset < size) model[offset] = round;
    }
    REQUIRE_EQ(pread(file, data, MOST, 0), size);
    REQUIRE(memcmp(data, model, size) == 0 && memcmp(mapped, model, size) == 0);
  }
  munmap(mapped, MOST);
}

TEST("a truncation clears the rest of its last page and drops the pages after it") {
  Scratch scratch;
  constexpr size_t PAGES = 3;
  static char full[PAGES * PAGE], got[PAGES * PAGE];
  memset(full, 0x5a, sizeof full);
  // Sizes just before, on and after page boundaries, where a truncation could clear or drop one
  // page too many or too few.
  for (const size_t size : {size_t{1}, size_t{100}, PAGE - 1, PAGE, PAGE + 7, 2 * PAGE, 3 * PAGE - 1}) {
    char label[32];
    snprintf(label, sizeof label, "to %u", unsigned(size));
    const Fd file = create("file", O_TRUNC);
    REQUIRE_EQ(write(file, full, sizeof full), sizeof full);
    char* const mapped = map_shared(file, sizeof full);
    REQUIRE_EQ(ftruncate(file, size), 0);
    // What a mapping still sees of the last page beyond the end, and what the file reads once it grows again.
    size_t cleared = 0;
    for (size_t at = size; at % PAGE != 0; at++) cleared += mapped[at] == 0;
    // From size 1 there are 4095 bytes to clear, from 4103 there are 4089. The outer remainder
    // turns the full page into 0 when the size lies on a boundary.
    CHECK_EQ(cleared, (PAGE - size % PAGE) % PAGE, label);
    CHECK(memcmp(mapped, full, size) == 0, label);
    munmap(mapped, sizeof full);
    REQUIRE_EQ(ftruncate(file, sizeof full), 0);
    REQUIRE_EQ(pread(file, got, sizeof got, 0), sizeof got);
    size_t zeros = 0;
    for (size_t at = size; at < sizeof got; at++) zeros += got[at] == 0;
    CHECK_EQ(zeros, sizeof got - size, label);
  }
}

TEST("a file of the boot archive can be changed in part") {
  const Fd file = open("/etc/name_to_sysnum", O_RDWR);
  char before[32] = {}, after[32] = {};
  REQUIRE_EQ(read(file, before, 8), 8);
  CHECK_EQ(pwrite(file, "?", 1, 4), 1);
  CHECK_EQ(pread(file, after, 8, 0), 8);
  // Puts the byte back while before still holds it; only then is before changed into the text
  // expected in between.
  CHECK_EQ(pwrite(file, before + 4, 1, 4), 1);
  before[4] = '?';
  CHECK_TEXT(after, before);
}

TEST("a full file system says so, to writes and to stores, and gives all its room back") {
  Scratch scratch;
  static char block[64 * 1024];
  statvfs64 before, after;
  syscall(SYS_statvfs64, ".", &before);
  {
    const Fd hole = create("hole");
    // Gives the file a length but no page, so that a later store has to find one.
    ftruncate(hole, PAGE);
    const Fd filler = create("filler");
    int result;
    while ((result = write(filler, block, sizeof block)) > 0) continue;
    CHECK_EQ(result, -ENOSPC);
    const int status = wait_for(spawn([&] {
      set_limit(RLIMIT_CORE, 0);
      // Reading the hole works even when the file system is full. The store needs a page, finds
      // none and raises SIGBUS. Through volatile, both accesses really take place.
      volatile char* const mapped = map_shared(hole, PAGE);
      CHECK_EQ(mapped[0], 0);
      mapped[0] = 1;
    }));
    CHECK_EQ(ending_signal(status), SIGBUS);
  }
  CHECK_EQ(unlink("filler") | unlink("hole"), 0);
  syscall(SYS_statvfs64, ".", &after);
  CHECK_EQ(after.f_ffree, before.f_ffree);
}

TEST("transfers from a mapping of the same file race with its truncation") {
  Scratch scratch;
  const Fd file = create("file");
  char* const mapped = map_shared(file, 8 * PAGE);
  on_lwps(4, [&](int who) {
    Random random{static_cast<uint32_t>(who)};
    for (int round = 0; round < 1500; round++) {
      // The buffer is a page of the file being read or written, so one transfer may need the same
      // page as both source and target. The results are ignored because a truncation may take the
      // buffer away; what counts is that the threads finish and no page is left over.
      char* const place = mapped + random.below(6 * PAGE);
      if (who == 0) ftruncate(file, random.below(8 * PAGE));
      if (who == 1) pwrite(file, place, PAGE, random.below(6 * PAGE));
      if (who == 2) pread(file, place, PAGE, random.below(6 * PAGE));
      if (who == 3) pread(Fd{open("/dev/zero", O_RDONLY)}, place, PAGE, 0);
    }
  });
  munmap(mapped, 8 * PAGE);
  ftruncate(file, 0);
  CHECK_EQ(status_of("file").st_blocks, 0);
}

// Each byte of the file tells the page it belongs to, which no byte of another file does, and the file has no holes.
// Stores through the mapping may land beyond the end, where the store is dropped.
TEST("reads of written pages race with truncation, stores through a mapping and another file's pages") {
  Scratch scratch;
  constexpr size_t PAGES = 8;
  // The upper four bits are the page number plus one and the lower four the round: offset 8200 is
  // in page 2, so its bytes are 0x30 to 0x3f. Cleared bytes have 0 there and the other file's have
  // 15, so neither passes for a page of this file.
  const auto tag = [](size_t offset, int round) { return char(0x10 * (offset / PAGE + 1) + round % 16); };
  statvfs64 before, after;
  syscall(SYS_statvfs64, ".", &before);
  {
    const Fd file = create("file"), other = create("other");
    char* const mapped = map_shared(file, PAGES * PAGE);
    // A store to a page that the truncation has taken away raises SIGBUS. The handler steps over
    // that one instruction, and the thread goes on.
    catch_signal(SIGBUS, [](int, siginfo_t*, ucontext_t* context) {
      uint32_t* const registers = context->uc_mcontext.gregs;
      registers[GREG_PC] = registers[GREG_NPC];
      registers[GREG_NPC] += 4;
    });
    volatile bool done = false;
    static int wrong[4];
    on_lwps(4, [&](int who) {
      Random random{static_cast<uint32_t>(who + 1)};
      static char pieces[4][PAGES * PAGE];
      char* const piece = pieces[who];
      size_t size = 0;  // only the first LWP changes it
      for (int round = 0; who == 0 ? round < 3000 : !done; round++) {
        if (who == 0 && random.below(2) == 0) {
          // The size only shrinks here and grows by appending at the end below, which keeps the
          // file free of holes.
          CHECK_EQ(ftruncate(file, size = random.below(size + 1)), 0);
        } else if (who == 0) {
          const size_t length = random.below(PAGES * PAGE - size + 1);
          for (size_t i = 0; i < length; i++) piece[i] = tag(size + i, round);
          CHECK_EQ(pwrite(file, piece, length, size), length);
          size += length;
        } else if (who == 1) {
          const size_t offset = random.below(PAGES * PAGE);
          // Written as a single instruction followed by a nop, so that the handler can skip
          // exactly the store and go on from there.
          asm volatile("stb %0, [%1]\n\tnop" : : "r"(tag(offset, round)), "r"(mapped + offset) : "memory");
        } else if (who == 3 && round % 2 == 0) {
          // Fills and frees pages of another file all the time, so that pages given up by one file
          // may be taken by the other while reads are under way.
          memset(piece, 0xff, PAGES * PAGE);
          pwrite(other, piece, random.below(PAGES * PAGE), 0);
          ftruncate(other, random.below(PAGE));
        } else {
          const size_t offset = random.below(PAGES * PAGE);
          const ssize_t got = pread(file, piece, who == 2 ? PAGES * PAGE : 1 + random.below(2 * PAGE), offset);
          for (ssize_t i = 0; i < got; i++) {
            // The cast matters where char is signed: 0x80, the tag of the last page, would
            // otherwise shift to a negative number.
            if (uint8_t(piece[i]) >> 4 != (offset + i) / PAGE + 1) wrong[who]++;
          }
        }
      }
      if (who == 0) done = true;
    });
    CHECK_EQ(wrong[2] + wrong[3], 0);
    set_disposition(SIGBUS, SIG_DFL);
    munmap(mapped, PAGES * PAGE);
    CHECK_EQ(ftruncate(file, 0) | ftruncate(other, 0), 0);
    CHECK_EQ(status_of("file").st_blocks + status_of("other").st_blocks, 0);
  }
  CHECK_EQ(unlink("file") | unlink("other"), 0);
  syscall(SYS_statvfs64, ".", &after);
  // Both files are truncated, closed and unlinked by now, so a lower count would mean a page that
  // was lost in the race.
  CHECK_EQ(after.f_bfree, before.f_bfree);
  CHECK_EQ(after.f_ffree, before.f_ffree);
}

TEST("a read into a buffer that ends early fills it up to the end, and moves the offset past the pages it filled") {
  Scratch scratch;
  static char data[4 * PAGE];
  for (size_t i = 0; i < sizeof data; i++) data[i] = char(i * 7 + i / PAGE);
  const Fd file = create("file");
  REQUIRE_EQ(write(file, data, sizeof data), sizeof data);
  char* const pages =
      reinterpret_cast<char*>(mmap(nullptr, 3 * PAGE, Prot::read_write, MapFlags::priv | MapFlags::anon));
  REQUIRE_EQ(munmap(pages + 2 * PAGE, PAGE), 0);
  for (const size_t start : {size_t{0}, size_t{100}}) {
    memset(pages, 0, 2 * PAGE);
    CHECK_EQ(lseek(file, start, SEEK_SET), start);
    CHECK_EQ(read(file, pages, 3 * PAGE), -EFAULT);
    // From offset 100 this is 8092, so the offset ends at 8192 although the buffer has 100 more
    // bytes before the hole. The whole call still gives -EFAULT.
    const size_t filled = 2 * PAGE - start;  // the pieces up to the file's page boundary that the hole falls after
    CHECK_EQ(lseek(file, 0, SEEK_CUR), start + filled);
    CHECK(memcmp(pages, data + start, filled) == 0);
  }
  munmap(pages, 2 * PAGE);
}

// memfs finds the pages of a file's first 4 MB by an index, and the rest by the page cache: reads that cross from one
// to the other, or run into the file's end, or into a page kept by a store through a mapping before any write, give the
// file's bytes, whether into one buffer or several.
TEST("reads across the first 4 MB, the file's end and pages kept by a mapping give the file's bytes") {
  Scratch scratch;
  constexpr size_t FOUR_MB = 4 << 20, SIZE = FOUR_MB + 2 * PAGE + 123;
  // The page number is added because 4096 * 7 is a multiple of 256: without it each page would
  // have the same bytes, and a wrong page would go unnoticed.
  const auto byte = [](size_t offset) { return char(offset * 7 + offset / PAGE); };
  static char piece[64 * 1024];
  const Fd file = create("file");
  for (size_t done = 0; done < SIZE; done += sizeof piece) {
    const size_t length = SIZE - done < sizeof piece ? SIZE - done : sizeof piece;
    for (size_t i = 0; i < length; i++) piece[i] = byte(done + i);
    REQUIRE_EQ(write(file, piece, length), length);
  }
  // A file whose pages are kept by stores through a mapping before a write makes its index; then one page is written.
  const Fd stored = create("stored");
  REQUIRE_EQ(ftruncate(stored, 6 * PAGE + 50), 0);
  char* const mapped = map_shared(stored, 7 * PAGE);
  for (size_t i = 0; i < 5 * PAGE; i++) mapped[i] = byte(i);
  for (size_t i = 5 * PAGE; i < 6 * PAGE + 50; i++) piece[i - 5 * PAGE] = byte(i);
  // Pages 0 to 4 came from stores alone; this write covers page 5 and the 50 bytes after it.
  REQUIRE_EQ(pwrite(stored, piece, PAGE + 50, 5 * PAGE), PAGE + 50);
  // Writes bytes of page 2 over themselves from the mapping, so the contents stay the same while
  // the write meets a page that a store has made.
  REQUIRE_EQ(pwrite(stored, mapped + 2 * PAGE + 9, 100, 2 * PAGE + 9), 100);

  const struct {
    int fd;
    size_t size, offset, length;
  } rows[] = {
      {file, SIZE, FOUR_MB - 100, 200},
      {file, SIZE, FOUR_MB - PAGE, 3 * PAGE},
      {file, SIZE, FOUR_MB - 2 * PAGE - 5, 5 * PAGE},
      {file, SIZE, FOUR_MB - 1, 1},
      {file, SIZE, SIZE - 10, 100},
      {file, SIZE, SIZE - PAGE - 200, 3 * PAGE},
      {file, SIZE, SIZE, 10},
      {stored, 6 * PAGE + 50, 0, 8 * PAGE},
      {stored, 6 * PAGE + 50, PAGE - 1, 5 * PAGE + 2},
      {stored, 6 * PAGE + 50, 4 * PAGE + 17, 3 * PAGE},
  };
  static char got[8 * PAGE];
  for (const auto& row : rows) {
    const ssize_t length = row.length, half = length / 2;
    // Cut at the file's end: 100 bytes asked for at SIZE - 10 give 10, and a read at SIZE gives 0.
    const ssize_t expected = row.offset + row.length <= row.size ? length : ssize_t(row.size - row.offset);
    for (const int vectors : {1, 3}) {
      char label[48];
      snprintf(label, sizeof label, "%u bytes at %u in %d", unsigned(length), unsigned(row.offset), vectors);
      // Wipes what the row before left, so that its bytes cannot pass for those of this read.
      memset(got, 0x55, sizeof got);
      // With three pieces, the middle one empty, a read goes by the general transfer.
      const iovec pieces[3] = {{got, vectors == 1 ? length : half}, {got, 0}, {got + half, length - half}};
      CHECK_EQ(lseek(row.fd, row.offset, SEEK_SET), row.offset, label);
      CHECK_EQ(syscall(SYS_readv, row.fd, pieces, vectors), expected, label);
      ssize_t wrong = 0;
      for (ssize_t i = 0; i < expected; i++) wrong += got[i] != byte(row.offset + i);
      CHECK_EQ(wrong, 0, label);
      CHECK_EQ(lseek(row.fd, 0, SEEK_CUR), row.offset + expected, label);
    }
  }
  munmap(mapped, 7 * PAGE);
}

TEST("sendfilev mixes pieces, and counts what it sent before an error") {
  Scratch scratch;
  make_file("source", "0123456789");
  const Fd source = open("source", O_RDONLY);
  const Fd target = create("target");
  sendfilevec pieces[21];
  for (int i = 0; i < 10; i++) {
    // Takes the digits from last to first, each followed by a dash, which makes 20 bytes from a
    // file and from memory in turn.
    pieces[2 * i] = {source, 0, 9 - i, 1};
    pieces[2 * i + 1] = from_memory("-");
  }
  pieces[20] = {99, 0, 0, 0};  // empty, so its descriptor does not matter
  uint32_t sent;
  CHECK_EQ(send(target, pieces, 21, &sent), 20);

  // Asks for 5 bytes at offset 7 of 10. The 3 that exist are sent and counted before the error,
  // and the target's offset moves on to 23.
  const ksendfilevec64 past_the_end{source, 0, 7, 5};
  CHECK_EQ(send(target, &past_the_end, 1, &sent), -EINVAL);
  CHECK_EQ(sent, 3);
  CHECK_TEXT(text_of(target), "9-8-7-6-5-4-3-2-1-0-789");
  CHECK_EQ(lseek(target, 0, SEEK_CUR), 23);

  const Fd write_only = open("source", O_WRONLY);
  // The first row sends a file to itself, which is refused.
  const struct {
    sendfilevec piece;
    int expected;
  } rows[] = {{{target, 0, 0, 1}, -EINVAL},        {{99, 0, 0, 1}, -EBADF},
              {{write_only, 0, 0, 1}, -EACCES},    {{source, 0, -1, 1}, -EINVAL},
              {{source, 0, 0, 1u << 31}, -EINVAL}, {{SENDFILE_FROM_MEMORY, 0, 8, 1}, -EFAULT}};
  for (const auto& row : rows) CHECK_EQ(send(target, &row.piece, 1, &sent), row.expected);
  CHECK_EQ(send(source, pieces, 1, &sent), -EBADF);
  CHECK_EQ(syscall(SYS_sendfilev, 2, target.fd, pieces, 1, &sent), -ENOSYS);
}

TEST("two threads may send to each other's files") {
  Scratch scratch;
  const Fd files[] = {create("a"), create("b")};
  for (const Fd& file : files) ftruncate(file, 4 * PAGE);
  on_lwps(2, [&](int who) {
    // Each thread reads the file that the other is writing. If each held its own file while it
    // waited for the other's, neither would ever finish.
    const sendfilevec piece{files[1 - who], 0, 0, 4 * PAGE};
    uint32_t sent;
    for (int round = 0; round < 500; round++) {
      // Going back to the start keeps both files at four pages, so each send finds its full
      // length.
      lseek(files[who], 0, SEEK_SET);
      REQUIRE_EQ(send(files[who], &piece, 1, &sent), 4 * PAGE);
    }
  });
}
