// The edits of a path name that every look-up makes, inline in the walk: each call would cost a register window or
// more on the way to the file system.
#pragma once

#include <fs/pathname.h>
#include <kplt/copy.h>
#include <os/copy.h>

// Copies a path into `size` bytes at `buffer`. Once it succeeds, `length` is the path's, without the terminator.
[[gnu::always_inline]] inline int copy_path(char* buffer, size_t size, const char* path, uio_seg space,
                                            size_t& length) {
  size_t copied;
  const int error =
      space == UIO_USERSPACE ? copyinstr(path, buffer, size, &copied) : copystr(path, buffer, size, &copied);
  length = copied - 1;
  return error;
}

[[gnu::always_inline]] inline int pn_copy(pathname_t* pn, const char* path, uio_seg space) {
  size_t length;
  const int error = copy_path(pn->pn_buf, pn->pn_bufsize, path, space, length);
  pn->pn_path = pn->pn_buf;
  pn->pn_pathlen = error == 0 ? length : 0;
  return error;
}

// pn_getcomponent. A component too long for `component` leaves the path name as it was.
[[gnu::always_inline]] inline int take_component(pathname_t* pn, char* component, size_t& length) {
  const char* const path = pn->pn_path;
  const size_t available = pn->pn_pathlen;
  const size_t room = min<size_t>(available, MAXNAMELEN - 1);
  size_t taken = 0;
  while (taken < room) {
    const char c = path[taken];
    if (c == '/') break;
    component[taken++] = c;
  }
  // Short of the room, the copy stopped at a slash or at the end.
  if (taken == MAXNAMELEN - 1 && taken < available && path[taken] != '/') [[unlikely]]
    return ENAMETOOLONG;
  component[taken] = '\0';
  pn->pn_path += taken;
  pn->pn_pathlen -= taken;
  length = taken;
  return 0;
}

// pn_skipslash, for a path name that stands at a slash. The path ends in a NUL, which stops the loop.
[[gnu::always_inline]] inline void skip_separator(pathname_t* pn) {
  const char* const separator = pn->pn_path;
  const char* next = separator + 1;
  while (*next == '/') [[unlikely]] next++;
  pn->pn_path += next - separator;
  pn->pn_pathlen -= next - separator;
}

// pn_fixslash.
[[gnu::always_inline]] inline void cut_trailing_slashes(pathname_t* pn) {
  while (pn->pn_pathlen != 0 && pn->pn_path[pn->pn_pathlen - 1] == '/') pn->pn_path[--pn->pn_pathlen] = '\0';
}

// pn_setlast, on a path name whose last component, `length` bytes, has just been taken. Its trailing slashes went
// before the walk took it, and a component starts at the start of the buffer or after a slash, so the component ends
// the path as it is and starts where it was taken.
[[gnu::always_inline]] inline void set_last_taken(pathname_t* pn, size_t length) {
  pn->pn_path -= length;
  pn->pn_pathlen = length;
}
