// Closing an open file, for closef and for the close of a descriptor.
#pragma once

#include <fs/file.h>
#include <fs/vnode.h>
#include <kplt/absent/audit.h>
#include <os/guards.h>

// Gives back the credentials and the record of a file whose last reference has gone.
void free_file(file_t* fp);

// The file system sees the count from before the close, so 1 on the last. Inline in the close of a descriptor, which
// so reaches its file system one register window nearer the trap.
[[gnu::always_inline]] inline int close_file(file_t* fp) {
  if (audit_active) audit_closef(fp);

  MutexGuard guard{fp->f_tlock};
  vnode_t* const vp = fp->f_vnode;
  const int count = fp->f_count--;
  const int error = vp->v_op->vop_close(vp, fp->f_flag, count, fp->f_offset, fp->f_cred);
  guard.unlock();

  if (count == 1) {
    vn_rele(vp);
    free_file(fp);
  }
  return error;
}
