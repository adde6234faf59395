// Streams built and used by the kernel itself, and the tables of the administrative driver.

#include <devices/driver.h>
#include <fs/file.h>
#include <fs/specfs.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <streams/autopush.h>
#include <streams/kstr.h>

extern "C" {

major_t SAD_MAJOR;

kmutex_t sad_lock;
autopush_t** strpcache;
int strpmask = 127;
autopush_t* autopush;
int nautopush = 32;
saddev_t* saddev;
int sadcnt = 16;

}  // extern "C"

namespace {

constexpr FileFlags READ_WRITE = FileFlags::read | FileFlags::write;
constexpr minor_t SAD_USER_MINOR = 0;
constexpr minor_t SAD_ADMIN_MINOR = 1;

int kernel_ioctl(vnode_t* vp, int cmd, intptr_t arg, int* result) {
  return strioctl(vp, cmd, arg, FileFlags::none, CPF_KERNEL, curcred(), result);
}

int ask_sad(vnode_t* vp, int cmd, strapush& record) { return kstr_ioctl(vp, cmd, reinterpret_cast<intptr_t>(&record)); }

int report(int error) {
  if (error != 0) printf("kstr_autopush: ioctl failed, error %d\n", error);
  return error;
}

int set_autopush(vnode_t* vp, strapush& record, const minor_t* lastmin, const uint32_t* anchor, char* const* modlist) {
  apcommon& common = record.sap_common;
  common.apc_lastminor = lastmin != nullptr ? *lastmin : 0;
  common.apc_cmd = common.apc_minor == ALL_MINORS ? AutopushScope::all_minors
                   : common.apc_lastminor != 0    ? AutopushScope::minor_range
                                                  : AutopushScope::one_minor;
  record.sap_data.apd_anchor = anchor != nullptr ? *anchor : 0;
  for (; common.apc_npush < AUTOPUSH_MAX && modlist[common.apc_npush] != nullptr; common.apc_npush++) {
    if (!copy_string(record.sap_list[common.apc_npush], modlist[common.apc_npush], MODULE_NAME_MAX + 1)) return EINVAL;
  }

  const int error = ask_sad(vp, AUTOPUSH_SET, record);
  if (error != 0) printf("kstr_autopush: ioctl failed, vp %p, error %d\n", vp, error);
  return error;
}

void unpack(const strapush& record, major_t* maj, minor_t* min, minor_t* lastmin, uint32_t* anchor, char** modlist) {
  const apcommon& common = record.sap_common;
  *maj = common.apc_major;
  *min = common.apc_cmd == AutopushScope::all_minors ? ALL_MINORS : common.apc_minor;
  if (lastmin != nullptr) *lastmin = common.apc_cmd == AutopushScope::minor_range ? common.apc_lastminor : 0;
  if (anchor != nullptr) *anchor = record.sap_data.apd_anchor;
  for (uint32_t i = 0; i < common.apc_npush; i++) strcpy(modlist[i], record.sap_list[i]);
  modlist[common.apc_npush] = nullptr;
}

}  // namespace

void sad_initspace() {
  saddev = kmem_new_array<saddev_t>(sadcnt);
  autopush = kmem_new_array<autopush_t>(nautopush);
  strpcache = kmem_new_array<autopush_t*>(strpmask + 1);
}

int kstr_open(major_t maj, minor_t min, vnode_t** vpp, int* fd) {
  vnode_t* vp = makespecvp(makedevice(maj, min), VCHR);
  const int error = fd != nullptr ? fassign(&vp, READ_WRITE, fd) : vp->v_op->vop_open(&vp, READ_WRITE, curcred());
  if (error != 0) vn_rele(std::exchange(vp, nullptr));
  if (vpp != nullptr) *vpp = vp;
  return error;
}

int kstr_close(vnode_t* vp, int fd) {
  if (fd != NO_DESCRIPTOR) return closeandsetf(fd, nullptr) == 0 ? 0 : EINVAL;
  if (vp == nullptr) return EINVAL;
  const int error = vp->v_op->vop_close(vp, READ_WRITE, 1, 0, curcred());
  vn_rele(vp);
  return error;
}

int kstr_ioctl(vnode_t* vp, int cmd, intptr_t arg) {
  int unused;
  return kernel_ioctl(vp, cmd, arg, &unused);
}

int kstr_push(vnode_t* vp, const char* modname) { return kstr_ioctl(vp, I_PUSH, reinterpret_cast<intptr_t>(modname)); }

int kstr_pop(vnode_t* vp) { return kstr_ioctl(vp, I_POP, 0); }

int kstr_plink(vnode_t* vp, int fd, int* mux_id) { return kernel_ioctl(vp, I_PLINK, fd, mux_id); }

int kstr_unplink(vnode_t* vp, int mux_id) { return kstr_ioctl(vp, I_PUNLINK, mux_id); }

int kstr_msg(vnode_t* vp, mblk_t* smp, mblk_t** rmp, const timespec* timeo) {
  const bool timed = timeo != nullptr && (timeo->tv_sec != 0 || timeo->tv_nsec != 0);
  if (rmp == nullptr && (timed || smp == nullptr)) return EINVAL;
  if (rmp != nullptr) *rmp = nullptr;
  // Whatever becomes of the send, the caller learns only of the receive.
  if (smp != nullptr) kstrputmsg(vp, smp, nullptr, 0, 0, MSG_BAND | KMSG_NOSIG | KMSG_IGNERR, FileFlags::none);
  if (rmp == nullptr) return 0;

  const clock_t limit_ms = timeo != nullptr
                               ? min<int64_t>(timeo->tv_sec * int64_t{1000} + timeo->tv_nsec / 1'000'000, INT32_MAX)
                               : WAIT_FOREVER;
  uint8_t band = 0;
  TransferFlags flags = MSG_ANY;
  int more;
  const int error = kstrgetmsg(vp, rmp, nullptr, &band, &flags, limit_ms, &more);
  return error == ETIME ? 0 : error;
}

int kstr_autopush(AutopushOp op, major_t* maj, minor_t* min, minor_t* lastmin, uint32_t* anchor, char** modlist) {
  SAD_MAJOR = ddi_name_to_major("sad");
  const bool changes = op == AutopushOp::set || op == AutopushOp::clear;
  vnode_t* vp;
  if (int error = kstr_open(SAD_MAJOR, changes ? SAD_ADMIN_MINOR : SAD_USER_MINOR, &vp, nullptr)) {
    printf("kstr_autopush: open failed error %d\n", error);
    return error;
  }
  ScopeExit closing{[vp] { kstr_close(vp, NO_DESCRIPTOR); }};

  strapush record{};
  record.sap_common.apc_major = *maj;
  record.sap_common.apc_minor = *min;
  switch (op) {
    case AutopushOp::set: return set_autopush(vp, record, lastmin, anchor, modlist);
    case AutopushOp::clear: return report(ask_sad(vp, AUTOPUSH_SET, record));
    case AutopushOp::get:
      if (int error = report(ask_sad(vp, AUTOPUSH_GET, record))) return error;
      unpack(record, maj, min, lastmin, anchor, modlist);
      return 0;
  }
  return EINVAL;
}
