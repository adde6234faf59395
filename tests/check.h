// Test cases, for user programs and test modules alike. Each case prints one TAP line.
//
//   TEST("a closed descriptor is refused") {
//     REQUIRE(fd >= 0);                         // leaves the function on failure
//     CHECK_EQ(close(fd), 0);                   // goes on
//     CHECK_EQ(close(fd), -EBADF, row.name);    // a last argument says which row of a table it was
//   }
//
// Cases run in the order of their files and lines. A check may fail in any thread or child process.
#pragma once

#include <abi/types.h>

#include <type_traits>

struct TestCase {
  const char* name;
  void (*run)();
};

// Prints a line of its own, as a TAP comment.
void test_note(const char* format, ...);

namespace test_detail {

void fail(const char* file, int line, const char* text, const char* row);
void fail_comparison(const char* file, int line, const char* text, const char* row, int64_t left, int64_t right);

template <typename T>
int64_t number(T value) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<int64_t>(value);
  }
}

inline bool check(bool holds, const char* file, int line, const char* text, const char* row = "") {
  if (!holds) fail(file, line, text, row);
  return holds;
}

template <typename Compare>
bool compare(Compare holds, int64_t left, int64_t right, const char* file, int line, const char* text,
             const char* row = "") {
  if (holds(left, right)) return true;
  fail_comparison(file, line, text, row, left, right);
  return false;
}

bool check_text(const char* left, const char* right, const char* file, int line, const char* row = "");

// Returns the number of cases that failed.
int run_cases();

// Each side's own: writes one line to the console, whole.
void emit(const char* format, va_list args);

}  // namespace test_detail

#define TEST_JOIN_(a, b) a##b
#define TEST_JOIN(a, b) TEST_JOIN_(a, b)
#define TEST(name)                                                                                                \
  static void TEST_JOIN(test_, __LINE__)();                                                                       \
  [[gnu::used, gnu::no_reorder, gnu::section("test_cases")]] static const TestCase TEST_JOIN(case_, __LINE__) = { \
      name, TEST_JOIN(test_, __LINE__)};                                                                          \
  static void TEST_JOIN(test_, __LINE__)()

// Each yields whether it held. Comparisons take integers, enumerators and pointers, and compare their values.
#define CHECK(condition, ...) \
  test_detail::check(bool(condition), __FILE__, __LINE__, #condition __VA_OPT__(, ) __VA_ARGS__)
#define CHECK_OP(a, op, b, ...)                                                                               \
  test_detail::compare([](int64_t left_, int64_t right_) { return left_ op right_; }, test_detail::number(a), \
                       test_detail::number(b), __FILE__, __LINE__, #a " " #op " " #b __VA_OPT__(, ) __VA_ARGS__)
#define CHECK_EQ(a, b, ...) CHECK_OP(a, ==, b, __VA_ARGS__)
#define CHECK_NE(a, b, ...) CHECK_OP(a, !=, b, __VA_ARGS__)
#define CHECK_LT(a, b, ...) CHECK_OP(a, <, b, __VA_ARGS__)
#define CHECK_LE(a, b, ...) CHECK_OP(a, <=, b, __VA_ARGS__)
#define CHECK_GT(a, b, ...) CHECK_OP(a, >, b, __VA_ARGS__)
#define CHECK_GE(a, b, ...) CHECK_OP(a, >=, b, __VA_ARGS__)
#define CHECK_TEXT(a, b, ...) test_detail::check_text(a, b, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define REQUIRE(...) \
  if (!CHECK(__VA_ARGS__)) return
#define REQUIRE_EQ(...) \
  if (!CHECK_EQ(__VA_ARGS__)) return
