// What the kernel has said lately.
#pragma once

#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>

// Among the recent messages, which a suite keeps by setting panicbuf_log.
inline bool was_logged(const char* text) {
  auto recent = KmemBuffer<char>::zeroed(PANICBUFSIZE + 1);
  char* end = recent.get();
  for (const char c : panicbuf) {
    if (c != '\0') *end++ = c;
  }
  return strstr(recent.get(), text) != nullptr;
}
