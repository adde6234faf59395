// Core files: whether a dying process leaves one, under what names and as which user, and the call that sets all that.
//
// There can be two: the process's own, and a global one that belongs to the superuser. core_lock guards the global
// pattern and the process lock a process's; a reference keeps either alive while it is used.

#include <fs/flock.h>
#include <fs/vfs.h>
#include <fs/vnode.h>
#include <kplt/absent/procfs.h>
#include <kplt/identity.h>
#include <kplt/rctlproc.h>
#include <os/guards.h>
#include <os/held.h>
#include <os/lib/format.h>
#include <os/lib/refstr.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/proc/core.h>
#include <os/proc/cred.h>
#include <os/proc/exec.h>
#include <os/proc/syscall.h>
#include <os/proc/syscalls.h>
#include <os/sched/procset.h>
#include <os/signal/siginfo.h>
#include <os/signal/signal.h>
#include <os/time/clock.h>
#include <vm/as.h>

// Dumping starts in core, which blocks most signals, then tries the process's own dump and the
// global one in turn. Each takes a reference to its pattern, expands it to a path and passes that
// to do_core, which checks the limit and the setid options, picks the credential, makes a new file
// and has the executable format's exec_core fill it. core_seg and core_write put ranges of memory
// into such a file, piece by piece. corectl is the way in for settings: it reads and changes the
// patterns and core_options, which the dumps consult.
CoreOptions core_options = CoreOptions::per_process;

extern "C" {
int allow_setid_core;  // obsolete
int core_chunk = 32;   // pages written between two rests
}

