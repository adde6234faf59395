// Writing a message to a terminal.
#pragma once

#include <fs/vnode.h>
#include <os/lib/string.h>
#include <os/proc/cred.h>

// Appends a NUL-terminated string in kernel memory to `vp` with the kernel's credentials,
// returning vn_rdwr's error, or 0.
inline int write_to_terminal(vnode_t* vp, const char* text) {
  constexpr u_offset_t SIZE_LIMIT = 0x100000;
  ssize_t residual;
  return vn_rdwr(UIO_WRITE, vp, const_cast<char*>(text), strlen(text), 0, UIO_SYSSPACE, FileFlags::append, SIZE_LIMIT,
                 kcred, &residual);
}
