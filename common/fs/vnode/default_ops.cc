// Operations that file systems borrow instead of writing their own. Those for locks and shares are with the locks.
#include <fs/poll.h>
#include <fs/vfs.h>
#include <fs/vnode.h>
#include <kplt/page.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/tunables.h>

// What a poller of regular files waits on when it has asked for nothing that can happen. It is never woken.
extern "C" {
pollhead_t fs_pollhd;
}

namespace {

constexpr uint32_t LINKS_MAX = 32767;
constexpr uint32_t TERMINAL_LINE_MAX = 256;
constexpr uint32_t TERMINAL_INPUT_MAX = 512;
constexpr uint32_t PIPE_ATOMIC_MAX = 5120;
// The same bits read as a signed 32-bit number are -1, the usual pathconf answer for a limit or
// option that does not apply.
constexpr uint32_t NOT_IN_EFFECT = UINT32_MAX;

// Must equal the number of add calls in fs_fab_acl: it sizes the array there, and add moves its
// pointer on without looking at the bound.
constexpr int MODE_ACL_ENTRIES = 4;

// Held while last_version is tested and raised, so that two files cannot be given the same number.
kmutex_t version_lock;
uint32_t last_version;

}  // namespace

int fs_nosys(vnode_t*, caddr_t, daddr_t, int) { return ENOSYS; }
int fs_nosys_map(vnode_t*, offset_t, as*, caddr_t*, size_t, Prot, Prot, MapFlags, cred_t*) { return ENOSYS; }
int fs_nosys_addmap(vnode_t*, offset_t, as*, caddr_t, size_t, Prot, Prot, MapFlags, cred_t*) { return ENOSYS; }
int fs_nosys_poll(vnode_t*, PollEvents, bool, PollEvents*, pollhead_t**) { return ENOSYS; }

int fs_sync(vfs_t*, SyncFlags, cred_t*) { return 0; }
void fs_freevfs(vfs_t*) {}
// A file system that borrows this pair gets no exclusion between readers and writers from it, and
// has to do such locking inside its own operations.
void fs_rwlock(vnode_t*, VnodeLock) {}
void fs_rwunlock(vnode_t*, VnodeLock) {}
// Identity of the vnode is the whole test, so this suits a file system that has one vnode for each
// file.
bool fs_cmp(vnode_t* a, vnode_t* b) { return a == b; }
int fs_setfl(vnode_t*, FileFlags, FileFlags, cred_t*) { return 0; }

void fs_dispose(vnode_t*, page_t* pp, BufFlags flags, bool dont_need, cred_t*) {
  if (has(flags, BufFlags::free)) {
    page_free(pp, dont_need);
  } else {
    page_destroy(pp, dont_need);
  }
}

void fs_nodispose(vnode_t*, page_t*, BufFlags, bool, cred_t*) { cmn_err(Severity::panic, "fs_nodispose invoked"); }

// Reading and writing count as ready at once, so those of the requested events come straight back.
// The poll head is handed out only when none of them was asked for and the caller has found
// nothing ready elsewhere (anyyet false); otherwise it is null.
int fs_poll(vnode_t*, PollEvents events, bool anyyet, PollEvents* revents, pollhead_t** head) {
  using enum PollEvents;
  *revents = events & (input | normal_input | band_input | output | band_output);
  *head = !anyyet && *revents == none ? &fs_pollhd : nullptr;
  return 0;
}

int fs_pathconf(vnode_t* vp, PathconfName name, uint32_t* value, cred_t*) {
  vfs_t* const vfsp = vp->v_vfsp;
  switch (name) {
    case PathconfName::link_max: *value = LINKS_MAX; return 0;
    case PathconfName::max_canon: *value = TERMINAL_LINE_MAX; return 0;
    case PathconfName::max_input: *value = TERMINAL_INPUT_MAX; return 0;
    case PathconfName::path_max: *value = MAXPATHLEN; return 0;
    case PathconfName::pipe_buf: *value = PIPE_ATOMIC_MAX; return 0;
    case PathconfName::no_trunc: *value = has(vfsp->vfs_flag, VfsFlags::no_truncation) ? 1 : NOT_IN_EFFECT; return 0;
    case PathconfName::disable_character: *value = 0; return 0;
    case PathconfName::chown_restricted: *value = rstchown != 0 ? rstchown : NOT_IN_EFFECT; return 0;
    case PathconfName::file_size_bits: *value = NOT_IN_EFFECT; return 0;
    case PathconfName::name_max: {
      struct statvfs64 status {};
      // Asked of the file system each time, since the limit is its own. On failure the caller's
      // value is left as it was.
      const int error = vfsp->vfs_op->vfs_statvfs(vfsp, &status);
      if (error == 0) *value = status.f_namemax;
      return error;
    }
    default: return EINVAL;
  }
}

// Builds an access list from the permission bits, for a file system that stores none. The default
// counts stay zero, so a caller such as apply_umask sees a directory without a default list and
// applies the mask.
int fs_fab_acl(vnode_t* vp, vsecattr_t* acl, int, cred_t*) {
  *acl = {.vsa_mask = acl->vsa_mask};
  if (has(acl->vsa_mask, AclMask::entries)) {
    vattr_t file{.va_mask = AttrMask::mode | AttrMask::uid | AttrMask::gid};
    // Comes before the allocation, so a failure here leaves nothing to free.
    if (int error = vp->v_op->vop_getattr(vp, &file, AttrFlags::none, curcred())) return error;

    // The array stays in the caller's structure on return, and freeing it is left to the caller.
    aclent_t* entry = acl->vsa_aclentp = kmem_new_array<aclent_t>(MODE_ACL_ENTRIES);
    const auto add = [&](AclType type, int32_t id, mode_t permissions) {  // member by member: the padding stays zero
      entry->a_type = type;
      entry->a_id = id;
      entry->a_perm = permissions;
      entry++;
    };
    // A mode of 0754 gives the owner 7, the group 5 and others 4.
    add(AclType::owner, file.va_uid, (file.va_mode >> MODE_OWNER_SHIFT) & MODE_CLASS_RIGHTS);
    add(AclType::owning_group, file.va_gid, (file.va_mode >> MODE_GROUP_SHIFT) & MODE_CLASS_RIGHTS);
    add(AclType::other, -1, file.va_mode & MODE_CLASS_RIGHTS);
    add(AclType::class_mask, -1, MODE_PERMISSIONS);
  }
  if (has(acl->vsa_mask, AclMask::entries | AclMask::count)) acl->vsa_aclcnt = MODE_ACL_ENTRIES;
  return 0;
}

// Zero means that no version has been given yet, so the first file gets 1 and a file that has one
// keeps it.
int fs_vcode(vnode_t* vp, uint32_t* version) {
  if (vp->v_type != VREG || *version != 0) return 0;
  MutexGuard guard{version_lock};
  // The counter stops at its maximum: wrapping would give out 0, which means unset, and then
  // numbers already in use.
  if (last_version == UINT32_MAX) {
    cmn_err(Severity::warning, "fs_vcode: vcode overflow");
    return ENOMEM;
  }
  *version = ++last_version;
  return 0;
}
