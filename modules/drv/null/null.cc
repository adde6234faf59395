// /dev/null, which is always at its end, and /dev/zero, which has no end and maps as fresh memory.
// Both swallow what is written to them.
#include <devices/driver.h>
#include <devices/minor.h>
#include <modules/linkage.h>
#include <vm/seg_vn.h>

namespace {

// Two character devices share these entry points and are told apart by minor number alone.
// null_open admits just the two minors, so the later calls need only test for ZERO_MINOR. Attach
// creates both minor nodes and then records the device node in null_node, which null_info hands
// out until detach clears it.
constexpr minor_t NULL_MINOR = 0;
constexpr minor_t ZERO_MINOR = 1;

dev_info_t* null_node;

int null_open(dev_t* devp, FileFlags, OpenKind kind, cred*) {
  return getminor(*devp) <= ZERO_MINOR && kind != OpenKind::block ? 0 : ENXIO;
}

// The null minor skips the loop and returns 0 with uio_resid untouched, which the reader sees as
// end of file. With pages of 8192 bytes, a 20000-byte read of the zero minor copies 8192, 8192 and
// then 3616.
int null_read(dev_t dev, uio_t* uiop, cred*) {
  // Shared by all readers at once without a lock, which works because UIO_READ only copies out of
  // it.
  static char zeros[PAGESIZE];
  int error = 0;
  while (getminor(dev) == ZERO_MINOR && uiop->uio_resid > 0 && error == 0) {
    error = uiomove(zeros, sizeof zeros, UIO_READ, uiop);
  }
  return error;
}

int null_write(dev_t, uio_t* uiop, cred*) {
  // Using up the whole residue makes the write count as complete; left alone, it would report 0
  // bytes written.
  uioskip(uiop, uiop->uio_resid);
  return 0;
}

int null_ioctl(dev_t, int, intptr_t, FileFlags, cred*, int*) { return ENOTTY; }

int null_segmap(dev_t dev, off_t, as* space, caddr_t* addrp, off_t length, Prot prot, Prot maxprot, MapFlags flags,
                cred* cr) {
  if (getminor(dev) != ZERO_MINOR) return ENXIO;
  // Without a vnode the segment is anonymous memory, so the caller's offset has no meaning and 0
  // is passed.
  return segvn_map(nullptr, 0, space, addrp, length, prot, maxprot, flags, cr);
}

int null_poll(dev_t, PollEvents events, bool, PollEvents* revents, pollhead**) {
  *revents = events & (PollEvents::input | PollEvents::normal_input | PollEvents::output);
  return 0;
}

int null_info(dev_info_t*, ddi_info_cmd_t command, void*, void** result) {
  *result = command == DDI_INFO_DEVT2DEVINFO ? null_node : info_instance(0);
  return DEV_OK;
}

int null_attach(dev_info_t* dip, ddi_attach_cmd_t command) {
  if (command != DDI_ATTACH) return DEV_OK;
  if (ddi_create_minor_node(dip, "null", SpecType::character, NULL_MINOR, nullptr, MinorFlags::none) != DEV_OK ||
      ddi_create_minor_node(dip, "zero", SpecType::character, ZERO_MINOR, nullptr, MinorFlags::none) != DEV_OK) {
    return DEV_FAILED;
  }
  null_node = dip;
  return DEV_OK;
}

int null_detach(dev_info_t*, ddi_detach_cmd_t command) {
  if (command == DDI_DETACH) null_node = nullptr;
  return DEV_OK;
}

cb_ops null_entries = {
    .cb_open = null_open,
    .cb_close = nulldev,
    .cb_read = null_read,
    .cb_write = null_write,
    .cb_ioctl = null_ioctl,
    .cb_segmap = null_segmap,
    .cb_chpoll = null_poll,
    .cb_flag = DriverFlags::mt_safe,
};
dev_ops null_ops = {
    .devo_getinfo = null_info,
    .devo_attach = null_attach,
    .devo_detach = null_detach,
    .devo_cb_ops = &null_entries,
};
modldrv driver{&mod_driverops, "null and zero devices", &null_ops};

}  // namespace

MODULE_LINKAGE(&driver)
