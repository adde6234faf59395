// The oldest of the information calls: the short uname, a file system's free space by device, and who is using a file.

#include <fs/file.h>
#include <fs/flock.h>
#include <fs/vfs.h>
#include <fs/vnode.h>
#include <kplt/console.h>
#include <kplt/identity.h>
#include <os/admin/syscalls.h>
#include <os/guards.h>
#include <os/held.h>
#include <os/lib/misc.h>
#include <os/lib/string.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/proc/session.h>
#include <os/proc/syscall.h>
#include <os/tunables.h>
#include <vm/as.h>
#include <vm/seg_vn.h>

namespace {

constexpr uint32_t USTAT_BLOCK = 512;
// Reported by a file system that cannot tell how many files are free. It is exempt from the
// overflow test in utssys_ustat32 and becomes the largest 32-bit value when narrowed.
constexpr uint64_t COUNT_UNKNOWN = ~uint64_t{0};

int utssys_uname32(UserPtr<short_utsname> result) {
  // Zeroed first, so the bytes after a short name reach the user as zeros and not as old stack
  // contents.
  short_utsname record{};
  auto* field = record.names;
  for (const char* name : {utsname.sysname, utsname.nodename, utsname.release, utsname.version, utsname.machine}) {
    copy_string(*field++, name, sizeof record.names[0]);
  }
  return result.write(record);
}

// The lookup returns the file system held; adopting that hold drops it on every path. A device
// with nothing mounted gives EINVAL.
int _statvfs64_by_dev(dev_t device, struct statvfs64* status) {
  const auto mounted = Held<vfs_t>::adopt(vfs_dev2vfsp(device));
  return mounted ? mounted->vfs_op->vfs_statvfs(mounted.get(), status) : EINVAL;
}

int utssys_ustat32(dev_t device, UserPtr<ustat> result) {
  struct statvfs64 status {};
  if (const int error = _statvfs64_by_dev(device, &status)) return error;
  // Converts to blocks of 512 bytes: 1000 free fragments of 8192 bytes are 1000 * 16 = 16000
  // blocks.
  const uint64_t blocks = status.f_bfree * (status.f_frsize / USTAT_BLOCK);
  if (blocks > INT32_MAX || (status.f_ffree > UINT32_MAX && status.f_ffree != COUNT_UNKNOWN)) return EOVERFLOW;

  // The file system's string holds its name and then, after a NUL, that of its pack.
  ustat record{.f_tfree = int32_t(blocks), .f_tinode = uint32_t(status.f_ffree)};
  strncpy(record.f_fname, status.f_fstr, sizeof record.f_fname);
  // For "abc", a NUL and "xyz", the length is 3 and the pack's name starts at 4. If no NUL is
  // found, the start is clamped to the end of the array and the copy below takes zero bytes.
  const size_t pack = min(strnlen(status.f_fstr, sizeof status.f_fstr) + 1, sizeof status.f_fstr);
  strncpy(record.f_fpack, status.f_fstr + pack, min(sizeof record.f_fpack, sizeof status.f_fstr - pack));
  return result.write(record);
}

struct Target {
  vnode_t* vp;
  FileUsersQuery query;

