// Drivers: the operation tables they fill, the per-major records, holds, and the calls into them.
//
// A driver is a nexus exactly when it has bus operations (<devices/nexus.h>). devopsp[major] and the record
// devnamesp[major] are guarded by that record's dn_lock. Long work on a driver's nodes is done with dn_lock
// dropped, inside the record's busy marker, which its owner may enter again.
#pragma once

#include <abi/poll.h>
#include <devices/devinfo.h>
#include <devices/property.h>
#include <fs/file_flags.h>
#include <os/guards.h>
#include <vm/types.h>

struct aio_req;
struct as;
struct buf;
struct bus_ops;
struct cred;
struct devmap_handle;
struct in_drv;
struct mta_handle;
struct par_list;
struct pollhead;
struct streamtab;
struct uio;

enum class ddi_info_cmd_t : int { DDI_INFO_DEVT2DEVINFO, DDI_INFO_DEVT2INSTANCE };
enum class ddi_attach_cmd_t : int { DDI_ATTACH, DDI_RESUME, DDI_PM_RESUME };
enum class ddi_detach_cmd_t : int { DDI_DETACH, DDI_SUSPEND, DDI_PM_SUSPEND, DDI_HOTPLUG_DETACH };
enum class ddi_reset_cmd_t : int { DDI_RESET_FORCE };
using enum ddi_info_cmd_t;
using enum ddi_attach_cmd_t;
using enum ddi_detach_cmd_t;
using enum ddi_reset_cmd_t;

constexpr int PROBE_FOUND = 0;
constexpr int PROBE_ABSENT = 1;
constexpr int PROBE_NOT_NEEDED = 2;

// How a device is opened. Its driver sees every open, but only the last close.
enum class OpenKind : int { block = 0, mount = 1, character = 2, swap = 3, layered = 4 };

enum class DriverFlags : uint32_t {
  none = 0,
  mt_safe = 0x20,  // required of every driver
  devmap = 0x100,  // mapped through cb_devmap

  // For STREAMS drivers and modules. With none of the three inner perimeters, all entries run concurrently.
  old_style = 0x1,  // refused
  hot_plumb = 0x40,
  synchronous = 0x400,  // has qi_rwp and qi_infop
  per_queue = 0x2000,
  per_pair = 0x4000,
  per_module = 0x6000,
  outer_perimeter = 0x8000,
  exclusive_open_close = 0x800,  // in the outer perimeter
  shared_put = 0x1000,           // in the inner one, as are the next three, which need this
  shared_open_close = 0x80,
  shared_callbacks = 0x10000,
  shared_service = 0x20000,  // per_module only
};
KIVRA_FLAG_SET(DriverFlags);

// What an mmap entry returns for an offset that cannot be mapped.
constexpr int NO_MAPPING = -1;

using OpenEntry = int(dev_t* devp, FileFlags flags, OpenKind type, cred* cr);
using CloseEntry = int(dev_t dev, FileFlags flags, OpenKind type, cred* cr);
using StrategyEntry = int(buf* bp);
using PrintEntry = int(dev_t dev, const char* text);
using DumpEntry = int(dev_t dev, caddr_t addr, daddr_t block, int blocks);
using TransferEntry = int(dev_t dev, uio* uiop, cred* cr);
using IoctlEntry = int(dev_t dev, int command, intptr_t arg, FileFlags mode, cred* cr, int* result);
using DevmapEntry = int(dev_t dev, devmap_handle* handle, offset_t offset, size_t length, size_t* mapped,
                        uint32_t model);
using MmapEntry = int(dev_t dev, off_t offset, Prot prot);
using SegmapEntry = int(dev_t dev, off_t offset, as* space, caddr_t* addrp, off_t length, Prot prot, Prot maxprot,
                        MapFlags flags, cred* cr);
