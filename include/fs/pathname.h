// Path names, and their look-up component by component.
//
// Every look-up takes two optional results: the parent directory and the last component, both held. When the parent
// is asked for, a missing last component is no error: it comes back null.
#pragma once

#include <fs/uio.h>
#include <os/types.h>

struct cred;
struct vnode;

constexpr int MAXSYMLINKS = 20;

enum class symfollow { NO_FOLLOW = 0, FOLLOW = 1 };
using enum symfollow;

struct pathname {
  char* pn_buf;
  char* pn_path;  // what remains; after a look-up, the last component
  size_t pn_pathlen;
  size_t pn_bufsize;
};
using pathname_t = pathname;

extern "C" {
void pn_alloc(pathname_t* pn);
void pn_free(pathname_t* pn);
int pn_get(const char* path, uio_seg space, pathname_t* pn);  // allocates, unless it fails
int pn_set(pathname_t* pn, const char* path);
int pn_insert(pathname_t* pn, const pathname_t* prefix);
int pn_getsymlink(vnode* link, pathname_t* pn, cred* cr);
int pn_getcomponent(pathname_t* pn, char* component);
void pn_setlast(pathname_t* pn);
void pn_fixslash(pathname_t* pn);

int lookupname(const char* path, uio_seg space, symfollow follow, vnode** parent, vnode** result);
int lookupnameat(const char* path, uio_seg space, symfollow follow, vnode** parent, vnode** result, vnode* start);

// `resolved`, when given, receives the path without links, "." and "..".
int lookuppn(pathname_t* pn, pathname_t* resolved, symfollow follow, vnode** parent, vnode** result);
int lookuppnat(pathname_t* pn, pathname_t* resolved, symfollow follow, vnode** parent, vnode** result, vnode* start);
// The walk itself. It consumes a hold on `start`, and one on `root` unless that is rootdir.
int lookuppnvp(pathname_t* pn, pathname_t* resolved, symfollow follow, vnode** parent, vnode** result, vnode* root,
               vnode* start, cred* cr);

// Replaces a held vnode by the root of the topmost file system mounted on it.
int traverse(vnode** vpp);
bool vnode_match(vnode* a, vnode* b);
}

// In registers, and stored once: the walk passes the path name to each file system, so that every store to it in the
// loop would go to memory.
inline void pn_skipslash(pathname_t* pn) {
  char* path = pn->pn_path;
  char* const end = path + pn->pn_pathlen;
  while (path != end && *path == '/') path++;
  pn->pn_path = path;
  pn->pn_pathlen = end - path;
}

// A path name that frees its buffer, if it has one, at the end of the scope.
struct Pathname : pathname {
  Pathname() : pathname{} {}
  Pathname(const Pathname&) = delete;
  ~Pathname() {
    // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult): `pathname{}` above zeroes every field
    if (pn_buf != nullptr) pn_free(this);
  }
};
