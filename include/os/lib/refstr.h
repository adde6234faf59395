// Immutable strings shared by reference count. Holds and releases need no lock.
#pragma once

#include <os/types.h>

struct refstr;
using refstr_t = refstr;

extern "C" {

refstr_t* refstr_alloc(const char* s);  // sleeps; the result is held
const char* refstr_value(const refstr_t* rsp);
void refstr_hold(refstr_t* rsp);
void refstr_rele(refstr_t* rsp);

}  // extern "C"

inline void take_hold(refstr_t* rsp) { refstr_hold(rsp); }
inline void drop_hold(refstr_t* rsp) { refstr_rele(rsp); }
