// Stepping through a uio's segments.
#pragma once

#include <fs/uio.h>

inline bool is_user_space(uio_seg space) { return space == UIO_USERSPACE || space == UIO_USERISPACE; }

// Drops empty segments. Null when there is none left.
inline iovec_t* current_segment(uio_t* uio) {
  for (; uio->uio_iovcnt > 0; uio->uio_iov++, uio->uio_iovcnt--) {
    if (uio->uio_iov->iov_len > 0) return uio->uio_iov;
  }
  return nullptr;
}

// Calls move(address, bytes done so far, length) for each contiguous run of up to `length` bytes, and advances past it
// unless it fails.
template <typename Move>
[[gnu::always_inline]] inline int for_each_run(uio_t* uio, size_t length, Move move) {
  for (size_t done = 0; done < length && uio->uio_resid > 0;) {
    const iovec_t* const segment = current_segment(uio);
    if (segment == nullptr) break;
    const size_t run = min<size_t>(min(segment->iov_len, uio->uio_resid), length - done);
    if (int error = move(segment->iov_base, done, run)) return error;
    uio_advance(uio, run);
    done += run;
  }
  return 0;
}
