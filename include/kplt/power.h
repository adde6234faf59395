// The machine's share in power management. It has no power managers of its own, and its console is a serial line.
#pragma once

extern "C" {

// The drivers to load at start-up, ended by null.
extern const char* const platform_pm_module_list[];

// The path of the firmware's standard output, perhaps with ":options", if that is a frame buffer; otherwise null.
extern const char* prom_framebuffer_path;

// To be called around the firmware's own output to a frame buffer.
extern void (*prom_before_output)();
extern void (*prom_after_output)();

}  // extern "C"
