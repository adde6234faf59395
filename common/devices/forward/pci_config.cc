// Reading and writing PCI configuration space, and keeping a device's header while it is without power.
#include <devices/pci.h>
#include <devices/power/request.h>
#include <os/log/cmn_err.h>

#include "mapped.h"

namespace {

// Offsets in the header.
constexpr off_t COMMAND = 0x4;
constexpr off_t CACHE_LINE_SIZE = 0xc;
constexpr off_t LATENCY_TIMER = 0xd;
constexpr off_t HEADER_TYPE = 0xe;
constexpr off_t FIRST_BASE = 0x10;
constexpr off_t SECONDARY_LATENCY_TIMER = 0x1b;
constexpr off_t BRIDGE_CONTROL = 0x3e;

constexpr int BASE_REGISTERS = 6;
constexpr uint8_t MULTI_FUNCTION = 0x80;  // in the header type
constexpr uint8_t BRIDGE_HEADER = 1;

// Saving writes this property, and restoring looks it up and removes it, so all must use the same
// name.
constexpr char SAVED_HEADER[] = "pci-config-regs";

// Its bytes are stored as the property's value, so the order and size of the fields matter beyond
// this code.
struct pci_config_header_state {
  uint16_t chs_command;
  uint8_t chs_cache_line_size;
  uint8_t chs_latency_timer;
  uint8_t chs_header_type;
  uint8_t chs_sec_latency_timer;  // these two of a bridge only
  uint8_t chs_bridge_control;
  uint8_t chs_pad;
  uint32_t chs_base[BASE_REGISTERS];

  // The top bit is masked off first: 0x81 is a bridge with several functions, 0x80 is no bridge.
  bool is_bridge() const { return (chs_header_type & ~MULTI_FUNCTION) == BRIDGE_HEADER; }
};
// 2 bytes, six single bytes and 6 * 4 bytes make 32 without hidden padding, so each stored byte
// has a defined value.
static_assert(sizeof(pci_config_header_state) == 32 && offsetof(pci_config_header_state, chs_base) == 8);

// Index 0 gives 0x10 and index 5 gives 0x24.
constexpr off_t base_register(int index) { return FIRST_BASE + index * sizeof(uint32_t); }

// After true the caller owns the handle and has to tear it down; after false there is nothing to
// release.
bool open_header(dev_info_t* dip, ddi_acc_handle_t* handle) {
  if (pci_config_setup(dip, handle) == DEV_OK) return true;
  cmn_err(Severity::warning, "%s%d can't get config handle", ddi_driver_name(dip), ddi_get_instance(dip));
  return false;
}

pci_config_header_state read_header(ddi_acc_handle_t handle) {
  // Zeroed, so that the padding and, for a device that is no bridge, the two bridge fields are
  // stored as 0.
  pci_config_header_state header{};
  header.chs_command = pci_config_getw(handle, COMMAND);
  // Read ahead of the bridge registers, because is_bridge depends on it.
  header.chs_header_type = pci_config_getb(handle, HEADER_TYPE);
  if (header.is_bridge()) header.chs_bridge_control = static_cast<uint8_t>(pci_config_getw(handle, BRIDGE_CONTROL));
  header.chs_cache_line_size = pci_config_getb(handle, CACHE_LINE_SIZE);
  header.chs_latency_timer = pci_config_getb(handle, LATENCY_TIMER);
  if (header.is_bridge()) header.chs_sec_latency_timer = pci_config_getb(handle, SECONDARY_LATENCY_TIMER);
  // A bridge has only two base registers. The other four words, 0x18 to 0x27, hold its bus numbers
  // and address windows, which are thereby kept too.
  for (int i = 0; i < BASE_REGISTERS; i++) header.chs_base[i] = pci_config_getl(handle, base_register(i));
  return header;
}

// The header type is not written back; it only decides whether the bridge registers are.
void write_header(ddi_acc_handle_t handle, const pci_config_header_state& header) {
  pci_config_putw(handle, COMMAND, header.chs_command);
  if (header.is_bridge()) pci_config_putw(handle, BRIDGE_CONTROL, header.chs_bridge_control);
  pci_config_putb(handle, CACHE_LINE_SIZE, header.chs_cache_line_size);
  pci_config_putb(handle, LATENCY_TIMER, header.chs_latency_timer);
  if (header.is_bridge()) pci_config_putb(handle, SECONDARY_LATENCY_TIMER, header.chs_sec_latency_timer);
  for (int i = 0; i < BASE_REGISTERS; i++) pci_config_putl(handle, base_register(i), header.chs_base[i]);
  pci_config_getl(handle, base_register(BASE_REGISTERS - 1));  // a read cannot overtake the writes
}

// False means that there is no saved header or that its size is wrong; `header` is filled in only
// when the result is true.
bool find_saved_header(dev_info_t* dip, pci_config_header_state& header) {
  uint8_t* bytes;
  uint32_t size;
  if (ddi_prop_lookup_byte_array(ANY_DEVICE, dip, PropFlags::own, SAVED_HEADER, &bytes, &size) != PropResult::ok) {
    return false;
  }
  // Comparing the size first keeps a longer value from overrunning `header` and a shorter one from
  // filling it partly.
  if (size == sizeof(header)) memcpy(&header, bytes, size);
  ddi_prop_free(bytes);
  return size == sizeof(header);
}

}  // namespace

