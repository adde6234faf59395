// Strings and formatted output.
#include <user/lib/base.h>

size_t strlen(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') length++;
  return length;
}

int strcmp(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; a++) b++;
  return uchar_t(*a) - uchar_t(*b);
}

char* strcpy(char* to, const char* from) { return static_cast<char*>(memcpy(to, from, strlen(from) + 1)); }

const char* strstr(const char* text, const char* wanted) {
  const size_t length = strlen(wanted);
  for (size_t left = strlen(text); left >= length; left--, text++) {
    if (memcmp(text, wanted, length) == 0) return text;
  }
  return nullptr;
}

int atoi(const char* text) {
  if (*text == '-') return -atoi(text + 1);
  uint_t value = 0;
  for (; *text >= '0' && *text <= '9'; text++) value = value * 10 + (*text - '0');
  return value;
}

namespace {

struct Field {
  bool left_aligned = false;
  char padding = ' ';
  int width = 0;
};

struct Output {
  char* next;
  char* last;  // kept for the terminator

  void put(char c) {
    if (next < last) *next++ = c;
  }

  void put_text(const char* text, Field field) {
    int spare = field.width - int(strlen(text));
    if (field.padding == '0' && *text == '-') put(*text++);
    for (; !field.left_aligned && spare > 0; spare--) put(field.padding);
    while (*text != '\0') put(*text++);
    for (; spare > 0; spare--) put(' ');
  }

  void put_number(uint64_t magnitude, uint_t base, bool negative, Field field) {
    char digits[24];
    char* first = &digits[sizeof digits - 1];
    *first = '\0';
    do {
      *--first = "0123456789abcdef"[magnitude % base];
    } while ((magnitude /= base) != 0);
    if (negative) *--first = '-';
    put_text(first, field);
  }
};

int vdprintf(int fd, const char* format, va_list args) {
  char text[1024];
  return write(fd, text, vsnprintf(text, sizeof text, format, args));
}

const char* error_text(int error) {
  switch (error) {
    case EPERM: return "not permitted";
    case ENOENT: return "no such file or directory";
    case EIO: return "input/output error";
    case ENXIO: return "no such device";
    case ENOEXEC: return "not a program";
    case EAGAIN: return "out of resources";
    case ENOMEM: return "out of memory";
    case EACCES: return "permission denied";
    case EBUSY: return "busy";
    case EEXIST: return "already exists";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case EINVAL: return "invalid argument";
    case ENOSPC: return "no space left";
    case EROFS: return "read-only file system";
    default: return nullptr;
  }
}

}  // namespace

int vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  if (size == 0) return 0;
  Output out{buffer, buffer + size - 1};
  for (; *format != '\0'; format++) {
    if (*format != '%' || format[1] == '\0') {
      out.put(*format);
      continue;
    }
    Field field;
    if (*++format == '-') field.left_aligned = true, format++;
    if (*format == '0') field.padding = '0';
    for (; *format >= '0' && *format <= '9'; format++) field.width = field.width * 10 + (*format - '0');
    int longs = 0;
    for (; *format == 'l'; format++) longs++;
    const auto next_unsigned = [&] { return longs == 2 ? va_arg(args, uint64_t) : va_arg(args, uint32_t); };

    switch (*format) {
      case 'd': {
        const int64_t value = longs == 2 ? va_arg(args, int64_t) : va_arg(args, int32_t);
        out.put_number(value < 0 ? -uint64_t(value) : value, 10, value < 0, field);
        break;
      }
      case 'u': out.put_number(next_unsigned(), 10, false, field); break;
      case 'o': out.put_number(next_unsigned(), 8, false, field); break;
      case 'p':
      case 'x': out.put_number(next_unsigned(), 16, false, field); break;
      case 'c': out.put(va_arg(args, int)); break;
      case 's': out.put_text(va_arg(args, const char*), field); break;
      case '\0': format--; break;
      default: out.put(*format);
    }
  }
  *out.next = '\0';
  return out.next - buffer;
}

int snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

int dprintf(int fd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vdprintf(fd, format, args);
  va_end(args);
  return length;
}

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vdprintf(STDOUT, format, args);
  va_end(args);
  return length;
}

int complain(const char* subject, int result) {
  if (const char* text = error_text(-result)) {
    dprintf(STDERR, "%s: %s\n", subject, text);
  } else {
    dprintf(STDERR, "%s: error %d\n", subject, -result);
  }
  return 1;
}
