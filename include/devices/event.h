// Bus events: a nexus defines them, nodes below it register callbacks, and a post travels up to the nexus that
// defines its event. Callbacks run with a lock of that nexus held, and may not add or remove callbacks there.
#pragma once

#include <devices/interrupt.h>

struct edesc;
using ddi_eventcookie_t = const edesc*;  // one for each event name in the system
struct ndi_event_hdl;
using ndi_event_hdl_t = ndi_event_hdl*;

enum class EventLevel : int { kernel = 0, interrupt = 1, high = 2 };

enum class EventDelivery : uint32_t {
  to_all = 0,
  to_target = 1,  // the callbacks of the node it is posted for, until one accepts
  to_first = 2,   // all in order, until one accepts
};

enum class EventFlags : uint32_t {
  none = 0,
  no_sleep = 0x1,
  no_parent = 0x10,  // do not pass an undefined event upward
};
KIVRA_FLAG_SET(EventFlags);

// What a callback returns; a post returns one of the first two, or DEV_FAILED when nobody defines the event.
constexpr int EVENT_ACCEPTED = 0;
constexpr int EVENT_UNCLAIMED = 1;
constexpr int EVENT_ACCEPTED_LAST = 2;  // and remove this node's callbacks for the event
using EventCallback = int(dev_info_t* dip, ddi_eventcookie_t cookie, void* arg, void* data);

struct ndi_event_definition {
  int ndi_event_tag;  // the nexus's own number for it
  const char* ndi_event_name;
  EventLevel ndi_event_plevel;
  EventDelivery ndi_event_attributes;
};
using ndi_event_definition_t = ndi_event_definition;

struct ndi_events {
  uint16_t ndi_events_version;  // 0
  uint16_t ndi_n_events;
  const ndi_event_definition_t* ndi_event_set;
};
using ndi_events_t = ndi_events;

// The event entries of a nexus.
using EventCookieEntry = int(dev_info_t* dip, dev_info_t* rdip, const char* name, ddi_eventcookie_t* cookie,
                             EventLevel* level, ddi_iblock_cookie_t* block);
using EventAddEntry = int(dev_info_t* dip, dev_info_t* rdip, ddi_eventcookie_t cookie, EventCallback* callback,
                          void* arg);
using EventRemoveEntry = int(dev_info_t* dip, dev_info_t* rdip, ddi_eventcookie_t cookie);
using EventPostEntry = int(dev_info_t* dip, dev_info_t* rdip, ddi_eventcookie_t cookie, void* data);

extern "C" {

// For drivers.
int ddi_get_eventcookie(dev_info_t* dip, const char* name, ddi_eventcookie_t* cookie, EventLevel* level,
                        ddi_iblock_cookie_t* block);
int ddi_add_eventcall(dev_info_t* dip, ddi_eventcookie_t cookie, EventCallback* callback, void* arg);
int ddi_remove_eventcall(dev_info_t* dip, ddi_eventcookie_t cookie);

// Requests to the parent of `dip`; the entries of a nexus that defines no events.
EventCookieEntry ndi_busop_get_eventcookie;
EventAddEntry ndi_busop_add_eventcall;
EventRemoveEntry ndi_busop_remove_eventcall;
EventPostEntry ndi_post_event;

// For a nexus that defines events. A handle has high-level events or others, never both.
ddi_eventcookie_t ndi_event_getcookie(const char* name);
int ndi_event_alloc_hdl(dev_info_t* dip, ddi_iblock_cookie_t block, ndi_event_hdl_t* handlep, EventFlags flags);
int ndi_event_free_hdl(ndi_event_hdl_t handle);
int ndi_event_bind_set(ndi_event_hdl_t handle, const ndi_events_t* events, EventFlags flags);
int ndi_event_unbind_set(ndi_event_hdl_t handle, const ndi_events_t* events, EventFlags flags);
int ndi_event_retrieve_cookie(ndi_event_hdl_t handle, dev_info_t* rdip, const char* name, ddi_eventcookie_t* cookie,
                              EventLevel* level, ddi_iblock_cookie_t* block, EventFlags flags);
int ndi_event_add_callback(ndi_event_hdl_t handle, dev_info_t* rdip, ddi_eventcookie_t cookie, EventCallback* callback,
                           void* arg, EventFlags flags);
int ndi_event_remove_callback(ndi_event_hdl_t handle, dev_info_t* rdip, ddi_eventcookie_t cookie, EventFlags flags);
int ndi_event_run_callbacks(ndi_event_hdl_t handle, dev_info_t* rdip, ddi_eventcookie_t cookie, void* data,
                            EventFlags flags);
int ndi_event_do_callback(ndi_event_hdl_t handle, dev_info_t* rdip, ddi_eventcookie_t cookie, void* data,
                          EventFlags flags);
int ndi_event_is_defined(ndi_event_hdl_t handle, ddi_eventcookie_t cookie, EventDelivery* delivery);
ddi_eventcookie_t ndi_event_tag_to_cookie(ndi_event_hdl_t handle, int tag);
int ndi_event_cookie_to_tag(ndi_event_hdl_t handle, ddi_eventcookie_t cookie);
const char* ndi_event_cookie_to_name(ndi_event_hdl_t handle, ddi_eventcookie_t cookie);
const char* ndi_event_tag_to_name(ndi_event_hdl_t handle, int tag);

}  // extern "C"
