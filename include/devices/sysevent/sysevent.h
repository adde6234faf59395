// System events, as kernel code builds and posts them.
#pragma once

#include <os/mem/alloc_flags.h>

struct nvlist;
struct sysevent_impl;
using sysevent_t = sysevent_impl;

struct sysevent_id_t {
  uint64_t eid_seq;
  hrtime_t eid_ts;
};

enum class SyseventResult : int { ok = 0, invalid = 1, no_memory = 2, queue_full = 3, no_daemon = 6 };

extern "C" {

extern int sysevent_daemon_init;  // the event daemon has started delivery

void log_event_init();  // from setup_ddi

sysevent_t* sysevent_alloc(const char* event_class, const char* subclass, const char* publisher, AllocFlags alloc);
SyseventResult sysevent_attach_attributes(sysevent_t* event, nvlist* attributes);  // they are freed with the event
void sysevent_free(sysevent_t* event);
SyseventResult log_sysevent(sysevent_t* event, AllocFlags alloc, sysevent_id_t* id);  // queues a copy

}  // extern "C"
