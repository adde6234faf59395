// Reading, writing, seeking and flushing an open file.
//
// A transfer runs under the vnode's read/write lock, which also covers the change of the file's offset. On a mount with
// mandatory locks the critical region is entered first, and kept until the transfer is over.
#include <fs/flock.h>
#include <kplt/rctlproc.h>
#include <os/guards.h>
#include <os/proc/proc.h>

#include "local.h"

offset_t file_size_limit() { return min<rlim64_t>(curproc()->p_fsz_ctl, LARGE_OFFSET_MAX); }

int file_size_limit_exceeded() {
  rctlproc_exceeded(curproc(), RLIMIT_FSIZE, RctlMode::no_sleep);
  return EFBIG;
}

namespace {

// Not an error number: the transfer is refused by the process's limit, whose action waits until the vnode is unlocked.
constexpr int OVER_SIZE_LIMIT = -1;

template <uio_rw Direction>
class Transfer : Immovable {
  static constexpr bool WRITING = Direction == UIO_WRITE;

 public:
  Transfer(iovec_t* segments, int segment_count, ssize_t length)
      : uio_{segments, segment_count, 0, UIO_USERSPACE, FileFlags::none, LARGE_OFFSET_MAX, length} {}

  // At the file's offset, which moves. The transfers are inline, so that a call and its transfer share one register
  // window on the way down to the file system, where a pipe's reader may sleep.
  [[gnu::always_inline]] int sequential(int fd) { return with_file(fd, &Transfer::at_file_offset); }

  // At an offset that the caller could give up to `limit`.
  [[gnu::always_inline]] int positioned(int fd, offset_t offset, offset_t limit) {
    return with_file(fd, &Transfer::at_offset, offset, limit);
  }

 private:
  static constexpr nbl_op_t LOCK_TEST = WRITING ? NBL_WRITE : NBL_READ;
  static constexpr VnodeLock LOCK_MODE = WRITING ? VnodeLock::writer : VnodeLock::reader;

  [[gnu::always_inline]] int at_file_offset(file_t* fp, vnode_t* vp) {
    MandatoryRegion region;
    if (int error = region.admit_io(vp, LOCK_TEST, fp->f_offset, uio_.uio_resid, fp->f_cred)) return error;

    VnodeGuard guard{vp, LOCK_MODE};
    uio_._uio_offset = fp->f_offset;
    if (int error = fit_to_limits(fp, offset_limit(fp->f_flag))) return error;
    if (vp->v_type == VREG && uio_.uio_resid == 0) return 0;
    const int error = move(fp);
    fp->f_offset = vp->v_type == VFIFO ? moved_ : uio_._uio_offset;
    return error;
  }

  [[gnu::always_inline]] int at_offset(file_t* fp, vnode_t* vp, offset_t offset, offset_t limit) {
    if (vp->v_type == VFIFO) return ESPIPE;
    if (vp->v_type != VREG && limit == SMALL_OFFSET_MAX) offset = static_cast<uint32_t>(offset);
    if (offset < 0) return EINVAL;

    MandatoryRegion region;
    if (int error = region.admit_io(vp, LOCK_TEST, offset, uio_.uio_resid, fp->f_cred)) return error;

    VnodeGuard guard{vp, LOCK_MODE};
    uio_._uio_offset = offset;
    if (int error = fit_to_limits(fp, limit)) return error;
    return vp->v_type == VREG && uio_.uio_resid == 0 ? 0 : move(fp);
  }

  template <typename... Arguments>
  [[gnu::always_inline]] int with_file(int fd, int (Transfer::*action)(file_t*, vnode_t*, Arguments...),
                                       Arguments... arguments) {
    if (uio_.uio_resid < 0) return set_errno(EINVAL);
    FileRef file{fd};
    if (!file.is_open_for(WRITING ? FileFlags::write : FileFlags::read)) return set_errno(EBADF);
    if (file->f_vnode->v_type == VREG && uio_.uio_resid == 0) return 0;

    const int error = (this->*action)(file.get(), file->f_vnode, arguments...);
    if (error == 0 || (error == EINTR && moved_ != 0)) return moved_;
    return set_errno(error == OVER_SIZE_LIMIT ? file_size_limit_exceeded() : error);
  }

