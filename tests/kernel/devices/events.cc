// Bus events and fault reports.
#include <devices/devctl.h>
#include <devices/fault.h>

#include "support.h"

namespace {

// Checks how bus events reach their listeners and how a fault report changes a device. Definitions
// are bound to a handle in sets, callbacks are added under a cookie found by tag or name, and
// posting an event runs those that its delivery kind selects. Callbacks must be removed before a
// set can be unbound or its handle freed. Fault reports go through the same event calls, and also
// update the device state and the log.
constexpr ndi_event_definition_t DEFINITIONS[] = {
    {10, "test:all", EventLevel::kernel, EventDelivery::to_all},
    {11, "test:target", EventLevel::kernel, EventDelivery::to_target},
    {12, "test:first", EventLevel::interrupt, EventDelivery::to_first},
    {13, "test:high", EventLevel::high, EventDelivery::to_all},
};
constexpr ndi_events_t ORDINARY{0, 3, DEFINITIONS};
constexpr ndi_events_t FIRST_ONLY{0, 1, DEFINITIONS};
// The fourth definition stands alone because a high-level event cannot share a handle with the
// others.
constexpr ndi_events_t HIGH{0, 1, DEFINITIONS + 3};

// Its argument is its letter, which it appends to the event's data, and its answer.
int listen(dev_info_t*, ddi_eventcookie_t, void* arg, void* data) {
  const char* role = static_cast<const char*>(arg);
  char* heard = static_cast<char*>(data);
  // Writes no terminator, so the buffer must start zeroed and have room for one letter per call
  // and a final zero. The role "b1" appends b and answers 1.
  heard[strlen(heard)] = role[0];
  return role[1] - '0';
}

}  // namespace

TEST("an event is delivered as its definition says") {
  ndi_event_hdl_t handle;
  REQUIRE_EQ(ndi_event_alloc_hdl(test_bus(), 0, &handle, EventFlags::none), DEV_OK);
  REQUIRE_EQ(ndi_event_bind_set(handle, &ORDINARY, EventFlags::no_sleep), DEV_OK);
  Node a{test_bus(), "a", nullptr}, b{test_bus(), "b", nullptr}, c{test_bus(), "c", nullptr};
  const struct {
    int tag;
    // An answer of 0 accepts the event and 1 passes it on; 2 drops the callbacks of that device.
    // In the second row a answers 2, so A, on the same device, is not called even in the first
    // post, and the second post finds just b. In the last row a passes, b drops out and A accepts,
    // so c is never asked.
    const char* roles[4];  // of a, b, a again and c
    const char* first_post;
    const char* second_post;
  } rows[] = {
      {10, {"a0", "b0", "A1", "c0"}, "abAc", "abAc"},
      {10, {"a2", "b1", "A0", "c2"}, "abc", "b"},
      {11, {"a1", "b0", "A0", "c0"}, "aA", "aA"},
      {12, {"a1", "b2", "A0", "c0"}, "abA", "aA"},
  };
  dev_info_t* const listeners[] = {a, b, a, c};
  for (const auto& row : rows) {
    ddi_eventcookie_t cookie = ndi_event_tag_to_cookie(handle, row.tag);
    for (size_t i = 0; i < count_of(listeners); i++) {
      ndi_event_add_callback(handle, listeners[i], cookie, listen, const_cast<char*>(row.roles[i]), EventFlags::none);
    }
    char first[8] = {}, second[8] = {};
    CHECK_EQ(ndi_event_run_callbacks(handle, a, cookie, first, EventFlags::none), EVENT_ACCEPTED);
    ndi_event_run_callbacks(handle, a, cookie, second, EventFlags::none);
    CHECK_TEXT(first, row.first_post);
    CHECK_TEXT(second, row.second_post);

    // At least one callback is left in every row, even after answers of 2, and that is enough to
    // keep both the handle and the set in place.
    CHECK_EQ(ndi_event_free_hdl(handle), DEV_FAILED);
    CHECK_EQ(ndi_event_unbind_set(handle, &ORDINARY, EventFlags::none), DEV_FAILED);
    // Device a is in the list twice and some callbacks are already gone, so the results are not
    // looked at.
    for (dev_info_t* dip : listeners) ndi_event_remove_callback(handle, dip, cookie, EventFlags::none);
    CHECK_EQ(ndi_event_run_callbacks(handle, a, cookie, first, EventFlags::none), EVENT_UNCLAIMED);
  }
  // The set is still bound here: with the callbacks gone, that alone does not hold up the freeing.
  CHECK_EQ(ndi_event_free_hdl(handle), DEV_OK);
}

