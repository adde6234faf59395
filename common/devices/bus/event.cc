// Bus events. A handle's ndi_evthdl_mutex guards its definitions, and comes before ndi_evthdl_cb_mutex, which guards
// the callbacks and is held while they run. Both may be spin locks, so memory is allocated outside them.
#include <devices/nexus.h>
#include <os/lib/string.h>

// A cookie. Never changed or freed.
struct edesc {
  const char* name;
  const edesc* next;
};

struct ndi_event_callbacks {
  ndi_event_callbacks* ndi_evtcb_next;
  ndi_event_callbacks* ndi_evtcb_prev;
  dev_info_t* ndi_evtcb_dip;
  EventCallback* ndi_evtcb_callback;
  void* ndi_evtcb_arg;
  ddi_eventcookie_t ndi_evtcb_cookie;
  bool spent;  // to be removed
};
using ndi_event_callbacks_t = ndi_event_callbacks;

struct ndi_event_hdl {
  dev_info_t* ndi_evthdl_dip;
  kmutex_t ndi_evthdl_mutex;
  kmutex_t ndi_evthdl_cb_mutex;
  ddi_iblock_cookie_t ndi_evthdl_iblock_cookie;
  uint32_t ndi_evthdl_high_plevels;  // of these two counts, one is always zero
  uint32_t ndi_evthdl_other_plevels;
  uint32_t ndi_evthdl_n_events;
  KmemBuffer<ndi_event_definition_t> ndi_evthdl_event_defs;
  KmemBuffer<ddi_eventcookie_t> ndi_evthdl_cookies;  // of those definitions
  ndi_event_callbacks_t* ndi_evthdl_cb_head;         // in the order of registration
  ndi_event_callbacks_t* ndi_evthdl_cb_tail;
};

