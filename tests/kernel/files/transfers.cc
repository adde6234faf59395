// Transfers within the kernel.
#include <fs/uio.h>
#include <os/lib/string.h>

#include "support.h"

// Moves bytes through uio structures in kernel memory and through vn_rdwr on a file, checking the
// residual, offset and error left behind.
TEST("a uio skips empty segments, and never moves more than its residual") {
  char head[3] = {}, tail[8] = {}, text[] = "abcdefgh";
  iovec_t segments[] = {{nullptr, 0}, {head, 2}, {nullptr, 0}, {tail, 7}};
  // The segments have room for 2 + 7 = 9 bytes, but the residual is 6: '>' and five letters move,
  // and the offset goes from 100 to 106.
  uio_t uio{segments, 4, 100, UIO_SYSSPACE, FileFlags::none, 0, 6};

  uio_t copy;
  iovec_t copied[4];
  CHECK_EQ(uiodup(&uio, &copy, copied, 3), 1);
  REQUIRE_EQ(uiodup(&uio, &copy, copied, 4), 0);

  CHECK_EQ(ureadc('>', &uio) | uiomove(text, 8, UIO_READ, &uio), 0);
  CHECK_TEXT(head, ">a");
  CHECK_TEXT(tail, "bcde");
  CHECK(uio.uio_resid == 0 && uio._uio_offset == 106 && ureadc('!', &uio) == EFAULT);

  // The copy still covers all of ">abcde". Skipping 7 exceeds its residual of 6 and changes
  // nothing, so skipping 2 leaves 'b' next.
  uioskip(&copy, 7);
  uioskip(&copy, 2);
  CHECK_EQ(uwritec(&copy), 'b');
  uint16_t sum = 0;
  CHECK_EQ(uioipcopyout(text, 3, &copy, &sum, false, false), EFAULT);
  CHECK_EQ(uioipcopyin(text, 8, &copy, &sum, false, false), 0);
  // The odd last byte, 'e', counts as the high half of a word.
  CHECK_EQ(sum, ('c' << 8 | 'd') + ('e' << 8));
  CHECK_EQ(uwritec(&copy), -1);
}

TEST("vn_rdwr calls a short transfer an error unless it can report it") {
  const VnodeRef vp = look_up("/etc/name_to_major");
  u_offset_t size;
  vn_get_size(vp.get(), &size, kcred);
  char text[8];
  ssize_t left;
  CHECK_EQ(vn_rdwr(UIO_READ, vp.get(), text, 8, size - 3, UIO_SYSSPACE, FileFlags::none, 0, kcred, &left), 0);
  CHECK_EQ(left, 5);
  CHECK_EQ(vn_rdwr(UIO_READ, vp.get(), text, 8, size - 3, UIO_SYSSPACE, FileFlags::none, 0, kcred, nullptr), EIO);
}
