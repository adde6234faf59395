// Byte strings. Bytes compare as unsigned.
#pragma once

#include <os/types.h>

extern "C" {

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* s1, const char* s2);
int strncmp(const char* s1, const char* s2, size_t n);
int strcasecmp(const char* s1, const char* s2);
int strncasecmp(const char* s1, const char* s2, size_t n);
char* strcpy(char* dst, const char* src);
char* strncpy(char* dst, const char* src, size_t n);  // pads with NULs, and may leave none
char* strcat(char* dst, const char* src);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strnrchr(const char* s, int c, size_t n);
char* strstr(const char* s, const char* pattern);
int bcmp(const void* s1, const void* s2, size_t n);  // 0 when equal, else 1

// Copies as much of src as fits in `size` bytes with its NUL. False when it had to cut.
bool copy_string(char* dst, const char* src, size_t size);

// A copy from kmem_alloc, which sleeps, of exactly strlen + 1 bytes; and its counterpart, which accepts null.
char* string_dup(const char* s);
void string_free(const char* s);

// Comma-separated lists of "name" and "name=value".
int getsubopt(char** options, const char* const* tokens, char** value);
char* append_subopt(const char* options, size_t size, char* end, const char* option);

}  // extern "C"

inline bool strings_equal(const char* s1, const char* s2) { return strcmp(s1, s2) == 0; }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