using PollEntry = int(dev_t dev, PollEvents events, bool any_yet, PollEvents* revents, pollhead** phpp);
using AsyncEntry = int(dev_t dev, aio_req* request, cred* cr);
// `arg` is the device number; the answer, a node or an instance number, is stored in `*result`.
using InfoEntry = int(dev_info_t* dip, ddi_info_cmd_t command, void* arg, void** result);
using ProbeEntry = int(dev_info_t* dip);
using AttachEntry = int(dev_info_t* dip, ddi_attach_cmd_t command);
using DetachEntry = int(dev_info_t* dip, ddi_detach_cmd_t command);
using ResetEntry = int(dev_info_t* dip, ddi_reset_cmd_t command);
using PowerEntry = int(dev_info_t* dip, int component, int level);

// nodev (fail with ENXIO), nulldev (succeed) and ddifail (DEV_FAILED) ignore their arguments and are recognised by
// address. These declarations give the one function of each name the type of every slot it may fill.
OpenEntry nodev asm("nodev"), nulldev asm("nulldev");
CloseEntry nodev asm("nodev"), nulldev asm("nulldev");
StrategyEntry nodev asm("nodev"), nulldev asm("nulldev");
PrintEntry nodev asm("nodev"), nulldev asm("nulldev");
DumpEntry nodev asm("nodev"), nulldev asm("nulldev");
TransferEntry nodev asm("nodev"), nulldev asm("nulldev");
IoctlEntry nodev asm("nodev"), nulldev asm("nulldev");
DevmapEntry nodev asm("nodev"), nulldev asm("nulldev");
MmapEntry nodev asm("nodev"), nulldev asm("nulldev");
SegmapEntry nodev asm("nodev"), nulldev asm("nulldev");
AsyncEntry nodev asm("nodev"), nulldev asm("nulldev");
ProbeEntry nodev asm("nodev"), nulldev asm("nulldev");
AttachEntry nodev asm("nodev"), nulldev asm("nulldev");
DetachEntry nodev asm("nodev"), nulldev asm("nulldev");
ResetEntry nodev asm("nodev"), nulldev asm("nulldev");

template <class Entry>
bool is_nodev(Entry* entry) {
  return entry == static_cast<Entry*>(nodev);
}
template <class Entry>
bool is_missing(Entry* entry) {
  return entry == nullptr || is_nodev(entry) || entry == static_cast<Entry*>(nulldev);
}

extern "C" {
PollEntry nochpoll;          // ENXIO
InfoEntry ddi_no_info;       // DEV_FAILED
InfoEntry ddi_getinfo_1to1;  // the instance number is the minor number
AttachEntry ddifail;         // DEV_FAILED
dev_info_t* nodevinfo(dev_t dev, OpenKind type);
void ddivoid();
}

// A driver names only the entries it has: the defaults refuse, or do nothing.
struct cb_ops {
  OpenEntry* cb_open = nodev;
  CloseEntry* cb_close = nodev;
  StrategyEntry* cb_strategy = nodev;
  PrintEntry* cb_print = nodev;
  DumpEntry* cb_dump = nodev;
  TransferEntry* cb_read = nodev;
  TransferEntry* cb_write = nodev;
  IoctlEntry* cb_ioctl = nodev;
  DevmapEntry* cb_devmap = nodev;
  MmapEntry* cb_mmap = nodev;
  SegmapEntry* cb_segmap = nodev;
  PollEntry* cb_chpoll = nochpoll;
  PropEntry* cb_prop_op = ddi_prop_op;
  const streamtab* cb_str = nullptr;  // set for a STREAMS driver
  DriverFlags cb_flag = DriverFlags::none;
  int cb_rev = 0;
  AsyncEntry* cb_aread = nullptr;
  AsyncEntry* cb_awrite = nullptr;
};

constexpr int DEV_OPS_REVISION = 3;

