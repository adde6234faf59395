// Calls that the core passes on to modules it does not have, and PCI headers kept over a loss of power.
#include <devices/card_services.h>
#include <devices/mdi.h>
#include <devices/pci.h>
#include <stdarg.h>

#include "support.h"

namespace {

// Checks the forwarding calls by standing in for whatever is at the other end. For card services,
// record_card_call leaves the code and arguments it was given in card_call, and the tests compare
// them with what they passed in. For multipath, a table of small callbacks counts its calls in
// multipath_attaches. For PCI, the accessors work on power_lab.registers, which the test also
// reads byte by byte. Both card tests end by removing their handler, since the second begins by
// expecting none, while the multipath table stays registered, so its checks without a module have
// to come first.
struct {
  CardService service;
  void* arguments[4];
} card_call;

// Reads four pointer-sized values whatever the service is. The result of 77 shows a caller that
// the answer came from here and was handed back unchanged.
int record_card_call(CardService service, ...) {
  va_list args;
  va_start(args, service);
  card_call.service = service;
  for (void*& argument : card_call.arguments) argument = va_arg(args, void*);
  va_end(args);
  return 77;
}

// Lives at file scope so that callbacks without captures can reach it. Its address also serves as
// the made-up path.
int multipath_attaches;

}  // namespace

TEST("card services are unavailable until a module registers, and then get every call") {
  tuple_t tuple{};
  CHECK_EQ(csx_GetStatus(&tuple), CS_UNAVAILABLE);
  // The first attempt has a magic of 0 and the second differs from it in nothing else, so the
  // refusal can only be due to the magic.
  cs_register_cardservices_t request{CardRegistration::add, 0, record_card_call};
  CHECK_EQ(csx_register_cardservices(&request), CS_BAD_MAGIC);
  request.magic = CARD_SERVICES_MAGIC;
  REQUIRE_EQ(csx_register_cardservices(&request), CS_SUCCESS);

  CHECK_EQ(csx_RequestWindow(&request, &tuple, &card_call), 77);
  CHECK(raw(card_call.service) == 0x21 && card_call.arguments[2] == &card_call);
  // A tuple parser is no service of its own: it writes its tuple code, here 0x20, into the
  // caller's tuple and goes out as ParseTuple.
  csx_Parse_CISTPL_MANFID(&request, &tuple, nullptr);
  CHECK(card_call.service == CardService::ParseTuple && card_call.arguments[1] == &tuple && tuple.DesiredTuple == 0x20);

  request.function = CardRegistration::remove;
  csx_register_cardservices(&request);
  CHECK_EQ(csx_GetStatus(&tuple), CS_UNAVAILABLE);
}

