// The special-device file system's vnodes: making, finding and freeing them. The module is never unloaded.
#include <fs/buf.h>
#include <fs/fifofs.h>
#include <fs/vfs.h>
#include <kplt/time.h>
#include <modules/linkage.h>
#include <os/lib/misc.h>
#include <os/proc/cred.h>

#include "internal.h"

namespace {

constexpr size_t STABLE_CHAINS = 64;
snode* stable[STABLE_CHAINS];  // all the snodes of one device are on one chain
kmutex_t stable_lock;

vfs_t spec_vfs;  // of the vnodes that no file stands behind

snode*& chain_of(dev_t dev) { return stable[(getmajor(dev) + getminor(dev)) % STABLE_CHAINS]; }
auto snodes_near(dev_t dev) { return chain<&snode::s_next>(chain_of(dev)); }
bool is_common(const snode& sp) { return sp.s_commonvp == &sp.s_vnode; }
bool is_cloning(const snode& sp) { return has(read_once(sp.s_flag), SnodeFlags::cloning); }

// Takes a hold on the first vnode of the device that passes the test. stable_lock is held.
template <typename Test>
VnodeRef find(dev_t dev, vtype_t type, Test test) {
  for (snode& sp : snodes_near(dev)) {
    if (sp.s_dev == dev && sp.s_vnode.v_type == type && !is_cloning(sp) && test(sp))
      return VnodeRef::share(&sp.s_vnode);
  }
  return {};
}

// A common vnode, until it is told otherwise.
snode* new_snode(dev_t dev, vtype_t type) {
  auto* sp = kmem_new<snode>();
  vnode_t* vp = &sp->s_vnode;
  vp->v_count = 1;
  vp->v_op = &spec_vnodeops;
  vp->v_vfsp = &spec_vfs;
  vp->v_type = type;
  vp->v_rdev = sp->s_dev = dev;
  vp->v_data = sp;
  sp->s_commonvp = vp;
  gethrestime_lasttick(&sp->s_mtime);
  sp->s_atime = sp->s_mtime;
  return sp;
}

// Enters `fresh` in the hash, unless a vnode that passes the test got there first.
template <typename Test>
VnodeRef enter(snode* fresh, Test test) {
  VnodeRef ours = VnodeRef::adopt(&fresh->s_vnode);
  MutexGuard guard{stable_lock};
  if (VnodeRef theirs = find(fresh->s_dev, fresh->s_vnode.v_type, test)) return theirs;
  fresh->s_next = std::exchange(chain_of(fresh->s_dev), fresh);
  return ours;
}

template <typename Test>
VnodeRef look_up(dev_t dev, vtype_t type, Test test) {
  MutexGuard guard{stable_lock};
  return find(dev, type, test);
}

VnodeRef common_vnode(dev_t dev, vtype_t type) {
  VnodeRef known = look_up(dev, type, is_common);
  return known ? std::move(known) : enter(new_snode(dev, type), is_common);
}

u_offset_t ask_size(dev_t dev, vtype_t type) {
  if (type == VCHR) return max<int64_t>(cdev_Size(dev), cdev_size(dev));
  int64_t blocks = bdev_Size(dev);
  if (blocks < 0) blocks = bdev_size(dev);
  return blocks >= 0 && blocks <= LARGE_OFFSET_MAX / DEV_BSIZE ? blocks * DEV_BSIZE : UNKNOWN_SIZE;
}

constexpr vfsops spec_vfsops = {};

int spec_init(vfssw_t*, int index) {
  spec_vfs.vfs_op = &spec_vfsops;
  spec_vfs.vfs_fstype = index;
  spec_vfs.vfs_bsize = PAGESIZE;
  spec_vfs.vfs_count = 1;
  spec_vfs.vfs_dev = makedevice(getudev(), 0);
  vfs_make_fsid(&spec_vfs.vfs_fsid, spec_vfs.vfs_dev, index);
  return 0;
}

vfssw_t spec_type = {.vsw_name = "specfs", .vsw_init = spec_init, .vsw_vfsops = &spec_vfsops};
modlfs filesystem{&mod_fsops, "special devices", &spec_type};
modlinkage linkage{MODREV_1, {&filesystem}};

}  // namespace

extern "C" int _init() { return mod_install(&linkage); }
extern "C" int _info(modinfo* info) { return mod_info(&linkage, info); }

dev_t spec_filesystem_device() { return spec_vfs.vfs_dev; }

