// The hooks of a kernel debugger, and of a firmware console that shares a frame buffer. The machine has neither.
#pragma once

extern "C" {

// Prints `message`, unless it is null, and goes on.
void debug_enter(const char* message);

// Around output through the firmware. `busy` says that somebody else is using the frame buffer.
inline void console_enter([[maybe_unused]] bool busy) {}
inline void console_exit([[maybe_unused]] bool busy) {}

}  // extern "C"
