// The calls into a driver: configuration entries by node, with the hooks around them, and device entries by number.
#include <devices/mdi.h>
#include <devices/nexus.h>
#include <devices/power/power.h>
#include <fs/buf.h>
#include <kplt/devices.h>
#include <modules/modctl.h>
#include <os/debug/tnf.h>
#include <os/log/cmn_err.h>

#include "../framework.h"

cb_ops no_cb_ops = {.cb_prop_op = nopropop, .cb_flag = DriverFlags::mt_safe};
// Entries not named here are null. With these operations an ordinary attach or detach fails, while
// devi_probe takes the absent probe for PROBE_FOUND.
dev_ops nodev_ops = {.devo_reset = nulldev, .devo_cb_ops = &no_cb_ops};
dev_ops mod_nodev_ops = {.devo_reset = nulldev, .devo_cb_ops = &no_cb_ops};

// The 64-bit block number fills two slots.
constinit tnf_probe_control tnf_strategy_probe =
    tnf_probe<TnfSlot::device, TnfSlot::number, TnfSlot::number, TnfSlot::size, TnfSlot::opaque, TnfSlot::number>(
        TNF_ATTRS("strategy", "device block_high block size buf flags ", "io blockio"), nullptr);

namespace {

template <typename Command>
void notify_parent(dev_info_t* dip, ddi_ctl_enum_t op, Command command, ddi_pre_post_t when, int result) {
  // The notice lives in this stack frame, so it can be used only during the call. Its result has a
  // meaning only with DDI_POST; with DDI_PRE the callers just pass DEV_OK.
  EntryNotice<Command> notice{command, when, ddi_get_parent(dip), result};
  ddi_ctlops(dip, dip, op, &notice, nullptr);
}

void i_attach_ctlop(dev_info_t* dip, ddi_attach_cmd_t command, ddi_pre_post_t when, int result) {
  notify_parent(dip, DDI_CTLOPS_ATTACH, command, when, result);
}

void i_detach_ctlop(dev_info_t* dip, ddi_detach_cmd_t command, ddi_pre_post_t when, int result) {
  notify_parent(dip, DDI_CTLOPS_DETACH, command, when, result);
}

int call_attach(dev_info_t* dip, ddi_attach_cmd_t command) {
  const bool resuming = command == DDI_RESUME || command == DDI_PM_RESUME;
  // A resume that e_ddi_parental_suspend_resume claims goes to e_ddi_resume instead of the
  // driver's attach entry, so that entry may be absent and no notice is sent from here.
  if (resuming && e_ddi_parental_suspend_resume(dip)) return e_ddi_resume(dip, command);

  AttachEntry* attach = ddi_get_driver(dip)->devo_attach;
  // The test comes before the first notice, so a DDI_PRE is followed by its DDI_POST whether the
  // attach succeeds or fails.
  if (attach == nullptr) return DEV_FAILED;
  i_attach_ctlop(dip, command, DDI_PRE, DEV_OK);
  const int result = attach(dip, command);
  i_attach_ctlop(dip, command, DDI_POST, result);
  return result;
}

// The device number itself travels in the pointer, not its address. A getinfo entry must convert
// it back, as ddi_getinfo_1to1 does, and never follow it.
void* info_argument(dev_t dev) { return reinterpret_cast<void*>(dev); }

// Holds a driver that has an attached node, without loading or installing anything.
const dev_ops* hold_if_attached(major_t major) {
  // The major comes straight from a device number, so its range is checked before it indexes
  // devnamesp. The flag is then tested and the hold taken under one dn_lock.
  if (major >= devcnt) return nullptr;
  MutexGuard guard{devnamesp[major].dn_lock};
  return has(devnamesp[major].dn_flags, DevnameFlags::attached) ? hold_if_loaded(major) : nullptr;
}

// Only an attached character driver that is not a STREAMS driver is asked for a size.
bool may_have_size(dev_t dev) {
  const major_t major = getmajor(dev);
  if (major >= devcnt) return false;
  MutexGuard guard{devnamesp[major].dn_lock};
  const dev_ops* ops = devopsp[major];
  return has(devnamesp[major].dn_flags, DevnameFlags::attached) && ops != nullptr && ops->devo_cb_ops != nullptr &&
         ops->devo_cb_ops->cb_str == nullptr;
}

}  // namespace

