// A user suite is a program.
#include <tests/check.h>
#include <user/lib/base.h>

// Each line goes out in one write, newline included, and the exit status tells whether any case
// failed.
void test_detail::emit(const char* format, va_list args) {
  char line[400];
  vsnprintf(line, sizeof line - 1, format, args);
  const size_t length = strlen(line);
  line[length] = '\n';
  write(STDOUT, line, length + 1);
}

extern "C" int main(int, char**) { return test_detail::run_cases() != 0; }
