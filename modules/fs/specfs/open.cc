// Opening and closing devices.
//
// A common snode counts its uses: opens, those still in the driver included, and mapped pages. The driver sees every
// open, and one close when the last use has gone; from the first open to that close the snode holds the driver. An open
// is counted before the driver is asked for, so a detach either sees it or has finished before it goes on.
#include <fs/flock.h>
#include <modules/modctl.h>
#include <os/lib/string.h>
#include <os/proc/proc.h>
#include <streams/head.h>

#include "internal.h"

namespace {

OpenKind kind_of(const vnode_t* vp, FileFlags mode) {
  if (vp->v_type == VBLK) return OpenKind::block;
  return has(mode, FILE_LAYERED) ? OpenKind::layered : OpenKind::character;
}

void release_flag(snode* common, SnodeFlags flag) {
  MutexGuard guard{common->s_lock};
  common->s_flag &= ~flag;
  cv_broadcast(&common->s_cv);
}

int close_driver(vnode_t* vp, FileFlags mode, cred* cr) {
  if (vp->v_stream != nullptr) {
    const int error = strclose(vp, mode, cr);
    forget_stream(vp);
    return error;
  }
  const int lost = vp->v_type == VBLK ? block_discard_cache(vp, cr) : 0;
  const int error = dev_close(vp->v_rdev, mode, kind_of(vp, mode), cr);
  return lost != 0 ? lost : error;
}

// Gives up opens and mapped pages, and closes the device if they were its last uses.
int end_use(snode* common, int opens, size_t pages, FileFlags mode, cred* cr) {
  MutexGuard guard{common->s_lock};
  ASSERT(common->s_count >= opens && common->s_mapcnt >= pages);
  common->s_count -= opens;
  common->s_mapcnt -= pages;
  if (common->s_count > 0 || common->s_mapcnt > 0) return 0;

  int error = 0;
  if (has(common->s_flag, SnodeFlags::needs_close)) {
    common->s_flag |= SnodeFlags::closing;
    Unlocked unlocked{common->s_lock};
    error = close_driver(&common->s_vnode, mode, cr);
    ddi_rele_driver(getmajor(common->s_dev));
  }
  common->s_flag &= ~(SnodeFlags::closing | SnodeFlags::needs_close | SnodeFlags::size_known);
  common->s_dip = nullptr;
  cv_broadcast(&common->s_cv);
  return error;
}

// Counts an open, once the last close is over.
int begin_use(snode* common, bool interruptible) {
  MutexGuard guard{common->s_lock};
  while (has(common->s_flag, SnodeFlags::closing)) {
    if (!interruptible) {
      cv_wait(&common->s_cv, &common->s_lock);
    } else if (!cv_wait_sig(&common->s_cv, &common->s_lock)) {
      return EINTR;
    }
  }
  common->s_count++;
  return 0;
}

// Learns which node serves the device. False if there is none, as far as the driver can tell. The caller has counted
// a use, and a node once found stays until the last use has gone, so one already there is taken without s_lock.
bool find_node(snode* common) {
  if (read_once(common->s_dip) != nullptr) return true;
  dev_info_t* dip = e_ddi_get_dev_info(common->s_dev, common->s_vnode.v_type);
  if (dip == nullptr) return false;
  ddi_rele_driver(getmajor(common->s_dev));
  MutexGuard guard{common->s_lock};
  common->s_dip = dip;
  return true;
}

// The driver has accepted an open, so it is owed a close, and held until then. The caller holds it meanwhile.
void note_open(snode* common) {
  MutexGuard guard{common->s_lock};
  if (has(common->s_flag, SnodeFlags::needs_close)) return;
  common->s_flag |= SnodeFlags::needs_close;
  guard.unlock();
  mod_hold_dev_by_major(getmajor(common->s_dev));
  find_node(common);
}

void set_stream(vnode_t* vp, stdata_t* stream) {
  MutexGuard guard{vp->v_lock};
  vp->v_stream = stream;
}

// One open of a device: counted on `common_`, from begin() until it is committed or goes out of scope.
class Opening : Immovable {
 public:
  Opening(FileFlags mode, cred* cr) : mode_{mode}, cr_{cr} {}
  ~Opening() {
    if (common_ != nullptr) end_use(common_, 1, 0, mode_, cr_);
    if (major_ != NO_MAJOR) ddi_rele_driver(major_);
  }

  int open(vnode_t** vpp);

 private:
  int begin(vnode_t* vp);
  int open_plain(vnode_t* realvp);
  int open_stream(vnode_t* realvp, StreamOpen how);
  int take_turn();
  int move_to(dev_t dev, vnode_t* realvp);

