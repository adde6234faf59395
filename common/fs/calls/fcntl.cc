// fcntl: duplicating descriptors, their flags and the open file's, and requests for locks, shares and space.
//
// Users have three records for a lock; file systems see only flock64.
#include <fs/fdtable.h>
#include <fs/flock.h>
#include <kplt/absent/socket.h>
#include <os/guards.h>
#include <os/proc/proc.h>

#include <limits>

#include "local.h"

namespace {

// Carries out fcntl in two stages. Requests about descriptor flags, and those that report
// open-file flags, need only the number and are answered first; for the others fcntl holds the
// open file while it duplicates it or hands the request to control_file. Lock and space requests
// are templates over the user's record, which read_range turns into a flock64 for the file system
// and write_answer turns back. Helpers differ in how they fail: those for duplicating and
// get_flags set errno themselves, while control_file and what it calls return the error number.
constexpr FileFlags REPORTED_FLAGS{0xb0ff};
// These bits are a subset of REPORTED_FLAGS; the remaining ones, 0x1003, can be read back but not
// changed by set_flags.
constexpr FileFlags SETTABLE_FLAGS{0xa0fc};

bool within_descriptor_limit(int fd) {
  if (fd < 0) return false;
  // The limit itself is already too high: with a limit of 256, descriptor 255 passes and 256 is
  // reported through fd_too_big. A negative number fails without that report.
  if (static_cast<rlim64_t>(fd) < curproc()->p_fno_ctl) return true;
  fd_too_big(curproc());
  return false;
}

// The count goes up first: the new descriptor can be closed as soon as it exists.
int duplicate(file_t* fp, int lowest) {
  if (!within_descriptor_limit(lowest)) return set_errno(EINVAL);
  file_hold(fp);
  const int fd = ufalloc_file(lowest, fp);
  if (fd >= 0) return fd;

  MutexGuard guard{fp->f_tlock};
  fp->f_count--;  // never the last: the original is in use
  return set_errno(EMFILE);
}

// The original is released first, or two threads duplicating onto each other's descriptor would wait for each other.
int duplicate_onto(FileRef& original, int target) {
  if (!within_descriptor_limit(target)) return set_errno(EBADF);
  if (!flist_grow(target)) {
    fd_too_big(curproc());
    return set_errno(EBADF);
  }
  file_t* const fp = original.get();
  // This hold must come before the release: once the original is let go, another thread may close
  // it, and only the new count keeps `fp` alive until it is installed.
  file_hold(fp);
  original.release();
  closeandsetf(target, fp);
  return target;
}

int get_flags(int fd, FileFlags reported) {
  FileFlags flags;
  if (int error = f_getfl(fd, &flags)) return set_errno(error);
  // The kernel keeps reading and writing as the bits 1 and 2, but users expect O_RDONLY, O_WRONLY
  // and O_RDWR as 0, 1 and 2. Open for both is 3 here and becomes 2.
  return raw(flags & reported) - 1;
}

int set_flags(file_t* fp, FileFlags flags) {
  vnode_t* const vp = fp->f_vnode;
  // When both are asked for, non_block wins and no_delay is dropped.
  if (has(flags, FileFlags::non_block)) flags &= ~FileFlags::no_delay;
  if (int error = vp->v_op->vop_setfl(vp, fp->f_flag, flags, fp->f_cred)) return error;
  if (int error = vp->v_type == VSOCK ? sock_setfasync(vp, flags) : 0) return error;

  MutexGuard guard{fp->f_tlock};
  // Stored only after the file system and any socket have agreed, so a refusal leaves the flags as
  // they were. f_flag is read again under the lock, which keeps changes made meanwhile to the bits
  // outside the mask.
  fp->f_flag = (fp->f_flag & ~SETTABLE_FLAGS) | (flags & SETTABLE_FLAGS);
  return 0;
}

// Copies a user's record in, and checks its range against the offsets that the record can hold.
template <typename Record>
int read_range(file_t* fp, UserPtr<Record> argument, flock64_t& lock) {
  Record record;
  if (int error = argument.read(record)) return error;
  lock = {record.l_type, record.l_whence, record.l_start, record.l_len, record.l_sysid, record.l_pid, {}};
  return flock_check(fp->f_vnode, &lock, fp->f_offset, std::numeric_limits<decltype(record.l_start)>::max());
}

template <typename Field, typename Value>
bool store(Field& field, Value value) {
  field = static_cast<Field>(value);
  // Comparing after the cast detects a value that the field cannot hold: 5368709120 stored in 32
  // bits reads back as 1073741824, so the result is false.
  return field == value;
}

template <typename Record>
int write_answer(const flock64_t& lock, UserPtr<Record> argument) {
  // When nothing blocks the lock, only the type is written and the rest of the user's record stays
  // as it was. This needs l_type to be the record's first field.
  if (lock.l_type == LockType::unlock) return argument.template as<LockType>().write(lock.l_type);

  Record record;
  // Clears the padding as well, since the whole record is copied out and would otherwise carry old
  // stack bytes to the user.
  memset(&record, 0, sizeof record);
  record.l_type = lock.l_type;
  record.l_whence = lock.l_whence;
  const bool fits = store(record.l_start, lock.l_start) && store(record.l_len, lock.l_len) &&
                    store(record.l_sysid, lock.l_sysid) && store(record.l_pid, lock.l_pid);
  return fits ? argument.write(record) : EOVERFLOW;
}

template <typename Record>
int lock_request(file_t* fp, FcntlCommand command, uintptr_t address) {
  const UserPtr<Record> argument{address};
  vnode_t* const vp = fp->f_vnode;
  flock64_t lock;
  if (int error = read_range(fp, argument, lock)) return error;
  if (int error = vp->v_op->vop_frlock(vp, command, &lock, fp->f_flag, fp->f_offset, nullptr, fp->f_cred)) return error;
  return command == FcntlCommand::query_lock ? write_answer(lock, argument) : 0;
}

template <typename Record>
int space_request(file_t* fp, FcntlCommand command, uintptr_t address) {
  vnode_t* const vp = fp->f_vnode;
  if (!has(fp->f_flag, FileFlags::write)) return EBADF;
  if (vp->v_type != VREG) return EINVAL;

  flock64_t range;
  u_offset_t start;
  if (int error = read_range(fp, UserPtr<Record>{address}, range)) return error;
  // A length of zero means up to the end of the file, so the start may become the file's new size
  // and has to respect the limit of this open mode.
  if (range.l_len == 0 && range.l_start > offset_limit(fp->f_flag)) return EFBIG;
  if (int error = flock_get_start(vp, &range, fp->f_offset, &start)) return error;

  // Declared at this level so that it lasts until vop_space has returned.
  MandatoryRegion region;
  if (int error = region.admit_resize(vp, start)) return error;
  return vp->v_op->vop_space(vp, command, &range, fp->f_flag, fp->f_offset, fp->f_cred);
}

int share_request_for(file_t* fp, FcntlCommand command, uintptr_t address) {
  share_request request;
  if (int error = UserPtr<share_request>{address}.read(request)) return error;
  const pid_t pid = pid_of(curproc());
  // The owner is the process together with the id from the request, so one process can hold shares
  // under several ids. `share` only points to this array, which is gone after the call.
  int32_t owner[] = {pid, request.id};
  shrlock share{request.access, request.deny, 0, pid, sizeof owner, reinterpret_cast<caddr_t>(owner)};
  return fp->f_vnode->v_op->vop_shrlock(fp->f_vnode, command, &share, fp->f_flag);
}

int control_file(file_t* fp, FcntlCommand command, uintptr_t argument) {
  using enum FcntlCommand;
  switch (command) {
    // The `::` is needed because `using enum` brings in an enumerator called set_flags that hides
    // the function.
    case FcntlCommand::set_flags: return ::set_flags(fp, FileFlags{static_cast<uint16_t>(argument)});

    case old_query_lock: return lock_request<old_flock>(fp, query_lock, argument);
    case query_lock:
    case set_lock:
    case set_lock_wait:
    case set_mandatory_lock: return lock_request<flock>(fp, command, argument);
    // The 64-bit commands differ from the plain ones only in the user's record, so the file system
    // is given the plain command.
    case query_lock64: return lock_request<flock64>(fp, query_lock, argument);
    case set_lock64: return lock_request<flock64>(fp, set_lock, argument);
    case set_lock_wait64: return lock_request<flock64>(fp, set_lock_wait, argument);
    case set_mandatory_lock64: return lock_request<flock64>(fp, set_mandatory_lock, argument);

    case allocate_space:
    case free_space: return space_request<flock>(fp, command, argument);
    case free_space64: return space_request<flock64>(fp, free_space, argument);

    case FcntlCommand::add_share:
    case remove_share:
    case add_mandatory_share: return share_request_for(fp, command, argument);
    default: return EINVAL;
  }
}

}  // namespace

int fcntl(int fd, FcntlCommand command, intptr_t argument) {
  switch (command) {
    case FcntlCommand::get_descriptor_flags: {
      int flags;
      const int error = f_getfd_error(fd, &flags);
      return error != 0 ? set_errno(error) : flags;
    }
    case FcntlCommand::set_descriptor_flags: return syscall_result(f_setfd_error(fd, argument));
    case FcntlCommand::get_flags: return get_flags(fd, REPORTED_FLAGS);
    case FcntlCommand::get_all_flags: return get_flags(fd, ~FileFlags::none);
    default: break;
  }

  FileRef file{fd};
  if (!file) return set_errno(EBADF);
  if (command == FcntlCommand::duplicate) return duplicate(file.get(), argument);
  // Duplicating a descriptor onto itself must not close it, so it changes nothing; it still fails
  // with EBADF above if the descriptor is not open.
  if (command == FcntlCommand::duplicate_onto) return argument == fd ? fd : duplicate_onto(file, argument);
  return syscall_result(control_file(file.get(), command, argument));
}

int dup(int fd) { return fcntl(fd, FcntlCommand::duplicate, 0); }
