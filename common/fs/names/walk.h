// The walk from a path name to a vnode, inline in the callers that a system call goes through: every frame between a
// call and its file system costs a register window, so the open and stat calls run it in a frame they have already.
// lookup.cc has the rest of the walk and says how it holds what it passes.
#pragma once

#include <fs/pathname.h>
#include <fs/vfs.h>
#include <fs/vnode.h>
#include <kplt/absent/audit.h>
#include <os/guards.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>

#include "../local.h"
#include "pathname_steps.h"

namespace walk_detail {

// Most paths fit on the stack.
constexpr size_t SHORT_PATH_SIZE = 64;

inline bool is_dot(const char* name) { return name[0] == '.' && name[1] == '\0'; }
inline bool is_dot_dot(const char* name) { return name[0] == '.' && name[1] == '.' && name[2] == '\0'; }

// Adds one step of the walk to the resolved path. A ".." cancels the name before it, if there is one.
int record_step(pathname_t* path, const char* name);

// vn_rele's common case, in the walk's frame: the walk lets go of every directory that it passes, and a hold that is
// not the last, of a vnode whose v_lock is free, goes with no call. Every other case goes to vn_rele from the start,
// once v_lock is let go again.
[[gnu::always_inline]] inline void release_passed(vnode_t* vp) {
  if (mutex_claim(&vp->v_lock)) [[likely]] {
    const uint32_t count = vp->v_count;
    const bool last = count <= 1;
    if (!last) [[likely]]
      vp->v_count = count - 1;
    mutex_exit_adaptive(&vp->v_lock);
    if (!last) [[likely]]
      return;
  }
  vn_rele(vp);
}

// The directory that the walk stands in: held, unless it is the system root reached without a hold of its own. A
// directory that a file system hands over always comes held, the root included.
class Standing : Immovable {
 public:
  Standing(vnode_t* vp, bool held) : vp_{vp}, held_{held} {}
  ~Standing() { release(); }

  vnode_t* get() const { return vp_; }
  vnode_t* operator->() const { return vp_; }

  // Moves to a directory that comes held.
  void take(VnodeRef&& vp) {
    release();
    vp_ = vp.hand_over();
    held_ = true;
  }

  // Moves to `vp`, holding it unless it is the system root.
  void stand_in(vnode_t* vp) {
    release();
    vp_ = vp;
    held_ = vp != rootdir;
    if (held_) vn_hold(vp);
  }

  // Gives the caller a hold of its own.
  vnode_t* hand_over() {
    if (!held_) vn_hold(vp_);
    held_ = false;
    return std::exchange(vp_, nullptr);
  }

 private:
  void release() {
    if (held_) release_passed(vp_);
  }

  vnode_t* vp_;
  bool held_;
};

// vnode_match, with no call for two vnodes that lie over no others and whose file system tells vnodes apart by their
// addresses, as most do: those match only if they are one.
[[gnu::always_inline]] inline bool vnode_match_here(vnode_t* a, vnode_t* b) {
  if (a == b) return true;
  if (vn_is_layered(a) || vn_is_layered(b) || (a->v_op == b->v_op && a->v_op->vop_cmp != fs_cmp)) {
    return vnode_match(a, b);
  }
  return false;
}

class Walk : Immovable {
 public:
  Walk(pathname_t* path, pathname_t* resolved, symfollow follow, vnode_t** parent, vnode_t** result, vnode_t* root,
       vnode_t* start, bool start_held, cred_t* cr, char* name)
      : name_{name},
        path_{path},
        resolved_{resolved},
        follow_{follow},
        parent_{parent},
        result_{result},
        root_{root},
        start_{start},
        cred_{cr},
        directory_{start, start_held} {}

  int run() {
    if (resolved_ != nullptr) pn_set(resolved_, "");
    anchor();
    int error;
    do {
      error = step();
    } while (error == 0 && !finished_);
    return error == 0 ? 0 : fail(error);
  }

 private:
  bool more_remains() const { return path_->pn_pathlen != 0; }
  bool is_top(vnode_t* vp) const { return vn_same(vp, rootdir) || (root_ != rootdir && vnode_match_here(vp, root_)); }

  void anchor() {
    if (audit_active) audit_anchorpath(path_, directory_.get() == root_);
    cut_trailing_slashes(path_);
  }

