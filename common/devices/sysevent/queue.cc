// The queue of system events, and the thread that delivers them to the daemon, in order and one at a time.
//
// A delivered event is kept until the daemon frees it, so that a daemon which dies loses nothing: its successor names
// a new door, and gets them all again. Until a daemon first asks for delivery the queue has no limit.
//
// eventq_head_mutex guards the queue and the state of delivery, and comes before eventq_sent_mutex, which guards the
// delivered events. Producers wait for room under event_qfull_mutex, which is held with neither.
#include <devices/devinfo.h>
#include <devices/sysevent/daemon.h>
#include <kplt/dispatch.h>
#include <kplt/time.h>
#include <os/defer/callb.h>
#include <os/guards.h>
#include <os/lib/format.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/proc/proc.h>
#include <os/thread/lifecycle.h>

#include "event_queue.h"

int logevent_max_q_sz = 2000;
int log_event_debug;
int sysevent_daemon_init;
int sysevent_upcall_status = -1;  // the error that ended the last pass, or 0
int log_eventq_cnt;

namespace {

enum class Delivery {
  running,    // a busy answer will stop it
  restarted,  // a busy answer gets one more try
  stopped,    // until the daemon asks again
};

kmutex_t eventq_head_mutex;
kcondvar_t log_event_cv;
log_eventq_t* log_eventq_head;
log_eventq_t* log_eventq_tail;
uint64_t kernel_event_id;
Delivery log_event_delivery = Delivery::stopped;
bool flushed_during_pass;
kthread_t* async_thread;

kmutex_t eventq_sent_mutex;
log_eventq_t* log_eventq_sent;  // the latest first

kmutex_t event_qfull_mutex;
kcondvar_t event_qfull_cv;
int event_qfull_blocked;

bool queue_is_full() { return sysevent_daemon_init && read_once(log_eventq_cnt) >= logevent_max_q_sz; }

SyseventResult wait_for_room(AllocFlags flags) {
  MutexGuard guard{event_qfull_mutex};
  while (queue_is_full()) {
    if (read_once(sysevent_upcall_status) != 0) return SyseventResult::no_transport;
    if (!may_sleep(flags)) return SyseventResult::queue_full;
    event_qfull_blocked++;
    cv_wait(&event_qfull_cv, &event_qfull_mutex);
    event_qfull_blocked--;
  }
  return SyseventResult::ok;
}

// Takes over a packed event.
SyseventResult queue_sysevent(sysevent_t* event, sysevent_id_t* id, AllocFlags flags) {
  if (const SyseventResult refusal = wait_for_room(flags); refusal != SyseventResult::ok) {
    free_packed_event(event);
    *id = {};
    return refusal;
  }

  log_eventq_t* element = element_of(event);
  MutexGuard guard{eventq_head_mutex};
  *id = event->se_id = {kernel_event_id++, gethrtime()};
  (log_eventq_head != nullptr ? log_eventq_tail->next : log_eventq_head) = element;
  log_eventq_tail = element;
  // After an error, each new event is a reason to try again.
  if (++log_eventq_cnt == 1 || sysevent_upcall_status != 0) cv_signal(&log_event_cv);
  return SyseventResult::ok;
}

// The next three run on the delivery thread, with eventq_head_mutex held.

void wake_producers(bool all) {
  Unlocked unlocked{eventq_head_mutex};
  MutexGuard guard{event_qfull_mutex};
  if (event_qfull_blocked == 0) return;
  if (all) {
    cv_broadcast(&event_qfull_cv);
  } else if (!queue_is_full()) {
    cv_signal(&event_qfull_cv);
  }
}

int deliver_first() {
  log_eventq_t* element = log_eventq_head;
  {
    Unlocked unlocked{eventq_head_mutex};
    if (const int error = log_event_upcall(element)) return error;
  }
  if (log_eventq_head != element) {  // older events have been put back in front; it goes again after them
    if (log_event_debug) cmn_err(Severity::plain, "log_event_deliver: door upcall/daemon restart race\n");
    return 0;
  }

  log_eventq_head = element->next;
  if (log_eventq_head == nullptr) log_eventq_tail = nullptr;
  log_eventq_cnt--;
  {
    MutexGuard guard{eventq_sent_mutex};
    element->next = std::exchange(log_eventq_sent, element);
  }
  wake_producers(false);
  return 0;
}

// Returns whether to make another pass at once.
bool deliver_all() {
  flushed_during_pass = false;
  int result = 0;
  while (result == 0 && log_eventq_head != nullptr) {
    result = log_event_delivery == Delivery::stopped ? EAGAIN : deliver_first();
  }

  sysevent_upcall_status = result == EAGAIN ? 0 : result;
  if (result == EAGAIN) {
    log_event_delivery = log_event_delivery == Delivery::restarted ? Delivery::running : Delivery::stopped;
    return log_event_delivery == Delivery::running;
  }
  if (result != 0) {
    if (log_event_debug) cmn_err(Severity::plain, "log_event_deliver: upcall err %d\n", result);
    wake_producers(true);  // to fail
  }
  return flushed_during_pass;
}

[[noreturn]] void log_event_deliver() {
  callb_cpr_t checkpoint;
  callb_cpr_init(&checkpoint, &eventq_head_mutex, "logevent");
  MutexGuard guard{eventq_head_mutex};
  for (;;) {
    if (!deliver_all()) callb_cpr_wait(&checkpoint, &log_event_cv);
  }
}

// With eventq_sent_mutex held.
log_eventq_t* find_sent(const sysevent_id_t& id) {
  for (log_eventq_t& element : chain<&log_eventq_t::next>(log_eventq_sent)) {
    if (element.arg.buf.se_id == id) return &element;
  }
  return nullptr;
}

}  // namespace