  const FileFlags mode_;
  cred* const cr_;
  VnodeRef vp_;  // what the caller will get
  snode* common_ = nullptr;
  major_t major_ = NO_MAJOR;  // of the driver, once it is held
};

int Opening::begin(vnode_t* vp) {
  const major_t major = getmajor(vp->v_rdev);
  vp_ = VnodeRef::share(vp);
  if (const int error = begin_use(common_snode_of(vp), true)) return error;
  common_ = common_snode_of(vp);

  const dev_ops* ops = ddi_hold_installed_driver(major);
  if (ops == nullptr) return ENXIO;
  major_ = major;
  if (ops->devo_cb_ops == nullptr) return ENXIO;
  // The instance may not have been there when the driver was installed.
  if (!find_node(common_) && e_ddi_deferred_attach(major, vp->v_rdev) == DEV_OK) find_node(common_);
  return 0;
}

// The driver has answered with another device number: the open, and its stream, become that device's.
int Opening::move_to(dev_t dev, vnode_t* realvp) {
  vnode_t* from = &common_->s_vnode;
  VnodeRef target = make_front_vnode(dev, from->v_type, realvp);
  snode* to = common_snode_of(target.get());
  begin_use(to, false);
  if (stdata_t* stream = from->v_stream) {
    MutexGuard guard{to->s_vnode.v_lock};
    if (to->s_vnode.v_stream != nullptr) {
      guard.unlock();
      end_use(to, 1, 0, mode_, cr_);
      return EBUSY;
    }
    stream->sd_vnode = &to->s_vnode;
    to->s_vnode.v_stream = stream;
    guard.unlock();
    set_stream(from, nullptr);
    release_flag(common_, SnodeFlags::opening);
  }
  end_use(std::exchange(common_, to), 1, 0, mode_, cr_);
  vp_ = std::move(target);
  return 0;
}

int Opening::open_plain(vnode_t* realvp) {
  dev_t dev = common_->s_dev;
  if (const int error = dev_open(&dev, mode_, kind_of(vp_.get(), mode_), cr_)) return error;
  if (getmajor(dev) >= devcnt) return ENXIO;
  if (dev != common_->s_dev) move_to(dev, realvp);
  note_open(common_);
  return 0;
}

// Stream opens take turns, or a second one would reopen a stream that is about to move to another device.
int Opening::take_turn() {
  MutexGuard guard{common_->s_lock};
  while (has(common_->s_flag, SnodeFlags::opening)) {
    if (has(mode_, FileFlags::no_delay | FileFlags::non_block)) return EAGAIN;
    if (!cv_wait_sig(&common_->s_cv, &common_->s_lock)) return EINTR;
  }
  common_->s_flag |= SnodeFlags::opening;
  return 0;
}

int Opening::open_stream(vnode_t* realvp, StreamOpen how) {
  if (const int error = take_turn()) return error;
  snode* const first = common_;
  const bool is_new = first->s_vnode.v_stream == nullptr;
  dev_t dev = first->s_dev;
  int error = stropen(&first->s_vnode, &dev, mode_, how, cr_);
  if (error == 0 && is_new && (dev != first->s_dev || how == StreamOpen::clone)) error = move_to(dev, realvp);

  // Even after an error there may be a stream, which the last use closes.
  stdata_t* stream = common_->s_vnode.v_stream;
  if (stream != nullptr) note_open(common_);
  if (common_ == first) release_flag(first, SnodeFlags::opening);
  if (error != 0) return error;

  set_stream(vp_.get(), stream);
  if (has(stream->sd_flag, SDF_ISTTY) && !has(mode_, FileFlags::no_ctty)) strctty(stream);
  return 0;
}

bool is_clone_device(const vnode_t* vp) {
  const char* driver = ddi_major_to_name(getmajor(vp->v_rdev));
  return vp->v_type == VCHR && driver != nullptr && strings_equal(driver, "clone");
}

int Opening::open(vnode_t** vpp) {
  vnode_t* vp = *vpp;
  const bool cloning = is_clone_device(vp);
  const major_t major = cloning ? getminor(vp->v_rdev) : getmajor(vp->v_rdev);
  if (major >= devcnt) return ENXIO;
  if (const int error = begin(cloning ? make_cloning_vnode(makedevice(major, 0)).get() : vp)) return error;

  vnode_t* realvp = snode_of(vp)->s_realvp;
  int error;
  if (streamtab_of(major) == nullptr) {
    error = cloning ? ENXIO : open_plain(realvp);
  } else {
    error = vp->v_type == VCHR ? open_stream(realvp, cloning ? StreamOpen::clone : StreamOpen::device) : ENXIO;
  }
  if (error != 0) return error;

  common_ = nullptr;  // the count is now the open file's
  *vpp = vp_.hand_over();
  vn_rele(vp);
  return 0;
}

}  // namespace

int spec_open(vnode_t** vpp, FileFlags mode, cred* cr) { return Opening{mode, cr}.open(vpp); }

int spec_close(vnode_t* vp, FileFlags mode, int count, offset_t, cred* cr) {
  cleanlocks(vp, pid_of(curproc()), 0);
  cleanshares(vp, pid_of(curproc()));
  if (vp->v_stream != nullptr) strclean(vp);
  return count > 1 ? 0 : end_use(common_snode_of(vp), 1, 0, mode, cr);
}

// For pages that the kernel cached without an open. Another thread may have found the vnode and opened it by now.
void discard_if_unused(snode* common, cred* cr) {
  {
    MutexGuard guard{common->s_lock};
    if (common->s_count > 0 || has(common->s_flag, SnodeFlags::needs_close | SnodeFlags::closing)) return;
    common->s_flag |= SnodeFlags::closing;
  }
  block_discard_cache(&common->s_vnode, cr);
  release_flag(common, SnodeFlags::closing);
}

vnode_t* makectty(vnode_t* vp) {
  snode* common = common_snode_of(vp);
  begin_use(common, false);
  vn_hold(&common->s_vnode);
  return &common->s_vnode;
}

int spec_addmap(vnode_t* vp, offset_t, as*, caddr_t, size_t length, Prot, Prot, MapFlags, cred*) {
  snode* common = common_snode_of(vp);
  MutexGuard guard{common->s_lock};
  common->s_mapcnt += btopr(length);
  return 0;
}

int spec_delmap(vnode_t* vp, offset_t, as*, caddr_t, size_t length, Prot, Prot, MapFlags, cred* cr) {
  end_use(common_snode_of(vp), 0, btopr(length), FileFlags::none, cr);
  return 0;
}
