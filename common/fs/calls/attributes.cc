// Testing access to a file, and changing its mode, owner and times.
#include <kplt/time.h>

#include "local.h"

namespace {

// Checks access to a file and changes its mode, owner or times. Each changing call describes its
// file with a Target and its wishes with a vattr_t, whose mask says which fields count;
// set_attributes then finds the vnode and passes a fresh copy to vpsetattr, since a stale handle
// can make the action run again. User memory is read and checked before the file is looked up, so
// a bad argument is reported ahead of a bad path.
constexpr uid_t UNCHANGED_ID = -1;

int set_attributes(const Target& target, const vattr_t& wanted, AttrFlags flags = AttrFlags::none) {
  return target.apply([&](vnode_t* vp, cred_t*) {
    vattr_t attributes = wanted;  // the file system may change them
    return vpsetattr(vp, &attributes, flags);
  });
}

vattr_t with_mode(mode_t mode) { return {.va_mask = AttrMask::mode, .va_mode = mode & MODE_SETTABLE}; }

int cfchownat(const Target& target, uid_t uid, gid_t gid) {
  if (uid < UNCHANGED_ID || gid < UNCHANGED_ID) return set_errno(EINVAL);
  vattr_t owner{.va_uid = uid, .va_gid = gid};
  // An id of -1 leaves its mask bit clear, so chown(path, -1, 20) changes the group alone.
  if (uid != UNCHANGED_ID) owner.va_mask |= AttrMask::uid;
  if (gid != UNCHANGED_ID) owner.va_mask |= AttrMask::gid;
  return set_attributes(target, owner);
}

int set_times(const Target& target, timespec accessed, timespec modified, AttrFlags flags) {
  const vattr_t times{
      .va_mask = AttrMask::access_time | AttrMask::modify_time, .va_atime = accessed, .va_mtime = modified};
  return set_attributes(target, times, flags);
}

int touch(const Target& target) {
  timespec now;
  gethrestime(&now);
  return set_times(target, now, now, AttrFlags::none);
}

int cfutimesat(const Target& target, UserPtr<const timeval> user_times) {
  if (!user_times) return touch(target);
  timeval times[2];
  if (int error = user_times.read(times, count_of(times))) return set_errno(error);
  // Both times are checked before either is used, so a bad second one changes nothing. The range
  // also keeps the widening below within one second: 250000 microseconds become 250000000
  // nanoseconds.
  for (const timeval& time : times) {
    if (time.tv_usec < 0 || time.tv_usec >= MICROSEC) return set_errno(EINVAL);
  }
  const auto widen = [](timeval time) { return timespec{time.tv_sec, time.tv_usec * (NANOSEC / MICROSEC)}; };
  return set_times(target, widen(times[0]), widen(times[1]), AttrFlags::explicit_times);
}

// The caller's credentials with the real ids in force.
Held<cred_t> real_credentials() {
  const cred_t* const own = curcred();
  if (own->cr_uid == own->cr_ruid && own->cr_gid == own->cr_rgid) return Held<cred_t>::share(curcred());
  auto real = Held<cred_t>::adopt(crdup(own));
  // The swap is made in a private copy, so the process's own credentials, which other threads may
  // be using, keep their effective ids.
  std::swap(real->cr_uid, real->cr_ruid);
  std::swap(real->cr_gid, real->cr_rgid);
  return real;
}

}  // namespace

int access(UserPath path, int mode) {
  constexpr int RIGHTS = R_OK | W_OK | X_OK;
  if ((mode & ~(RIGHTS | ACCESS_EFFECTIVE_IDS)) != 0) return set_errno(EINVAL);

  const auto cr = (mode & ACCESS_EFFECTIVE_IDS) != 0 ? Held<cred_t>::share(curcred()) : real_credentials();
  const auto wanted = static_cast<Access>((mode & RIGHTS) << MODE_OWNER_SHIFT);
  // The lambda passes `cr` and ignores the credentials that Target offers, which are the effective
  // ones. With no rights asked for, finding the file is the whole test, and the result is 0.
  return Target::named(path).apply(
      [&](vnode_t* vp, cred_t*) { return any(wanted) ? vp->v_op->vop_access(vp, wanted, 0, cr.get()) : 0; });
}

int namesetattr(UserPath path, symfollow follow, const vattr_t& attributes, AttrFlags flags) {
  return set_attributes(Target::named(path, follow), attributes, flags);
}

int fdsetattr(int fd, const vattr_t& attributes) {
  // AT_FDCWD stands for the current directory in the "at" calls and is not an open descriptor,
  // hence EBADF.
  return fd == AT_FDCWD ? set_errno(EBADF) : set_attributes(Target::open(fd), attributes);
}

int chmod(UserPath path, mode_t mode) { return namesetattr(path, FOLLOW, with_mode(mode), AttrFlags::none); }
int fchmod(int fd, mode_t mode) { return fdsetattr(fd, with_mode(mode)); }

int chown(UserPath path, uid_t uid, gid_t gid) { return cfchownat(Target::named(path), uid, gid); }
int lchown(UserPath path, uid_t uid, gid_t gid) { return cfchownat(Target::named(path, NO_FOLLOW), uid, gid); }
int fchown(int fd, uid_t uid, gid_t gid) { return cfchownat(Target::open(fd), uid, gid); }

int fchownat(int fd, UserPath path, uid_t uid, gid_t gid, int flags) {
  return cfchownat(Target::at(fd, path, flags), uid, gid);
}

int utime(UserPath path, UserPtr<const utimbuf> user_times) {
  if (!user_times) return touch(Target::named(path));
  utimbuf times;
  if (int error = user_times.read(times)) return set_errno(error);
  // The record holds whole seconds, so the nanoseconds are set to zero.
  return set_times(Target::named(path), {times.actime, 0}, {times.modtime, 0}, AttrFlags::explicit_times);
}

int utimes(UserPath path, UserPtr<const timeval> times) { return cfutimesat(Target::named(path), times); }
int futimesat(int fd, UserPath path, UserPtr<const timeval> times) { return cfutimesat(Target::at(fd, path), times); }
