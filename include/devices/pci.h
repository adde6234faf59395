// The configuration space of a PCI device, which is its register set 0.
#pragma once

#include <devices/registers.h>

// The one capability that can be reported: the slowest bus clock that the device can idle at, in kHz, or one of these.
constexpr int PCI_IDLE_SPEED = 1;
constexpr int PCI_SPEED_ANY = -1;
constexpr int PCI_SPEED_FULL_ONLY = -2;
constexpr int PCI_FULL_SPEED = 33000;

extern "C" {

int pci_config_setup(dev_info_t* dip, ddi_acc_handle_t* handle);
void pci_config_teardown(ddi_acc_handle_t* handle);

uint8_t pci_config_getb(ddi_acc_handle_t handle, off_t offset);
uint16_t pci_config_getw(ddi_acc_handle_t handle, off_t offset);
uint32_t pci_config_getl(ddi_acc_handle_t handle, off_t offset);
uint64_t pci_config_getll(ddi_acc_handle_t handle, off_t offset);
void pci_config_putb(ddi_acc_handle_t handle, off_t offset, uint8_t value);
void pci_config_putw(ddi_acc_handle_t handle, off_t offset, uint16_t value);
void pci_config_putl(ddi_acc_handle_t handle, off_t offset, uint32_t value);
void pci_config_putll(ddi_acc_handle_t handle, off_t offset, uint64_t value);

int pci_report_pmcap(dev_info_t* dip, int capability, int value);

// Around a loss of power. The header is kept in a property of the node, which restoring it uses up.
int pci_save_config_regs(dev_info_t* dip);
int pci_restore_config_regs(dev_info_t* dip);

}  // extern "C"