TEST("each service and tuple parser passes its own code and its arguments on") {
  using Service = int(void*, void*, void*, void*);
  // The rows share one function type, so a single loop can call them all with four arguments.
  static constexpr struct {
    Service* call;
    int code;
  } services[] = {
      {csx_DeregisterClient, 0x02},
      {csx_GetClientInfo, 0x03},
      {csx_GetConfigurationInfo, 0x04},
      {csx_GetFirstTuple, 0x07},
      {csx_GetNextTuple, 0x0a},
      {csx_GetCardServicesInfo, 0x0b},
      {csx_GetStatus, 0x0c},
      {csx_GetTupleData, 0x0d},
      {csx_GetFirstClient, 0x0e},
      {csx_RegisterClient, 0x10},
      {csx_ResetFunction, 0x11},
      {csx_MapLogSocket, 0x12},
      {csx_MapMemPage, 0x14},
      {csx_ModifyWindow, 0x17},
      {csx_ReleaseIO, 0x1b},
      {csx_ReleaseIRQ, 0x1c},
      {csx_ReleaseWindow, 0x1d},
      {csx_ReleaseConfiguration, 0x1e},
      {csx_RequestIO, 0x1f},
      {csx_RequestIRQ, 0x20},
      {csx_RequestWindow, 0x21},
      {csx_RequestSocketMask, 0x22},
      {csx_ModifyConfiguration, 0x27},
      {csx_GetNextClient, 0x2a},
      {csx_ValidateCIS, 0x2b},
      {csx_GetEventMask, 0x2e},
      {csx_ReleaseSocketMask, 0x2f},
      {csx_RequestConfiguration, 0x30},
      {csx_SetEventMask, 0x31},
      {csx_AccessConfigurationRegister, 0x36},
      {csx_ParseTuple, 0x2000},
      {csx_MakeDeviceNode, 0x2001},
      {csx_ConvertSpeed, 0x2002},
      {csx_ConvertSize, 0x2003},
      {csx_Event2Text, 0x2004},
      {csx_Error2Text, 0x2005},
      {csx_CS_DDI_Info, 0x2006},
      {csx_CS_Sys_Ctl, 0x2007},
      {csx_RemoveDeviceNode, 0x2008},
      {csx_GetPhysicalAdapterInfo, 0x2009},
  };
  using Parser = int(void*, tuple_t*, void*);
  // All of these arrive as the same service, so what tells them apart is the code left in
  // DesiredTuple.
  static constexpr struct {
    Parser* call;
    uint8_t tuple;
  } parsers[] = {
      {csx_Parse_CISTPL_DEVICE, 0x01},        {csx_Parse_CISTPL_LONGLINK_CB, 0x02},
      {csx_Parse_CISTPL_LONGLINK_MFC, 0x06},  {csx_Parse_CISTPL_BAR, 0x07},
      {csx_Parse_CISTPL_LONGLINK_A, 0x11},    {csx_Parse_CISTPL_LONGLINK_C, 0x12},
      {csx_Parse_CISTPL_LINKTARGET, 0x13},    {csx_Parse_CISTPL_VERS_1, 0x15},
      {csx_Parse_CISTPL_DEVICE_A, 0x17},      {csx_Parse_CISTPL_JEDEC_C, 0x18},
      {csx_Parse_CISTPL_JEDEC_A, 0x19},       {csx_Parse_CISTPL_CONFIG, 0x1a},
      {csx_Parse_CISTPL_CFTABLE_ENTRY, 0x1b}, {csx_Parse_CISTPL_DEVICE_OC, 0x1c},
      {csx_Parse_CISTPL_DEVICE_OA, 0x1d},     {csx_Parse_CISTPL_DEVICEGEO, 0x1e},
      {csx_Parse_CISTPL_DEVICEGEO_A, 0x1f},   {csx_Parse_CISTPL_MANFID, 0x20},
      {csx_Parse_CISTPL_FUNCID, 0x21},        {csx_Parse_CISTPL_SWIL, 0x23},
      {csx_Parse_CISTPL_VERS_2, 0x40},        {csx_Parse_CISTPL_FORMAT, 0x41},
      {csx_Parse_CISTPL_GEOMETRY, 0x42},      {csx_Parse_CISTPL_BYTEORDER, 0x43},
      {csx_Parse_CISTPL_DATE, 0x44},          {csx_Parse_CISTPL_BATTERY, 0x45},
      {csx_Parse_CISTPL_ORG, 0x46},           {csx_Parse_CISTPL_FORMAT_A, 0x47},
      {csx_Parse_CISTPL_SPCL, 0x90},
  };
  // Only the addresses matter. Four different ones show up an argument that is dropped or swapped.
  char arguments[4];
  tuple_t tuple{};
  CHECK_EQ(csx_Parse_CISTPL_VERS_1(&arguments[0], &tuple, nullptr), CS_UNAVAILABLE);
  CHECK_EQ(tuple.DesiredTuple, 0x15, "the tuple is asked for even with nobody to answer");

  cs_register_cardservices_t request{CardRegistration::add, CARD_SERVICES_MAGIC, record_card_call};
  REQUIRE_EQ(csx_register_cardservices(&request), CS_SUCCESS);
  // Names no handler: the inquiry fills that field in with the one registered now.
  cs_register_cardservices_t inquiry{CardRegistration::inquire, CARD_SERVICES_MAGIC};
  CHECK(csx_register_cardservices(&inquiry) == CS_SUCCESS && inquiry.cardservices == record_card_call);
  // A row that fails shows the code that arrived, or -1 if the result or an argument was lost on the way.
  const auto passed_on = [&](int result, tuple_t* second) {
    // The fourth argument is left to the caller, because the parsers in the table take only three.
    // The second is a parameter because services get a plain address there and parsers get the
    // tuple.
    return result == 77 && card_call.arguments[0] == &arguments[0] && card_call.arguments[1] == second &&
           card_call.arguments[2] == &arguments[2];
  };
  for (const auto& [call, code] : services) {
    // Without this, a call that never arrived could pass on what the row before it had left
    // behind.
    card_call = {};
    const int result = call(&arguments[0], &arguments[1], &arguments[2], &arguments[3]);
    const bool whole =
        passed_on(result, reinterpret_cast<tuple_t*>(&arguments[1])) && card_call.arguments[3] == &arguments[3];
    CHECK_EQ(whole ? raw(card_call.service) : -1, code);
  }
  for (const auto& [call, code] : parsers) {
    card_call = {};
    // No row has the code 0, so a parser that stores nothing cannot match by way of the previous
    // row's code.
    tuple.DesiredTuple = 0;
    const int result = call(&arguments[0], &tuple, &arguments[2]);
    const bool whole = passed_on(result, &tuple) && card_call.service == CardService::ParseTuple;
    CHECK_EQ(whole ? tuple.DesiredTuple : -1, code);
  }
  // Kept out of the table because it takes a number as well, which travels as a pointer-sized
  // fourth argument.
  CHECK_EQ(csx_Parse_CISTPL_FUNCE(&arguments[0], &tuple, &arguments[2], 9), 77);
  CHECK(tuple.DesiredTuple == 0x22 && card_call.arguments[3] == reinterpret_cast<void*>(9));

  request.function = CardRegistration::remove;
  // Removal answers CS_UNAVAILABLE rather than CS_SUCCESS. The inquiry after it finds the handler
  // replaced by cs_no_carservices.
  CHECK_EQ(csx_register_cardservices(&request), CS_UNAVAILABLE);
  CHECK_EQ(csx_register_cardservices(&inquiry), CS_UNSUPPORTED);
  CHECK(inquiry.cardservices == cs_no_carservices);
}

