// System events: small records with a class, a subclass, a publisher and typed attributes, which are queued for the
// event daemon. An event belongs to its builder, and has no lock; what is queued is a copy.
#pragma once

#include <abi/sysevent.h>
#include <os/lib/nvlist.h>

struct dev_info;

using sysevent_t = sysevent_hdr_t;
using sysevent_attr_list_t = nvlist_t;
using sysevent_attr_t = nvpair_t;

enum class SyseventResult : int {
  ok = 0,
  invalid = 1,
  no_memory = 2,
  queue_full = 3,
  no_transport = 6,  // the queue is full and delivery has failed
};

// The same, as drivers are told.
enum class DriverEventResult : int { ok = 0, no_memory = 1, busy = 2, no_transport = 3, wrong_context = 4 };

struct sysevent_bytes_t {
  int32_t size;
  const uint8_t* data;
};

struct sysevent_value_t {
  data_type_t value_type;
  union {
    uint8_t sv_byte;
    int16_t sv_int16;
    uint16_t sv_uint16;
    int32_t sv_int32;
    uint32_t sv_uint32;
    int64_t sv_int64;
    uint64_t sv_uint64;
    hrtime_t sv_time;
    const char* sv_string;
    sysevent_bytes_t sv_bytes;
  } value;
};

extern "C" {

extern int sysevent_daemon_init;  // the daemon has started delivery, and the queue has a limit
extern int logevent_max_q_sz;     // that limit

void log_event_init();

// Null for want of memory, or for names too long for an event.
sysevent_t* sysevent_alloc(const char* event_class, const char* subclass, const char* publisher, AllocFlags flags);
void sysevent_free(sysevent_t* event);  // with its attached list

// Makes the list if *list is null.
SyseventResult sysevent_add_attr(sysevent_attr_list_t** list, const char* name, const sysevent_value_t* value,
                                 AllocFlags flags);
void sysevent_free_attr(sysevent_attr_list_t* list);
SyseventResult sysevent_attach_attributes(sysevent_t* event, sysevent_attr_list_t* list);  // one list at most
void sysevent_detach_attributes(sysevent_t* event);                                        // and frees it
void sysevent_unattach_attributes(sysevent_t* event);                                      // leaves it to the caller
char* sysevent_attr_name(const sysevent_attr_t* attribute);
data_type_t sysevent_attr_type(const sysevent_attr_t* attribute);

// Queues a copy. With sleep, waits for room in the queue too.
SyseventResult log_sysevent(const sysevent_t* event, AllocFlags flags, sysevent_id_t* id);
// Publishes as "vendor:kern:driver". The list, which stays the caller's, and `id` may be null.
DriverEventResult ddi_log_sysevent(dev_info* dip, const char* vendor, const char* event_class, const char* subclass,
                                   nvlist_t* attributes, sysevent_id_t* id, AllocFlags flags);

}  // extern "C"
