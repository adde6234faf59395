// What both benchmarks need: a call that must not fail, and the time from the high-resolution clock.
#pragma once

#include <abi/timer.h>
#include <user/lib/base.h>

int must(int result, const char* what);  // the result, or the program ends saying what failed
hrtime_t now();
