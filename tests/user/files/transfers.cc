// The kernel's transfers that sum, exchange pages, or have user memory on both sides, and plain ones at the edge of
// user memory.
#include <user/lib/memory.h>

#include "support.h"

namespace {

// Sends a known pattern through the kernel's copying routines and compares what arrives, byte by
// byte and by checksum. The kernel's transfer buffer carries data from one probe call to the next,
// so sum_in must fill it before sum_out or flip_out can deliver it to `target`. The last test uses
// a file instead.
alignas(4096) char source[TRANSFER_BUFFER_SIZE], target[TRANSFER_BUFFER_SIZE];

int transfer(TransferRequest::Kind kind, iovec first, iovec second, size_t kernel_offset = 0, bool odd = false) {
  const TransferRequest request{kind, {first, second}, kernel_offset, odd};
  return syscall(SYS_fsprobe, Probe::transfer, &request);
}

int sum_of_bytes(const char* bytes, size_t length, bool odd) {
  uint32_t sum = 0;
  // Bytes are added as halves of big-endian 16-bit words, and `odd` swaps the halves. Bytes 1, 2,
  // 3 give 0x100 + 2 + 0x300 = 0x402, or 1 + 0x200 + 3 = 0x204 when odd.
  for (size_t i = 0; i < length; i++) sum += static_cast<uint8_t>(bytes[i]) << ((i + odd) % 2 == 0 ? 8 : 0);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

void scramble() {
  Random random{5};
  for (char& byte : source) byte = random.below(256);
  memset(target, 0, sizeof target);
}

}  // namespace

TEST("checksum copies agree with a sum of bytes, at every alignment and split") {
  scramble();
  for (int shape = 0; shape < 4 * 4 * 5 * 5 * 2; shape++) {
    // Takes the shape apart like digits: shape 500 is user 0, kernel 1, head 1, tail 33, and odd.
    const int user = shape % 4, kernel = shape / 4 % 4, head = shape / 16 % 5, tail = shape / 80 % 5 * 33;
    const bool odd = shape >= 400;
    const int expected = sum_of_bytes(source + user, head + tail, odd);
    REQUIRE_EQ(transfer(TransferRequest::sum_in, {source + user, head}, {source + user + head, tail}, kernel, odd),
               expected);
    // The split is reversed on the way out, so the pieces do not line up with those that came in.
    REQUIRE_EQ(transfer(TransferRequest::sum_out, {target, tail}, {target + tail, head}, kernel, odd), expected);
    REQUIRE(memcmp(target, source + user, head + tail) == 0);
  }
  CHECK_EQ(transfer(TransferRequest::sum_in, {source, 3}, {BAD_ADDRESS, 3}), -EFAULT);
}

TEST("a transfer with user memory on both sides checks both") {
  scramble();
  // The shorter side sets the length, so byte 4999 of the target keeps its zero.
  CHECK_EQ(transfer(TransferRequest::between, {source, 5000}, {target, 4999}), 0);
  CHECK(memcmp(target, source, 4999) == 0 && target[4999] == 0);
  CHECK_EQ(transfer(TransferRequest::between, {source, 4}, {reinterpret_cast<char*>(0xf0004000), 4}), -EFAULT);
}

TEST("a read that exchanges pages delivers everything, exchanged or not") {
  scramble();
  transfer(TransferRequest::sum_in, {source, sizeof source}, {});
  const int result = transfer(TransferRequest::flip_out, {target, 8192}, {target + 8192, 5000});
  CHECK(result == 0 || result == -ENOTSUP);
  CHECK(memcmp(target, source, 8192 + 5000) == 0);
  CHECK_EQ(transfer(TransferRequest::flip_out, {reinterpret_cast<char*>(4096), 4096}, {}), -EFAULT);
}

// The copies read their source a word at a time where they can: a buffer that ends where the mapping ends must still
// be read and written whole, whatever the alignment of either side, in one page of the file or across two.
TEST("reads and writes move every byte of a buffer that ends at an unmapped page, at every alignment") {
  constexpr size_t PAGE = 4096;
  scramble();
  const Fd file = open("/tmp/edges", O_RDWR | O_CREAT | O_TRUNC);
  REQUIRE_EQ(write(file, source, 2 * PAGE), int(2 * PAGE));
  // Maps two pages and gives back the second, so that the address after the first is certain to be
  // unmapped.
  char* const pages =
      reinterpret_cast<char*>(mmap(nullptr, 2 * PAGE, Prot::read_write, MapFlags::priv | MapFlags::anon));
  REQUIRE_EQ(munmap(pages + PAGE, PAGE), 0);
  char* const end = pages + PAGE;
  for (const size_t base : {8, 16, 1040, 4080}) {
    for (size_t shape = 0; shape < 64; shape++) {
      // Offsets run from 3072 to 3079, so the short lengths stay in the file's first page and
      // those near 1040 cross into the second.
      const size_t length = base - shape % 8, offset = PAGE - 1024 + shape / 8;
      memset(pages, 0, PAGE);
      REQUIRE_EQ(pread(file, end - length, length, offset), ssize_t(length));
      REQUIRE(memcmp(end - length, source + offset, length) == 0);

      // Every byte is inverted, so one that pwrite misses is sure to show.
      for (size_t i = 0; i < length; i++) end[i - length] = char(~source[offset + i]);
      REQUIRE_EQ(pwrite(file, end - length, length, offset), ssize_t(length));
      memset(target, 0, length);
      REQUIRE_EQ(pread(file, target, length, offset), ssize_t(length));
      REQUIRE(memcmp(target, end - length, length) == 0);
      // Puts the pattern back, since the next shape compares the file with `source` again.
      REQUIRE_EQ(pwrite(file, source + offset, length, offset), ssize_t(length));
    }
  }
  munmap(pages, PAGE);
  unlink("/tmp/edges");
}
