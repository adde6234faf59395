// What the event buffers, the queue and the upcall share.
#pragma once

#include <devices/sysevent/sysevent.h>
#include <os/mem/kmem.h>

// Every event is the tail of one of these, in one allocation.
struct log_eventq_t {
  log_eventq_t* next;
  size_t size;  // of the event as allocated. The daemon's reply overwrites `arg`, so nothing in there can be trusted.
  log_event_upcall_arg_t arg;
};
constexpr size_t EVENT_PREFIX_SIZE = offsetof(log_eventq_t, arg.buf);
static_assert(EVENT_PREFIX_SIZE == 16);

inline log_eventq_t* element_of(const sysevent_t* event) {
  return reinterpret_cast<log_eventq_t*>(reinterpret_cast<uintptr_t>(event) - EVENT_PREFIX_SIZE);
}

// Zeroed, but for its size.
sysevent_t* allocate_event(size_t size, AllocFlags flags);

// Gives the event to the daemon. Returns its answer, or the error of the door. Only the delivery thread calls it.
int log_event_upcall(log_eventq_t* element);
void set_daemon_door(const char* path);

extern "C" {

extern int log_event_debug;

// A copy that carries its attributes within it.
sysevent_t* se_repack(const sysevent_t* event, AllocFlags flags);
void free_packed_event(sysevent_t* event);

}  // extern "C"