namespace {

constexpr mode_t CORE_MODE = 0600;

using Pattern = Held<refstr_t>;

kmutex_t core_lock;
refstr_t* core_file;

// The reference is taken under the lock. Otherwise replace_pattern could drop the last one between
// the reading of the pointer and the hold.
Pattern share_pattern(kmutex_t& lock, refstr_t* const& pattern) {
  MutexGuard guard{lock};
  return Pattern::share(pattern);
}

// The new pattern gets its own hold, so the caller keeps the one it came with. `old` is declared
// before the guard and so destroyed after it: the displaced pattern is let go once the lock is
// free. A null replacement clears the pattern.
void replace_pattern(kmutex_t& lock, refstr_t*& pattern, refstr_t* replacement) {
  Pattern old = Pattern::share(replacement);
  MutexGuard guard{lock};
  old.reset(std::exchange(pattern, old.hand_over()));
}

// ---- Names

// Writes what %letter stands for, as snprintf does.
size_t expand_escape(char letter, char* buffer, size_t size) {
  // A lone % at the end of a pattern arrives here as '\0' and stands for itself. An unknown letter
  // is kept along with its %.
  switch (letter) {
    case '%':
    case '\0': return snprintf(buffer, size, "%%");
    case 'f': return snprintf(buffer, size, "%s", curproc()->p_user.u_comm);
    case 'g': return snprintf(buffer, size, "%d", curcred()->cr_gid);
    case 'm': return snprintf(buffer, size, "%s", utsname.machine);
    case 'n': return snprintf(buffer, size, "%s", utsname.nodename);
    case 'p': return snprintf(buffer, size, "%d", pid_of(curproc()));
    case 't': return snprintf(buffer, size, "%ld", gethrestime_sec());
    case 'u': return snprintf(buffer, size, "%d", curcred()->cr_uid);
    default: return snprintf(buffer, size, "%%%c", letter);
  }
}

// With process id 123, "core.%p" becomes "core.123", which needs 9 bytes. Given only 8, the five
// plain characters leave 3, the id's length of 3 is not below that, and the result is
// ENAMETOOLONG.
int expand_string(const char* pattern, char* buffer, size_t size) {
  while (*pattern != '\0') {
    const bool escape = *pattern == '%';
    const size_t length = escape ? expand_escape(*++pattern, buffer, size) : snprintf(buffer, size, "%c", *pattern);
    // snprintf returns the length it wanted, so a length equal to the space left already means a
    // cut. Passing this test leaves size at 1 or more, which is the room for the final '\0'.
    if (length >= size) return ENAMETOOLONG;
    buffer += length;
    size -= length;
    // After a trailing % the pointer is already on the '\0', and another step would run past the
    // end of the pattern.
    if (*pattern != '\0') pattern++;
  }
  *buffer = '\0';
  return 0;
}

// ---- Files

// The file is always made anew, so that a link planted under its name leads nowhere.
int remove_core_file(const char* path) {
  Pathname name;
  Held<vnode_t> directory, file;
  if (const int error = pn_get(path, UIO_SYSSPACE, &name)) return error;
  // NO_FOLLOW yields a symbolic link itself instead of its target, and the test for VREG then
  // refuses it.
  if (const int error = lookuppn(&name, nullptr, NO_FOLLOW, directory.out(), file.out())) return error;
  // The directory exists but the name doesn't, so there is nothing to remove.
  if (!file) return 0;
  if (file->v_type != VREG) return EACCES;
  if (vfs_is_read_only(directory->v_vfsp)) return EROFS;
  // Unlinking by itself asks only for rights on the directory. This also demands write access to
  // the file, so a file the user could not overwrite is not replaced either.
  if (const int error = file->v_op->vop_access(file.get(), Access::write, 0, curcred())) return error;

  const auto remove = [&] { return directory->v_op->vop_remove(directory.get(), name.pn_path, curcred()); };
  if (!nbl_need_check(file.get())) return remove();
  // The critical region spans both the check and the removal, so that no conflicting lock or share
  // reservation can slip in between them.
  nbl_start_crit(file.get(), RwMode::reader);
  ScopeExit end{[&] { nbl_end_crit(file.get()); }};
  return nbl_share_conflict(file.get(), NBL_REMOVE) ? EACCES : remove();
}

int close_core_file(vnode_t* vp, cred_t* cr) { return vp->v_op->vop_close(vp, FileFlags::write, 1, 0, cr); }

// As the process's current user. A file system that gives the file to somebody else is not trusted with the contents.
int create_core_file(const char* path, Held<vnode_t>& file) {
  // `exclusive` makes the open fail if something has taken the name again since the removal,
  // instead of writing into it.
  constexpr FileFlags MODE =
      FileFlags::write | FileFlags::create | FileFlags::truncate | FileFlags::exclusive | FileFlags::large_file;
  if (const int error = remove_core_file(path)) return error;
  vnode_t* vp;
  if (const int error = vn_open(path, UIO_SYSSPACE, MODE, CORE_MODE, &vp, CRCREAT, curproc()->p_user.u_cmask)) {
    return error;
  }
  file.reset(vp);

  // The owner must match the effective user id. On a mismatch, or if the attributes can't be read,
  // the still empty file is closed, released and removed.
  vattr_t attributes{.va_mask = AttrMask::uid};
  const int error = vp->v_op->vop_getattr(vp, &attributes, AttrFlags::none, curcred());
  if (error == 0 && attributes.va_uid == curcred()->cr_uid) return 0;
  close_core_file(vp, curcred());
  file.reset();
  remove_core_file(path);
  return EACCES;
}

// True if the setid flag is set or the effective, real and saved ids are not all equal. Effective
// user 0 with real user 100 counts, for example, and so does a difference in the group ids alone.
bool has_had_privileges(const proc_t* p, const cred_t* cr) {
  return has(p->p_flag, ProcFlags::setid_history) || cr->cr_uid != cr->cr_ruid || cr->cr_uid != cr->cr_suid ||
         cr->cr_gid != cr->cr_rgid || cr->cr_gid != cr->cr_sgid;
}

// Works on a private copy, as the original may be shared. Only the three user ids change; the
// group ids and supplementary groups stay the process's.
Held<cred_t> as_kernel_user(const cred_t* cr) {
  auto copy = Held<cred_t>::adopt(crdup(cr));
  copy->cr_uid = kcred->cr_uid;
  copy->cr_ruid = kcred->cr_ruid;
  copy->cr_suid = kcred->cr_suid;
  return copy;
}

// create_core_file acts as curcred(), so another identity has to be installed for the whole
// process while it runs. set_cred hands back the process's reference to the credential it
// replaced: `own` keeps the first one until it is back in place, and crfree drops the one returned
// by the second call.
int create_as(cred_t* cr, const char* path, Held<vnode_t>& file) {
  if (cr == curcred()) return create_core_file(path, file);
  const auto own = Held<cred_t>::adopt(set_cred(curproc(), cr));
  const int error = create_core_file(path, file);
  crfree(set_cred(curproc(), own.get()));
  return error;
}

int write_image(vnode_t* vp, cred_t* cr, rlim64_t limit, int sig) {
  proc_t* p = curproc();
  // Register windows still in the processor must reach the stack first, or the image would show
  // stale frames.
  flush_user_windows_to_stack();
  const execsw_t* format = p->p_user.u_execsw;
  const execsw_t* loader = format != nullptr ? findexec_by_magic(format->exec_magic) : nullptr;
  if (loader == nullptr) return ENOSYS;
  RwGuard loaded{*loader->exec_lock, already_held};  // findexec_by_magic's hold
  return loader->exec_core != nullptr ? loader->exec_core(vp, p, cr, limit, sig) : ENOSYS;
}

int do_core(const char* path, int sig, bool global) {
  const rlim64_t limit = rctlproc_limit(curproc(), RLIMIT_CORE);
  // Checked before any file is touched, so that a limit of zero leaves an earlier core file in
  // place.
  if (limit == 0) return EFBIG;
  const bool setid = has_had_privileges(curproc(), curcred());
  if (setid && !has(core_options, global ? CoreOptions::global_setid : CoreOptions::per_process_setid)) return ENOTSUP;

  // A setid process's image, like any global one, goes to a file owned by the kernel's user, out
  // of reach of the user who ran the program.
  const Held<cred_t> cr = setid || global ? as_kernel_user(curcred()) : Held<cred_t>::share(curcred());
  Held<vnode_t> file;
  if (const int error = create_as(cr.get(), path, file)) return error;
  const int write_error = write_image(file.get(), cr.get(), limit, sig);
  // Closed even after a failed write. The write's error wins, as it came first; a close error
  // counts only if the write succeeded.
  const int close_error = close_core_file(file.get(), cr.get());
  return write_error != 0 ? write_error : close_error;
}

// ---- The two dumps

void core_log(int error, const char* why, const char* path) {
  if (!has(core_options, CoreOptions::log_global)) return;
  const char* command = curproc()->p_user.u_comm;
  const pid_t id = pid_of(curproc());
  if (path == nullptr) {
    cmn_err(Severity::notice, "core_log: %s[%d] %s", command, id, why);
  } else if (error == 0) {
    cmn_err(Severity::notice, "core_log: %s[%d] %s: %s", command, id, why, path);
  } else {
    cmn_err(Severity::notice, "core_log: %s[%d] %s, errno=%d: %s", command, id, why, error, path);
  }
}

// do_core returns EFBIG both for a limit of zero, when nothing was written, and for one reached on
// the way. Reading the limit again tells them apart, and only the second triggers the resource
// control's action.
void log_outcome(int error, const char* path) {
  switch (error) {
    case 0: return core_log(0, "core dumped", path);
    case ENOTSUP: return core_log(0, "setid process, core not dumped", path);
    case ENOSPC: return core_log(0, "no space left on device, core truncated", path);
    case EFBIG:
      if (rctlproc_limit(curproc(), RLIMIT_CORE) == 0) return core_log(0, "core rlimit is zero, core not dumped", path);
      core_log(0, "core rlimit exceeded, core truncated", path);
      return rctlproc_exceeded(curproc(), RLIMIT_CORE, RctlMode::may_sleep);
    default: return core_log(error, "core dump failed", path);
  }
}

// Fails silently: no pattern, a name too long and a failed dump all just give false. Only the
// global dump is logged.
bool dump_per_process(int sig, const KmemBuffer<char>& name) {
  const Pattern pattern = share_pattern(p_lock(curproc()), curproc()->p_corefile);
  return pattern && expand_string(refstr_value(pattern.get()), name.get(), name.count()) == 0 &&
         do_core(name.get(), sig, false) == 0;
}

bool dump_global(int sig, const KmemBuffer<char>& name) {
  const Pattern pattern = share_pattern(core_lock, core_file);
  if (!pattern) {
    core_log(0, "no global core file pattern exists", nullptr);
    return false;
  }
  if (expand_string(refstr_value(pattern.get()), name.get(), name.count()) != 0) {
    core_log(0, "global core file pattern too long", refstr_value(pattern.get()));
    return false;
  }
  const int error = do_core(name.get(), sig, true);
  log_outcome(error, name.get());
  return error == 0;
}

// The fatal signal must not interrupt its own dump, but its information is kept for the file. Returns the old mask.
k_sigset_t begin_dump(proc_t* p, klwp_t* lwp) {
  k_sigset_t mask = fillset;
  // These four stay deliverable, so that a long dump can still be broken off while core_seg rests.
  for (const int sig : {SIGHUP, SIGINT, SIGKILL, SIGTERM}) mask.remove(sig);
  MutexGuard guard{p_lock(p)};
  p->p_flag |= ProcFlags::dumping_core;
  // Copied before drop_current_signal discards the signal. Without queued information the field is
  // cleared, so that nothing from an earlier signal ends up in the file.
  lwp->lwp_siginfo = lwp->lwp_curinfo != nullptr ? lwp->lwp_curinfo->sq_info : k_siginfo_t{};
  drop_current_signal(lwp);
  return std::exchange(curthread->t_hold, curthread->t_hold | mask);
}

// ---- corectl

struct PatternChange {
  // Borrowed from set_proc_path, which holds it for the whole walk; each process changed takes its
  // own reference.
  refstr_t* pattern;
  int permitted = 0;
};

// A process that is skipped is no error, as the rest of the set may still be permitted;
// `permitted` tells the caller whether any was. The process lock must be free on entry, as
// replace_pattern takes it.
int set_one_proc_path(proc_t* p, void* argument) {
  auto* change = static_cast<PatternChange*>(argument);
  if (has(p->p_flag, ProcFlags::system) || !may_act_on(p)) return 0;
  change->permitted++;
  replace_pattern(p_lock(p), p->p_corefile, change->pattern);
  return 0;
}

// `id` names processes as it does for kill.
int set_proc_path(pid_t id, const char* path) {
  // This value has no positive counterpart, so the negation below would overflow.
  if (id == INT32_MIN) return ESRCH;
  // An id of 42 means that process, -1 all processes, 0 the caller's process group and -42 process
  // group 42.
  procset_t set = id > 0     ? procset_of(idtype_t::pid, id)
                  : id == -1 ? procset_of(idtype_t::all, P_MYID)
                             : procset_of(idtype_t::pgid, id == 0 ? P_MYID : -id);
  const auto pattern = Pattern::adopt(refstr_alloc(path));
  PatternChange change{pattern.get()};
  const int error = dotoprocs(&set, set_one_proc_path, &change);
  // EPERM only if the walk itself went well but changed nothing; one permitted process is enough
  // for success.
  return error == 0 && change.permitted == 0 ? EPERM : error;
}

// The empty string removes the pattern. Any other must be absolute, as a relative one would depend
// on the working directory of whichever process dies.
int set_global_path(const char* path) {
  if (path[0] != '\0' && path[0] != '/') return EINVAL;
  const auto pattern = Pattern::adopt(path[0] != '\0' ? refstr_alloc(path) : nullptr);
  replace_pattern(core_lock, core_file, pattern.get());
  return 0;
}

int set_pattern(CoreCommand command, UserPtr<const char> text, size_t size, pid_t id) {
  const bool global = command == CoreCommand::set_global_pattern;
  // suser also records the use of privilege in the accounting flags, so it is asked only when the
  // global pattern is to change.
  if (global && !suser(curcred())) return EPERM;
  const KmemBuffer<char> path{MAXPATHLEN};
  if (const int error = text.read_string(path.get(), min(size, MAXPATHLEN))) return error;
  return global ? set_global_path(path.get()) : set_proc_path(id, path.get());
}

// A missing pattern reads as the empty string, the same text that clears the global one.
int copy_out_pattern(const Pattern& pattern, UserPtr<char> buffer, size_t size) {
  return copyoutstr(pattern ? refstr_value(pattern.get()) : "", buffer.caddr(), size, nullptr);
}

// Init's pattern is the default for every process, and so is no secret.
int get_process_pattern(UserPtr<char> buffer, size_t size, pid_t id) {
  // pidlock keeps the process from vanishing between prfind and the taking of the reference. After
  // that the pattern stands on its own, and the lock is dropped before the copy to user memory,
  // which may fault and sleep.
  MutexGuard guard{pidlock};
  proc_t* p = prfind(id);
  if (p == nullptr || p->p_stat == ProcState::creating) return ESRCH;
  if (p != proc_init && !may_act_on(p)) return EPERM;
  const Pattern pattern = share_pattern(p_lock(p), p->p_corefile);
  guard.unlock();
  return copy_out_pattern(pattern, buffer, size);
}

int set_options(CoreOptions options) {
  if (!suser(curcred())) return EPERM;
  // One unknown bit rejects the whole set, and core_options stays as it was.
  if (has(options, ~CoreOptions::valid)) return EINVAL;
  core_options = options;
  return 0;
}

}  // namespace