  int step() {
    if (directory_->v_type != VDIR) [[unlikely]]
      return ENOTDIR;
    if (resolved_ != nullptr && is_top(directory_.get())) pn_set(resolved_, "/");

    size_t length;
    if (int error = take_component(path_, name_, length)) [[unlikely]] {
      if (audit_active) audit_addcomponent(path_);
      return error;
    }
    if (length == 0) [[unlikely]]
      return finish_without_name();
    if (length == 2 && is_dot_dot(name_)) [[unlikely]] {
      if (int error = climb_mounts()) return error;
    }

    if (int error = look_up_name()) [[unlikely]] {
      return error == ENOENT && parent_ != nullptr && !more_remains() ? finish_at_missing_name(length) : error;
    }
    if (int error = traverse(found_)) [[unlikely]]
      return error;
    if (found_->v_type == VLNK && (follow_ == FOLLOW || more_remains())) [[unlikely]]
      return follow_link();
    if (int error = resolved_ != nullptr ? record_step(resolved_, name_) : 0) return error;
    if (!more_remains()) return finish(length);

    if (int error = audit_active ? audit_pathcomp(path_, found_.get(), cred_) : 0) return error;
    skip_separator(path_);
    directory_.take(std::move(found_));
    return 0;
  }

  int look_up_name() {
    const LookupFlags flags = parent_ != nullptr ? LookupFlags::parent_wanted : LookupFlags::none;
    vnode_t* vp;
    const int error = directory_->v_op->vop_lookup(directory_.get(), name_, &vp, path_, flags, root_, cred_);
    if (error == 0) found_.reset(vp);
    return error;
  }

  // The parent of a file system's root is the parent of its mount point, and the top has no parent.
  int climb_mounts() {
    while (!is_top(directory_.get())) {
      if (!vn_is_root(directory_.get())) return 0;
      vfs_t* const vfsp = directory_->v_vfsp;
      vfs_rlock_wait(vfsp);
      auto covered = VnodeRef::share(has(vfsp->vfs_flag, VfsFlags::unmounted) ? nullptr : vfsp->vfs_vnodecovered);
      vfs_unlock(vfsp);
      if (!covered) return EIO;
      directory_.take(std::move(covered));
    }
    name_[1] = '\0';
    return 0;
  }

  int follow_link() {
    if (int error = audit_active ? audit_pathcomp(path_, found_.get(), cred_) : 0) return error;
    if (++links_ > MAXSYMLINKS) return ELOOP;

    Pathname text;
    pn_alloc(&text);
    if (int error = pn_getsymlink(found_.get(), &text, cred_)) return error;
    if (audit_active) audit_symlink(path_, &text);
    if (text.pn_pathlen == 0) pn_set(&text, ".");
    if (int error = pn_insert(path_, &text)) return error;
    found_.reset();

    if (*path_->pn_path == '/') {
      pn_skipslash(path_);
      directory_.stand_in(root_);
    }
    anchor();
    return 0;
  }

  // The path was nothing but slashes.
  int finish_without_name() {
    if (parent_ != nullptr) return EINVAL;
    vattr_t attributes{.va_mask = AttrMask::all};  // no file system has been asked yet whether it still answers
    if (int error = directory_->v_op->vop_getattr(directory_.get(), &attributes, AttrFlags::none, cred_)) return error;
    if (int error = audit_active ? audit_savepath(path_, directory_.get(), 0, cred_) : 0) return error;
    pn_set(path_, ".");
    if (resolved_ != nullptr && resolved_->pn_pathlen == 0) pn_set(resolved_, ".");
    found_.reset(directory_.hand_over());
    return deliver();
  }

  // The last component, `length` bytes, is missing.
  int finish_at_missing_name(size_t length) {
    if (int error = audit_active ? audit_savepath(path_, directory_.get(), ENOENT, cred_) : 0) return error;
    set_last_taken(path_, length);
    return deliver();
  }

