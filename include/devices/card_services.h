// PC Card services. The work is a module's, which registers one entry function; these are the symbols that card drivers
// link against. Without the module every service answers CS_UNAVAILABLE. Register access is served by the core.
#pragma once

#include <devices/registers.h>

// Generates the card driver's calling interface from lists of rows, so that a service's function
// code and its csx_ symbol cannot drift apart. A module passes its entry function to
// csx_register_cardservices; a service call then reaches that entry as a CardService code followed
// by argument words. Tuple parsers are a thin layer over one such service, csx_ParseTuple, and
// share the caller's tuple_t with it. Register accessors take an access handle instead and do not
// depend on a registered module.
constexpr int CS_SUCCESS = 0;
constexpr int CS_NO_ADDRESS = 3;
constexpr int CS_UNAVAILABLE = 21;
constexpr int CS_BAD_MAGIC = 28;
constexpr int CS_UNSUPPORTED = 33;

// X(service, its function code)
#define CARD_SERVICES(X)               \
  X(DeregisterClient, 0x02)            \
  X(GetClientInfo, 0x03)               \
  X(GetConfigurationInfo, 0x04)        \
  X(GetFirstTuple, 0x07)               \
  X(GetNextTuple, 0x0a)                \
  X(GetCardServicesInfo, 0x0b)         \
  X(GetStatus, 0x0c)                   \
  X(GetTupleData, 0x0d)                \
  X(GetFirstClient, 0x0e)              \
  X(RegisterClient, 0x10)              \
  X(ResetFunction, 0x11)               \
  X(MapLogSocket, 0x12)                \
  X(MapMemPage, 0x14)                  \
  X(ModifyWindow, 0x17)                \
  X(ReleaseIO, 0x1b)                   \
  X(ReleaseIRQ, 0x1c)                  \
  X(ReleaseWindow, 0x1d)               \
  X(ReleaseConfiguration, 0x1e)        \
  X(RequestIO, 0x1f)                   \
  X(RequestIRQ, 0x20)                  \
  X(RequestWindow, 0x21)               \
  X(RequestSocketMask, 0x22)           \
  X(ModifyConfiguration, 0x27)         \
  X(GetNextClient, 0x2a)               \
  X(ValidateCIS, 0x2b)                 \
  X(GetEventMask, 0x2e)                \
  X(ReleaseSocketMask, 0x2f)           \
  X(RequestConfiguration, 0x30)        \
  X(SetEventMask, 0x31)                \
  X(AccessConfigurationRegister, 0x36) \
  X(ParseTuple, 0x2000)                \
  X(MakeDeviceNode, 0x2001)            \
  X(ConvertSpeed, 0x2002)              \
  X(ConvertSize, 0x2003)               \
  X(Event2Text, 0x2004)                \
  X(Error2Text, 0x2005)                \
  X(CS_DDI_Info, 0x2006)               \
  X(CS_Sys_Ctl, 0x2007)                \
  X(RemoveDeviceNode, 0x2008)          \
  X(GetPhysicalAdapterInfo, 0x2009)

// X(tuple, its code in a card's information structure), for the parsers that take three arguments
#define CARD_TUPLES(X)   \
  X(DEVICE, 0x01)        \
  X(LONGLINK_CB, 0x02)   \
  X(LONGLINK_MFC, 0x06)  \
  X(BAR, 0x07)           \
  X(LONGLINK_A, 0x11)    \
  X(LONGLINK_C, 0x12)    \
  X(LINKTARGET, 0x13)    \
  X(VERS_1, 0x15)        \
  X(DEVICE_A, 0x17)      \
  X(JEDEC_C, 0x18)       \
  X(JEDEC_A, 0x19)       \
  X(CONFIG, 0x1a)        \
  X(CFTABLE_ENTRY, 0x1b) \
  X(DEVICE_OC, 0x1c)     \
  X(DEVICE_OA, 0x1d)     \
  X(DEVICEGEO, 0x1e)     \
  X(DEVICEGEO_A, 0x1f)   \
  X(MANFID, 0x20)        \
  X(FUNCID, 0x21)        \
  X(SWIL, 0x23)          \
  X(VERS_2, 0x40)        \
  X(FORMAT, 0x41)        \
  X(GEOMETRY, 0x42)      \
  X(BYTEORDER, 0x43)     \
  X(DATE, 0x44)          \
  X(BATTERY, 0x45)       \
  X(ORG, 0x46)           \
  X(FORMAT_A, 0x47)      \
  X(SPCL, 0x90)