// ---- Default entries

int ddi_no_info(dev_info_t*, ddi_info_cmd_t, void*, void**) { return DEV_FAILED; }
int ddifail(dev_info_t*, ddi_attach_cmd_t) { return DEV_FAILED; }
int nochpoll(dev_t, PollEvents, bool, PollEvents*, pollhead**) { return ENXIO; }
dev_info_t* nodevinfo(dev_t, OpenKind) { return nullptr; }
void ddivoid() {}

int ddi_getinfo_1to1(dev_info_t*, ddi_info_cmd_t command, void* arg, void** result) {
  // Minor 3 is simply instance 3. A request for the node fails, so dev_get_dev_info returns null
  // for a driver that uses this entry.
  if (command != DDI_INFO_DEVT2INSTANCE) return DEV_FAILED;
  *result = info_instance(getminor(info_device(arg)));
  return DEV_OK;
}

// ---- By node

int devi_identify(dev_info_t* dip) {
  const dev_ops* ops = ddi_get_driver(dip);
  return ops != nullptr && ops->devo_identify != nullptr ? ops->devo_identify(dip) : DEV_FAILED;
}

int devi_probe(dev_info_t* dip) {
  pm_ppm_cookie_t cookie;
  pm_pre_probe(dip, &cookie);
  ProbeEntry* probe = ddi_get_driver(dip)->devo_probe;
  const int result = probe != nullptr ? probe(dip) : PROBE_FOUND;
  // The last argument is true only when the probe failed: PROBE_NOT_NEEDED gives false, just as
  // PROBE_FOUND does.
  pm_post_probe(&cookie, result, result != PROBE_FOUND && result != PROBE_NOT_NEEDED);
  return result;
}

// The hooks nest: mdi outermost, then power management, then the notices to the parent inside
// call_attach. A refusal by mdi_pre_attach returns before anything else has begun. After that the
// post hooks run even if the attach failed, and get its result.
int devi_attach(dev_info_t* dip, ddi_attach_cmd_t command) {
  if (const int refusal = mdi_pre_attach(dip, command); refusal != DEV_OK) return refusal;
  pm_ppm_cookie_t cookie;
  pm_pre_attach(dip, &cookie, command);
  const int result = call_attach(dip, command);
  pm_post_attach(&cookie, result);
  mdi_post_attach(dip, command, result);
  return result;
}

// Unlike an attach, this has the power-management hooks inside the notices to the parent.
int devi_detach(dev_info_t* dip, ddi_detach_cmd_t command) {
  const bool suspending = command == DDI_SUSPEND || command == DDI_PM_SUSPEND;
  // A suspend claimed here passes by all the hooks below, whereas the matching resume in
  // call_attach still runs inside those of devi_attach.
  if (suspending && e_ddi_parental_suspend_resume(dip)) return e_ddi_suspend(dip, command);

  DetachEntry* detach = ddi_get_driver(dip)->devo_detach;
  // Failing before mdi_pre_detach means that no post hook is owed.
  if (detach == nullptr) return DEV_FAILED;
  if (const int refusal = mdi_pre_detach(dip, command); refusal != DEV_OK) return refusal;

  i_detach_ctlop(dip, command, DDI_PRE, DEV_OK);
  pm_ppm_cookie_t cookie;
  pm_pre_detach(dip, command, &cookie);
  const int result = detach(dip, command);
  pm_post_detach(&cookie, result);
  i_detach_ctlop(dip, command, DDI_POST, result);
  mdi_post_detach(dip, command, result);
  return result;
}

