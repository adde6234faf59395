// The formatter. It needs no lock and no memory, so it serves the first message of the boot and the last of a panic.
#include <os/lib/format.h>
#include <os/lib/string.h>

namespace {

// Expands printf-style formats into a caller's buffer. `vsnprintf` walks the format and sends
// plain characters straight to an `Output`; at a percent sign `parse_conversion` moves the format
// pointer past the specification, and `put_conversion` takes the matching arguments. The running
// length in `Output` keeps growing after the buffer is full, so the returned length is that of the
// complete text. The `sprintf` calls pass a size that stands for no limit.
constexpr size_t UNBOUNDED = INT32_MAX;

// Counts every character, and keeps those that fit. It counts rather than compares addresses, because the end of an
// unbounded buffer would wrap.
class Output {
 public:
  // A size above INT32_MAX, such as a negative one converted to size_t, counts as 0, and nothing
  // is stored. UNBOUNDED itself still passes.
  Output(char* buf, size_t size) : buf_(buf), size_(size > UNBOUNDED ? 0 : size) {}

  void put(char c) {
    if (length_ < size_) buf_[length_] = c;
    length_++;
  }

  void put(const char* s) {
    while (*s != '\0') put(*s++);
  }

  void repeat(char c, int count) {
    while (count-- > 0) put(c);
  }

  size_t finish() {
    // The NUL takes the place of the last kept character when the text is too long: with size 4,
    // "abcdef" leaves "abc" and returns 6.
    if (size_ != 0) buf_[min(length_, size_ - 1)] = '\0';
    return length_;
  }

 private:
  char* buf_;
  size_t size_;
  size_t length_ = 0;
};

struct Conversion {
  bool zero_pad = false;
  bool wide = false;
  bool upper_case = false;
  int width = 0;
  char letter = '\0';
};

// Reads what follows a percent sign. The letter is NUL if the format ends first.
Conversion parse_conversion(const char*& fmt) {
  Conversion c;
  // Only looked at here, since `stoi` reads the same zero as a leading digit: "08x" gives zero
  // padding and width 8.
  c.zero_pad = *fmt == '0';
  c.width = stoi(&fmt);
  int longs = 0;
  for (; *fmt == 'l'; fmt++) longs++;
  // A single `l` still means 32 bits.
  c.wide = longs >= 2;
  if (*fmt == '\0') return c;
  c.letter = *fmt++;
  c.upper_case = c.letter >= 'A' && c.letter <= 'Z';
  if (c.upper_case) c.letter += 'a' - 'A';
  return c;
}

void put_number(Output& out, const Conversion& c, uint64_t magnitude, uint32_t base, bool negative = false) {
  const char* alphabet = c.upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[64];
  int count = 0;
  for (; magnitude > UINT32_MAX; magnitude /= base) digits[count++] = alphabet[magnitude % base];
  auto rest = static_cast<uint32_t>(magnitude);  // the processor can divide this by itself
  // Runs at least once, so that zero prints as "0".
  do {
    digits[count++] = alphabet[rest % base];
    rest /= base;
  } while (rest != 0);

  // Spaces go before the sign and zeros after it: -42 in width 5 becomes "  -42" or "-0042". A
  // negative padding prints nothing.
  const int padding = c.width - count - negative;
  if (!c.zero_pad) out.repeat(' ', padding);
  if (negative) out.put('-');
  if (c.zero_pad) out.repeat('0', padding);
  while (count > 0) out.put(digits[--count]);
}

// `names` is a base, then for each bit its number from 1 and its name.
void put_bits(Output& out, const Conversion& c, uint32_t value, const char* names) {
  put_number(out, c, value, clamp<uint32_t>(*names++, 2, 16));
  bool listed = false;
  while (*names != '\0') {
    const uint32_t bit = static_cast<uint8_t>(*names++) - 1u;
    const bool set = bit < 32 && (value >> bit & 1) != 0;
    if (set) out.put(std::exchange(listed, true) ? ',' : '<');
    // Bit numbers 1 to 32 are at or below the space character, which is 32, so the next number
    // ends the name. With base 16, value 5, and names A and C for bits 1 and 3, the output is
    // "5<A,C>".
    for (; static_cast<uint8_t>(*names) > ' '; names++) {
      if (set) out.put(*names);
    }
  }
  if (listed) out.put('>');
}

void put_conversion(Output& out, const Conversion& c, va_list& args) {
  const auto next_unsigned = [&]() -> uint64_t { return c.wide ? va_arg(args, uint64_t) : va_arg(args, uint32_t); };
  // An unknown letter, or the NUL of a format that ended early, prints nothing and takes no
  // argument.
  switch (c.letter) {
    case 'd': {
      const int64_t value = c.wide ? va_arg(args, int64_t) : va_arg(args, int32_t);
      const auto bits = static_cast<uint64_t>(value);
      // Negating the unsigned copy also works for INT64_MIN, whose magnitude no int64_t can hold.
      return put_number(out, c, value < 0 ? -bits : bits, 10, value < 0);
    }
    case 'u': return put_number(out, c, next_unsigned(), 10);
    case 'o': return put_number(out, c, next_unsigned(), 8);
    case 'x': return put_number(out, c, next_unsigned(), 16);
    case 'p': return put_number(out, c, va_arg(args, uintptr_t), 16);
    case 'b': {
      // Read in its own statement, because the order in which a call's arguments are evaluated is
      // not fixed.
      const uint32_t value = va_arg(args, uint32_t);
      return put_bits(out, c, value, va_arg(args, const char*));
    }
    case 'c': return out.put(static_cast<char>(va_arg(args, int)));
    case 's': {
      const char* s = va_arg(args, const char*);
      return out.put(s != nullptr ? s : "<null string>");
    }
    case '%': return out.put('%');
  }
}

}  // namespace

size_t vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  Output out{buf, size};
  while (const char c = *fmt++) {
    if (c == '%') {
      put_conversion(out, parse_conversion(fmt), args);
    } else {
      out.put(c);
    }
  }
  return out.finish();
}

size_t snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const size_t length = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return length;
}

char* vsprintf_len(size_t size, char* buf, const char* fmt, va_list args) {
  vsnprintf(buf, size, fmt, args);
  return buf;
}

char* sprintf_len(size_t size, char* buf, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, size, fmt, args);
  va_end(args);
  return buf;
}

char* vsprintf(char* buf, const char* fmt, va_list args) { return vsprintf_len(UNBOUNDED, buf, fmt, args); }

char* sprintf(char* buf, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, UNBOUNDED, fmt, args);
  va_end(args);
  return buf;
}

// `buf` needs up to 11 bytes: ten digits for 4294967295, and the NUL.
void numtos(uint32_t num, char* buf) { sprintf(buf, "%u", num); }

// Accepts no sign. Without a digit the result is 0 and the pointer stays where it was.
int stoi(const char** str) {
  uint32_t value = 0;
  for (; is_digit(**str); ++*str) value = value * 10 + (**str - '0');
  return static_cast<int>(value);
}