  // Cuts a transfer of a regular file to the offsets that its caller can name: to nothing, for a read at the end.
  int fit_to_limits(file_t* fp, offset_t limit) {
    if (fp->f_vnode->v_type != VREG) return 0;
    const auto offset = static_cast<u_offset_t>(uio_._uio_offset);
    if (WRITING && offset >= curproc()->p_fsz_ctl) return OVER_SIZE_LIMIT;
    if (offset < static_cast<u_offset_t>(limit)) {
      uio_.uio_resid = min<u_offset_t>(uio_.uio_resid, limit - offset);
      return 0;
    }
    if (WRITING) return EFBIG;

    uio_.uio_resid = 0;
    u_offset_t size;
    if (int error = vn_get_size(fp->f_vnode, &size, fp->f_cred)) return error;
    return offset < size ? EOVERFLOW : 0;
  }

  int move(file_t* fp) {
    vnode_t* const vp = fp->f_vnode;
    const ssize_t length = uio_.uio_resid;
    uio_.uio_fmode = fp->f_flag;
    if (WRITING) uio_._uio_limit = file_size_limit();

    const int error = WRITING ? vp->v_op->vop_write(vp, &uio_, write_flags(fp->f_flag), fp->f_cred)
                              : vp->v_op->vop_read(vp, &uio_, read_flags(fp->f_flag), fp->f_cred);
    moved_ = length - uio_.uio_resid;
    curlwp()->lwp_ru.ioch += moved_;

    NoPreempt on_one_processor;
    cpu_sysinfo_t& counts = curcpu()->cpu_sysinfo;
    (WRITING ? counts.syswrite : counts.sysread)++;
    (WRITING ? counts.writech : counts.readch) += moved_;
    return error;
  }

  uio_t uio_;
  ssize_t moved_ = 0;
};

// Each makes both result words, the second being the address's word as the adapter would have left it.
template <uio_rw Direction>
int64_t transfer_buffer(int fd, uintptr_t buffer, ssize_t count) {
  iovec_t segment{reinterpret_cast<caddr_t>(buffer), count};
  return result_pair(Transfer<Direction>{&segment, 1, count}.sequential(fd), buffer);
}

template <uio_rw Direction>
int64_t transfer_buffer_at(int fd, uintptr_t buffer, ssize_t count, offset_t offset, offset_t limit) {
  iovec_t segment{reinterpret_cast<caddr_t>(buffer), count};
  return result_pair(Transfer<Direction>{&segment, 1, count}.positioned(fd, offset, limit), buffer);
}

template <uio_rw Direction>
int transfer_user_segments(int fd, UserPtr<const iovec> user_segments, int count) {
  if (count < 1 || count > IO_SEGMENTS_MAX) return set_errno(EINVAL);
  iovec_t segments[IO_SEGMENTS_MAX];
  if (int error = user_segments.read(segments, count)) return set_errno(error);

  ssize_t total = 0;
  for (int i = 0; i < count; i++) {
    if (segments[i].iov_len < 0 || __builtin_add_overflow(total, segments[i].iov_len, &total)) return set_errno(EINVAL);
  }
  return Transfer<Direction>{segments, count, total}.sequential(fd);
}

template <uio_rw Direction>
int64_t transfer_segments(int fd, uintptr_t segments, int count) {
  return result_pair(transfer_user_segments<Direction>(fd, UserPtr<const iovec>{segments}, count), segments);
}

// Only a regular file's offset is held to `limit`. Whether it may be negative is the file system's business. Inline, so
// that a seek down to the file system takes one register window fewer.
[[gnu::always_inline]] inline int lseek32_common(file_t* fp, int whence, offset_t distance, offset_t limit,
                                                 offset_t* result) {
  vnode_t* const vp = fp->f_vnode;
  u_offset_t base = 0;
  if (whence == SEEK_CUR) {
    base = fp->f_offset;
  } else if (whence == SEEK_END) {
    if (int error = vn_get_size(vp, &base, fp->f_cred)) return error;
  } else if (whence != SEEK_SET) {
    return EINVAL;
  }

  offset_t offset;
  const bool wrapped = __builtin_add_overflow(static_cast<offset_t>(base), distance, &offset);
  if (vp->v_type == VREG && (wrapped || offset > limit)) return whence == SEEK_SET ? EINVAL : EOVERFLOW;
  if (int error = vp->v_op->vop_seek(vp, fp->f_offset, &offset)) return error;
  *result = fp->f_offset = offset;
  return 0;
}

}  // namespace