TEST("multipath calls reach the first module to register, and only for its nodes") {
  // A path is a made-up address here: the module is what gives it a meaning.
  static auto* const path = reinterpret_cast<mdi_pathinfo_t*>(&multipath_attaches);
  // Static because the table is still registered when the test returns: unregistering it is
  // refused below.
  static constexpr mdi_ops_t ops{
      .mdio_rev = MDI_OPS_REVISION,
      .mdio_pre_attach = [](dev_info_t*, ddi_attach_cmd_t) { return ++multipath_attaches; },
      .mdio_get_next_path = [](dev_info_t*, mdi_pathinfo_t*, mdi_pathinfo_t** next) { *next = path; },
      .mdio_pi_lock = [](mdi_pathinfo_t* locked) { multipath_attaches += locked == path ? 10 : 1000; },
      .mdio_pi_unlock = [](mdi_pathinfo_t* locked) { multipath_attaches -= locked == path ? 10 : 1000; },
      .mdio_pi_get_client = [](mdi_pathinfo_t* asked) { return asked == path ? top_bus() : nullptr; },
      .mdio_pi_get_phci = [](mdi_pathinfo_t* asked) { return asked == path ? ddi_root_node() : nullptr; },
      .mdio_pi_get_state = [](mdi_pathinfo_t*) { return MDI_PATHINFO_STATE_STANDBY; },
      .mdio_pi_get_next_prop = [](mdi_pathinfo_t*, nvpair_t* previous) { return previous + 1; },
  };
  const Device device{top_bus(), "device", {}};
  // Marks the node as one that multipath calls apply to. The end of the test clears it and the
  // same calls stop reaching the module.
  device->devi_mdi_component = 1;
  CHECK_EQ(mdi_pre_attach(device, DDI_ATTACH), 0);
  CHECK_EQ(mdi_pi_get_addr(nullptr), nullptr);
  mdi_pathinfo_t* next = nullptr;
  mdi_get_next_path(device, nullptr, &next);
  mdi_pi_lock(path);
  CHECK(next == nullptr && multipath_attaches == 0, "nothing is done without a module");
  CHECK(mdi_pi_get_client(path) == nullptr && mdi_pi_get_phci(path) == nullptr);
  CHECK(mdi_pi_get_state(path) == MDI_PATHINFO_STATE_INIT && mdi_pi_get_next_prop(path, nullptr) == nullptr);

  // One revision too new is refused, and must not take the only place: the next registration still
  // succeeds.
  static constexpr mdi_ops_t later{.mdio_rev = MDI_OPS_REVISION + 1};
  CHECK_EQ(mdi_ops_register(&later), DEV_FAILED);
  CHECK_EQ(mdi_ops_register(&ops), DEV_OK);
  CHECK_EQ(mdi_ops_register(&ops), DEV_FAILED);
  CHECK_EQ(mdi_ops_unregister(&ops), DEV_FAILED);
  CHECK_EQ(mdi_pre_attach(device, DDI_ATTACH), 1);
  mdi_get_next_path(device, nullptr, &next);
  CHECK(next == path);
  mdi_pi_lock(path);
  // One from the attach and ten from the lock. Any other path would have added 1000.
  CHECK_EQ(multipath_attaches, 11);
  mdi_pi_unlock(path);
  CHECK(mdi_pi_get_client(path) == top_bus() && mdi_pi_get_phci(path) == ddi_root_node());
  CHECK(mdi_pi_get_state(path) == MDI_PATHINFO_STATE_STANDBY);
  nvpair_t pairs[2]{};
  // The callback returns the pair after the one it is given, so both the argument and the result
  // have to get through.
  CHECK(mdi_pi_get_next_prop(path, &pairs[0]) == &pairs[1]);

  device->devi_mdi_component = 0;
  next = nullptr;
  mdi_get_next_path(device, nullptr, &next);
  // The module would have answered 2 by now, so 0 shows that it was not called.
  CHECK(mdi_pre_attach(device, DDI_ATTACH) == 0 && next == nullptr);
}

