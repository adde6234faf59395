// Editing a path name. The remaining path always ends in a NUL, and the component last taken still stands before it.
#include <fs/pathname.h>
#include <fs/vnode.h>
#include <os/mem/kmem.h>

#include "pathname_steps.h"

// Edits a path name inside one buffer: pn_buf stays at its start, while pn_path and pn_pathlen
// mark what remains. Taking a component only moves pn_path on, so pn_setlast can scan back for it;
// pn_insert and pn_getsymlink start again from pn_buf.
void pn_alloc(pathname_t* pn) {
  auto* const buffer = static_cast<char*>(kmem_alloc(MAXPATHLEN, AllocFlags::sleep));
  buffer[0] = '\0';
  *pn = {buffer, buffer, 0, MAXPATHLEN};
}

void pn_free(pathname_t* pn) {
  // The size is fixed, so only a buffer from pn_alloc may come here.
  kmem_free(pn->pn_buf, MAXPATHLEN);
  *pn = {};
}

int pn_get(const char* path, uio_seg space, pathname_t* pn) {
  pn_alloc(pn);
  const int error = pn_copy(pn, path, space);
  // After a failure the caller has nothing to free.
  if (error != 0) pn_free(pn);
  return error;
}

int pn_set(pathname_t* pn, const char* path) { return pn_copy(pn, path, UIO_SYSSPACE); }

int pn_insert(pathname_t* pn, const pathname_t* prefix) {
  if (pn->pn_pathlen + prefix->pn_pathlen >= pn->pn_bufsize) return ENAMETOOLONG;
  // The remainder moves first, or the prefix could overwrite it: "x/y" before "/c" gives "x/y/c",
  // length 5.
  memmove(pn->pn_buf + prefix->pn_pathlen, pn->pn_path, pn->pn_pathlen + 1);
  memcpy(pn->pn_buf, prefix->pn_path, prefix->pn_pathlen);
  pn->pn_path = pn->pn_buf;
  pn->pn_pathlen += prefix->pn_pathlen;
  return 0;
}

int pn_getsymlink(vnode_t* link, pathname_t* pn, cred* cr) {
  SimpleUio uio(pn->pn_buf, pn->pn_bufsize, 0, UIO_SYSSPACE);
  const int error = link->v_op->vop_readlink(link, &uio, cr);
  pn->pn_path = pn->pn_buf;
  pn->pn_pathlen = pn->pn_bufsize - uio.uio_resid;
  if (uio.uio_resid != 0) pn->pn_buf[pn->pn_pathlen] = '\0';
  return error;
}

int pn_getcomponent(pathname_t* pn, char* component) {
  size_t length;
  return take_component(pn, component, length);
}

void pn_fixslash(pathname_t* pn) { cut_trailing_slashes(pn); }

void pn_setlast(pathname_t* pn) {
  // With "/a/b//" this cuts both slashes, then backs up to "b", length 1.
  char* end = pn->pn_path + pn->pn_pathlen;
  while (end > pn->pn_buf + 1 && end[-1] == '/') end--;
  *end = '\0';

  char* start = end;
  while (start > pn->pn_buf && start[-1] != '/') start--;
  pn->pn_path = start;
  pn->pn_pathlen = end - start;
}