// Register set 0 of a PCI device is its configuration space, and offset and length 0 map the whole
// set. `base` is dropped because the accessors find the address through the handle. Configuration
// space is little-endian, so the attribute makes the accessors return values in the host's order.
int pci_config_setup(dev_info_t* dip, ddi_acc_handle_t* handle) {
  const ddi_device_acc_attr_t attributes{.devacc_attr_endian_flags = DeviceByteOrder::little};
  caddr_t base;
  return ddi_regs_map_setup(dip, 0, &base, 0, 0, &attributes, handle);
}

void pci_config_teardown(ddi_acc_handle_t* handle) { ddi_regs_map_free(handle); }

// The offset counts bytes for every width, so the 16-bit register at 0x3e is read with offset
// 0x3e.
#define CONFIG_ACCESSORS(width, T)                                             \
  T pci_config_get##width(ddi_acc_handle_t handle, off_t offset) {             \
    return ddi_get##width(handle, register_at<T>(handle, offset));             \
  }                                                                            \
  void pci_config_put##width(ddi_acc_handle_t handle, off_t offset, T value) { \
    ddi_put##width(handle, register_at<T>(handle, offset), value);             \
  }
CONFIG_ACCESSORS(b, uint8_t)
CONFIG_ACCESSORS(w, uint16_t)
CONFIG_ACCESSORS(l, uint32_t)
CONFIG_ACCESSORS(ll, uint64_t)

int pci_report_pmcap(dev_info_t* dip, int capability, int value) {
  // Both ends of the speed range are allowed.
  if (capability != PCI_IDLE_SPEED || value < PCI_SPEED_FULL_ONLY || value > PCI_FULL_SPEED) return DEV_FAILED;
  return send_to_parent(dip, {PMR_REPORT_PMCAP, {.report_pmcap_req = {dip, capability, value}}});
}

int pci_save_config_regs(dev_info_t* dip) {
  ddi_acc_handle_t handle;
  if (!open_header(dip, &handle)) return DEV_FAILED;
  const pci_config_header_state header = read_header(handle);
  // Closed before the property is written, so a failure there leaves nothing to release.
  pci_config_teardown(&handle);

  const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
  if (ndi_prop_update_byte_array(NODEV, dip, SAVED_HEADER, bytes, sizeof(header)) == PropResult::ok) return DEV_OK;
  cmn_err(Severity::warning, "%s%d can't update prop %s", ddi_driver_name(dip), ddi_get_instance(dip), SAVED_HEADER);
  return DEV_FAILED;
}

int pci_restore_config_regs(dev_info_t* dip) {
  pci_config_header_state header;
  ddi_acc_handle_t handle;
  // The saved header is looked up first, so nothing is mapped when there is nothing to restore.
  if (!find_saved_header(dip, header) || !open_header(dip, &handle)) return DEV_FAILED;
  write_header(handle, header);
  pci_config_teardown(&handle);

  // One save serves one restore: without the property, a second restore fails. If the removal
  // fails there is just a warning, since the registers have been written by then.
  if (ndi_prop_remove(NODEV, dip, SAVED_HEADER) != PropResult::ok) {
    cmn_err(Severity::warning, "%s%d can't remove prop %s", ddi_driver_name(dip), ddi_get_instance(dip), SAVED_HEADER);
  }
  return DEV_OK;
}