void init_core() {
  curproc()->p_corefile = refstr_alloc("core");
  if (!allow_setid_core) return;
  core_options |= CoreOptions::per_process_setid;
  cmn_err(Severity::notice, "'set allow_setid_core = 1' in /etc/system is obsolete");
  cmn_err(Severity::notice, "Use the crashcfgd command instead of 'allow_setid_core'");
}

int core(int sig) {
  // One snapshot decides which dumps are tried, even if corectl changes the options meanwhile.
  // Returns 0 if at least one dump succeeded and 1 otherwise.
  const CoreOptions options = read_once(core_options);
  if (!has(options, CoreOptions::global | CoreOptions::per_process)) return 1;
  proc_t* p = curproc();
  const k_sigset_t saved_mask = begin_dump(p, curlwp());
  if (p->p_as->a_wpage != nullptr) pr_free_my_pagelist();

  const KmemBuffer<char> name{MAXPATHLEN};
  // The two dumps are independent: a failure of the first does not stop the second. They use the
  // name buffer one after the other.
  const bool own = has(options, CoreOptions::per_process) && dump_per_process(sig, name);
  const bool global = has(options, CoreOptions::global) && dump_global(sig, name);
  sigreplace(&saved_mask, nullptr);
  return own || global ? 0 : 1;
}

