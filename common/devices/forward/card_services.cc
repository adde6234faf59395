// Passing PC Card calls on to the module that serves them. It registers while it has no clients, so there is no lock.
#include <devices/card_services.h>

#include "mapped.h"

namespace {

// Sends the csx_ service and tuple calls through one function pointer, which
// csx_register_cardservices switches between a module's entry point and a stub that answers
// CS_UNAVAILABLE. Macros generate the forwarders, and those for tuples go through parse. Register
// access does not involve the module: register_at turns a handle and an offset into an address for
// the ddi access routines. The calls about handles and addresses are also answered here, from the
// access handle or with a refusal.
constexpr uint8_t FUNCTION_EXTENSION_TUPLE = 0x22;

// Holds the stub while nothing is registered, so the forwarders call it without a test.
csfunction_t* cardservices = cs_no_carservices;
// Changes together with the pointer, and lets an inquiry tell a module from the stub.
bool do_cs_call;

// Overwrites DesiredTuple in the caller's tuple, whatever it held before.
int parse(uint8_t code, void* client, tuple_t* tuple, void* result, uint32_t extra = 0) {
  tuple->DesiredTuple = code;
  return cardservices(CardService::ParseTuple, client, tuple, result, extra);
}

}  // namespace

int cs_no_carservices(CardService, ...) { return CS_UNAVAILABLE; }

int csx_register_cardservices(cs_register_cardservices_t* request) {
  if (request->magic != CARD_SERVICES_MAGIC) return CS_BAD_MAGIC;
  switch (request->function) {
    case CardRegistration::add:
      cardservices = request->cardservices;
      do_cs_call = true;
      return CS_SUCCESS;
    // A removal that worked does not return CS_SUCCESS, so the caller must not take the result for
    // a failure.
    case CardRegistration::remove:
      cardservices = cs_no_carservices;
      do_cs_call = false;
      return CS_UNAVAILABLE;  // as they now are
    case CardRegistration::inquire:
      // Filled in even when nothing is registered; it is then the stub, and the result says so.
      request->cardservices = cardservices;
      return do_cs_call ? CS_SUCCESS : CS_UNSUPPORTED;
  }
  return CS_UNAVAILABLE;
}

// Each forwarder hands on four pointers, however many the service uses; `name` picks the service
// and `code` is ignored here.
#define DEFINE_SERVICE(name, code)                                        \
  int csx_##name(void* first, void* second, void* third, void* fourth) {  \
    return cardservices(CardService::name, first, second, third, fourth); \
  }
CARD_SERVICES(DEFINE_SERVICE)

#define DEFINE_PARSER(name, code) \
  int csx_Parse_CISTPL_##name(void* client, tuple_t* tuple, void* result) { return parse(code, client, tuple, result); }
CARD_TUPLES(DEFINE_PARSER)

int csx_Parse_CISTPL_FUNCE(void* client, tuple_t* tuple, void* result, uint32_t function) {
  // Written out because it passes a function number on, where the generated parsers leave `extra`
  // at 0.
  return parse(FUNCTION_EXTENSION_TUPLE, client, tuple, result, function);
}

// The offset is added before the cast to T, so a wider access does not scale it.
#define DEFINE_ACCESSORS(bits, suffix, T)                                                                        \
  T csx_Get##bits(ddi_acc_handle_t handle, uint32_t offset) {                                                    \
    return ddi_get##suffix(handle, register_at<T>(handle, offset));                                              \
  }                                                                                                              \
  void csx_Put##bits(ddi_acc_handle_t handle, uint32_t offset, T value) {                                        \
    ddi_put##suffix(handle, register_at<T>(handle, offset), value);                                              \
  }                                                                                                              \
  void csx_RepGet##bits(ddi_acc_handle_t handle, T* to, uint32_t offset, uint32_t count, bool advance) {         \
    ddi_rep_get##suffix(handle, to, register_at<T>(handle, offset), count, advance);                             \
  }                                                                                                              \
  void csx_RepPut##bits(ddi_acc_handle_t handle, const T* from, uint32_t offset, uint32_t count, bool advance) { \
    ddi_rep_put##suffix(handle, from, register_at<T>(handle, offset), count, advance);                           \
  }
CARD_ACCESS_WIDTHS(DEFINE_ACCESSORS)

int csx_GetMappedAddr(ddi_acc_handle_t handle, void** address) {
  *address = impl_acc_hdl_get(handle)->ah_addr;
  return CS_SUCCESS;
}

int csx_GetPhysAddr(ddi_acc_handle_t, void** address) {
  *address = nullptr;
  // The address is cleared as well, so a caller that ignores the result gets null and not an old
  // value.
  return CS_NO_ADDRESS;
}

// The new handle is not written, so the caller has to look at the result before using it.
int csx_DupHandle(ddi_acc_handle_t, ddi_acc_handle_t*, uint32_t) { return CS_UNSUPPORTED; }

int csx_FreeHandle(ddi_acc_handle_t*) { return CS_UNSUPPORTED; }

int csx_GetHandleOffset(ddi_acc_handle_t handle, uint32_t* offset) {
  *offset = impl_acc_hdl_get(handle)->ah_offset;
  return CS_SUCCESS;
}

int csx_SetHandleOffset(ddi_acc_handle_t handle, uint32_t offset) {
  // This is only recorded for csx_GetHandleOffset to return; register_at does not add it to the
  // offsets of later accesses.
  impl_acc_hdl_get(handle)->ah_offset = offset;
  return CS_SUCCESS;
}
