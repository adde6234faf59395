// sendfilev: writing pieces of files and of the caller's memory to a socket or a regular file.
//
// A piece of a file goes through a kernel buffer. Only one vnode is ever locked, for one read or one write, so two
// processes may send to each other's files.
#include <fs/flock.h>
#include <kplt/absent/socket.h>
#include <os/proc/proc.h>
#include <os/signal/signal.h>

#include <limits>

#include "local.h"

namespace {

// The records are copied to an array of this size on the kernel stack, so a longer request goes in
// rounds: 40 pieces are read and sent as 16, 16 and 8.
constexpr int PIECES_AT_A_TIME = 16;

// Valid only once v_type is known to be VSOCK, which both callers establish first.
const sonode& socket_of(const vnode_t* vp) { return *static_cast<const sonode*>(vp->v_data); }

int check_target(const vnode_t* vp) {
  if (vp->v_type != VSOCK) return vp->v_type == VREG ? 0 : EINVAL;
  const sonode& socket = socket_of(vp);
  if (socket.so_family != SocketFamily::internet && socket.so_family != SocketFamily::internet6 &&
      socket.so_family != SocketFamily::network_cache) {
    return EAFNOSUPPORT;
  }
  // Tested before the connection, so a socket that can no longer send raises SIGPIPE and gives
  // EPIPE, whatever the last test would say.
  if (has(socket.so_state, SocketState::cannot_send)) {
    psignal(curproc(), SIGPIPE);
    return EPIPE;
  }
  if (socket.so_type != SocketType::stream) return EOPNOTSUPP;
  return has_all(socket.so_state, SocketState::connected | SocketState::bound) ? 0 : ENOTCONN;
}

template <typename Piece>
class Sender : Immovable {
  static constexpr bool IS_LARGE = std::is_same_v<Piece, ksendfilevec64>;
  static constexpr offset_t LARGEST_OFFSET = std::numeric_limits<decltype(Piece::sfv_off)>::max();

 public:
  explicit Sender(file_t* target) : target_{target}, vp_{target->f_vnode} {}

  ssize_t total() const { return total_; }

  // A later round can fail, even in copying its records, after earlier rounds were sent; total_
  // keeps their bytes.
  int sendvec(UserPtr<const Piece> user_pieces, int count) {
    Piece pieces[PIECES_AT_A_TIME];
    for (int done = 0; done < count;) {
      const int chunk = min(count - done, PIECES_AT_A_TIME);
      if (int error = (user_pieces + done).read(pieces, chunk)) return error;
      if (int error = vp_->v_type == VSOCK ? send_to_socket(pieces, chunk, count) : sendvec_chunk(pieces, chunk)) {
        return error;
      }
      done += chunk;
    }
    return 0;
  }

 private:
  // Sockets have faster ways for some requests.
  int send_to_socket(const Piece* pieces, int chunk, int count) {
    // The network cache's routine is called for the small records only; large ones go on to the
    // general path.
    if constexpr (!IS_LARGE) {
      if (socket_of(vp_).so_family == SocketFamily::network_cache) {
        VnodeGuard guard{vp_, VnodeLock::writer};
        return nca_sendfilev(target_, pieces, chunk, &total_);
      }
    }
    // `count` is the whole request's, not the round's: of 17 pieces, the last round holds one, and
    // it still takes the general path. A source that is not a regular file also falls through, and
    // send_file refuses it.
    if (count == 1 && pieces->sfv_fd != SENDFILE_FROM_MEMORY) {
      FileRef source{pieces->sfv_fd};
      if (!source.is_open_for(FileFlags::read)) return EBADF;
      if (source->f_vnode->v_type == VREG) {
        VnodeGuard guard{vp_, VnodeLock::writer};
        if constexpr (IS_LARGE) {
          return sosendfile64(target_, source.get(), pieces, &total_);
        } else {
          return sosendfile(target_, source.get(), pieces, &total_);
        }
      }
    }
    return sendvec_chunk(pieces, chunk);
  }

  int sendvec_chunk(const Piece* pieces, int count) {
    for (const Piece* piece = pieces; piece != pieces + count; piece++) {
      if (issig_pending(curthread) && issig(SignalLook::just_looking)) return EINTR;
      const auto length = static_cast<ssize_t>(piece->sfv_len);
      // Skipped before the descriptor is looked at, so an empty piece succeeds here even if it
      // names no open file.
      if (length == 0) continue;
      if (int error = check_room(length)) return error;
      if (int error = piece->sfv_fd == SENDFILE_FROM_MEMORY ? send_memory(piece->sfv_off, length) : send_file(*piece)) {
        return error;
      }
    }
    return 0;
  }

  // A piece that would cross the offset limit is refused whole, not cut: with a limit of 1000 and
  // the offset at 900, a length of 100 passes and 101 gives EINVAL. A length too large for ssize_t
  // arrives here negative.
  int check_room(ssize_t length) const {
    if (length < 0) return EINVAL;
    if (vp_->v_type == VREG) {
      const offset_t offset = target_->f_offset;
      const offset_t limit = min(LARGEST_OFFSET, offset_limit(target_->f_flag));
      if (offset >= file_size_limit()) return file_size_limit_exceeded();
      if (offset >= limit) return EFBIG;
      if (length > limit - offset) return EINVAL;
    }
    // The call returns its total as an int. Subtracting keeps the test itself from overflowing:
    // after 2147483000 bytes, at most 647 more are accepted.
    return length > INT_MAX - total_ ? EINVAL : 0;
  }

