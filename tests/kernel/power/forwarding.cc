// Calls that the core passes on to modules it does not have, and PCI headers kept over a loss of power.
#include <devices/card_services.h>
#include <devices/mdi.h>
#include <devices/pci.h>
#include <stdarg.h>

#include "support.h"

namespace {

struct {
  CardService service;
  void* arguments[4];
} card_call;

int record_card_call(CardService service, ...) {
  va_list args;
  va_start(args, service);
  card_call.service = service;
  for (void*& argument : card_call.arguments) argument = va_arg(args, void*);
  va_end(args);
  return 77;
}

int multipath_attaches;

}  // namespace

TEST("card services are unavailable until a module registers, and then get every call") {
  tuple_t tuple{};
  CHECK_EQ(csx_GetStatus(&tuple), CS_UNAVAILABLE);
  cs_register_cardservices_t request{CardRegistration::add, 0, record_card_call};
  CHECK_EQ(csx_register_cardservices(&request), CS_BAD_MAGIC);
  request.magic = CARD_SERVICES_MAGIC;
  REQUIRE_EQ(csx_register_cardservices(&request), CS_SUCCESS);

  CHECK_EQ(csx_RequestWindow(&request, &tuple, &card_call), 77);
  CHECK(raw(card_call.service) == 0x21 && card_call.arguments[2] == &card_call);
  csx_Parse_CISTPL_MANFID(&request, &tuple, nullptr);
  CHECK(card_call.service == CardService::ParseTuple && card_call.arguments[1] == &tuple && tuple.DesiredTuple == 0x20);

  request.function = CardRegistration::remove;
  csx_register_cardservices(&request);
  CHECK_EQ(csx_GetStatus(&tuple), CS_UNAVAILABLE);
}

TEST("multipath calls reach the first module to register, and only for its nodes") {
  static constexpr mdi_ops_t ops{
      .mdio_rev = MDI_OPS_REVISION,
      .mdio_pre_attach = [](dev_info_t*, ddi_attach_cmd_t) { return ++multipath_attaches; },
  };
  const Device device{top_bus(), "device", {}};
  device->devi_mdi_component = 1;
  CHECK_EQ(mdi_pre_attach(device, DDI_ATTACH), 0);
  CHECK_EQ(mdi_pi_get_addr(nullptr), nullptr);

  CHECK_EQ(mdi_ops_register(&ops), DEV_OK);
  CHECK_EQ(mdi_ops_register(&ops), DEV_FAILED);
  CHECK_EQ(mdi_pre_attach(device, DDI_ATTACH), 1);
  device->devi_mdi_component = 0;
  CHECK_EQ(mdi_pre_attach(device, DDI_ATTACH), 0);
}

TEST("a PCI header is read little-endian, and restored once") {
  const Device device{top_bus(), "device", {}};
  uint8_t(&header)[64] = power_lab.registers;
  for (size_t offset = 0; offset < sizeof header; offset++) header[offset] = offset;
  ddi_acc_handle_t handle;
  REQUIRE_EQ(pci_config_setup(device, &handle), DEV_OK);
  CHECK_EQ(pci_config_getl(handle, 0x10), 0x13121110);
  uint16_t words[2];
  csx_RepGet16(handle, words, 0x20, count_of(words), true);
  CHECK(words[0] == 0x2120 && words[1] == 0x2322, "card registers go the same way");
  csx_Put32(handle, 0x30, 0xa1b2c3d4);
  CHECK_EQ(csx_Get8(handle, 0x33), 0xa1);
  pci_config_teardown(&handle);
  for (const int speed : {-3, -2, 33'000, 33'001}) {
    CHECK_EQ(pci_report_pmcap(device, PCI_IDLE_SPEED, speed), speed == -3 || speed == 33'001 ? DEV_FAILED : DEV_OK);
  }

  header[0xe] = 0x81;  // a bridge among several functions
  CHECK_EQ(pci_save_config_regs(device), DEV_OK);
  memset(header, 0, sizeof header);
  CHECK_EQ(pci_restore_config_regs(device), DEV_OK);
  for (size_t offset = 0; offset < sizeof header; offset++) {
    const bool kept = offset / 2 == 2 || offset / 2 == 6 || (offset >= 0x10 && offset < 0x28) || offset == 0x3e;
    CHECK_EQ(header[offset], kept ? offset : 0);
  }
  CHECK_EQ(pci_restore_config_regs(device), DEV_FAILED);
}
