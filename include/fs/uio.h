// Scatter/gather transfers. Every routine advances the description as it goes, so that after an error uio_resid says
// how much was not moved. A uio belongs to one thread and has no lock.
#pragma once

#include <abi/uio.h>
#include <fs/file_flags.h>
#include <os/copy.h>
#include <os/types.h>

enum class uio_seg { UIO_USERSPACE = 0, UIO_SYSSPACE = 1, UIO_USERISPACE = 2 };
using enum uio_seg;

// UIO_READ fills the uio's memory; UIO_WRITE drains it.
enum class uio_rw { UIO_READ = 0, UIO_WRITE = 1 };
using enum uio_rw;

using lloff_t = offset_t;

struct uio {
  iovec_t* uio_iov;
  int uio_iovcnt;
  lloff_t _uio_offset;
  uio_seg uio_segflg;
  FileFlags uio_fmode;
  lloff_t _uio_limit;  // the file may not grow beyond it
  ssize_t uio_resid;
};
using uio_t = uio;

// A transfer of one segment, which it carries with it.
struct SimpleUio : uio {
  SimpleUio(const void* base, size_t length, offset_t offset, uio_seg space, FileFlags mode = FileFlags::none,
            offset_t limit = LARGE_OFFSET_MAX)
      : uio{&segment, 1, offset, space, mode, limit, static_cast<ssize_t>(length)},
        segment{static_cast<caddr_t>(const_cast<void*>(base)), static_cast<ssize_t>(length)} {}
  SimpleUio(const SimpleUio&) = delete;

  iovec_t segment;
};

extern "C" {
// uiomove() for any uio: it walks the segments.
int uiomove_walk(void* buffer, size_t length, uio_rw direction, uio_t* uio);
int ureadc(int byte, uio_t* uio);
int uwritec(uio_t* uio);  // the next byte, or -1
void uioskip(uio_t* uio, size_t length);
int uiomvuio(uio_t* from, uio_t* to);
// Returns 1 when `segments` is too short.
int uiodup(const uio_t* from, uio_t* to, iovec_t* segments, int segment_count);

// Like uiomove, also adding the bytes to the Internet checksum in *sum. `odd`: an odd number of bytes came before.
// `catch_traps`: a data-access trap on the kernel buffer gives EAGAIN.
int uioipcopyout(void* buffer, size_t length, uio_t* uio, uint16_t* sum, bool odd, bool catch_traps);
int uioipcopyin(void* buffer, size_t length, uio_t* uio, uint16_t* sum, bool odd, bool catch_traps);
void ip_mem_cksum(const void* buffer, size_t length, uint16_t* sum, bool* odd);

// A read that exchanges whole pages instead of copying them. ENOTSUP: all was delivered, but some had to be copied.
int uiopageflip(void* buffer, size_t length, uio_t* uio);
}

// Past `length` bytes of the current segment.
[[gnu::always_inline]] inline void uio_advance(uio_t* uio, size_t length) {
  iovec_t* const segment = uio->uio_iov;
  segment->iov_base += length;
  segment->iov_len -= length;
  uio->uio_resid -= length;
  uio->_uio_offset = static_cast<u_offset_t>(uio->_uio_offset) + length;  // a device's offset may wrap
}

// Moves up to `length` bytes between a kernel buffer and the uio. Inline where the current segment holds the whole
// move, as it does for nearly every read and write of one buffer: file systems move each page or block of a transfer
// with it from the deepest frame of their reads and writes, so that a function of its own there would cost a register
// window. Anything else walks the segments out of line.
[[gnu::always_inline]] inline int uiomove(void* buffer, size_t length, uio_rw direction, uio_t* uio) {
  const ssize_t residual = uio->uio_resid;
  const size_t run = length <= static_cast<size_t>(residual) ? length : residual;
  if (residual <= 0 || length == 0 || uio->uio_iovcnt <= 0 || static_cast<ssize_t>(run) > uio->uio_iov->iov_len)
      [[unlikely]]
    return uiomove_walk(buffer, length, direction, uio);
  caddr_t const base = uio->uio_iov->iov_base;
  const bool kernel = uio->uio_segflg == UIO_SYSSPACE;
  const int error = direction == UIO_READ ? (kernel ? kcopy(buffer, base, run) : xcopyout(buffer, base, run))
                                          : (kernel ? kcopy(base, buffer, run) : xcopyin(base, buffer, run));
  if (error != 0) return error;
  uio_advance(uio, run);
  return 0;
}

// A read's pieces moved into the uio one after another, each as uiomove(piece, length, UIO_READ, uio) would, for a file
// system that copies a page at a time. Where the current segment is user memory that holds the whole residual and the
// thread copies by the default vector, the segment is checked here, once, and each piece goes straight to the guarded
// copy that the vector's copy-out reaches after the same check. That holds for the whole read: a thread's vector
// changes only while it is not copying, and one whose process has watched areas has the vector that watches them,
// whose copies go by uiomove() piece by piece, as do those into any other uio.
class UioFiller : Immovable {
 public:
  explicit UioFiller(uio_t* uio) : uio_{uio}, checked_{holds_checked_run(uio)} {}

  uio_t* uio() const { return uio_; }

  // Whether pieces may go by copy_at(): the segment is checked, and holds the whole residual.
  bool is_checked() const { return checked_; }
  // Copies a piece to `done` bytes past the segment's base, and leaves the uio as it is: for a caller that keeps count
  // of what went, and advances the uio by that at the end, as move() would have piece by piece.
  [[gnu::always_inline]] int copy_at(size_t done, const void* piece, size_t length) const {
    return guarded_copy(uio_->uio_iov->iov_base + done, piece, length);
  }

  [[gnu::always_inline]] int move(const void* piece, size_t length) {
    if (!checked_) [[unlikely]]
      return uiomove(const_cast<void*>(piece), length, UIO_READ, uio_);
    const size_t run = min(length, static_cast<size_t>(uio_->uio_resid));
    if (int error = guarded_copy(uio_->uio_iov->iov_base, piece, run)) return error;
    uio_advance(uio_, run);
    return 0;
  }

 private:
  static bool holds_checked_run(const uio_t* uio) {
    const bool user = uio->uio_segflg == UIO_USERSPACE || uio->uio_segflg == UIO_USERISPACE;
    return user && uio->uio_iovcnt > 0 && uio->uio_resid > 0 && uio->uio_iov->iov_len >= uio->uio_resid &&
           current_copyops() == &default_copyops && is_user_range(uio->uio_iov->iov_base, uio->uio_resid);
  }

  uio_t* const uio_;
  const bool checked_;
};
