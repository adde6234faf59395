// The kernel's formatter.
//
// A conversion is %[0][width][l|ll] and one of d u o x p c s b %. "p" has no prefix; "b" takes a value and a string of
// bit names; the width applies to numbers only. There is no "-", precision or "*".
#pragma once

#include <os/types.h>

#include <cstdarg>

extern "C" {

// These return the length that the whole result would have.
size_t snprintf(char* buf, size_t size, const char* fmt, ...);
size_t vsnprintf(char* buf, size_t size, const char* fmt, va_list args);

// These return buf.
char* sprintf(char* buf, const char* fmt, ...);
char* vsprintf(char* buf, const char* fmt, va_list args);
char* sprintf_len(size_t size, char* buf, const char* fmt, ...);
char* vsprintf_len(size_t size, char* buf, const char* fmt, va_list args);

void numtos(uint32_t num, char* buf);  // buf has room for 11 bytes
int stoi(const char** str);            // reads decimal digits, and moves *str past them

}  // extern "C"

inline int stoi(char** str) { return stoi(const_cast<const char**>(str)); }
