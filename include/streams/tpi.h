// Helpers for transport providers and for those who talk to them.
#pragma once

#include <streams/queue.h>

// What is known about one stack of modules and driver, shared by all streams that have it. Never freed.
struct tpi_provinfo {
  tpi_provinfo* tpi_next;
  const module_info** tpi_key;  // the stack, from the top
  size_t tpi_keylen;            // in bytes
  kmutex_t tpi_lock;            // for its users, as is the rest
  uint32_t tpi_capability : 2;
  uint32_t tpi_myname : 2;
  uint32_t tpi_peername : 2;
};
using tpi_provinfo_t = tpi_provinfo;

extern "C" {

extern tpi_provinfo_t tpi_nullprov;  // for a stream with nothing below

void tpi_init();
// The record of what lies below q. May sleep, and never fails.
tpi_provinfo_t* tpi_findprov(queue_t* q);
// Turns a request into an acknowledgement of one block. Consumes mp even when it fails.
mblk_t* tpi_ack_alloc(mblk_t* mp, size_t size, MessageType type, int32_t primitive);

}  // extern "C"
