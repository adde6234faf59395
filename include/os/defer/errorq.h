// Error queues carry fixed-size reports from where nothing may block or allocate to a function that runs later.
#pragma once

#include <os/types.h>

struct errorq;
using errorq_t = errorq;

enum class ErrorqFlags : uint32_t {
  none = 0,
  vital = 0x1,  // drained in a panic
  active = 0x10000,
};
KIVRA_FLAG_SET(ErrorqFlags);

enum class ErrorqDelivery : int {
  async,  // raise the queue's soft interrupt
  sync,   // the caller will drain the queue
};

extern "C" {

using errorq_func_t = void (*)(void* arg, const void* report);

errorq_t* errorq_create(const char* name, errorq_func_t func, void* arg, size_t qlen, size_t size, uint32_t ipl,
                        ErrorqFlags flags);
void errorq_destroy(errorq_t* eqp);
void errorq_dispatch(errorq_t* eqp, const void* data, size_t len, ErrorqDelivery delivery);
void errorq_drain(errorq_t* eqp);
void errorq_init();   // from main, once soft interrupts can be registered
void errorq_panic();  // from the panic code

extern uint64_t errorq_lost;

}  // extern "C"
