// Open files, and the calls that turn the current process's descriptors into them.
#pragma once

#include <abi/fcntl.h>
#include <fs/active_fd.h>
#include <fs/file_flags.h>
#include <kplt/mutex.h>
#include <os/types.h>

struct cred;
struct proc;
struct uf_info;
struct vnode;

struct file {
  kmutex_t f_tlock;  // guards f_count and changes of f_flag; held across vop_close
  FileFlags f_flag : 16;
  vnode* f_vnode;
  alignas(8) offset_t f_offset;  // readers change it under a shared lock, so it is loaded and stored whole
  cred* f_cred;
  void* f_audit_data;
  int f_count;
};
using file_t = file;

extern "C" {
void finit();  // at start-up, after kmem_init

// A hold on the descriptor, not on the file: a close waits until it is released. Null when it is not open.
file_t* getf(int fd);
void releasef(int fd);
void areleasef(int fd, uf_info* table);  // for a hold that outlived its system call

// Makes a file, returned with f_tlock held, and reserves a descriptor when `fd` is given. The caller then either
// unlocks the file and calls setf(fd, file), or calls setf(fd, nullptr) and unfalloc(file).
int falloc(vnode* vp, FileFlags mode, file_t** result, int* fd);
void unfalloc(file_t* fp);
void setf(int fd, file_t* fp);

// The lowest free descriptor from `lowest` on, reserved or with `fp` installed; -1 at the limit.
int ufalloc(int lowest);
int ufalloc_file(int lowest, file_t* fp);

// Opens a held vnode, which the open may replace, and gives it a descriptor.
int fassign(vnode** vpp, FileFlags mode, int* fd);

int closef(file_t* fp);
int closeandsetf(int fd, file_t* replacement);

int f_getfl(int fd, FileFlags* flags);
int f_getfd_error(int fd, int* flags);
int f_setfd_error(int fd, int flags);
int8_t f_getfd(int fd);
void f_setfd(int fd, int flags);

bool fisopen(vnode* vp);
void fd_too_big(proc* p);  // takes the action of the descriptor limit
}

// Adds a reference, which closef drops.
inline void file_hold(file_t* fp) {
  mutex_enter(&fp->f_tlock);
  fp->f_count++;
  mutex_exit(&fp->f_tlock);
}

// A descriptor in use for a scope. False when it is not open.
class [[nodiscard]] FileRef : Immovable {
 public:
  explicit FileRef(int fd) : file_{getf(fd)}, fd_{fd} {}
  ~FileRef() { release(); }

  explicit operator bool() const { return file_ != nullptr; }
  file_t* operator->() const { return file_; }
  file_t* get() const { return file_; }
  bool is_open_for(FileFlags access) const { return file_ != nullptr && has(file_->f_flag, access); }

  void release() {
    if (file_ != nullptr) releasef(fd_);
    file_ = nullptr;
  }

 private:
  file_t* file_;
  int fd_;
};