namespace {

constexpr size_t EVENT_HASH_CHAINS = 128;
const edesc* event_hash_table[EVENT_HASH_CHAINS];
kmutex_t event_hash_mutex;

AllocFlags alloc_flags_of(EventFlags flags) {
  return has(flags, EventFlags::no_sleep) ? AllocFlags::no_sleep : AllocFlags::sleep;
}

size_t i_ndi_compute_sum(const char* name) {
  size_t sum = 0;
  for (; *name != '\0'; name++) sum += static_cast<uint8_t>(*name);
  return sum % EVENT_HASH_CHAINS;
}

// Called with event_hash_mutex held.
ddi_eventcookie_t find_cookie(const char* name) {
  for (const edesc& cookie : chain<&edesc::next>(event_hash_table[i_ndi_compute_sum(name)])) {
    if (strings_equal(cookie.name, name)) return &cookie;
  }
  return nullptr;
}

ddi_eventcookie_t cookie_for(const char* name, AllocFlags alloc) {
  MutexGuard guard{event_hash_mutex};
  if (ddi_eventcookie_t cookie = find_cookie(name)) return cookie;
  guard.unlock();

  KmemBuffer<edesc> fresh{1, alloc};
  KmemBuffer<char> copy{strlen(name) + 1, alloc};
  if (!fresh || !copy) return nullptr;
  guard.lock();
  if (ddi_eventcookie_t cookie = find_cookie(name)) return cookie;
  const edesc*& head = event_hash_table[i_ndi_compute_sum(name)];
  *fresh = {strcpy(copy.release(), name), head};
  return head = fresh.release();
}

// ---- Definitions

struct DefinedEvent {
  ndi_event_definition_t definition;
  ddi_eventcookie_t cookie;
};
constexpr DefinedEvent NO_EVENT{{-1, nullptr, EventLevel::kernel, EventDelivery::to_all}, nullptr};

DefinedEvent event_at(ndi_event_hdl_t handle, size_t i) {
  return {handle->ndi_evthdl_event_defs[i], handle->ndi_evthdl_cookies[i]};
}

auto named(const char* name) {
  return [=](const DefinedEvent& event) { return strings_equal(event.definition.ndi_event_name, name); };
}
auto with_tag(int tag) {
  return [=](const DefinedEvent& event) { return event.definition.ndi_event_tag == tag; };
}
auto with_cookie(ddi_eventcookie_t cookie) {
  return [=](const DefinedEvent& event) { return event.cookie == cookie; };
}

// Called with ndi_evthdl_mutex held.
template <typename Test>
DefinedEvent find_event(ndi_event_hdl_t handle, Test test) {
  for (size_t i = 0; i < handle->ndi_evthdl_n_events; i++) {
    if (const DefinedEvent event = event_at(handle, i); test(event)) return event;
  }
  return NO_EVENT;
}

template <typename Test>
DefinedEvent look_up(ndi_event_hdl_t handle, Test test) {
  MutexGuard guard{handle->ndi_evthdl_mutex};
  return find_event(handle, test);
}

bool is_high(const DefinedEvent& event) { return event.definition.ndi_event_plevel == EventLevel::high; }

bool can_join(ndi_event_hdl_t handle, const KmemBuffer<DefinedEvent>& added) {
  uint32_t high = handle->ndi_evthdl_high_plevels;
  uint32_t others = handle->ndi_evthdl_other_plevels;
  for (const DefinedEvent& event : added) {
    if (find_event(handle, with_cookie(event.cookie)).cookie != nullptr) return false;
    (is_high(event) ? high : others)++;
  }
  return high == 0 || others == 0;
}

auto callbacks_from(ndi_event_callbacks_t* first) {
  return chain_removable<&ndi_event_callbacks::ndi_evtcb_next>(first);
}
auto callbacks_of(ndi_event_hdl_t handle) { return callbacks_from(handle->ndi_evthdl_cb_head); }

bool has_callbacks(ndi_event_hdl_t handle, ddi_eventcookie_t cookie) {
  MutexGuard guard{handle->ndi_evthdl_cb_mutex};
  for (const ndi_event_callbacks_t& callback : callbacks_of(handle)) {
    if (callback.ndi_evtcb_cookie == cookie) return true;
  }
  return false;
}

bool can_leave(ndi_event_hdl_t handle, const ndi_events_t& set) {
  for (size_t i = 0; i < set.ndi_n_events; i++) {
    ddi_eventcookie_t cookie = find_event(handle, named(set.ndi_event_set[i].ndi_event_name)).cookie;
    if (cookie == nullptr || has_callbacks(handle, cookie)) return false;
  }
  return true;
}

bool is_in_set(const DefinedEvent& event, const ndi_events_t& set) {
  for (size_t i = 0; i < set.ndi_n_events; i++) {
    if (named(set.ndi_event_set[i].ndi_event_name)(event)) return true;
  }
  return false;
}

// Gives the handle new arrays. `compose(keep)` runs under the mutex, and either refuses or calls `keep` with each event
// that is to be in them; it runs again, after the mutex was dropped to allocate, until they have the right size.
template <typename Compose>
int redefine(ndi_event_hdl_t handle, AllocFlags alloc, Compose compose) {
  KmemBuffer<ndi_event_definition_t> definitions;
  KmemBuffer<ddi_eventcookie_t> cookies;
  for (;;) {
    size_t count = 0;
    size_t high = 0;
    const auto keep = [&](const DefinedEvent& event) {
      if (count < cookies.count()) {
        definitions[count] = event.definition;
        cookies[count] = event.cookie;
      }
      count++;
      high += is_high(event);
    };
    MutexGuard guard{handle->ndi_evthdl_mutex};
    if (!compose(keep)) return DEV_FAILED;
    if (count == cookies.count()) {
      std::swap(handle->ndi_evthdl_event_defs, definitions);
      std::swap(handle->ndi_evthdl_cookies, cookies);
      handle->ndi_evthdl_n_events = count;
      handle->ndi_evthdl_high_plevels = high;
      handle->ndi_evthdl_other_plevels = count - high;
      return DEV_OK;
    }
    guard.unlock();
    definitions = KmemBuffer<ndi_event_definition_t>{count, alloc};
    cookies = KmemBuffer<ddi_eventcookie_t>{count, alloc};
    if (definitions.count() != count || cookies.count() != count) return DEV_FAILED;
  }
}

bool is_usable(const ndi_events_t* set) {
  return set != nullptr && set->ndi_events_version == 0 && (set->ndi_n_events == 0 || set->ndi_event_set != nullptr);
}

// ---- Callbacks

// Holds the callback list for a scope, at the end of which the callbacks that were retired are taken off and freed.
class [[nodiscard]] CallbackList : Immovable {
 public:
  explicit CallbackList(ndi_event_hdl_t handle) : handle_{handle} { mutex_enter(&handle->ndi_evthdl_cb_mutex); }
  ~CallbackList() {
    ndi_event_callbacks_t* spent = nullptr;
    for (ndi_event_callbacks_t& callback : callbacks_of(handle_)) {
      if (!callback.spent) continue;
      link_after(callback.ndi_evtcb_prev) = callback.ndi_evtcb_next;
      link_before(callback.ndi_evtcb_next) = callback.ndi_evtcb_prev;
      callback.ndi_evtcb_next = std::exchange(spent, &callback);
    }
    mutex_exit(&handle_->ndi_evthdl_cb_mutex);
    for (ndi_event_callbacks_t& callback : callbacks_from(spent)) kmem_delete(&callback);
  }

