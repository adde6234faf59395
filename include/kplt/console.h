// The console device, as user programs see it.
#pragma once

#include <os/types.h>

extern "C" {

// The user's, the real and the workstation console. This machine has one line for all three; NODEV before consconfig.
extern dev_t uconsdev;
extern dev_t rconsdev;
extern dev_t rwsconsdev;
extern dev_t fbdev;  // the console frame buffer: NODEV

// Called by main once the root is mounted: attaches the serial line, and arranges for it to get a line discipline when
// it is opened.
void consconfig();

}  // extern "C"
