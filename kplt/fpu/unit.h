// What the two files of the floating-point platform code share.
#pragma once

#include <os/thread/lwp.h>
#include <sparc/fpu.h>

// Gives an LWP the context operations that keep its registers its own, unless it has them. May sleep.
void follow_floating_point(klwp_t* lwp);

// What the unit says of its last trap. Good only for statistics: a switch since then loses it.
ftt_type reason_for_trap();