  void append(ndi_event_callbacks_t* callback) {
    callback->ndi_evtcb_prev = std::exchange(handle_->ndi_evthdl_cb_tail, callback);
    link_after(callback->ndi_evtcb_prev) = callback;
  }

  // Whether the node had any callbacks for the event.
  bool retire(const dev_info_t* dip, ddi_eventcookie_t cookie) {
    bool found = false;
    for (ndi_event_callbacks_t& callback : callbacks_of(handle_)) {
      if (callback.ndi_evtcb_dip == dip && callback.ndi_evtcb_cookie == cookie) found = callback.spent = true;
    }
    return found;
  }

  int call(const ndi_event_callbacks_t& callback, void* data) {
    const int result =
        callback.ndi_evtcb_callback(callback.ndi_evtcb_dip, callback.ndi_evtcb_cookie, callback.ndi_evtcb_arg, data);
    if (result == EVENT_ACCEPTED_LAST) retire(callback.ndi_evtcb_dip, callback.ndi_evtcb_cookie);
    return result;
  }

 private:
  ndi_event_callbacks_t*& link_after(ndi_event_callbacks_t* callback) {
    return callback != nullptr ? callback->ndi_evtcb_next : handle_->ndi_evthdl_cb_head;
  }
  ndi_event_callbacks_t*& link_before(ndi_event_callbacks_t* callback) {
    return callback != nullptr ? callback->ndi_evtcb_prev : handle_->ndi_evthdl_cb_tail;
  }

  ndi_event_hdl_t handle_;
};

int do_ndi_event_remove_callback(ndi_event_hdl_t handle, const dev_info_t* rdip, ddi_eventcookie_t cookie) {
  return CallbackList{handle}.retire(rdip, cookie) ? DEV_OK : DEV_FAILED;
}

// Asks the parent of `dip`, if that knows about events.
template <typename Entry, typename... Arguments>
int ask_parent(dev_info_t* dip, Entry* bus_ops::*slot, Arguments... arguments) {
  dev_info_t* parent = ddi_get_parent(dip);
  if (parent == nullptr || ddi_get_driver(parent) == nullptr) return DEV_FAILED;
  const bus_ops& ops = bus_ops_of(parent);
  return ops.busops_rev >= BUS_OPS_WITH_EVENTS && ops.*slot != nullptr ? (ops.*slot)(parent, arguments...) : DEV_FAILED;
}

// For an event that the handle does not define.
template <typename Entry, typename... Arguments>
int pass_upward(ndi_event_hdl_t handle, EventFlags flags, Entry* request, Arguments... arguments) {
  return has(flags, EventFlags::no_parent) ? DEV_FAILED : request(handle->ndi_evthdl_dip, arguments...);
}

}  // namespace

int ndi_busop_get_eventcookie(dev_info_t* dip, dev_info_t* rdip, const char* name, ddi_eventcookie_t* cookie,
                              EventLevel* level, ddi_iblock_cookie_t* block) {
  return ask_parent(dip, &bus_ops::bus_get_eventcookie, rdip, name, cookie, level, block);
}

int ndi_busop_add_eventcall(dev_info_t* dip, dev_info_t* rdip, ddi_eventcookie_t cookie, EventCallback* callback,
                            void* arg) {
  return ask_parent(dip, &bus_ops::bus_add_eventcall, rdip, cookie, callback, arg);
}

int ndi_busop_remove_eventcall(dev_info_t* dip, dev_info_t* rdip, ddi_eventcookie_t cookie) {
  return ask_parent(dip, &bus_ops::bus_remove_eventcall, rdip, cookie);
}