struct dev_ops {
  int devo_rev = DEV_OPS_REVISION;
  int devo_refcnt = 0;  // holds; a held driver is not unloaded
  InfoEntry* devo_getinfo = ddi_no_info;
  ProbeEntry* devo_identify = nulldev;
  ProbeEntry* devo_probe = nulldev;
  AttachEntry* devo_attach = ddifail;
  DetachEntry* devo_detach = nodev;
  ResetEntry* devo_reset = nodev;
  cb_ops* devo_cb_ops = nullptr;
  const bus_ops* devo_bus_ops = nullptr;
  PowerEntry* devo_power = nullptr;
};

enum class DevnameFlags : uint32_t {
  none = 0,
  conf_parsed = 0x1,     // its configuration file has been read
  conf_nodes = 0x2,      // nodes have been made from that file
  walked = 0x4,          // the attach of all its nodes has been tried
  attached = 0x8,        // one of its nodes has been attached
  busy = 0x10,           // the busy marker
  detaching = 0x20,      // the marker's owner is detaching all its nodes
  reserved = 0x40,       // taken by the dynamic major allocator
  removed = 0x80,        // no longer binds
  force_attach = 0x100,  // attach it at the end of boot
};
KIVRA_FLAG_SET(DevnameFlags);

struct devnames {
  char* dn_name;  // null for an unused major
  DevnameFlags dn_flags;
  par_list* dn_pl;
  kmutex_t dn_lock;
  kcondvar_t dn_wait;
  int dn_circular;  // how often the owner has entered the busy marker again
  kthread_t* dn_busy_thread;
  dev_info_t* dn_head;
  int dn_instance;  // the next instance number, or NO_INSTANCE: search dn_inlist
  in_drv* dn_inlist;
  ddi_prop_list_t* dn_global_prop_ptr;
  mta_handle* dn_mta;
  int64_t dn_devid_ldda;  // lbolt64 at the last deferred attach made for a device-id search
};

extern "C" {

// Sized and filled by mod_setup.
extern devnames* devnamesp;
extern dev_ops** devopsp;
extern major_t devcnt;

extern devnames orphanlist;  // the persistent nodes that no driver binds
extern cb_ops no_cb_ops;
extern dev_ops nodev_ops;      // stands for a driver that was never loaded
extern dev_ops mod_nodev_ops;  // and for one that was unloaded

major_t ddi_name_to_major(const char* name);
const char* ddi_major_to_name(major_t major);
const char* i_binding_to_drv_name(const char* binding_name);

// The busy marker. The caller holds dn_lock around each call and hands `circular` back at the exit.
void e_ddi_enter_driver_list(devnames* dnp, int* circular);
bool e_ddi_tryenter_driver_list(devnames* dnp, int* circular);
void e_ddi_exit_driver_list(devnames* dnp, int circular);

// Holds. An "installed" driver is loaded and has had all its nodes made and attached.
dev_ops* ddi_hold_installed_driver(major_t major);
void ddi_rele_driver(major_t major);
int ddi_install_driver(const char* name);
int ddi_load_driver(const char* name);
dev_ops* ndi_hold_driver(dev_info_t* dip);
void ndi_rele_driver(dev_info_t* dip);
dev_ops* ddi_hold_devi(dev_info_t* dip);
void ddi_rele_devi(dev_info_t* dip);
int e_ddi_deferred_attach(major_t major, dev_t dev);           // NODEV: all its nodes
int i_ddi_detach_installed_driver(major_t major, bool force);  // 0 or EBUSY

// Adding and removing drivers. NO_MAJOR loads every driver's configuration.
void i_ddi_bind_devs();
void i_ddi_unbind_devs(major_t major);
int i_ddi_load_drvconf(major_t major);
int i_ddi_unload_drvconf(major_t major);

// Parallel attach, for the drivers named in mta_drivers: collect nodes inside the busy marker, then attach them all.
mta_handle* mta_get_handle(major_t major);
void mta_add_dip(mta_handle* mta, dev_info_t* dip);
void mta_attach_devi_list(mta_handle* mta);

// Configuration entries; the node's devi_ops must be set.
int devi_identify(dev_info_t* dip);
int devi_probe(dev_info_t* dip);
int devi_attach(dev_info_t* dip, ddi_attach_cmd_t command);
int devi_detach(dev_info_t* dip, ddi_detach_cmd_t command);
int devi_reset(dev_info_t* dip, ddi_reset_cmd_t command);

// Entries by device number. They check nothing: the caller holds the driver.
OpenEntry dev_open;
CloseEntry dev_close;
StrategyEntry bdev_strategy;
PrintEntry bdev_print;
DumpEntry bdev_dump;
TransferEntry cdev_read, cdev_write;
IoctlEntry cdev_ioctl;
DevmapEntry cdev_devmap;
SegmapEntry cdev_segmap;
PollEntry cdev_poll;
PropEntry cdev_prop_op;
int cdev_mmap(MmapEntry* map, dev_t dev, off_t offset, Prot prot);

dev_info_t* dev_get_dev_info(dev_t dev, OpenKind type);  // its driver is held: ddi_rele_driver
int dev_to_instance(dev_t dev);
int bdev_size(dev_t dev);  // in blocks; -1 when unknown
int64_t bdev_Size(dev_t dev);
int cdev_size(dev_t dev);  // in bytes; 0 when unknown
int64_t cdev_Size(dev_t dev);

// Questions to the node's parent.
void ddi_report_dev(dev_info_t* dip);
int ddi_dev_regsize(dev_info_t* dip, uint32_t rnumber, off_t* size);
int ddi_dev_nregs(dev_info_t* dip, int* count);
int ddi_dev_nintrs(dev_info_t* dip, int* count);
int ddi_dev_is_sid(dev_info_t* dip);
int ddi_slaveonly(dev_info_t* dip);
int ddi_dev_affinity(dev_info_t* dip, dev_info_t* other);
int ddi_streams_driver(dev_info_t* dip);

}  // extern "C"

