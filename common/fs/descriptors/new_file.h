// Making an open file, inline for the open calls: as a call of its own it would be one more register window on the
// way to the descriptor table, under every open.
#pragma once

#include <fs/file.h>
#include <fs/vnode.h>
#include <kplt/absent/audit.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>

extern kmem_cache_t* file_cache;

// falloc.
[[gnu::always_inline]] inline int falloc_here(vnode_t* vp, FileFlags mode, file_t** result, int* fd) {
  if (fd != nullptr) {
    *fd = ufalloc_file(0, nullptr);
    if (*fd < 0) return EMFILE;
  }

  auto* const fp = kmem_cache_new<file_t>(file_cache);
  mutex_enter(&fp->f_tlock);  // handed to the caller
  fp->f_count = 1;
  fp->f_flag = mode;
  fp->f_vnode = vp;
  fp->f_offset = 0;
  fp->f_audit_data = nullptr;
  fp->f_cred = curcred();
  crhold(fp->f_cred);
  if (audit_active) audit_falloc(fp);
  *result = fp;
  return 0;
}
