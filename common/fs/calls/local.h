// How the system calls find the file that they are about.
#pragma once

#include <fs/file.h>
#include <fs/syscalls.h>
#include <fs/vfs.h>
#include <fs/vnode.h>
#include <kplt/absent/audit.h>
#include <os/proc/cred.h>

#include "../local.h"
#include "../names/walk.h"

constexpr offset_t join_words(uint32_t high, uint32_t low) {
  return static_cast<offset_t>(u_offset_t{high} << 32 | low);
}

constexpr offset_t offset_limit(FileFlags mode) {
  return has(mode, FileFlags::large_file) ? LARGE_OFFSET_MAX : SMALL_OFFSET_MAX;
}

// The bits of an open mode that vop_write, and vop_read, take as I/O flags.
constexpr FileFlags write_flags(FileFlags mode) {
  return mode & (FileFlags::append | FileFlags::sync | FileFlags::data_sync | FileFlags::read_sync);
}
constexpr FileFlags read_flags(FileFlags mode) {
  return has(mode, FileFlags::read_sync) ? write_flags(mode) : mode & FileFlags::append;
}

// The process's file-size limit; and taking its action, which gives EFBIG.
offset_t file_size_limit();
int file_size_limit_exceeded();

int hold_vnode_of(int fd, VnodeRef& vp);

// Where an "at" call's path starts. It stays null for the current directory, and for an absolute path.
int hold_descriptor_start(int fd, UserPath path, VnodeRef& start);
inline int hold_start(int fd, UserPath path, VnodeRef& start) {
  return fd != AT_FDCWD ? hold_descriptor_start(fd, path, start) : 0;
}

constexpr symfollow follow_for(int at_flags) { return at_flags == AT_SYMLINK_NOFOLLOW ? NO_FOLLOW : FOLLOW; }

// The file of a call that comes in forms by path, by descriptor, and by both.
struct Target {
  enum class Form { path, descriptor, either };

  static Target named(UserPath path, symfollow follow = FOLLOW) { return {Form::path, AT_FDCWD, path, follow}; }
  static Target open(int fd) { return {Form::descriptor, fd, nullptr, FOLLOW}; }
  // Without a path, the descriptor's own file.
  static Target at(int fd, UserPath path, int flags = 0) { return {Form::either, fd, path, follow_for(flags)}; }

  // Calls action(vnode, credentials), again after a stale handle if there is a path to start from, and makes the result
  // the system call's. The credentials are the opener's when the target is a descriptor.
  template <typename Action>
  int apply(Action action) const {
    return syscall_result(try_apply(action));
  }

  // With `walk_here`, the walk runs in the caller's frame, for a caller flattened for that.
  template <bool walk_here = false, typename Action>
  int try_apply(Action action) const {
    if (!uses_path()) {
      VnodeRef vp;
      Held<cred_t> cr;
      const int error = hold_open_file(vp, cr);
      return error != 0 ? error : action(vp.get(), cr.get());
    }
    return retry_while_stale([&] {
      VnodeRef vp;
      const int error = look_up<walk_here>(vp);
      return error != 0 ? error : action(vp.get(), curcred());
    });
  }

  bool uses_path() const { return form == Form::path || path; }
  int hold_open_file(VnodeRef& vp, Held<cred_t>& cr) const;

  template <bool walk_here = false>
  [[gnu::always_inline]] int look_up(VnodeRef& vp) const {
    VnodeRef start;
    if (int error = hold_start(fd, path, start)) return error;
    return look_up_from<walk_here>(path, follow, start.get(), vp);
  }

  // The look-up of a path from `start`, or from the current directory when it is null. An audited look-up goes out of
  // line even for a caller that walks here, so that the usual way tests audit_active once for both hooks.
  template <bool walk_here = false>
  [[gnu::always_inline]] static int look_up_from(UserPath path, symfollow follow, vnode_t* start, VnodeRef& vp) {
    if constexpr (walk_here) {
      if (!audit_active) [[likely]]
        return lookupnameat_here<false>(path.caddr(), UIO_USERSPACE, follow, nullptr, vp.out(), start);
    }
    if (audit_active) audit_setfsat_path(AUDIT_FIRST_PATH);
    return lookupnameat(path.caddr(), UIO_USERSPACE, follow, nullptr, vp.out(), start);
  }

  Form form;
  int fd;
  UserPath path;
  symfollow follow;
};
