// Reading directories. File systems produce only the 64-bit entries; the 32-bit ones are made from those here.
#include <os/lib/string.h>

#include "local.h"

namespace {

constexpr size_t BATCH_MAX = 65536;

// Returns the error; the uio says how much was read.
int read_entries(file_t* fp, uio_t& uio) {
  vnode_t* const vp = fp->f_vnode;
  VnodeGuard guard{vp, VnodeLock::reader};
  uio._uio_offset = fp->f_offset;
  bool at_end;
  const int error = vp->v_op->vop_readdir(vp, &uio, fp->f_cred, &at_end);
  if (error == 0) fp->f_offset = uio._uio_offset;
  return error;
}

// `narrow` is zeroed, and as long as `wide`, whose entries are the longer.
int narrow_entries(const char* wide, size_t wide_length, char* narrow, size_t* length) {
  *length = 0;
  for (size_t position = 0; position < wide_length;) {
    const auto* const from = reinterpret_cast<const dirent64*>(wide + position);
    if (from->d_ino > UINT32_MAX || static_cast<uint64_t>(from->d_off) > UINT32_MAX) return EOVERFLOW;
    const char* const name = wide + position + offsetof(dirent64, d_name);
    const size_t name_length = strlen(name);

    auto* const to = reinterpret_cast<dirent32*>(narrow + *length);
    to->d_ino = from->d_ino;
    to->d_off = from->d_off;
    to->d_reclen = dirent32::length_for(name_length);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): `narrow` is zeroed, so the name ends there
    memcpy(narrow + *length + offsetof(dirent32, d_name), name, name_length);
    *length += to->d_reclen;
    position += from->d_reclen;
  }
  return 0;
}

int check_directory(const FileRef& file) {
  if (!file) return EBADF;
  return file->f_vnode->v_type == VDIR ? 0 : ENOTDIR;
}

}  // namespace

int getdents64(int fd, UserPtr<void> buffer, size_t size) {
  if (size < sizeof(dirent64)) return set_errno(EINVAL);
  FileRef file{fd};
  if (int error = check_directory(file)) return set_errno(error);

  size = min(size, BATCH_MAX);
  SimpleUio uio(buffer.caddr(), size, 0, UIO_USERSPACE);
  if (int error = read_entries(file.get(), uio)) return set_errno(error);
  return size - uio.uio_resid;
}

int getdents32(int fd, UserPtr<void> buffer, size_t size) {
  if (size < sizeof(dirent32)) return set_errno(EINVAL);
  FileRef file{fd};
  if (int error = check_directory(file)) return set_errno(error);

  size = min(size, BATCH_MAX);
  KmemBuffer<char> wide{size};
  SimpleUio uio(wide.get(), size, 0, UIO_SYSSPACE);
  if (int error = read_entries(file.get(), uio)) return set_errno(error);

  const auto narrow = KmemBuffer<char>::zeroed(size);
  size_t length;
  if (int error = narrow_entries(wide.get(), size - uio.uio_resid, narrow.get(), &length)) return set_errno(error);
  if (int error = buffer.write(narrow.get(), length)) return set_errno(error);
  return length;
}
