// Transfers that work out the Internet checksum (RFC 1071) of the bytes on their way through.
//
// The sum is of 16-bit words counted from the start of the stream. A piece is summed as if it began a word, and the
// result has its bytes swapped if it really began in the middle of one.
#include <kplt/checksum.h>
#include <kplt/copy.h>
#include <os/copy.h>
#include <streams/ioctl.h>

#include "uio_walk.h"

namespace {

constexpr uint32_t swap_bytes(uint32_t sum) {
  const uint32_t folded = ip_ocsum_fold(sum);
  return (folded >> 8 | folded << 8) & UINT16_MAX;
}

void add_piece(uint32_t piece, size_t length, uint16_t* sum, bool* odd) {
  *sum = ip_ocsum_fold(*sum + (*odd ? swap_bytes(piece) : ip_ocsum_fold(piece)));
  *odd = *odd != (length % 2 != 0);
}

// One contiguous copy between the kernel and user space.
struct Piece {
  uio_rw direction;
  uint8_t* kernel;
  caddr_t user;
  size_t length;

  int copy_from(size_t start) const {
    return direction == UIO_READ ? xcopyout(kernel + start, user + start, length - start)
                                 : xcopyin(user + start, kernel + start, length - start);
  }

  // The one-pass routines move aligned words, and would bypass watchpoints.
  bool suits_one_pass() const {
    const auto user_address = reinterpret_cast<uintptr_t>(user);
    return curthread->t_copyops == &default_copyops && user_address % 2 == 0 &&
           user_address % 4 == reinterpret_cast<uintptr_t>(kernel) % 4;
  }

  int copy_in_one_pass(uint32_t* sum) const {
    const int error = direction == UIO_READ ? ip_ocsum_copyout(kernel, user, length / 2, sum)
                                            : ip_ocsum_copyin(user, kernel, length / 2, sum);
    if (error != 0 || length % 2 == 0) return error;
    *sum = ip_ocsum_fold(*sum);
    if (int last_error = copy_from(length - 1)) return last_error;
    *sum += kernel[length - 1] << 8;
    return 0;
  }

  int copy_and_sum(uint16_t* sum, bool* odd) const {
    uint32_t piece = 0;
    int error = suits_one_pass() ? copy_in_one_pass(&piece) : ENOTSUP;
    if (error == ENOTSUP) {
      error = copy_from(0);
      if (error == 0) piece = bcksum(kernel, length, 0);
    }
    if (error == 0) add_piece(piece, length, sum, odd);
    return error;
  }

  [[gnu::noinline]] int copy_and_sum_catching_traps(uint16_t* sum, bool* odd) const {
    on_trap_data_t protection;
    const int error = on_trap(&protection) ? EAGAIN : copy_and_sum(sum, odd);
    no_trap();
    return error;
  }
};

int move_and_sum(void* buffer, size_t length, uio_rw direction, uio_t* uio, uint16_t* sum, bool odd, bool catch_traps) {
  if (!is_user_space(uio->uio_segflg)) return EFAULT;
  return for_each_run(uio, length, [&](caddr_t base, size_t done, size_t run) {
    const Piece piece{direction, static_cast<uint8_t*>(buffer) + done, base, run};
    return catch_traps ? piece.copy_and_sum_catching_traps(sum, &odd) : piece.copy_and_sum(sum, &odd);
  });
}

}  // namespace

void ip_mem_cksum(const void* buffer, size_t length, uint16_t* sum, bool* odd) {
  add_piece(bcksum(static_cast<const uint8_t*>(buffer), length, 0), length, sum, odd);
}

int uioipcopyout(void* buffer, size_t length, uio_t* uio, uint16_t* sum, bool odd, bool catch_traps) {
  return move_and_sum(buffer, length, UIO_READ, uio, sum, odd, catch_traps);
}

int uioipcopyin(void* buffer, size_t length, uio_t* uio, uint16_t* sum, bool odd, bool catch_traps) {
  if (uio->uio_segflg != UIO_SYSSPACE) return move_and_sum(buffer, length, UIO_WRITE, uio, sum, odd, catch_traps);

  const ssize_t before = uio->uio_resid;
  if (int error = uiomove(buffer, length, UIO_WRITE, uio)) return error;
  ip_mem_cksum(buffer, before - uio->uio_resid, sum, &odd);
  return 0;
}