void log_event_init() {
  for (kmutex_t* lock : {&eventq_head_mutex, &eventq_sent_mutex, &event_qfull_mutex}) mutex_init(lock);
  cv_init(&log_event_cv);
  cv_init(&event_qfull_cv);
}

SyseventResult log_sysevent(const sysevent_t* event, AllocFlags flags, sysevent_id_t* id) {
  sysevent_t* copy = se_repack(event, flags);
  return copy != nullptr ? queue_sysevent(copy, id, flags) : SyseventResult::no_memory;
}

DriverEventResult ddi_log_sysevent(dev_info_t* dip, const char* vendor, const char* event_class, const char* subclass,
                                   nvlist_t* attributes, sysevent_id_t* id, AllocFlags flags) {
  const char* driver = ddi_driver_name(dip);
  if (may_sleep(flags) && servicing_interrupt()) {
    cmn_err(Severity::notice,
            "!ddi_log_syevent: driver %s%d - cannot queue event from interrupt context with sleep semantics\n", driver,
            ddi_get_instance(dip));
    return DriverEventResult::wrong_context;
  }

  const KmemBuffer<char> publisher{strlen(vendor) + sizeof(":kern:") + strlen(driver), flags};
  if (!publisher) return DriverEventResult::no_memory;
  sysevent_t* event =
      sysevent_alloc(event_class, subclass, sprintf(publisher.get(), "%s:kern:%s", vendor, driver), flags);
  if (event == nullptr) return DriverEventResult::no_memory;

  sysevent_id_t given;
  sysevent_attach_attributes(event, attributes);
  const SyseventResult result = log_sysevent(event, flags, &given);
  sysevent_unattach_attributes(event);
  sysevent_free(event);
  switch (result) {
    case SyseventResult::ok:
      if (id != nullptr) *id = given;
      return DriverEventResult::ok;
    case SyseventResult::queue_full: return DriverEventResult::busy;
    case SyseventResult::no_transport: return DriverEventResult::no_transport;
    default: return DriverEventResult::no_memory;
  }
}

int log_usr_sysevent(UserPtr<const void> source, size_t size, UserPtr<void> id_address) {
  if (size < SYSEVENT_MIN_SIZE || size > SYSEVENT_MAX_USER_SIZE) return EINVAL;
  sysevent_t* event = allocate_event(size, AllocFlags::sleep);
  int error = source.read(event, size);
  if (error == 0 && SYSEVENT_BASE_SIZE + event->se_payload_sz != size) error = EINVAL;
  if (error != 0) {
    free_packed_event(event);
    return error;
  }

  event->se_attr_off = 0;
  sysevent_id_t id;
  const SyseventResult result = queue_sysevent(event, &id, AllocFlags::no_sleep);
  if (result != SyseventResult::ok) return result == SyseventResult::queue_full ? EAGAIN : EIO;
  return id_address.as<sysevent_id_t>().write(id);
}

void log_sysevent_flushq(int, uint32_t) {
  MutexGuard guard{eventq_head_mutex};
  if (async_thread == nullptr) {
    sysevent_upcall_status = 0;
    sysevent_daemon_init = 1;
    async_thread = thread_create(nullptr, 0, log_event_deliver, nullptr, 0, &p0, ThreadState::runnable, minclsyspri);
  }
  log_event_delivery = Delivery::restarted;
  flushed_during_pass = true;
  cv_signal(&log_event_cv);
}

int log_sysevent_filename(const char* door_path) {
  set_daemon_door(door_path);

  MutexGuard queue{eventq_head_mutex};
  MutexGuard sent{eventq_sent_mutex};
  for (log_eventq_t& element : chain_removable<&log_eventq_t::next>(std::exchange(log_eventq_sent, nullptr))) {
    element.next = std::exchange(log_eventq_head, &element);
    if (element.next == nullptr) log_eventq_tail = &element;
    log_eventq_cnt++;
  }
  return 0;
}

int log_sysevent_copyout_data(UserPtr<const void> id_address, size_t size, UserPtr<void> buffer) {
  sysevent_id_t id;
  if (id_address.read(&id, sizeof(id)) != 0) return EFAULT;
  MutexGuard guard{eventq_sent_mutex};
  const log_eventq_t* element = find_sent(id);
  if (element == nullptr) return ENOENT;
  if (size < element->size) return EFAULT;

  const int error = buffer.write(&element->arg.buf, element->size);
  if (error != 0 && log_event_debug) {
    cmn_err(Severity::notice, "Unable to retrieve system event 0X%llx from queue: EFAULT\n", id.eid_seq);
  }
  return error;
}

int log_sysevent_free_data(UserPtr<const void> id_address) {
  sysevent_id_t id;
  if (id_address.read(&id, sizeof(id)) != 0) return EFAULT;
  MutexGuard guard{eventq_sent_mutex};
  log_eventq_t* element = find_sent(id);
  if (element == nullptr) return ENOENT;
  unlink_from_chain<&log_eventq_t::next>(log_eventq_sent, element);
  free_packed_event(&element->arg.buf);
  return 0;
}