int ndi_post_event(dev_info_t* dip, dev_info_t* rdip, ddi_eventcookie_t cookie, void* data) {
  return ask_parent(dip, &bus_ops::bus_post_event, rdip, cookie, data);
}

int ddi_get_eventcookie(dev_info_t* dip, const char* name, ddi_eventcookie_t* cookie, EventLevel* level,
                        ddi_iblock_cookie_t* block) {
  return ndi_busop_get_eventcookie(dip, dip, name, cookie, level, block);
}

int ddi_add_eventcall(dev_info_t* dip, ddi_eventcookie_t cookie, EventCallback* callback, void* arg) {
  return ndi_busop_add_eventcall(dip, dip, cookie, callback, arg);
}

int ddi_remove_eventcall(dev_info_t* dip, ddi_eventcookie_t cookie) {
  return ndi_busop_remove_eventcall(dip, dip, cookie);
}

ddi_eventcookie_t ndi_event_getcookie(const char* name) { return cookie_for(name, AllocFlags::sleep); }

int ndi_event_alloc_hdl(dev_info_t* dip, ddi_iblock_cookie_t block, ndi_event_hdl_t* handlep, EventFlags flags) {
  auto* handle = kmem_new<ndi_event_hdl>(alloc_flags_of(flags));
  if (handle == nullptr) return DEV_FAILED;
  handle->ndi_evthdl_dip = dip;
  handle->ndi_evthdl_iblock_cookie = block;
  mutex_init(&handle->ndi_evthdl_mutex, MutexType::driver, block);
  mutex_init(&handle->ndi_evthdl_cb_mutex, MutexType::driver, block);
  *handlep = handle;
  return DEV_OK;
}

int ndi_event_free_hdl(ndi_event_hdl_t handle) {
  {
    MutexGuard guard{handle->ndi_evthdl_cb_mutex};
    if (handle->ndi_evthdl_cb_head != nullptr) return DEV_FAILED;
  }
  handle->ndi_evthdl_event_defs.reset();
  handle->ndi_evthdl_cookies.reset();
  mutex_destroy(&handle->ndi_evthdl_mutex);
  mutex_destroy(&handle->ndi_evthdl_cb_mutex);
  kmem_delete(handle);
  return DEV_OK;
}

int ndi_event_bind_set(ndi_event_hdl_t handle, const ndi_events_t* events, EventFlags flags) {
  if (!is_usable(events)) return DEV_FAILED;
  const AllocFlags alloc = alloc_flags_of(flags);
  KmemBuffer<DefinedEvent> added{events->ndi_n_events, alloc};
  if (added.count() != events->ndi_n_events) return DEV_FAILED;
  for (size_t i = 0; i < added.count(); i++) {
    added[i] = {events->ndi_event_set[i], cookie_for(events->ndi_event_set[i].ndi_event_name, alloc)};
    if (added[i].cookie == nullptr) return DEV_FAILED;
  }

  return redefine(handle, alloc, [&](auto keep) {
    if (!can_join(handle, added)) return false;
    for (size_t i = 0; i < handle->ndi_evthdl_n_events; i++) keep(event_at(handle, i));
    for (const DefinedEvent& event : added) keep(event);
    return true;
  });
}

int ndi_event_unbind_set(ndi_event_hdl_t handle, const ndi_events_t* events, EventFlags flags) {
  if (!is_usable(events) || events->ndi_event_set == nullptr) return DEV_FAILED;
  return redefine(handle, alloc_flags_of(flags), [&](auto keep) {
    if (!can_leave(handle, *events)) return false;
    for (size_t i = 0; i < handle->ndi_evthdl_n_events; i++) {
      if (const DefinedEvent event = event_at(handle, i); !is_in_set(event, *events)) keep(event);
    }
    return true;
  });
}

int ndi_event_is_defined(ndi_event_hdl_t handle, ddi_eventcookie_t cookie, EventDelivery* delivery) {
  const DefinedEvent event = look_up(handle, with_cookie(cookie));
  if (event.cookie == nullptr) return DEV_FAILED;
  if (delivery != nullptr) *delivery = event.definition.ndi_event_attributes;
  return DEV_OK;
}

