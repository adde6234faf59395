// Byte strings, and the lists of options that file systems and drivers keep in them.
#include <os/lib/string.h>
#include <os/mem/kmem.h>

#include <array>

namespace {

// Folds the capitals of ASCII, and nothing else.
constexpr auto charmap = [] {
  std::array<uint8_t, 256> map;
  for (size_t c = 0; c < map.size(); c++) map[c] = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  return map;
}();

// Compares at most `n` characters after passing each through `map`. The bytes are widened
// unsigned, so 0xe9 sorts after 'z' even where char is signed. Equal terminators end the loop with
// 0, so nothing behind them is read.
template <typename Map>
int compare(const char* s1, const char* s2, size_t n, Map map) {
  for (; n != 0; n--) {
    const int a = map(static_cast<uint8_t>(*s1++));
    const int b = map(static_cast<uint8_t>(*s2++));
    if (a != b || a == 0) return a - b;
  }
  return 0;
}

}  // namespace

size_t strlen(const char* s) {
  const char* end = s;
  while (*end != '\0') end++;
  return end - s;
}

size_t strnlen(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != '\0') n++;
  return n;
}

int strcmp(const char* s1, const char* s2) {
  for (; *s1 == *s2; s1++, s2++) {
    if (*s1 == '\0') return 0;
  }
  return static_cast<uint8_t>(*s1) - static_cast<uint8_t>(*s2);
}

int strncmp(const char* s1, const char* s2, size_t n) {
  // The same pointer twice is equal without a look at the characters.
  return s1 == s2 ? 0 : compare(s1, s2, n, [](uint8_t c) { return c; });
}

// SIZE_MAX stands for no limit: the terminator ends the comparison first.
int strcasecmp(const char* s1, const char* s2) { return strncasecmp(s1, s2, SIZE_MAX); }

int strncasecmp(const char* s1, const char* s2, size_t n) {
  return compare(s1, s2, n, [](uint8_t c) { return charmap[c]; });
}

char* strcpy(char* dst, const char* src) {
  char* out = dst;
  while ((*out++ = *src++) != '\0') continue;
  return dst;
}

// Fills exactly `n` bytes, with zeros after a short string. A source of `n` characters or more
// leaves `dst` without a terminator.
char* strncpy(char* dst, const char* src, size_t n) {
  const size_t len = strnlen(src, n);
  memcpy(dst, src, len);
  memset(dst + len, 0, n - len);
  return dst;
}

char* strcat(char* dst, const char* src) {
  strcpy(dst + strlen(dst), src);
  return dst;
}

char* strchr(const char* s, int c) {
  // The match is tested before the end, so looking for '\0' finds the terminator.
  for (; *s != static_cast<char>(c); s++) {
    if (*s == '\0') return nullptr;
  }
  return const_cast<char*>(s);
}

// strnrchr stops before the terminator and could not find it, so that search goes to strchr.
char* strrchr(const char* s, int c) { return static_cast<char>(c) == '\0' ? strchr(s, c) : strnrchr(s, c, SIZE_MAX); }

char* strnrchr(const char* s, int c, size_t n) {
  const char* last = nullptr;
  for (; n != 0 && *s != '\0'; n--, s++) {
    if (*s == static_cast<char>(c)) last = s;
  }
  return const_cast<char*>(last);
}

char* strstr(const char* s, const char* pattern) {
  // A null or empty pattern matches at the start.
  if (pattern == nullptr || *pattern == '\0') return const_cast<char*>(s);
  const size_t len = strlen(pattern);
  for (; *s != '\0'; s++) {
    if (*s == *pattern && strncmp(s, pattern, len) == 0) return const_cast<char*>(s);
  }
  return nullptr;
}

int bcmp(const void* s1, const void* s2, size_t n) { return memcmp(s1, s2, n) != 0; }

// Returns whether all of `src` fitted. With a size of 4, "abc" fits, while "abcd" leaves "abc" and
// returns false. A size of 0 writes nothing, not even a terminator.
bool copy_string(char* dst, const char* src, size_t size) {
  if (size == 0) return false;
  for (; size > 1 && *src != '\0'; size--) *dst++ = *src++;
  *dst = '\0';
  return *src == '\0';
}

char* string_dup(const char* s) {
  const size_t size = strlen(s) + 1;
  return static_cast<char*>(memcpy(kmem_alloc(size, AllocFlags::sleep), s, size));
}

void string_free(const char* s) {
  // The size is measured again, so a string from string_dup must still have its first length when
  // it is freed.
  if (s != nullptr) kmem_free(const_cast<char*>(s), strlen(s) + 1);
}

// Takes the next option off the list, overwriting its comma, so the list must be writable. From
// "ro,size=8" with tokens "size" and "ro", the first call returns 1 with a null value, the second
// 0 with "8". The end and an unknown option both return -1, but only the unknown one sets
// `*value`, to its whole text.
int getsubopt(char** options, const char* const* tokens, char** value) {
  char* option = *options;
  *value = nullptr;
  if (*option == '\0') return -1;

  if (char* comma = strchr(option, ',')) {
    *comma = '\0';
    *options = comma + 1;
  } else {
    *options = option + strlen(option);
  }

  char* equals = strchr(option, '=');
  const size_t name_len = equals != nullptr ? equals - option : strlen(option);
  for (int i = 0; tokens[i] != nullptr; i++) {
    // The lengths must agree too, or "size" would match the start of "sizes=8".
    if (strlen(tokens[i]) != name_len || strncmp(tokens[i], option, name_len) != 0) continue;
    if (equals != nullptr) *value = equals + 1;
    return i;
  }
  *value = option;
  return -1;
}

// `end` must point at the terminator of `options`; the new end is returned for the next call. In 8
// bytes, "rw" takes "suid" exactly: 2 + 1 + 4 + 1. One character more returns null and changes
// nothing.
char* append_subopt(const char* options, size_t size, char* end, const char* option) {
  const size_t used = strlen(options);
  const size_t len = strlen(option);
  if (used + (used != 0) + len + 1 > size) return nullptr;
  if (used != 0) *end++ = ',';
  return strcpy(end, option) + len;
}