TEST("a set of events is bound whole or not at all, and others are the parent's") {
  ndi_event_hdl_t handle;
  REQUIRE_EQ(ndi_event_alloc_hdl(test_bus(), 12, &handle, EventFlags::none), DEV_OK);
  CHECK_EQ(ndi_event_bind_set(handle, &FIRST_ONLY, EventFlags::none), DEV_OK);
  // Tag 10 is already bound, so the whole set is refused. Tag 11, which is new, must not stay
  // behind, as the lookup of its name shows.
  CHECK_EQ(ndi_event_bind_set(handle, &ORDINARY, EventFlags::none), DEV_FAILED);
  CHECK_EQ(ndi_event_bind_set(handle, &HIGH, EventFlags::none), DEV_FAILED);
  CHECK(ndi_event_tag_to_name(handle, 11) == nullptr);
  CHECK_EQ(ndi_event_cookie_to_tag(handle, ndi_event_getcookie("test:all")), 10);
  CHECK_EQ(ndi_event_unbind_set(handle, &FIRST_ONLY, EventFlags::none), DEV_OK);
  // The same set was refused above and is accepted now that the ordinary event is gone, so the
  // mixing of levels was the reason.
  CHECK_EQ(ndi_event_bind_set(handle, &HIGH, EventFlags::none), DEV_OK);

  ddi_eventcookie_t cookie = nullptr;
  const auto retrieve = [&](EventFlags flags) {
    return ndi_event_retrieve_cookie(handle, test_bus(), FAULT_EVENT, &cookie, nullptr, nullptr, flags);
  };
  // The fault event is not in this handle's set. Without leave to ask the parent the search ends
  // there; with it, the cookie is the one that the name gives everywhere.
  CHECK_EQ(retrieve(EventFlags::no_parent), DEV_FAILED);
  CHECK(retrieve(EventFlags::none) == DEV_OK && cookie == ndi_event_getcookie(FAULT_EVENT));
  CHECK_EQ(ndi_event_free_hdl(handle), DEV_OK);
}

TEST("a fault report changes the device's state, is logged, and reaches its listener") {
  Leaf leaf;
  static int heard;
  const auto count = [](dev_info_t*, ddi_eventcookie_t, void*, void*) { return heard++, EVENT_ACCEPTED; };
  ddi_eventcookie_t cookie = ndi_event_getcookie(FAULT_EVENT);
  REQUIRE_EQ(ddi_add_eventcall(leaf, cookie, count, nullptr), DEV_OK);
  // The rows build on each other and must stay in order. The third leaves the service unaffected,
  // so the device is still down from the second and the message says "still"; its location 5 is no
  // known one, which makes the report an invalid one.
  const struct {
    ddi_fault_impact_t impact;
    ddi_fault_location_t location;
    ddi_devstate_t state;
    const char* message;
  } rows[] = {
      {DDI_SERVICE_DEGRADED, DDI_DEVICE_FAULT, DDI_DEVSTATE_DEGRADED, "fault detected in device; service degraded"},
      {DDI_SERVICE_LOST, DDI_DATAPATH_FAULT, DDI_DEVSTATE_DOWN, "in datapath to device; service unavailable"},
      {DDI_SERVICE_UNAFFECTED, ddi_fault_location_t{5}, DDI_DEVSTATE_DOWN,
       "invalid report of fault somewhere near device; service still unavailable"},
      {DDI_SERVICE_RESTORED, DDI_EXTERNAL_FAULT, DDI_DEVSTATE_UP,
       "fault cleared external to device; service available"},
  };
  for (const auto& row : rows) {
    ddi_dev_report_fault(leaf, row.impact, row.location, "a test");
    CHECK_EQ(ddi_get_devstate(leaf), row.state, row.message);
    CHECK(was_logged(row.message), row.message);
  }
  // One call for each report, including the invalid one and the one that clears the fault.
  CHECK_EQ(heard, count_of(rows));
  CHECK_EQ(ddi_remove_eventcall(leaf, cookie), DEV_OK);

  BusState state;
  // A leaf has no bus below it, so there is no bus state to read.
  CHECK_EQ(ndi_get_bus_state(leaf, &state), DEV_FAILED);
  ndi_set_bus_state(test_bus(), BusState::quiesced);
  CHECK(ndi_get_bus_state(test_bus(), &state) == DEV_OK && state == BusState::quiesced);
  // The bus is shared with other cases, so it must not stay quiesced.
  ndi_set_bus_state(test_bus(), BusState::active);
  CHECK_EQ(ddi_get_devstate(test_bus()), DDI_DEVSTATE_UP);
}
