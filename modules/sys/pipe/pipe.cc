// The pipe system call. Its two results are the descriptors of the two ends.
#include <fs/fifofs.h>
#include <fs/file.h>
#include <fs/vnode.h>
#include <modules/linkage.h>
#include <os/proc/sysent.h>

namespace {

constexpr FileFlags READ_WRITE = FileFlags::read | FileFlags::write;

// An open file and a descriptor for it, both given back unless they get a vnode.
class Reservation : Immovable {
 public:
  Reservation() : error_{falloc(nullptr, READ_WRITE, &file_, &fd_)} {
    if (error_ == 0) mutex_exit(&file_->f_tlock);  // falloc's hold
  }
  ~Reservation() {
    if (error_ != 0 || file_ == nullptr) return;
    setf(fd_, nullptr);
    mutex_enter(&file_->f_tlock);  // for unfalloc, which lets go of it
    unfalloc(file_);
  }

  int error() const { return error_; }

  int install(vnode_t* vp) {
    file_->f_vnode = vp;
    setf(fd_, std::exchange(file_, nullptr));
    return fd_;
  }

 private:
  file_t* file_;
  int fd_;
  int error_;
};

int64_t pipe() {
  Reservation first;
  if (first.error() != 0) return set_errno(first.error());
  Reservation second;
  if (second.error() != 0) return set_errno(second.error());

  vnode_t* ends[2];
  fifo_make_pipe(ends, curcred());
  return result_pair(first.install(ends[0]), second.install(ends[1]));
}

constinit sysent_t pipe_entry = module_syscall<pipe>(SysentFlags::two_results);
modlsys call{&mod_syscallops, "pipe", &pipe_entry};

}  // namespace

MODULE_DEPENDS_ON("fs/fifofs");
MODULE_LINKAGE(&call)