int devi_reset(dev_info_t* dip, ddi_reset_cmd_t command) {
  const dev_ops* ops = ddi_get_driver(dip);
  return ops != nullptr && ops->devo_reset != nullptr ? ops->devo_reset(dip, command) : DEV_FAILED;
}

// ---- Questions to the parent

void ddi_report_dev(dev_info_t* dip) {
  ddi_ctlops(dip, dip, DDI_CTLOPS_REPORTDEV, nullptr, nullptr);
  if (ddi_get_driver(dip)->devo_cb_ops == nullptr) return;
  // The path is built without sleeping, so it may be missing when memory is short; the message is
  // then dropped, though the parent has already been told.
  const NodePath path{dip, AllocFlags::no_sleep};
  if (path.text() == nullptr) return;
  cmn_err(Severity::plain, "?%s%d is %s\n", ddi_driver_name(dip), ddi_get_instance(dip), path.text());
}

int ddi_dev_regsize(dev_info_t* dip, uint32_t rnumber, off_t* size) {
  return ddi_ctlops(dip, dip, DDI_CTLOPS_REGSIZE, &rnumber, size);
}

int ddi_dev_nregs(dev_info_t* dip, int* count) { return ddi_ctlops(dip, dip, DDI_CTLOPS_NREGS, nullptr, count); }
int ddi_dev_nintrs(dev_info_t* dip, int* count) { return i_ddi_dev_nintrs(dip, count); }
int ddi_dev_is_sid(dev_info_t* dip) { return ddi_ctlops(dip, dip, DDI_CTLOPS_SIDDEV, nullptr, nullptr); }
int ddi_slaveonly(dev_info_t* dip) { return ddi_ctlops(dip, dip, DDI_CTLOPS_SLAVEONLY, nullptr, nullptr); }

int ddi_dev_affinity(dev_info_t* dip, dev_info_t* other) {
  return ddi_ctlops(dip, dip, DDI_CTLOPS_AFFINITY, other, nullptr);
}

int ddi_streams_driver(dev_info_t* dip) {
  // The state is tested first, so a node that has got no further than DS_PROBED fails without a
  // look at its major's streamtab.
  return i_ddi_node_state(dip) > DS_PROBED && streamtab_of(dip->devi_major) != nullptr ? DEV_OK : DEV_FAILED;
}

// ---- By device number

dev_info_t* dev_get_dev_info(dev_t dev, OpenKind) {
  // On success the driver stays held, and the caller must release it with ddi_rele_driver. On
  // failure the hold is dropped here. An entry that reports DEV_OK but leaves the node null counts
  // as a failure.
  const dev_ops* ops = hold_if_attached(getmajor(dev));
  if (ops == nullptr) return nullptr;
  void* node = nullptr;
  if (ops->devo_getinfo != nullptr &&
      ops->devo_getinfo(nullptr, DDI_INFO_DEVT2DEVINFO, info_argument(dev), &node) == DEV_OK && node != nullptr) {
    return static_cast<dev_info_t*>(node);
  }
  ddi_rele_driver(getmajor(dev));
  return nullptr;
}

int dev_to_instance(dev_t dev) {
  const dev_ops* ops = mod_hold_dev_by_major(getmajor(dev));
  if (ops == nullptr) return NO_INSTANCE;
  void* instance;
  const bool known = ops->devo_getinfo != nullptr &&
                     ops->devo_getinfo(nullptr, DDI_INFO_DEVT2INSTANCE, info_argument(dev), &instance) == DEV_OK;
  // The hold can end here because the answer is a plain number, not a node. `instance` has no
  // value unless the entry succeeded, so it is read only when `known` is true.
  mod_rele_dev_by_major(getmajor(dev));
  return known ? reinterpret_cast<intptr_t>(instance) : NO_INSTANCE;
}

int dev_open(dev_t* devp, FileFlags flags, OpenKind kind, cred* cr) {
  // The driver may store another device number in *devp, and later calls must then use that one.
  // Like most calls below, this tests neither the operations nor the entry for null, so the caller
  // must know that the device has them.
  return cb_ops_of(*devp)->cb_open(devp, flags, kind, cr);
}

