// From a path name to a vnode, one component at a time, through mount points and symbolic links.
//
// The walk holds only the directory that it stands in, and not even that when it is the system root, which is held for
// good: every absolute path starts there, so a hold of it would be taken and given back by every processor on every
// such look-up. Locks are taken just long enough to get a hold: the process lock for the root and current directories,
// a mount lock for going down into a file system, a vfs lock for coming up.
#include <os/lib/string.h>

#include "walk.h"

namespace walk_detail {
namespace {

int append_component(pathname_t* path, const char* name) {
  const size_t length = strlen(name);
  const bool separate = path->pn_pathlen != 0 && path->pn_path[path->pn_pathlen - 1] != '/';
  if (path->pn_pathlen + separate + length >= path->pn_bufsize) return ENAMETOOLONG;
  if (separate) path->pn_path[path->pn_pathlen++] = '/';
  memcpy(path->pn_path + path->pn_pathlen, name, length + 1);
  path->pn_pathlen += length;
  return 0;
}

}  // namespace

int record_step(pathname_t* path, const char* name) {
  if (is_dot(name)) return 0;
  if (!is_dot_dot(name) || path->pn_pathlen == 0) return append_component(path, name);

  size_t last = path->pn_pathlen;
  while (last != 0 && path->pn_path[last - 1] != '/') last--;
  if (is_dot_dot(path->pn_path + last)) return append_component(path, name);
  path->pn_pathlen = last > 1 ? last - 1 : last;
  path->pn_path[path->pn_pathlen] = '\0';
  return 0;
}

}  // namespace walk_detail

namespace {

// A vnode that lies over no other is its own real vnode: its realvp could only fail.
vnode_t* real_vnode(vnode_t* vp) {
  if (!vn_is_layered(vp)) return vp;
  vnode_t* real;
  return vp->v_op->vop_realvp(vp, &real) == 0 ? real : vp;
}

}  // namespace

int lookuppnvp(pathname_t* pn, pathname_t* resolved, symfollow follow, vnode_t** parent, vnode_t** result,
               vnode_t* root, vnode_t* start, cred_t* cr) {
  return walk_detail::walk(pn, resolved, follow, parent, result, root, start, true, cr);
}

// Flattened, with the walk in its own frame: creation, removal, renaming and linking look their names up through it,
// and each frame more between them and the file system would cost a register window and the walk's state in memory.
[[gnu::flatten]] int lookuppnat(pathname_t* pn, pathname_t* resolved, symfollow follow, vnode_t** parent,
                                vnode_t** result, vnode_t* start) {
  return lookuppnat_here(pn, resolved, follow, parent, result, start);
}

int lookuppn(pathname_t* pn, pathname_t* resolved, symfollow follow, vnode_t** parent, vnode_t** result) {
  return lookuppnat(pn, resolved, follow, parent, result, nullptr);
}

// Flattened, with the walk in its one call.
[[gnu::flatten]] int lookupnameat(const char* path, uio_seg space, symfollow follow, vnode_t** parent, vnode_t** result,
                                  vnode_t* start) {
  return lookupnameat_here(path, space, follow, parent, result, start);
}

int lookupnameat_long(const char* path, uio_seg space, symfollow follow, vnode_t** parent, vnode_t** result,
                      vnode_t* start) {
  Pathname long_path;
  if (int error = pn_get(path, space, &long_path)) return error;
  return lookuppnat(&long_path, nullptr, follow, parent, result, start);
}

int lookupname(const char* path, uio_seg space, symfollow follow, vnode_t** parent, vnode_t** result) {
  return lookupnameat(path, space, follow, parent, result, nullptr);
}

int traverse(vnode_t** vpp) {
  for (;;) {
    vnode_t* const vp = *vpp;
    if (int error = vn_vfsrlock_wait(vp)) return error;
    vfs_t* const mounted = vp->v_vfsmountedhere;
    vnode_t* root = nullptr;
    const int error = mounted != nullptr ? mounted->vfs_op->vfs_root(mounted, &root) : 0;
    vn_vfsunlock(vp);
    if (mounted == nullptr || error != 0) return error;
    vn_rele(vp);
    *vpp = root;
  }
}

bool vnode_match(vnode_t* a, vnode_t* b) { return a == b || vn_same(real_vnode(a), real_vnode(b)); }

VnodeRef hold_current_directory() {
  MutexGuard guard{p_lock(curproc())};
  return VnodeRef::share(curproc()->p_user.u_cdir);
}
