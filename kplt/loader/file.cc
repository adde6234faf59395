// Files for the loader and the configuration readers: from the boot archive at first, later from the root file system.
#include <fs/vfs.h>
#include <kplt/archive.h>
#include <kplt/kobj.h>
#include <modules/modctl.h>
#include <os/lib/format.h>
#include <os/lib/string.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>

// Gives its callers one way to read a file, whether it lies in the boot archive or in the root
// file system; modrootloaded decides which when the file is opened. kobj_open and kobj_read work
// on whole ranges of bytes, while the _buf functions build on them to deliver single characters
// through a read-ahead buffer. kobj_open_path adds a search through the directories of
// default_path. What kobj_open returns goes back through kobj_close, and a _buf through
// kobj_close_file, which closes the file beneath it as well.
const char* default_path = "/kernel";

struct kobj_file {
  vnode_t* vp;       // open for reading; null for a file of the archive
  const char* data;  // of a file of the archive
  size_t size;
};

namespace {

constexpr size_t READ_AHEAD = 1024;
// Keeps a count of bytes within a 32-bit ssize_t, where kobj_read needs -1 for failure.
constexpr u_offset_t LARGEST_FILE = INT32_MAX;

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ':'; }

bool open_in_archive(const char* path, kobj_file* file) {
  ArchiveEntry entry;
  if (!archive_find(path, &entry) || vtype_of_mode(entry.mode) != VREG) return false;
  *file = {nullptr, entry.data, entry.size};
  return true;
}

// Any process may cause a load, so an absolute path is looked up from the real root and with the kernel's rights.
int look_up(const char* path, vnode_t** result) {
  if (path[0] != '/') return lookupname(path, UIO_SYSSPACE, FOLLOW, nullptr, result);
  Pathname name;
  if (const int error = pn_get(path, UIO_SYSSPACE, &name)) return error;
  pn_skipslash(&name);
  vn_hold(rootdir);
  return lookuppnvp(&name, nullptr, FOLLOW, nullptr, result, rootdir, rootdir, kcred);
}

bool open_in_root(const char* path, kobj_file* file) {
  vnode_t* vp;
  if (look_up(path, &vp) != 0) return false;
  u_offset_t size;
  // Opening comes last, so whichever test fails there is no open file to close, just the hold from
  // look_up to release.
  if (vp->v_type != VREG || vn_get_size(vp, &size, kcred) != 0 || size > LARGEST_FILE ||
      vp->v_op->vop_open(&vp, FileFlags::read, kcred) != 0) {
    vn_rele(vp);
    return false;
  }
  *file = {vp, nullptr, size_t(size)};
  return true;
}

bool refill(_buf* file) {
  const ssize_t count = kobj_read(file->_file, file->_base, file->_size, file->_off);
  // A failed read and the end of the file look alike from here on: kobj_getc returns KOBJ_EOF for
  // both.
  if (count <= 0) return false;
  file->_ptr = file->_base;
  file->_cnt = count;
  file->_off += count;
  return true;
}

}  // namespace

// Moves *list past what it has read, so repeated calls walk the list: "a: b" gives "a", then "b",
// then false.
bool kobj_next_name(const char** list, char* name, size_t size) {
  for (;;) {
    while (is_separator(**list)) ++*list;
    const char* start = *list;
    while (**list != '\0' && !is_separator(**list)) ++*list;
    const size_t length = *list - start;
    if (length == 0) return false;
    // A name that does not fit with its terminator is passed over, not cut short: a size of 4
    // accepts "abc" and skips "abcd".
    if (length >= size) continue;
    memcpy(name, start, length);
    name[length] = '\0';
    return true;
  }
}

kobj_file* kobj_open(const char* path) {
  kobj_file opened;
  if (!(modrootloaded ? open_in_root(path, &opened) : open_in_archive(path, &opened))) return nullptr;
  auto* file = kmem_new<kobj_file>();
  *file = opened;
  return file;
}

ssize_t kobj_read(kobj_file* file, void* buffer, size_t size, size_t offset) {
  // Besides reporting the end of the file, this keeps the subtraction below from wrapping.
  if (offset >= file->size) return 0;
  size = min(size, file->size - offset);
  ssize_t unread = 0;
  if (file->vp == nullptr) {
    memcpy(buffer, file->data + offset, size);
  } else if (vn_rdwr(UIO_READ, file->vp, buffer, size, offset, UIO_SYSSPACE, FileFlags::none, 0, kcred, &unread) != 0) {
    return -1;
  }
  return size - unread;
}

size_t kobj_size(const kobj_file* file) { return file->size; }

void kobj_close(kobj_file* file) {
  if (vnode_t* vp = file->vp) {
    vp->v_op->vop_close(vp, FileFlags::read, 1, 0, kcred);
    vn_rele(vp);
  }
  kmem_delete(file);
}

_buf* kobj_open_file(const char* path) {
  kobj_file* opened = kobj_open(path);
  if (opened == nullptr) return nullptr;
  // _ptr, _cnt and _off start at zero, so the first kobj_getc finds the buffer empty and fills it
  // from the start of the file.
  auto* file = kmem_new<_buf>();
  *file = {._file = opened,
           ._name = string_dup(path),
           ._ln = 1,
           ._base = kmem_new_array<char>(READ_AHEAD),
           ._size = READ_AHEAD,
           ._pushed = KOBJ_EOF};
  return file;
}

_buf* kobj_open_path(const char* name, bool use_path) {
  if (!use_path || name[0] == '/') return kobj_open_file(name);
  KmemBuffer<char> path{MAXPATHLEN};
  for (const char* rest = default_path; kobj_next_name(&rest, path.get(), MAXPATHLEN);) {
    const size_t length = strlen(path.get());
    // snprintf returns the length it would have needed, so a result that reaches the remaining
    // space means a truncated path, and that directory is skipped.
    if (snprintf(&path[length], MAXPATHLEN - length, "/%s", name) >= MAXPATHLEN - length) continue;
    // The first directory with a file that opens wins, so the order of default_path matters.
    if (_buf* file = kobj_open_file(path.get())) return file;
  }
  return nullptr;
}

void kobj_close_file(_buf* file) {
  kobj_close(file->_file);
  string_free(file->_name);
  kmem_delete_array(file->_base, file->_size);
  kmem_delete(file);
}

int kobj_getc(_buf* file) {
  if (file->_pushed != KOBJ_EOF) return std::exchange(file->_pushed, KOBJ_EOF);
  if (file->_cnt == 0 && !refill(file)) return KOBJ_EOF;
  file->_cnt--;
  // Going through uint8_t makes a byte of 0xff come back as 255 even where char is signed.
  return uint8_t(*file->_ptr++);
}
