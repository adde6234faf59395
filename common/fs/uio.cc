// Moving data between kernel buffers and the memory that a uio describes.
#include <fs/uio.h>
#include <kplt/copy.h>
#include <os/copy.h>
#include <os/proc/proc.h>
#include <streams/zero_copy.h>
#include <vm/as.h>

#include "uio_walk.h"

namespace {

// Stack room for a transfer whose two sides are both in user space.
constexpr size_t BOUNCE_SIZE = 256;

// Any space but UIO_SYSSPACE is treated as user memory and goes through xcopyout.
int copy_to_segment(const void* from, caddr_t to, size_t length, uio_seg space) {
  return space == UIO_SYSSPACE ? kcopy(from, to, length) : xcopyout(from, to, length);
}

int copy_from_segment(caddr_t from, void* to, size_t length, uio_seg space) {
  return space == UIO_SYSSPACE ? kcopy(from, to, length) : xcopyin(from, to, length);
}

// Turns every failure into EFAULT, including a missing uio, one with no room left and an unknown
// address space.
int move_byte(uint8_t* byte, uio_rw direction, uio_t* uio) {
  if (uio == nullptr || uio->uio_resid <= 0 || current_segment(uio) == nullptr) return EFAULT;
  if (!is_user_space(uio->uio_segflg) && uio->uio_segflg != UIO_SYSSPACE) return EFAULT;
  return uiomove(byte, 1, direction, uio) == 0 ? 0 : EFAULT;
}

// Exchanges what it can of whole pages, and leaves in `left` the bytes at the end that it could not.
faultcode_t flip_pages(caddr_t kernel, caddr_t user, size_t length, size_t& left) {
  as* const space = curproc()->p_as;
  left = length;
  faultcode_t result = as_pageflip(space, user, kernel, &left);
  // Maps in the remainder and tries once more from where the first attempt stopped. If one page of
  // three was exchanged, `done` is one page and `left` two. The result of as_fault is not needed,
  // as the second attempt reports what still fails.
  if (result == Fault::no_mapping) {
    const size_t done = length - left;
    as_fault(space->a_hat, space, user + done, left, F_INVAL, S_WRITE);
    result = as_pageflip(space, user + done, kernel + done, &left);
  }
  // Counted from the final `left`, so a retry is not counted twice: three pages with one left over
  // make 2 flips and 1 miss.
  if (zckstat != nullptr) {
    zckstat->zc_pageflips.value.ui32 += (length - left) / PAGESIZE;
    zckstat->zc_misses.value.ui32 += left / PAGESIZE;
  }
  return result;
}

}  // namespace

// UIO_READ moves data out of `buffer` into the uio, any other direction the opposite way. `done`
// keeps the buffer in step across segments.
int uiomove_walk(void* buffer, size_t length, uio_rw direction, uio_t* uio) {
  return for_each_run(uio, length, [=](caddr_t base, size_t done, size_t run) {
    caddr_t const kernel = static_cast<caddr_t>(buffer) + done;
    return direction == UIO_READ ? copy_to_segment(kernel, base, run, uio->uio_segflg)
                                 : copy_from_segment(base, kernel, run, uio->uio_segflg);
  });
}

int ureadc(int byte, uio_t* uio) {
  auto value = static_cast<uint8_t>(byte);
  return move_byte(&value, UIO_READ, uio);
}

// Returns 0 to 255, or -1 on failure; the byte is unsigned, so 0xff comes back as 255 and cannot
// be mistaken for -1.
int uwritec(uio_t* uio) {
  uint8_t value = 0;
  return move_byte(&value, UIO_WRITE, uio) == 0 ? value : -1;
}

// Relies on the walk to advance the uio while the visitor copies nothing. A length beyond what
// remains skips nothing at all.
void uioskip(uio_t* uio, size_t length) {
  if (length <= static_cast<size_t>(uio->uio_resid))
    for_each_run(uio, length, [](caddr_t, size_t, size_t) { return 0; });
}

// Stops with 0 when either side runs out, so a caller learns from uio_resid how much was moved.
int uiomvuio(uio_t* from, uio_t* to) {
  while (from->uio_resid > 0 && to->uio_resid > 0) {
    const iovec_t* const source = current_segment(from);
    const iovec_t* const target = current_segment(to);
    if (source == nullptr || target == nullptr) break;

    size_t run = min(min(source->iov_len, target->iov_len), min(from->uio_resid, to->uio_resid));
    int error;
    if (from->uio_segflg == UIO_SYSSPACE) {
      error = copy_to_segment(source->iov_base, target->iov_base, run, to->uio_segflg);
    } else if (to->uio_segflg == UIO_SYSSPACE) {
      error = xcopyin(source->iov_base, target->iov_base, run);
    } else {
      char bounce[BOUNCE_SIZE];
      // Longer runs take several rounds: 600 bytes between two user segments go as 256, 256 and
      // 88.
      run = min(run, sizeof bounce);
      error = xcopyin(source->iov_base, bounce, run);
      if (error == 0) error = xcopyout(bounce, target->iov_base, run);
    }
    if (error != 0) return error;
    // Both sides advance by the same amount, and only after the copy succeeded, so a failed run is
    // counted on neither.
    uio_advance(from, run);
    uio_advance(to, run);
  }
  return 0;
}

// Returns 1, not an error number, if `segments` is too short. After success each uio can advance
// without moving the other, though both describe the same data; `segments` must last as long as
// `to`.
int uiodup(const uio_t* from, uio_t* to, iovec_t* segments, int segment_count) {
  *to = *from;
  if (from->uio_iovcnt > segment_count) return 1;
  for (int i = 0; i < from->uio_iovcnt; i++) segments[i] = from->uio_iov[i];
  to->uio_iov = segments;
  return 0;
}

int uiopageflip(void* buffer, size_t length, uio_t* uio) {
  bool unsupported = false;
  const int error = for_each_run(uio, length, [&](caddr_t base, size_t done, size_t run) {
    caddr_t const kernel = static_cast<caddr_t>(buffer) + done;
    // One unaligned end is enough for the whole run to be copied, even if it contains full pages.
    const bool whole_pages = is_aligned(run, PAGESIZE) && is_aligned(kernel, PAGESIZE) && is_aligned(base, PAGESIZE);
    if (uio->uio_segflg == UIO_SYSSPACE || !whole_pages) return copy_to_segment(kernel, base, run, uio->uio_segflg);

    size_t left;
    const faultcode_t result = flip_pages(kernel, base, run, left);
    if (left == 0) return 0;
    if (result == Fault::protection) return EFAULT;
    if (result == Fault::unsupported) unsupported = true;
    // Copies only the tail that was not exchanged: with a run of 8192 and 4096 left, it starts at
    // offset 4096.
    return xcopyout(kernel + run - left, base + run - left, left);
  });
  // ENOTSUP tells the caller that exchanging pages does not work here, although the data was
  // copied instead. A real error takes precedence.
  return error == 0 && unsupported ? ENOTSUP : error;
}