TEST("a PCI header is read little-endian, and restored once") {
  const Device device{top_bus(), "device", {}};
  uint8_t(&header)[64] = power_lab.registers;
  // Each byte holds its own offset, so a value that is read tells where it came from and in which
  // order.
  for (size_t offset = 0; offset < sizeof header; offset++) header[offset] = offset;
  ddi_acc_handle_t handle;
  REQUIRE_EQ(pci_config_setup(device, &handle), DEV_OK);
  CHECK_EQ(pci_config_getl(handle, 0x10), 0x13121110);
  uint16_t words[2];
  // With the last argument true the offset moves on with each element: the first word comes from
  // 0x20 and the second from 0x22.
  csx_RepGet16(handle, words, 0x20, count_of(words), true);
  CHECK(words[0] == 0x2120 && words[1] == 0x2322, "card registers go the same way");
  csx_Put32(handle, 0x30, 0xa1b2c3d4);
  CHECK_EQ(csx_Get8(handle, 0x33), 0xa1);
  csx_Put16(handle, 0x38, 0x5a6b);
  CHECK(header[0x38] == 0x6b && header[0x39] == 0x5a && csx_Get16(handle, 0x38) == 0x5a6b);
  csx_Put64(handle, 0x28, 0x0102030405060708);
  CHECK(header[0x28] == 0x08 && header[0x2f] == 0x01 && csx_Get64(handle, 0x28) == 0x0102030405060708);
  CHECK_EQ(pci_config_getll(handle, 0x28), 0x0102030405060708);
  pci_config_putll(handle, 0x28, 0x1112131415161718);
  // Only the first element is read into. The second waits to be written out below, where its
  // lowest byte, 0x28, must land at the lowest offset.
  uint64_t wide[2] = {0, 0x2122232425262728};
  csx_RepGet64(handle, wide, 0x28, 1, false);
  CHECK_EQ(wide[0], 0x1112131415161718);
  csx_RepPut64(handle, &wide[1], 0x28, 1, false);
  CHECK(header[0x28] == 0x28 && header[0x2f] == 0x21);
  void* address;
  // The mapped address is the array itself. There is no physical one, and the failing call also
  // clears the pointer it was given.
  CHECK(csx_GetMappedAddr(handle, &address) == CS_SUCCESS && address == &header[0]);
  CHECK(csx_GetPhysAddr(handle, &address) == CS_NO_ADDRESS && address == nullptr);
  ddi_acc_handle_t copy = nullptr;
  CHECK(csx_DupHandle(handle, &copy, 0) == CS_UNSUPPORTED && copy == nullptr);
  CHECK_EQ(csx_FreeHandle(&copy), CS_UNSUPPORTED);
  pci_config_teardown(&handle);
  // Both limits are inside the range: -2 and 33'000 are accepted, and their neighbours -3 and
  // 33'001 are not.
  for (const int speed : {-3, -2, 33'000, 33'001}) {
    CHECK_EQ(pci_report_pmcap(device, PCI_IDLE_SPEED, speed), speed == -3 || speed == 33'001 ? DEV_FAILED : DEV_OK);
  }

  header[0xe] = 0x81;  // a bridge among several functions
  CHECK_EQ(pci_save_config_regs(device), DEV_OK);
  // Plays the loss of power, so whatever is not zero afterwards was put back by the restore.
  memset(header, 0, sizeof header);
  CHECK_EQ(pci_restore_config_regs(device), DEV_OK);
  for (size_t offset = 0; offset < sizeof header; offset++) {
    // Halving the offset picks out a 16-bit register: 4 and 5 give 2 and are kept, while 6 gives 3
    // and stays zero. The writes made earlier in the test all fell outside the kept ranges, so a
    // kept byte still equals its offset.
    const bool kept = offset / 2 == 2 || offset / 2 == 6 || (offset >= 0x10 && offset < 0x28) || offset == 0x3e;
    CHECK_EQ(header[offset], kept ? offset : 0);
  }
  // The first restore used up the saved copy.
  CHECK_EQ(pci_restore_config_regs(device), DEV_FAILED);
}