int dev_close(dev_t dev, FileFlags flags, OpenKind kind, cred* cr) {
  return cb_ops_of(dev)->cb_close(dev, flags, kind, cr);
}

int bdev_strategy(buf_t* bp) {
  // The probe fires first because the buffer belongs to the driver once strategy has it: the
  // transfer may be over, and the buffer in other use, before the call returns. The constant 0
  // therefore says nothing about the transfer, whose errors are reported in the buffer.
  tnf_fire(tnf_strategy_probe, bp->b_edev, bp->_b_blkno >> 32, bp->_b_blkno, bp->b_bcount, bp, raw(bp->b_flags));
  cb_ops_of(bp->b_edev)->cb_strategy(bp);
  return 0;
}

int bdev_print(dev_t dev, const char* text) { return cb_ops_of(dev)->cb_print(dev, text); }

int bdev_dump(dev_t dev, caddr_t addr, daddr_t block, int blocks) {
  return cb_ops_of(dev)->cb_dump(dev, addr, block, blocks);
}

int cdev_read(dev_t dev, uio_t* uiop, cred* cr) { return cb_ops_of(dev)->cb_read(dev, uiop, cr); }
int cdev_write(dev_t dev, uio_t* uiop, cred* cr) { return cb_ops_of(dev)->cb_write(dev, uiop, cr); }

int cdev_ioctl(dev_t dev, int command, intptr_t arg, FileFlags mode, cred* cr, int* result) {
  return cb_ops_of(dev)->cb_ioctl(dev, command, arg, mode, cr, result);
}

int cdev_devmap(dev_t dev, devmap_handle* handle, offset_t offset, size_t length, size_t* mapped, uint32_t model) {
  return cb_ops_of(dev)->cb_devmap(dev, handle, offset, length, mapped, model);
}

// The entry comes from the caller and is not looked up from the device number, which is only
// passed on.
int cdev_mmap(MmapEntry* map, dev_t dev, off_t offset, Prot prot) { return map(dev, offset, prot); }

int cdev_segmap(dev_t dev, off_t offset, as* space, caddr_t* addrp, off_t length, Prot prot, Prot maxprot,
                MapFlags flags, cred* cr) {
  return cb_ops_of(dev)->cb_segmap(dev, offset, space, addrp, length, prot, maxprot, flags, cr);
}

int cdev_poll(dev_t dev, PollEvents events, bool any_yet, PollEvents* revents, pollhead** phpp) {
  return cb_ops_of(dev)->cb_chpoll(dev, events, any_yet, revents, phpp);
}

PropResult cdev_prop_op(dev_t dev, dev_info_t* dip, ddi_prop_op_t op, PropFlags flags, const char* name, void* value,
                        int* length) {
  const cb_ops* ops = cb_ops_of(dev);
  // A device without operations is answered with not_found, so a property lookup may be tried on
  // it.
  return ops != nullptr ? ops->cb_prop_op(dev, dip, op, flags, name, value, length) : PropResult::not_found;
}

int bdev_size(dev_t dev) { return e_ddi_getprop(dev, VBLK, "nblocks", PropFlags::own, -1); }
// The capital marks the 64-bit property here and in cdev_Size. Block devices give -1 when the size
// is unknown, but character devices give 0, which cannot be told from a real size of 0.
int64_t bdev_Size(dev_t dev) { return e_ddi_getprop_int64(dev, VBLK, "Nblocks", PropFlags::own, -1); }
int cdev_size(dev_t dev) { return may_have_size(dev) ? e_ddi_getprop(dev, VCHR, "size", PropFlags::own, 0) : 0; }

int64_t cdev_Size(dev_t dev) {
  return may_have_size(dev) ? e_ddi_getprop_int64(dev, VCHR, "Size", PropFlags::own, 0) : 0;
}
