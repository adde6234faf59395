// Device faults: a driver reports one, and the root nexus, unless a nexus on the way claims it, records and logs it.
#pragma once

#include <devices/dma.h>
#include <devices/event.h>

enum class ddi_devstate_t : int {
  DDI_DEVSTATE_OFFLINE = -32,
  DDI_DEVSTATE_DOWN = -16,
  DDI_DEVSTATE_QUIESCED = 0,
  DDI_DEVSTATE_DEGRADED = 16,
  DDI_DEVSTATE_UP = 32,
};
enum class ddi_fault_impact_t : int {
  DDI_SERVICE_LOST = -32,
  DDI_SERVICE_DEGRADED = -16,
  DDI_SERVICE_UNAFFECTED = 0,
  DDI_SERVICE_RESTORED = 16,
};
enum class ddi_fault_location_t : int { DDI_DATAPATH_FAULT = -32, DDI_DEVICE_FAULT = -16, DDI_EXTERNAL_FAULT = 0 };
using enum ddi_devstate_t;
using enum ddi_fault_impact_t;
using enum ddi_fault_location_t;

inline constexpr char FAULT_EVENT[] = "DDI:DEVI_FAULT";

// The data of FAULT_EVENT.
struct ddi_fault_event_data {
  dev_info_t* f_dip;
  ddi_fault_impact_t f_impact;
  ddi_fault_location_t f_location;
  const char* f_message;
  ddi_devstate_t f_oldstate;
};

using FaultHook = void(dev_info_t* dip, ddi_fault_event_data* fault);

extern "C" {

ddi_devstate_t ddi_get_devstate(const dev_info_t* dip);
void ddi_dev_report_fault(dev_info_t* dip, ddi_fault_impact_t impact, ddi_fault_location_t location,
                          const char* message);

// A platform may replace the two defaults.
FaultHook i_ddi_fault_handler, i_ddi_fault_logger;
extern FaultHook* plat_fault_handler;
extern FaultHook* plat_fault_logger;

void ndi_set_acc_fault(ddi_acc_handle_t handle);
void ndi_clr_acc_fault(ddi_acc_handle_t handle);
void ndi_set_dma_fault(ddi_dma_handle_t handle);
void ndi_clr_dma_fault(ddi_dma_handle_t handle);

// The root nexus's event entries, and their set-up, which its attach calls.
void i_ddi_rootnex_init_events(dev_info_t* dip);
EventCookieEntry i_ddi_rootnex_get_eventcookie;
EventAddEntry i_ddi_rootnex_add_eventcall;
EventRemoveEntry i_ddi_rootnex_remove_eventcall;
EventPostEntry i_ddi_rootnex_post_event;

}  // extern "C"