void change_driver_flags(major_t major, DevnameFlags set, DevnameFlags clear);  // takes dn_lock

inline bool driver_is_loaded(const dev_ops* ops) {
  return ops != nullptr && ops != &nodev_ops && ops != &mod_nodev_ops;
}
inline bool is_nexus(const dev_ops* ops) { return ops->devo_bus_ops != nullptr; }
inline cb_ops* cb_ops_of(dev_t dev) { return devopsp[getmajor(dev)]->devo_cb_ops; }

// Null unless `major` is a loaded STREAMS driver's.
inline const streamtab* streamtab_of(major_t major) {
  const dev_ops* ops = devopsp[major];
  return ops != nullptr && ops->devo_cb_ops != nullptr ? ops->devo_cb_ops->cb_str : nullptr;
}

// The loop's body may free the node that it is given.
inline auto nodes_of(const devnames& driver) { return chain_removable<&dev_info::devi_next>(driver.dn_head); }

// Owns a driver's busy marker for a scope, without holding dn_lock.
class [[nodiscard]] DriverListGuard : Immovable {
 public:
  explicit DriverListGuard(major_t major) : driver_{devnamesp[major]} { enter(); }
  DriverListGuard(major_t major, AlreadyHeld, int circular)
      : driver_{devnamesp[major]}, circular_{circular}, entered_{true} {}
  ~DriverListGuard() {
    if (entered_) leave();
  }

  void enter() {
    MutexGuard guard{driver_.dn_lock};
    e_ddi_enter_driver_list(&driver_, &circular_);
    entered_ = true;
  }
  void leave() {
    MutexGuard guard{driver_.dn_lock};
    e_ddi_exit_driver_list(&driver_, circular_);
    entered_ = false;
  }
  bool nested() const { return circular_ != 0; }

 private:
  devnames& driver_;
  int circular_ = 0;
  bool entered_ = false;
};

// For devo_getinfo entries, whose device number and instance number travel as pointers.
inline dev_t info_device(void* arg) { return reinterpret_cast<uintptr_t>(arg); }
inline void* info_instance(int instance) { return reinterpret_cast<void*>(instance); }
