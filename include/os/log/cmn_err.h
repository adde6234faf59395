// Kernel messages. They may be sent from any context, at any interrupt level but the unmaskable one, and before any
// allocator exists. Formats are those of <os/lib/format.h>, and may begin with a routing character:
//
//   ^  console only     !  log only     ?  log only, unless the boot is verbose
#pragma once

#include <os/types.h>

#include <cstdarg>

enum class Severity : int {
  plain,    // printed as it stands, continuing the line
  notice,   // "NOTICE: ", and a newline
  warning,  // "WARNING: ", and a newline
  panic,
};

// Who a message is for.
enum class LogFlags : uint16_t {
  none = 0,
  fatal = 0x1,
  error = 0x4,
  trace = 0x8,
  console = 0x10,
  warning = 0x20,
  note = 0x40,
  console_only = 0x1000,  // not kept among the recent messages
  log_only = 0x2000,      // never printed directly
  user = 0x4000,          // also written to the caller's terminal
  panicking = 0x8000,
};
KIVRA_FLAG_SET(LogFlags);

extern "C" {

void cmn_err(Severity level, const char* fmt, ...);
void vcmn_err(Severity level, const char* fmt, va_list args);
void printf(const char* fmt, ...);
void vprintf(const char* fmt, va_list args);
void uprintf(const char* fmt, ...);  // to the calling process's terminal and the log
void vuprintf(const char* fmt, va_list args);
int strlog(short mid, short sid, int8_t level, LogFlags flags, const char* fmt, ...);
int vstrlog(short mid, short sid, int8_t level, LogFlags flags, const char* fmt, va_list args);

// The bytes of `panicbuf` from panicbuf_log on are a ring of recent message texts, the last ending at panicbuf_index.
extern uint32_t panicbuf_log;
extern uint32_t panicbuf_index;

// Reports a failed assertion that the operator may choose to survive. Returns 0 if it does not panic.
int assfail(const char* assertion, const char* file, int line);
extern int aok;   // non-zero: failed assertions do not panic
extern int aask;  // non-zero: they enter the debugger

}  // extern "C"