// Continues after short writes: if 3072 of 8192 bytes are left over, the next round starts 5120
// bytes further on in both memory and file.
int core_write(vnode_t* vp, uio_seg space, offset_t offset, const void* addr, size_t len, rlim64_t limit, cred_t* cr) {
  auto* next = static_cast<char*>(const_cast<void*>(addr));
  while (len != 0) {
    ssize_t left;
    if (const int error = vn_rdwr(UIO_WRITE, vp, next, len, offset, space, FileFlags::none, limit, cr, &left)) {
      return error;
    }
    const size_t written = len - left;
    // A write that reports success but moves nothing would repeat for ever, so it is taken as a
    // full device.
    if (written == 0) return ENOSPC;
    next += written;
    offset += written;
    len -= written;
  }
  return 0;
}

// The rests keep a large dump from flooding the disk, and give a signal the chance to end it.
int core_seg(proc_t* p, vnode_t* vp, offset_t offset, caddr_t addr, size_t size, rlim64_t limit, cred_t* cr) {
  const caddr_t end = addr + size;
  for (caddr_t piece = addr; piece < end;) {
    size_t length = end - piece;
    // Moves piece and length to the next stretch that has memory behind it; failure means there is
    // none left. The file offset follows the address, so a stretch found 0x4000 past addr is
    // written at offset + 0x4000 and the gap is left unwritten.
    if (as_memory(p->p_as, &piece, &length) != 0) break;
    // With core_chunk at 32, a stretch of 100 pages goes out as 32, 32, 32 and 4. A setting of
    // zero or less counts as one page, since a length of zero would never advance.
    length = min(length, ptob(max(core_chunk, 1)));
    if (const int error = core_write(vp, UIO_USERSPACE, offset + (piece - addr), piece, length, limit, cr))
      return error;
    if (const int error = delay_sig(1)) return error;
    piece += length;
  }
  return 0;
}

// `argument` is a user address for the pattern commands but the option bits themselves for
// set_options. get_options returns the bits directly as the call's result.
int corectl(CoreCommand command, uintptr_t argument, size_t size, pid_t id) {
  const UserPtr<char> text{argument};
  switch (command) {
    case CoreCommand::set_options: return syscall_result(set_options(CoreOptions{argument}));
    case CoreCommand::get_options: return raw(core_options);
    case CoreCommand::set_global_pattern:
    case CoreCommand::set_process_pattern: return syscall_result(set_pattern(command, text, size, id));
    case CoreCommand::get_global_pattern:
      // The temporary reference lasts until the copy is done, so core_lock is not held while user
      // memory is touched.
      return syscall_result(copy_out_pattern(share_pattern(core_lock, core_file), text, size));
    case CoreCommand::get_process_pattern: return syscall_result(get_process_pattern(text, size, id));
  }
  return set_errno(EINVAL);
}
