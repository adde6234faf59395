// A driver's interrupts: hard ones go up the tree to the root nexus, soft ones straight to the processor's.
#include <kplt/devices.h>

namespace {

// A hard interrupt is named by its index on the driver's node. Adding, removing or querying one
// first turns that index into an intrspec and then works on the spec, with the driver's node
// passed as both the one asked and the one asking. A soft interrupt has no spec, only a level, and
// is known afterwards by the id stored through idp.
int add_by_number(dev_info_t* dip, uint32_t inumber, ddi_iblock_cookie_t* block, ddi_idevice_cookie_t* device,
                  InterruptHandler handler, caddr_t arg, InterruptKind kind) {
  intrspec* spec = i_ddi_get_intrspec(dip, dip, inumber);
  return spec != nullptr ? i_ddi_add_intrspec(dip, dip, spec, block, device, handler, arg, kind) : DEV_FAILED;
}

// Zero for a preference that has no meaning.
int soft_level(SoftPreference preference, const ddi_iblock_cookie_t* block) {
  switch (preference) {
    // The cookie is itself a level. A driver that asked for medium finds 5 in its cookie, and
    // passing that cookie with by_cookie gives 5 again.
    case SoftPreference::by_cookie: return block != nullptr ? *block : 0;
    case SoftPreference::low: return 2;
    case SoftPreference::medium: return 5;
    case SoftPreference::high: return 8;
  }
  return 0;
}

}  // namespace

uint_t nullintr(caddr_t) { return INTERRUPT_UNCLAIMED; }

int i_ddi_add_intr(dev_info_t* dip, uint32_t inumber, ddi_iblock_cookie_t* block, ddi_idevice_cookie_t* device,
                   InterruptHandler handler, caddr_t arg) {
  return add_by_number(dip, inumber, block, device, handler, arg, InterruptKind::normal);
}

int i_ddi_add_fastintr(dev_info_t* dip, uint32_t inumber, ddi_iblock_cookie_t* block, ddi_idevice_cookie_t* device,
                       InterruptHandler handler) {
  return add_by_number(dip, inumber, block, device, handler, nullptr, InterruptKind::fast);
}

void i_ddi_remove_intr(dev_info_t* dip, uint32_t inumber, ddi_iblock_cookie_t block) {
  if (intrspec* spec = i_ddi_get_intrspec(dip, dip, inumber)) i_ddi_remove_intrspec(dip, dip, spec, block);
}

bool i_ddi_intr_hilevel(dev_info_t* dip, uint32_t inumber) {
  intrspec* spec = i_ddi_get_intrspec(dip, dip, inumber);
  bool high = false;
  // A missing spec and a refused request both read as not high, so false does not prove that the
  // interrupt exists.
  return spec != nullptr && ddi_ctlops(dip, dip, DDI_CTLOPS_INTR_HILEVEL, spec, &high) == DEV_OK && high;
}

int i_ddi_dev_nintrs(dev_info_t* dip, int* count) { return ddi_ctlops(dip, dip, DDI_CTLOPS_NINTRS, nullptr, count); }

int i_ddi_add_softintr(dev_info_t*, SoftPreference preference, ddi_softintr_t* idp, ddi_iblock_cookie_t* block,
                       ddi_idevice_cookie_t* device, InterruptHandler handler, caddr_t arg) {
  const int level = soft_level(preference, block);
  // Checked before anything is stored, so a refused call leaves the caller's id and cookies as
  // they were. The 0 from soft_level, as for by_cookie without a cookie, ends here.
  if (level < 1 || level > LOCK_LEVEL || idp == nullptr) return DEV_FAILED;
  if (block != nullptr) *block = level;
  if (device != nullptr) *device = {0, static_cast<uint16_t>(level)};
  *idp = add_soft_interrupt(level, handler, arg);
  return DEV_OK;
}

void i_ddi_trigger_softintr(ddi_softintr_t id) { trigger_soft_interrupt(id); }
void i_ddi_remove_softintr(ddi_softintr_t id) { remove_soft_interrupt(id); }
