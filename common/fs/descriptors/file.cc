// Open files: one record for each open, shared by every descriptor and process that came from it. It owns a hold on
// its vnode and on the opener's credentials.
#include <fs/file.h>
#include <fs/vnode.h>
#include <kplt/absent/audit.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>

#include "closing.h"
#include "new_file.h"

kmem_cache_t* file_cache;

namespace {

int file_cache_constructor(void* buffer, void*, AllocFlags) {
  mutex_init(&static_cast<file_t*>(buffer)->f_tlock);
  return 0;
}

void file_cache_destructor(void* buffer, void*) { mutex_destroy(&static_cast<file_t*>(buffer)->f_tlock); }

}  // namespace

void free_file(file_t* fp) {
  if (audit_active) audit_unfalloc(fp);
  crfree(fp->f_cred);
  kmem_cache_free(file_cache, fp);
}

void finit() {
  file_cache = kmem_cache_create("file_cache", sizeof(file_t), 0, file_cache_constructor, file_cache_destructor);
}

int falloc(vnode_t* vp, FileFlags mode, file_t** result, int* fd) { return falloc_here(vp, mode, result, fd); }

void unfalloc(file_t* fp) {
  const bool last = --fp->f_count == 0;
  mutex_exit(&fp->f_tlock);
  if (last) free_file(fp);
}

int fassign(vnode_t** vpp, FileFlags mode, int* result) {
  file_t* fp;
  int fd;
  if (int error = falloc(nullptr, mode, &fp, &fd)) return error;
  if (int error = (*vpp)->v_op->vop_open(vpp, mode, fp->f_cred)) {
    setf(fd, nullptr);
    unfalloc(fp);
    return error;
  }
  fp->f_vnode = *vpp;
  mutex_exit(&fp->f_tlock);
  setf(fd, fp);
  *result = fd;
  return 0;
}

int closef(file_t* fp) { return close_file(fp); }