// It is in the hash only so that a detach sees the open.
VnodeRef make_cloning_vnode(dev_t dev) {
  snode* sp = new_snode(dev, VCHR);
  sp->s_flag = SnodeFlags::cloning;
  return enter(sp, [](const snode&) { return false; });
}

VnodeRef make_front_vnode(dev_t dev, vtype_t type, vnode_t* realvp) {
  const auto of_that_file = [=](const snode& sp) { return realvp != nullptr && sp.s_realvp == realvp; };
  if (VnodeRef known = look_up(dev, type, of_that_file)) return known;

  snode* sp = new_snode(dev, type);
  sp->s_commonvp = common_vnode(dev, type).hand_over();
  if (realvp != nullptr) {
    vn_hold(realvp);
    sp->s_realvp = realvp;
    sp->s_vnode.v_vfsp = realvp->v_vfsp;
  }
  return enter(sp, of_that_file);
}

vnode_t* specvp(vnode_t* vp, dev_t dev, vtype_t type, cred_t* cr) {
  return type == VFIFO ? fifovp(vp, cr) : make_front_vnode(dev, type, vp).hand_over();
}

vnode_t* makespecvp(dev_t dev, vtype_t type) { return make_front_vnode(dev, type, nullptr).hand_over(); }
vnode_t* specfind(dev_t dev, vtype_t type) { return look_up(dev, type, is_common).hand_over(); }

void spec_inactive(vnode_t* vp, cred* cr) {
  snode* sp = snode_of(vp);
  if (vp->v_pages != nullptr) discard_if_unused(sp, cr);
  {
    MutexGuard guard{stable_lock};
    if (!vn_is_last_hold(vp)) return;
    unlink_from_chain<&snode::s_next>(chain_of(sp->s_dev), sp);
  }
  if (sp->s_realvp != nullptr) {
    write_back_times(sp);
    vn_rele(sp->s_realvp);
  }
  if (!is_common(*sp)) vn_rele(sp->s_commonvp);
  kmem_delete(sp);
}

void forget_stream(const vnode_t* common) {
  MutexGuard guard{stable_lock};
  for (snode& sp : snodes_near(common->v_rdev)) {
    if (sp.s_commonvp != common) continue;
    MutexGuard vnode_guard{sp.s_vnode.v_lock};
    sp.s_vnode.v_stream = nullptr;
  }
}

// A file system that refuses, a read-only one say, simply keeps the old times.
void write_back_times(snode* sp) {
  vattr_t times;
  {
    MutexGuard guard{sp->s_lock};
    if (has(sp->s_flag, SnodeFlags::accessed)) times.va_mask |= AttrMask::access_time;
    if (has(sp->s_flag, SnodeFlags::modified)) times.va_mask |= AttrMask::modify_time;
    times.va_atime = sp->s_atime;
    times.va_mtime = sp->s_mtime;
    sp->s_flag &= ~(SnodeFlags::accessed | SnodeFlags::modified);
  }
  vnode_t* file = sp->s_realvp;
  if (!any(times.va_mask) || file == nullptr || vfs_is_read_only(file->v_vfsp)) return;
  file->v_op->vop_setattr(file, &times, AttrFlags::explicit_times, kcred);
}

// Asked once for as long as the device stays open.
u_offset_t device_size(snode* common) {
  MutexGuard guard{common->s_lock};
  if (has(common->s_flag, SnodeFlags::size_known)) return common->s_size;
  guard.unlock();
  const u_offset_t size = ask_size(common->s_dev, common->s_vnode.v_type);
  guard.lock();
  common->s_size = size;
  if (has(common->s_flag, SnodeFlags::needs_close)) common->s_flag |= SnodeFlags::size_known;
  return size;
}

// A device that is in use but whose node is not known, or not yet, counts against every node of its driver.
DeviceUse devi_stillreferenced(dev_info_t* dip) {
  MutexGuard guard{stable_lock};
  for (snode* head : stable) {
    for (snode& sp : chain<&snode::s_next>(head)) {
      if (!is_common(sp) || getmajor(sp.s_dev) != dip->devi_major) continue;
      MutexGuard snode_guard{sp.s_lock};
      const bool in_use = sp.s_count > 0 || has(sp.s_flag, SnodeFlags::needs_close);
      if (in_use && (sp.s_dip == dip || sp.s_dip == nullptr || is_cloning(sp))) return DeviceUse::referenced;
    }
  }
  return DeviceUse::unused;
}
