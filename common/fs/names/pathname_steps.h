// The edits of a path name that every look-up makes, inline in the walk: each call would cost a register window or
// more on the way to the file system.
#pragma once

#include <fs/pathname.h>
#include <kplt/copy.h>
#include <os/copy.h>

[[gnu::always_inline]] inline int pn_copy(pathname_t* pn, const char* path, uio_seg space) {
  size_t length;
  pn->pn_path = pn->pn_buf;
  const int error = space == UIO_USERSPACE ? copyinstr(path, pn->pn_buf, pn->pn_bufsize, &length)
                                           : copystr(path, pn->pn_buf, pn->pn_bufsize, &length);
  pn->pn_pathlen = error == 0 ? length - 1 : 0;
  return error;
}

// pn_getcomponent. A component too long for `component` leaves the path name as it was.
[[gnu::always_inline]] inline int take_component(pathname_t* pn, char* component) {
  const char* const path = pn->pn_path;
  const size_t available = pn->pn_pathlen;
  const size_t room = min<size_t>(available, MAXNAMELEN - 1);
  size_t length = 0;
  for (; length < room && path[length] != '/'; length++) component[length] = path[length];
  if (length < available && path[length] != '/') return ENAMETOOLONG;
  component[length] = '\0';
  pn->pn_path += length;
  pn->pn_pathlen -= length;
  return 0;
}