  // For a piece from memory, sfv_off carries the user address, and the data goes to the write
  // without a kernel buffer.
  int send_memory(offset_t address, ssize_t length) {
    return write_all(reinterpret_cast<caddr_t>(static_cast<uintptr_t>(address)), length, UIO_USERSPACE);
  }

  int send_file(const Piece& piece) {
    FileRef source{piece.sfv_fd};
    if (!source) return EBADF;
    if (!source.is_open_for(FileFlags::read)) return EACCES;
    vnode_t* const vp = source->f_vnode;
    if (vp->v_type != VREG || vn_same(vp, vp_) || piece.sfv_off < 0) return EINVAL;

    offset_t offset = piece.sfv_off;
    // The end is cut to the largest offset that the record can name, by subtraction so that the
    // sum cannot overflow. A piece cut this way ends without an error.
    const offset_t end = offset + min<offset_t>(piece.sfv_len, LARGEST_OFFSET - offset);
    // With block sizes of 8192 and 4096, a piece of 10000 bytes gets a 4096-byte buffer and goes
    // as 4096, 4096 and 1808. The length is not zero here, since sendvec_chunk skips empty pieces.
    const KmemBuffer<char> buffer{min(min(vp_->v_vfsp->vfs_bsize, vp->v_vfsp->vfs_bsize), piece.sfv_len)};
    while (offset < end) {
      const size_t wanted = min<offset_t>(buffer.count(), end - offset);
      SimpleUio uio(buffer.get(), wanted, offset, UIO_SYSSPACE, source->f_flag);
      if (int error = read_source(vp, uio)) return error;
      const size_t got = wanted - uio.uio_resid;
      // Whatever came before the end has already been written and counted.
      if (got == 0) return EINVAL;  // the file ends before the piece does
      if (int error = write_all(buffer.get(), got, UIO_SYSSPACE)) return error;
      offset += got;
    }
    return 0;
  }

  // The region is declared before the guard, so it is entered first and left last. Both end on
  // return, before send_file starts to write.
  int read_source(vnode_t* vp, uio_t& uio) const {
    MandatoryRegion region;
    if (int error = region.admit_io(vp, NBL_READ, uio._uio_offset, uio.uio_resid, target_->f_cred)) return error;
    VnodeGuard guard{vp, VnodeLock::reader};
    return vp->v_op->vop_read(vp, &uio, read_flags(uio.uio_fmode), target_->f_cred);
  }

  int write_all(caddr_t data, ssize_t length, uio_seg space) {
    SimpleUio uio(data, length, 0, space, target_->f_flag, file_size_limit());
    // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult): SimpleUio's braces set every field
    while (uio.uio_resid != 0) {
      const ssize_t before = uio.uio_resid;
      const int error = write_target(uio);
      // Counted before the error is looked at, because a failing write may still have taken some
      // bytes.
      const ssize_t written = before - uio.uio_resid;
      curlwp()->lwp_ru.ioch += written;
      total_ += written;
      if (error != 0) return error;
      // Without this, a target that takes nothing and reports no error would keep the loop running
      // forever.
      if (written == 0) return EAGAIN;
    }
    return 0;
  }

  int write_target(uio_t& uio) const {
    MandatoryRegion region;
    if (int error = region.admit_io(vp_, NBL_WRITE, target_->f_offset, uio.uio_resid, target_->f_cred)) return error;
    VnodeGuard guard{vp_, VnodeLock::writer};
    // Loaded under the writer lock and on every round, replacing the zero that write_all put
    // there.
    uio._uio_offset = target_->f_offset;
    const int error = vp_->v_op->vop_write(vp_, &uio, write_flags(target_->f_flag), target_->f_cred);
    // Stored even after an error, so that the offset follows a partial write. A socket's f_offset
    // is left alone.
    if (vp_->v_type == VREG) target_->f_offset = uio._uio_offset;
    return error;
  }

  file_t* const target_;
  vnode_t* const vp_;
  ssize_t total_ = 0;
};

// What was sent is reported even when the call fails.
template <typename Piece>
int send(file_t* target, UserPtr<const void> pieces, int count, UserPtr<uint32_t> sent) {
  Sender<Piece> sender{target};
  const int error = sender.sendvec(pieces.as<const Piece>(), count);
  // A fault in storing the count takes the place of the transfer's own error; the bytes sent stay
  // sent.
  if (int fault = sent.write(sender.total())) return set_errno(fault);
  return error != 0 ? set_errno(error) : sender.total();
}

}  // namespace

int sendfilev(SendfileFormat format, int fd, UserPtr<const void> pieces, int count, UserPtr<uint32_t> sent) {
  if (count < 1) return set_errno(EINVAL);
  FileRef target{fd};
  if (!target.is_open_for(FileFlags::write)) return set_errno(EBADF);
  // Refusals up to this point leave `sent` unwritten.
  if (int error = check_target(target->f_vnode)) return set_errno(error);

  switch (format) {
    case SendfileFormat::offsets32: return send<sendfilevec>(target.get(), pieces, count, sent);
    case SendfileFormat::offsets64: return send<ksendfilevec64>(target.get(), pieces, count, sent);
  }
  return set_errno(ENOSYS);
}