ddi_eventcookie_t ndi_event_tag_to_cookie(ndi_event_hdl_t handle, int tag) {
  return look_up(handle, with_tag(tag)).cookie;
}

int ndi_event_cookie_to_tag(ndi_event_hdl_t handle, ddi_eventcookie_t cookie) {
  return look_up(handle, with_cookie(cookie)).definition.ndi_event_tag;
}

const char* ndi_event_cookie_to_name(ndi_event_hdl_t handle, ddi_eventcookie_t cookie) {
  return look_up(handle, with_cookie(cookie)).definition.ndi_event_name;
}

const char* ndi_event_tag_to_name(ndi_event_hdl_t handle, int tag) {
  return look_up(handle, with_tag(tag)).definition.ndi_event_name;
}

int ndi_event_retrieve_cookie(ndi_event_hdl_t handle, dev_info_t* rdip, const char* name, ddi_eventcookie_t* cookie,
                              EventLevel* level, ddi_iblock_cookie_t* block, EventFlags flags) {
  const DefinedEvent event = look_up(handle, named(name));
  if (event.cookie == nullptr) {
    return pass_upward(handle, flags, ndi_busop_get_eventcookie, rdip, name, cookie, level, block);
  }
  *cookie = event.cookie;
  if (level != nullptr) *level = event.definition.ndi_event_plevel;
  if (block != nullptr) *block = handle->ndi_evthdl_iblock_cookie;
  return DEV_OK;
}

int ndi_event_add_callback(ndi_event_hdl_t handle, dev_info_t* rdip, ddi_eventcookie_t cookie, EventCallback* callback,
                           void* arg, EventFlags flags) {
  if (ndi_event_is_defined(handle, cookie, nullptr) != DEV_OK) {
    return pass_upward(handle, flags, ndi_busop_add_eventcall, rdip, cookie, callback, arg);
  }
  auto* record = kmem_new<ndi_event_callbacks_t>(alloc_flags_of(flags));
  if (record == nullptr) return DEV_FAILED;
  *record = {nullptr, nullptr, rdip, callback, arg, cookie, false};
  CallbackList{handle}.append(record);
  return DEV_OK;
}

int ndi_event_remove_callback(ndi_event_hdl_t handle, dev_info_t* rdip, ddi_eventcookie_t cookie, EventFlags flags) {
  if (ndi_event_is_defined(handle, cookie, nullptr) != DEV_OK) {
    return pass_upward(handle, flags, ndi_busop_remove_eventcall, rdip, cookie);
  }
  return do_ndi_event_remove_callback(handle, rdip, cookie);
}

int ndi_event_run_callbacks(ndi_event_hdl_t handle, dev_info_t* rdip, ddi_eventcookie_t cookie, void* data,
                            EventFlags flags) {
  EventDelivery delivery;
  if (ndi_event_is_defined(handle, cookie, &delivery) != DEV_OK) {
    return pass_upward(handle, flags, ndi_post_event, rdip, cookie, data);
  }

  int outcome = EVENT_UNCLAIMED;
  CallbackList list{handle};
  for (const ndi_event_callbacks_t& callback : callbacks_of(handle)) {
    if (callback.spent || callback.ndi_evtcb_cookie != cookie) continue;
    if (delivery == EventDelivery::to_target && callback.ndi_evtcb_dip != rdip) continue;
    const int result = list.call(callback, data);
    if (result == EVENT_ACCEPTED || result == EVENT_ACCEPTED_LAST) outcome = EVENT_ACCEPTED;
    if (result == EVENT_ACCEPTED && delivery != EventDelivery::to_all) break;
  }
  return outcome;
}

int ndi_event_do_callback(ndi_event_hdl_t handle, dev_info_t* rdip, ddi_eventcookie_t cookie, void* data,
                          EventFlags flags) {
  if (ndi_event_is_defined(handle, cookie, nullptr) != DEV_OK) {
    return pass_upward(handle, flags, ndi_post_event, rdip, cookie, data);
  }
  CallbackList list{handle};
  for (const ndi_event_callbacks_t& callback : callbacks_of(handle)) {
    if (callback.ndi_evtcb_dip != rdip || callback.ndi_evtcb_cookie != cookie) continue;
    list.call(callback, data);
    return EVENT_ACCEPTED;
  }
  return EVENT_UNCLAIMED;
}
