// Shared by the look-up and the update of properties.
#pragma once

#include <devices/property.h>
#include <os/log/cmn_err.h>

inline bool is_property_name(const char* name) { return name != nullptr && *name != '\0'; }

// Sleeping must be asked for: without may_sleep the allocation does not wait.
inline AllocFlags alloc_flags_of(PropFlags flags) {
  return has(flags, PropFlags::may_sleep) ? AllocFlags::sleep : AllocFlags::no_sleep;
}

// Logs the failure and returns the result, so a caller can return both in one step.
inline PropResult no_memory_for(const char* name) {
  cmn_err(Severity::plain, "can't allocate memory for ddi property <%s>", name);
  return PropResult::no_memory;
}
