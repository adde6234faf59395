// Giving up. A panic stops the other processors, prints its message and a trace, dumps and ends the machine.
// From its first moment no lock blocks and no wait sleeps.
#pragma once

#include <abi/types.h>

struct _kthread;
struct cpu;

constexpr size_t PANICBUFSIZE = 8192;

extern "C" {

[[noreturn]] void panic(const char* format, ...);
[[noreturn]] void vpanic(const char* format, va_list args);
[[noreturn]] void assertion_failed(const char* condition, const char* file, int line);

extern const char* volatile panicstr;  // the format of the panic in progress, or null
extern va_list panicargs;
extern _kthread* panic_thread;
extern struct cpu* panic_cpu;
extern char panicbuf[PANICBUFSIZE];

extern int panic_sync;    // set once the file systems have been asked to sync
extern int panic_dump;    // set once the dump has begun
extern int panic_forced;  // the operator asked for this panic
extern int in_sync;       // the operator wants no sync before the next dump
extern int panic_bootfcn;
extern const char* panic_bootstr;

}  // extern "C"

// VERIFY holds in every build; ASSERT is evaluated only in the checked one.
#define VERIFY(condition) \
  (__builtin_expect(!!(condition), 1) ? void() : assertion_failed(#condition, __FILE__, __LINE__))

#ifdef KIVRA_CHECKED
constexpr bool CHECKED_BUILD = true;
#else
constexpr bool CHECKED_BUILD = false;
#endif

#define ASSERT(condition) (CHECKED_BUILD ? VERIFY(condition) : void())