int64_t read(int fd, uintptr_t buffer, ssize_t count) { return transfer_buffer<UIO_READ>(fd, buffer, count); }
int64_t write(int fd, uintptr_t buffer, ssize_t count) { return transfer_buffer<UIO_WRITE>(fd, buffer, count); }
int64_t readv(int fd, uintptr_t segments, int count) { return transfer_segments<UIO_READ>(fd, segments, count); }
int64_t writev(int fd, uintptr_t segments, int count) { return transfer_segments<UIO_WRITE>(fd, segments, count); }

int64_t pread(int fd, uintptr_t buffer, ssize_t count, off_t offset) {
  return transfer_buffer_at<UIO_READ>(fd, buffer, count, offset, SMALL_OFFSET_MAX);
}

int64_t pwrite(int fd, uintptr_t buffer, ssize_t count, off_t offset) {
  return transfer_buffer_at<UIO_WRITE>(fd, buffer, count, offset, SMALL_OFFSET_MAX);
}

int64_t pread64(int fd, uintptr_t buffer, ssize_t count, uint32_t offset_high, uint32_t offset_low) {
  return transfer_buffer_at<UIO_READ>(fd, buffer, count, join_words(offset_high, offset_low), LARGE_OFFSET_MAX);
}

int64_t pwrite64(int fd, uintptr_t buffer, ssize_t count, uint32_t offset_high, uint32_t offset_low) {
  return transfer_buffer_at<UIO_WRITE>(fd, buffer, count, join_words(offset_high, offset_low), LARGE_OFFSET_MAX);
}

int64_t lseek32(int fd, off_t offset, int whence) {
  const auto seek = [&] {
    FileRef file{fd};
    if (!file) return set_errno(EBADF);
    // A device may be addressed with all 32 bits.
    const bool is_unsigned = file->f_vnode->v_type != VREG && whence == SEEK_SET;
    const offset_t distance = is_unsigned ? offset_t{static_cast<uint32_t>(offset)} : offset_t{offset};
    offset_t result;
    if (int error = lseek32_common(file.get(), whence, distance, SMALL_OFFSET_MAX, &result)) return set_errno(error);
    return static_cast<int>(result);
  };
  return result_pair(seek(), offset);  // the second word as it came
}

int64_t llseek32(int fd, uint32_t offset_high, uint32_t offset_low, int whence) {
  FileRef file{fd};
  if (!file) return set_errno(EBADF);
  offset_t result;
  const int error = lseek32_common(file.get(), whence, join_words(offset_high, offset_low), LARGE_OFFSET_MAX, &result);
  return error != 0 ? set_errno(error) : result;
}

int fdsync(int fd, FileFlags flags) {
  FileRef file{fd};
  if (!file) return set_errno(EBADF);
  vnode_t* const vp = file->f_vnode;
  return syscall_result(vp->v_op->vop_fsync(vp, flags & (FileFlags::sync | FileFlags::data_sync), file->f_cred));
}
