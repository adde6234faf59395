// For the readers of configuration files: bounded text, and a file that closes itself.
#pragma once

#include <modules/lexer.h>
#include <os/lib/string.h>

// Gathers a terminated string in a buffer, and remembers if it had to drop anything.
class TextBuilder {
 public:
  TextBuilder(char* buffer, size_t size) : buffer_{buffer}, size_{size} { clear(); }

  void add(int c) {
    if (length_ + 1 == size_) {
      overflowed_ = true;
      return;
    }
    buffer_[length_++] = char(c);
    buffer_[length_] = '\0';
  }

  void add(const char* text) {
    while (*text != '\0') add(*text++);
  }

  void clear() {
    buffer_[length_ = 0] = '\0';
    overflowed_ = false;
  }

  const char* text() const { return buffer_; }
  size_t length() const { return length_; }
  bool overflowed() const { return overflowed_; }

 private:
  char* buffer_;
  size_t size_;
  size_t length_;
  bool overflowed_;
};

constexpr bool is_blank(int c) { return c == ' ' || c == '\t'; }
constexpr bool ends_line(int c) { return c == '\n' || c == '\r' || c == '\f'; }

constexpr bool is_word(Token token) { return token == Token::NAME || token == Token::STRING; }
constexpr bool is_number(Token token) { return token == Token::DECVAL || token == Token::HEXVAL; }
constexpr bool ends_line(Token token) { return token == Token::NEWLINE || token == Token::EOF; }

// What kobj_lex makes of a string that lacks its closing quote, which it has reported.
inline bool is_broken_string(Token token, const char* text) {
  return token == Token::STRING && strings_equal(text, "\n");
}

class ConfigFile : Immovable {
 public:
  explicit ConfigFile(_buf* file) : file_{file} {}
  ~ConfigFile() {
    if (file_ != nullptr) kobj_close_file(file_);
  }

  explicit operator bool() const { return file_ != nullptr; }
  _buf* get() const { return file_; }

  // The line is counted only when the token after its end is asked for, so that a complaint names the right one.
  Token next(char* text, size_t size) {
    if (std::exchange(line_ended_, false)) file_->_ln++;
    const Token token = kobj_lex(file_, text, size);
    line_ended_ = token == Token::NEWLINE;
    return token;
  }

  template <size_t SIZE>
  Token next(char (&text)[SIZE]) {
    return next(text, SIZE);
  }

  // Skips what is left of the line, unless its end was the last token.
  void skip_line() {
    if (!line_ended_) kobj_find_eol(file_);
  }

  bool line_ended() const { return line_ended_; }

  template <typename... Arguments>
  void complain(const char* format, Arguments... arguments) const {
    kobj_file_err(Severity::warning, file_, format, arguments...);
  }

  // The same, for a reader that answers false once it has complained.
  template <typename... Arguments>
  bool reject(const char* format, Arguments... arguments) const {
    complain(format, arguments...);
    return false;
  }

 private:
  _buf* file_;
  bool line_ended_ = false;
};