  // The last component, `length` bytes, is found_.
  int finish(size_t length) {
    if (parent_ != nullptr) {
      if (vnode_match_here(directory_.get(), found_.get())) return EINVAL;
      if (int error = audit_active ? audit_pathcomp(path_, directory_.get(), cred_) : 0) return error;
    }
    if (int error = audit_active ? audit_savepath(path_, found_.get(), 0, cred_) : 0) return error;
    set_last_taken(path_, length);
    if (resolved_ != nullptr) {
      if (is_top(found_.get())) {
        pn_set(resolved_, "/");
      } else if (resolved_->pn_pathlen == 0) {
        pn_set(resolved_, ".");
      }
    }
    return deliver();
  }

  int deliver() {
    if (parent_ != nullptr) *parent_ = directory_.hand_over();
    if (result_ != nullptr) *result_ = found_.hand_over();
    finished_ = true;
    return 0;
  }

  // Callers start again on ESTALE, which cannot help when the stale directory is one that they would start from.
  int fail(int error) {
    if (audit_active) audit_savepath(path_, found_.get(), error, cred_);
    vnode_t* const vp = directory_.get();
    return error == ESTALE && (vp == start_ || vn_is_root(vp) || is_top(vp)) ? ENOENT : error;
  }

  // The component in hand. It lives outside the walk: given a pointer into the walk, vop_lookup could change any of
  // it, so that every field would be read again from memory after each call.
  char* const name_;
  pathname_t* const path_;
  pathname_t* const resolved_;
  const symfollow follow_;
  vnode_t** const parent_;
  vnode_t** const result_;
  vnode_t* const root_;
  const vnode_t* const start_;  // only to compare with
  cred_t* const cred_;

  Standing directory_;
  VnodeRef found_;
  int links_ = 0;
  bool finished_ = false;
};

// `start` is held unless `start_held` says that it is the system root, unheld.
inline int walk(pathname_t* pn, pathname_t* resolved, symfollow follow, vnode_t** parent, vnode_t** result,
                vnode_t* root, vnode_t* start, bool start_held, cred_t* cr) {
  curcpu()->cpu_sysinfo.namei++;
  const auto root_hold = VnodeRef::adopt(root != rootdir ? root : nullptr);
  char name[MAXNAMELEN];
  return Walk{pn, resolved, follow, parent, result, root, start, start_held, cr, name}.run();
}

}  // namespace walk_detail

// lookuppnat and lookupnameat, in the caller's frame.
[[gnu::always_inline]] inline int lookuppnat_here(pathname_t* pn, pathname_t* resolved, symfollow follow,
                                                  vnode_t** parent, vnode_t** result, vnode_t* start) {
  if (pn->pn_pathlen == 0) return ENOENT;

  proc_t* const p = curproc();
  MutexGuard guard{p_lock(p)};
  vnode_t* const root = p->p_user.u_rdir != nullptr ? p->p_user.u_rdir : rootdir;
  const bool absolute = *pn->pn_path == '/';
  if (absolute) {
    start = root;
  } else if (start == nullptr) {
    start = p->p_user.u_cdir;
  }
  if (start == nullptr) return ENOENT;  // the root is not mounted yet
  if (root != rootdir) vn_hold(root);
  const bool start_held = start != rootdir;
  if (start_held) vn_hold(start);
  guard.unlock();

  if (absolute) skip_separator(pn);
  return walk_detail::walk(pn, resolved, follow, parent, result, root, start, start_held, curcred());
}

// The walk from a heap copy of the path, for one that does not fit on the stack or grows past it through a symbolic
// link: out of line, as few paths need it.
int lookupnameat_long(const char* path, uio_seg space, symfollow follow, vnode_t** parent, vnode_t** result,
                      vnode_t* start);

// With `may_audit` false, the caller has just found audit_active clear, and the look-up's own hook is left out.
template <bool may_audit = true>
[[gnu::always_inline]] inline int lookupnameat_here(const char* path, uio_seg space, symfollow follow, vnode_t** parent,
                                                    vnode_t** result, vnode_t* start) {
  char buffer[walk_detail::SHORT_PATH_SIZE];
  size_t length;
  int error = copy_path(buffer, sizeof buffer, path, space, length);
  if (error == 0) {
    pathname_t short_path{buffer, buffer, length, sizeof buffer};  // set up once the path is in
    if (may_audit && audit_active) audit_lookupname();
    error = lookuppnat_here(&short_path, nullptr, follow, parent, result, start);
  }
  return error == ENAMETOOLONG ? lookupnameat_long(path, space, follow, parent, result, start) : error;
}
