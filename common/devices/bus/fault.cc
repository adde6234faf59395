// Device faults, and the root nexus's one event, which carries them.
#include <devices/fault.h>
#include <kplt/devices.h>
#include <os/log/cmn_err.h>

#include "../framework.h"

FaultHook* plat_fault_handler = i_ddi_fault_handler;
FaultHook* plat_fault_logger = i_ddi_fault_logger;

namespace {

constexpr int FAULT_TAG = 0;
constexpr ddi_iblock_cookie_t ROOT_EVENT_LEVEL = 9;

constexpr ndi_event_definition_t rootnex_event_set[] = {
    {FAULT_TAG, FAULT_EVENT, EventLevel::kernel, EventDelivery::to_target},
};
constexpr ndi_events_t rootnex_events = {0, count_of(rootnex_event_set), rootnex_event_set};

ndi_event_hdl_t rootnex_event_hdl;

// Null for a location that has no meaning.
const char* location_words(ddi_fault_location_t location) {
  switch (location) {
    case DDI_DATAPATH_FAULT: return "in datapath to";
    case DDI_DEVICE_FAULT: return "in";
    case DDI_EXTERNAL_FAULT: return "external to";
  }
  return nullptr;
}

const char* service_word(ddi_devstate_t state) {
  switch (state) {
    case DDI_DEVSTATE_OFFLINE:
    case DDI_DEVSTATE_DOWN: return "unavailable";
    case DDI_DEVSTATE_QUIESCED: return "suspended";
    case DDI_DEVSTATE_DEGRADED: return "degraded";
    default: return "available";
  }
}

struct Verdict {
  const char* action;  // null for an impact that has no meaning
  bool still;          // the service is as it was
};

Verdict judge(ddi_fault_impact_t impact, ddi_devstate_t state, bool changed) {
  switch (impact) {
    case DDI_SERVICE_LOST:
    case DDI_SERVICE_DEGRADED:
    case DDI_SERVICE_UNAFFECTED: return {"fault detected", !changed};
    case DDI_SERVICE_RESTORED:
      if (state != DDI_DEVSTATE_UP) return {"fault cleared", true};
      return {changed ? "fault cleared" : "no fault", false};
  }
  return {nullptr, true};
}

}  // namespace

ddi_devstate_t ddi_get_devstate(const dev_info_t* dip) {
  const DeviceState state = read_once(dip->devi_state);
  if (has(state, DeviceState::offline)) return DDI_DEVSTATE_OFFLINE;
  if (has(state, DeviceState::down | DeviceState::bus_down)) return DDI_DEVSTATE_DOWN;
  if (has(state, DeviceState::bus_quiesced)) return DDI_DEVSTATE_QUIESCED;
  return has(state, DeviceState::degraded) ? DDI_DEVSTATE_DEGRADED : DDI_DEVSTATE_UP;
}

void ddi_dev_report_fault(dev_info_t* dip, ddi_fault_impact_t impact, ddi_fault_location_t location,
                          const char* message) {
  ddi_fault_event_data fault{dip, impact, location, message, ddi_get_devstate(dip)};
  ddi_eventcookie_t cookie = ndi_event_getcookie(FAULT_EVENT);
  if (ndi_post_event(dip, dip, cookie, &fault) == DEV_FAILED) {  // a nexus on the way knows nothing of events
    i_ddi_rootnex_post_event(ddi_root_node(), dip, cookie, &fault);
  }
}

void i_ddi_fault_handler(dev_info_t* dip, ddi_fault_event_data* fault) {
  MutexGuard guard{dip->devi_lock};
  DeviceState& state = dip->devi_state;
  if (has(state, DeviceState::offline)) return;
  switch (fault->f_impact) {
    case DDI_SERVICE_LOST: state |= DeviceState::down; break;
    case DDI_SERVICE_DEGRADED: state |= DeviceState::degraded; break;
    case DDI_SERVICE_RESTORED: state &= ~(DeviceState::down | DeviceState::degraded); break;
    default: return;
  }
  state |= DeviceState::report;
}