  // Null is accepted because a process may have no program or no root directory of its own. In a
  // query about a whole file system, any vnode that lives on it counts, not just the one named.
  bool matches(vnode_t* other) const {
    if (other == nullptr) return false;
    return vn_same(other, vp) || (has(query, FileUsersQuery::whole_file_system) && other->v_vfsp == vp->v_vfsp);
  }
};

// Looks first through the record locks the caller has already gathered, then asks about share
// reservations.
bool proc_has_nbmand_on_vp(vnode_t* vp, pid_t id, locklist_t* locks) {
  for (const locklist_t& lock : chain<&locklist_t::ll_next>(locks)) {
    if (vn_same(lock.ll_vp, vp)) return true;
  }
  return proc_has_nbmand_share_on_vp(vp, id);
}

// The table's lock keeps it from growing, and a slot's lock keeps its file open.
FileUse use_by_descriptors(proc_t* p, const Target& target) {
  // Fetched once for the process, before the table is locked, and freed on either return.
  locklist_t* locks = flk_active_nbmand_locks(pid_of(p));
  ScopeExit free_locks{[&] { flk_free_locklist(locks); }};
  uf_info_t& table = p->p_user.u_finfo;
  FileUse use = FileUse::none;
  MutexGuard guard{table.fi_lock};
  for (int fd = 0; fd < table.fi_nfiles; fd++) {
    uf_entry_t& slot = table.fi_list[fd];
    MutexGuard slot_guard{slot.uf_lock};
    if (slot.uf_file == nullptr || !target.matches(slot.uf_file->f_vnode)) continue;
    use = FileUse::open;
    // One descriptor with a mandatory lock settles both flags, so the search stops. A plain match
    // goes on, since a later descriptor may still have the lock.
    if (proc_has_nbmand_on_vp(slot.uf_file->f_vnode, pid_of(p), locks)) return use | FileUse::mandatory_lock;
  }
  return use;
}

// The devices behind the console count as the console that users name.
bool has_as_terminal(const proc_t* p, const vnode_t* vp) {
  const dev_t terminal = cttydev(p);
  if (vp->v_type != VCHR || terminal == NODEV) return false;
  // If the named file is uconsdev and the process's terminal is rconsdev, the numbers differ, yet
  // it counts as a use.
  return vp->v_rdev == terminal || (vp->v_rdev == uconsdev && (terminal == rconsdev || terminal == rwsconsdev));
}

FileUse use_by_process(const proc_t* p, const Target& target) {
  MutexGuard guard{p_lock(p)};
  FileUse use = FileUse::none;
  if (target.matches(p->p_user.u_cdir)) use |= FileUse::current_directory;
  if (target.matches(p->p_user.u_rdir)) use |= FileUse::root_directory;
  if (target.matches(p->p_exec)) use |= FileUse::program;
  // The terminal is compared with the named vnode itself, even when the query covers the whole
  // file system.
  if (has_as_terminal(p, target.vp)) use |= FileUse::terminal;
  return use;
}

FileUse use_by_mappings(as* space, const Target& target) {
  ReadGuard guard{space->a_lock};
  for (seg* sp : segments_of(space)) {
    vnode_t* vp = nullptr;
    // Only segvn segments are asked for a vnode; the test of s_ops comes first and keeps getvp
    // from being called on other drivers. One match is enough.
    if (sp->s_ops == &segvn_ops && sp->s_ops->getvp(sp, sp->s_base, &vp) == 0 && target.matches(vp)) {
      return FileUse::mapped;
    }
  }
  return FileUse::none;
}

// While it is reserved, the process can neither exit nor give up its address space.
f_user examine(pid_t id, const Target& target) {
  proc_t* p = sprlock(id);
  if (p == nullptr) return {};
  ScopeExit release{[&] { sprunlock(p); }};
  // p_lock is let go during the examination, because use_by_process takes it again and the other
  // helpers take locks of their own. Leaving the scope retakes it before sprunlock runs, as the
  // two objects are destroyed in reverse order.
  Unlocked unlocked{p_lock(p)};

  FileUse use = use_by_descriptors(p, target);
  // The mandatory-lock flag can come only from the descriptors, so the remaining searches are
  // skipped when it is wanted and missing.
  if (has(target.query, FileUsersQuery::mandatory_locks_only) && !has(use, FileUse::mandatory_lock)) return {};
  use |= use_by_process(p, target) | use_by_mappings(p->p_as, target);
  return {id, use, credential_of(p)->cr_ruid};
}

// The count doubles as the index of the next free entry, so it must be zero on entry. EINVAL
// answers a whole-file-system query whose path is not the root of one.
int dofusers(const Target& target, UserPtr<f_user> result, int& count) {
  if (has(target.query, FileUsersQuery::whole_file_system) && !vn_is_root(target.vp)) return EINVAL;
  if (target.vp->v_count == 1) return 0;  // the caller's own hold

  // The entries first list every process, and are then overwritten from the front by those that use the file.
  const KmemBuffer<f_user> users{size_t(v.v_proc)};
  int processes = 0;
  {
    // pidlock is held just long enough to copy the ids, since examine has to lock each process in
    // turn. One that exits in between is simply not found.
    MutexGuard guard{pidlock};
    for (const proc_t& p : all_processes()) users[processes++].fu_pid = pid_of(&p);
  }
  for (int i = 0; i < processes; i++) {
    const f_user found = examine(users[i].fu_pid, target);
    // Safe to do in place because the count never passes i: at i = 5 with two users found, entry 2
    // is overwritten, and its id was read long before.
    if (any(found.fu_flags)) users[count++] = found;
  }
  return result.write(users.get(), count);
}

int uts_fusers(UserPtr<char> path, FileUsersQuery query, UserPtr<f_user> result, int& count) {
  Held<vnode_t> file;
  if (const int error = lookupname(path.caddr(), UIO_USERSPACE, FOLLOW, nullptr, file.out())) return error;
  return dofusers({file.get(), query}, result, count);
}

}  // namespace

int utssys32(UserPtr<char> buffer, uint32_t argument, UtsCommand command, UserPtr<f_user> users) {
  // What a success returns depends on the command: 1 for the short uname, 0 for ustat, the number
  // of processes found for file users. An unknown command leaves the error at EINVAL.
  int result = 0;
  int error = EINVAL;
  switch (command) {
    case UtsCommand::short_uname:
      error = utssys_uname32(buffer.as<short_utsname>());
      result = 1;
      break;
    // The caller passes a 32-bit device number, which is widened to the kernel's form before the
    // lookup.
    case UtsCommand::ustat: error = utssys_ustat32(expldev(argument), buffer.as<ustat>()); break;
    case UtsCommand::file_users: error = uts_fusers(buffer, FileUsersQuery{argument}, users, result); break;
  }
  return error == 0 ? result : set_errno(error);
}
