// Runs the cases that the linker has gathered.
#include <tests/check.h>

// Walks the array of cases between two symbols that the linker sets at the ends of the test_cases
// section. A failing check only sets a shared flag, which the loop clears before a case and reads
// after it, so early returns need no handling.
extern "C" const TestCase __start_test_cases[], __stop_test_cases[];

namespace {

volatile bool case_failed;

void print_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  test_detail::emit(format, args);
  va_end(args);
}

}  // namespace

// The prefix and the format are joined first, so that the note leaves in one call. A format is cut
// after 157 characters, which keeps the last byte of the buffer zero.
void test_note(const char* format, ...) {
  char line[160] = "# ";
  size_t length = 2;
  for (; *format != '\0' && length < sizeof line - 1; format++) line[length++] = *format;

  va_list args;
  va_start(args, format);
  test_detail::emit(line, args);
  va_end(args);
}

namespace test_detail {

void fail(const char* file, int line, const char* text, const char* row) {
  case_failed = true;
  print_line("# check failed: %s:%d: %s  %s", file, line, text, row);
}

void fail_comparison(const char* file, int line, const char* text, const char* row, int64_t left, int64_t right) {
  fail(file, line, text, row);
  print_line("#   left %lld (0x%llx), right %lld (0x%llx)", left, left, right, right);
}

bool check_text(const char* left, const char* right, const char* file, int line, const char* row) {
  // A null left fails at once, but right must be a string.
  for (size_t i = 0; left != nullptr && left[i] == right[i]; i++) {
    if (left[i] == '\0') return true;
  }
  fail(file, line, "the texts differ", row);
  print_line("#   left \"%s\", right \"%s\"", left != nullptr ? left : "(null)", right);
  return false;
}

int run_cases() {
  int count = 0;
  int failures = 0;
  for (const TestCase* test = __start_test_cases; test != __stop_test_cases; test++) {
    case_failed = false;
    test->run();
    // Adds one per failed case, however many checks failed in it.
    failures += case_failed;
    print_line("%s %d - %s", case_failed ? "not ok" : "ok", ++count, test->name);
  }
  print_line("1..%d", count);
  return failures;
}

}  // namespace test_detail