void i_ddi_fault_logger(dev_info_t*, ddi_fault_event_data* fault) {
  const ddi_devstate_t state = ddi_get_devstate(fault->f_dip);
  const bool changed = state != fault->f_oldstate;
  const char* location = location_words(fault->f_location);
  const Verdict verdict = judge(fault->f_impact, state, changed);
  const bool valid = location != nullptr && verdict.action != nullptr;

  // What is neither news nor nonsense goes to the log only.
  const auto routed = [=](const char* log_only) { return changed || !valid ? log_only + 1 : log_only; };
  const Severity level = state < fault->f_oldstate ? Severity::warning : Severity::notice;
  const char* driver = ddi_driver_name(fault->f_dip);
  const int instance = ddi_get_instance(fault->f_dip);
  cmn_err(level, routed("!%s%d: %s %s device; service %s%s"), driver, instance,
          valid ? verdict.action : "invalid report of fault", location != nullptr ? location : "somewhere near",
          verdict.still ? "still " : "", service_word(state));
  cmn_err(level, routed("!%s%d: %s"), driver, instance, fault->f_message);
}

void ndi_set_acc_fault(ddi_acc_handle_t handle) { i_ddi_acc_set_fault(handle); }
void ndi_clr_acc_fault(ddi_acc_handle_t handle) { i_ddi_acc_clr_fault(handle); }
void ndi_set_dma_fault(ddi_dma_handle_t handle) { i_ddi_dma_set_fault(handle); }
void ndi_clr_dma_fault(ddi_dma_handle_t handle) { i_ddi_dma_clr_fault(handle); }

// ---- The root nexus

void i_ddi_rootnex_init_events(dev_info_t* dip) {
  ndi_event_hdl_t handle;
  if (ndi_event_alloc_hdl(dip, ROOT_EVENT_LEVEL, &handle, EventFlags::none) != DEV_OK) return;
  if (ndi_event_bind_set(handle, &rootnex_events, EventFlags::none) == DEV_OK) {
    rootnex_event_hdl = handle;
  } else {
    ndi_event_free_hdl(handle);
  }
}

int i_ddi_rootnex_get_eventcookie(dev_info_t*, dev_info_t* rdip, const char* name, ddi_eventcookie_t* cookie,
                                  EventLevel* level, ddi_iblock_cookie_t* block) {
  if (rootnex_event_hdl == nullptr) return DEV_FAILED;
  return ndi_event_retrieve_cookie(rootnex_event_hdl, rdip, name, cookie, level, block, EventFlags::no_parent);
}

int i_ddi_rootnex_add_eventcall(dev_info_t*, dev_info_t* rdip, ddi_eventcookie_t cookie, EventCallback* callback,
                                void* arg) {
  if (rootnex_event_hdl == nullptr) return DEV_FAILED;
  return ndi_event_add_callback(rootnex_event_hdl, rdip, cookie, callback, arg, EventFlags::no_parent);
}

int i_ddi_rootnex_remove_eventcall(dev_info_t*, dev_info_t* rdip, ddi_eventcookie_t cookie) {
  if (rootnex_event_hdl == nullptr) return DEV_FAILED;
  return ndi_event_remove_callback(rootnex_event_hdl, rdip, cookie, EventFlags::no_parent);
}

int i_ddi_rootnex_post_event(dev_info_t*, dev_info_t* rdip, ddi_eventcookie_t cookie, void* data) {
  if (rootnex_event_hdl == nullptr) return DEV_FAILED;
  if (cookie == ndi_event_tag_to_cookie(rootnex_event_hdl, FAULT_TAG)) {
    plat_fault_handler(rdip, static_cast<ddi_fault_event_data*>(data));
    plat_fault_logger(rdip, static_cast<ddi_fault_event_data*>(data));
  }
  return ndi_event_run_callbacks(rootnex_event_hdl, rdip, cookie, data, EventFlags::no_parent);
}
