// getmsg, putmsg, getpmsg and putpmsg.

#include <fs/fifofs.h>
#include <fs/file.h>
#include <kplt/absent/socket.h>
#include <os/proc/syscall.h>
#include <streams/syscalls.h>

#include "internal.h"

namespace {

// One part of a message as the caller describes it. A part that is not described is neither wanted nor sent.
struct Part {
  // Null when the caller passed no strbuf. load and store then succeed without touching user
  // memory.
  UserPtr<strbuf> address;
  // Stands for a part that is absent, with both lengths at -1, and goes to the stream code
  // unchanged when there is no address to load from.
  strbuf record{-1, -1, nullptr};

  int load() { return address ? address.read(record) : 0; }
  int store() const { return address ? address.write(record) : 0; }
};

// Not a pure test: a FIFO that has a stream is also put through fifo_vfastoff before its stream is
// used.
bool has_stream(vnode_t* vp) {
  if (vp->v_stream == nullptr) return false;
  if (vp->v_type == VFIFO) fifo_vfastoff(vp);
  return vp->v_type == VFIFO || vp->v_type == VCHR || vp->v_type == VSOCK;
}

// `mode` is read or write.
int msgio(int fd, Part ctl, Part data, int* morep, FileFlags mode, uint8_t* prip, TransferFlags* flagsp) {
  // The reference lasts for the whole call, so the vnode and the flags taken from the file stay
  // valid during the transfer. `prip` and `flagsp` carry values in and, for a read, results out;
  // `morep` is not used for a write and may then be null.
  const FileRef file{fd};
  if (!file.is_open_for(mode)) return EBADF;
  vnode_t* vp = file->f_vnode;
  if (!has_stream(vp)) return ENOSTR;
  if (ctl.load() != 0 || data.load() != 0) return EFAULT;

  const bool socket = vp->v_type == VSOCK;
  if (mode == FileFlags::write) {
    const int error = (socket ? sock_putmsg : strputmsg)(vp, &ctl.record, &data.record, *prip, *flagsp, file->f_flag);
    if (error == 0) curlwp()->lwp_ru.msgsnd++;
    return error;
  }
  if (int error =
          (socket ? sock_getmsg : strgetmsg)(vp, &ctl.record, &data.record, prip, flagsp, file->f_flag, morep)) {
    return error;
  }
  // The records go back after a successful get, since that is when they describe what was
  // received. If storing fails, the call returns EFAULT and the message is not counted.
  if (ctl.store() != 0 || data.store() != 0) return EFAULT;
  curlwp()->lwp_ru.msgrcv++;
  return 0;
}

// Must be asked while the band is still an int: once narrowed to uint8_t, -1 would pass as 255.
bool is_band(int band) { return band >= 0 && band <= MAX_BAND; }

}  // namespace

int getmsg(int fd, UserPtr<strbuf> ctl, UserPtr<strbuf> data, UserPtr<TransferFlags> flagsp) {
  TransferFlags flags;
  if (flagsp.read(flags) != 0) return set_errno(EFAULT);
  if (has(flags, ~RS_HIPRI)) return set_errno(EINVAL);
  // getmsg has no flag for "any message", so 0 is translated into the MSG_ANY that the common path
  // expects.
  if (!any(flags)) flags = MSG_ANY;

  uint8_t band = 0;
  int more;
  if (int error = msgio(fd, {ctl}, {data}, &more, FileFlags::read, &band, &flags)) return set_errno(error);
  // Of the resulting flags, just RS_HIPRI goes back, as the others do not belong to this call's
  // interface.
  return flagsp.write(flags & RS_HIPRI) != 0 ? set_errno(EFAULT) : more;
}

int getpmsg(int fd, UserPtr<strbuf> ctl, UserPtr<strbuf> data, UserPtr<int> bandp, UserPtr<TransferFlags> flagsp) {
  TransferFlags flags;
  int lowest;
  if (flagsp.read(flags) != 0 || bandp.read(lowest) != 0) return set_errno(EFAULT);
  if (!is_band(lowest)) return set_errno(EINVAL);

  // Goes in as the band asked for and is written back to the caller as the band of the message
  // received.
  uint8_t band = lowest;
  int more;
  if (int error = msgio(fd, {ctl}, {data}, &more, FileFlags::read, &band, &flags)) return set_errno(error);
  return flagsp.write(flags) != 0 || bandp.write(band) != 0 ? set_errno(EFAULT) : more;
}

int putmsg(int fd, UserPtr<strbuf> ctl, UserPtr<strbuf> data, TransferFlags flags) {
  if (has(flags, ~(RS_HIPRI | MSG_XPG4))) return set_errno(EINVAL);
  // An ordinary message becomes a band message in band 0: flags of 0 turn into MSG_BAND, whereas
  // RS_HIPRI passes through as it is.
  return putpmsg(fd, ctl, data, 0, has(flags, RS_HIPRI) ? flags : flags | MSG_BAND);
}

int putpmsg(int fd, UserPtr<strbuf> ctl, UserPtr<strbuf> data, int band, TransferFlags flags) {
  if (!is_band(band)) return set_errno(EINVAL);
  uint8_t pri = band;
  return syscall_result(msgio(fd, {ctl}, {data}, nullptr, FileFlags::write, &pri, &flags));
}