// Each row becomes an enumerator, so X(GetStatus, 0x0c) gives GetStatus = 0x0c. The codes are what
// a module's entry function receives, so changing one here breaks modules built with the old
// value.
enum class CardService : int {
#define SERVICE_CODE(name, code) name = code,
  CARD_SERVICES(SERVICE_CODE)
#undef SERVICE_CODE
};

// The service's own arguments follow, one word each.
using csfunction_t = int(CardService service, ...);

enum class CardRegistration : uint32_t { add = 1, remove = 2, inquire = 3 };
constexpr uint32_t CARD_SERVICES_MAGIC = 0x19960300;

struct cs_register_cardservices_t {
  CardRegistration function;
  uint32_t magic;
  csfunction_t* cardservices;
  csfunction_t* socketservices;
};

// The member order fixes the layout that drivers are built with. With 32-bit pointers, two bytes
// of padding put Flags at 12, TupleData starts at 26, and TupleCode follows its 254 bytes at 280.
struct tuple_t {
  uint32_t Socket;
  uint32_t Attributes;
  // The csx_Parse_CISTPL_ functions overwrite this, so a caller's own value does not survive them.
  uint8_t DesiredTuple;
  uint8_t TupleOffset;
  uint32_t Flags;
  void* LinkOffset;
  void* CISOffset;
  uint8_t TupleDataMax;
  uint8_t TupleDataLen;
  uint8_t TupleData[254];
  uint8_t TupleCode;
  uint8_t TupleLink;
};

// X(bits, suffix of the access routines, type)
#define CARD_ACCESS_WIDTHS(X) X(8, b, uint8_t) X(16, w, uint16_t) X(32, l, uint32_t) X(64, ll, uint64_t)

extern "C" {

int csx_register_cardservices(cs_register_cardservices_t* request);
// The alias is a function type, so this declares a function, not a pointer. It has the signature
// of a module's entry and can stand wherever a csfunction_t* is expected.
csfunction_t cs_no_carservices;

// Handles and requests mean nothing to the core: a service takes up to four, and all four are passed on.
#define DECLARE_SERVICE(name, code) \
  int csx_##name(void* first = nullptr, void* second = nullptr, void* third = nullptr, void* fourth = nullptr);
// X(GetStatus, 0x0c) declares csx_GetStatus with four pointer parameters. The defaults fill in
// null for arguments a C++ caller omits; C linkage rules out a separate overload for each argument
// count.
CARD_SERVICES(DECLARE_SERVICE)
#undef DECLARE_SERVICE

// Each sets DesiredTuple, and then is csx_ParseTuple.
#define DECLARE_PARSER(name, code) int csx_Parse_CISTPL_##name(void* client, tuple_t* tuple, void* result);
CARD_TUPLES(DECLARE_PARSER)
#undef DECLARE_PARSER
int csx_Parse_CISTPL_FUNCE(void* client, tuple_t* tuple, void* result, uint32_t function);

// X(16, w, uint16_t) declares csx_Get16, csx_Put16, csx_RepGet16 and csx_RepPut16, all moving
// uint16_t values. The suffix plays no part in these names.
#define DECLARE_ACCESSORS(bits, suffix, T)                                                              \
  T csx_Get##bits(ddi_acc_handle_t handle, uint32_t offset);                                            \
  void csx_Put##bits(ddi_acc_handle_t handle, uint32_t offset, T value);                                \
  void csx_RepGet##bits(ddi_acc_handle_t handle, T* to, uint32_t offset, uint32_t count, bool advance); \
  void csx_RepPut##bits(ddi_acc_handle_t handle, const T* from, uint32_t offset, uint32_t count, bool advance);
CARD_ACCESS_WIDTHS(DECLARE_ACCESSORS)
#undef DECLARE_ACCESSORS

int csx_GetMappedAddr(ddi_acc_handle_t handle, void** address);
int csx_GetPhysAddr(ddi_acc_handle_t handle, void** address);
// The new handle comes back through `copy`, which leaves the return value free for a status.
int csx_DupHandle(ddi_acc_handle_t handle, ddi_acc_handle_t* copy, uint32_t flags);
// Takes the handle's address, unlike the calls above that take the handle itself.
int csx_FreeHandle(ddi_acc_handle_t* handle);
int csx_GetHandleOffset(ddi_acc_handle_t handle, uint32_t* offset);
int csx_SetHandleOffset(ddi_acc_handle_t handle, uint32_t offset);

}  // extern "C"
