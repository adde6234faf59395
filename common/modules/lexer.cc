// The tokenizer of the configuration files, its diagnostics, and its numbers.
#include <os/lib/format.h>
#include <os/log/cmn_err.h>

#include "text.h"

namespace {

// Cuts a configuration file into tokens, reading one character at a time, and turns the text of a
// number token into its value. kobj_lex builds a Lexer for a single token, so only the position in
// the file carries over between calls, and a character that belongs to the next token has to be
// put back. The token's text is collected in the caller's buffer, where kobj_getvalue can read it
// as a number. Complaints go through kobj_file_err, which adds the line number and the file name.
constexpr int NO_DIGIT = 16;
constexpr int LARGEST_CHARACTER = 127;

constexpr bool is_name_letter(int c) { return is_letter(c) || c == '_'; }

constexpr int digit_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return NO_DIGIT;
}

constexpr Token punctuation(int c) {
  switch (c) {
    case '=': return Token::EQUALS;
    case '&': return Token::AMPERSAND;
    case '|': return Token::BIT_OR;
    case '*': return Token::STAR;
    case '#': return Token::POUND;
    case ':': return Token::COLON;
    case ';': return Token::SEMICOLON;
    case ',': return Token::COMMA;
    case '/': return Token::SLASH;
    case '\n':
    case '\r': return Token::NEWLINE;
    default: return Token::unexpected;
  }
}

class Lexer {
 public:
  Lexer(_buf* file, char* text, size_t size) : file_{file}, text_{text, size} {}

  Token next() {
    const Token token = scan();
    // The token is scanned to its end even if its text does not fit, so the next call starts
    // behind it.
    return text_.overflowed() ? Token::unexpected : token;
  }

 private:
  int get() { return kobj_getc(file_); }
  void unget(int c) { kobj_ungetc(file_, c); }

  template <typename Test>
  void add_while(Test belongs) {
    int c = get();
    for (; belongs(c); c = get()) text_.add(c);
    unget(c);
  }

  Token scan() {
    int c = get();
    while (is_blank(c)) c = get();
    if (c == KOBJ_EOF) return Token::EOF;
    if (c == '"') return string();
    if (c == '-' || c == '~') return after_sign(c);
    if (c != '\f' && punctuation(c) == Token::unexpected) return word(c);

    text_.add(c);
    if (c != '\f') return punctuation(c);
    add_while([](int more) { return is_blank(more) || more == '\f'; });
    return Token::WHITE_SPACE;
  }

  Token after_sign(int sign) {
    text_.add(sign);
    const int c = get();
    // A "-" before a blank or a newline is a NAME by itself, whereas "-5" goes on to word and
    // becomes a DECVAL with the sign in its text, as kobj_getvalue expects.
    const bool stands_alone = c == '\n' || c == KOBJ_EOF || (sign == '-' && is_blank(c));
    if (!stands_alone) return word(c);
    unget(c);
    return sign == '-' && c != KOBJ_EOF ? Token::NAME : Token::unexpected;
  }

  Token word(int first) {
    if (is_name_letter(first) || first == '\\') return name(first);
    text_.add(first);
    return is_digit(first) ? number(first) : Token::unexpected;
  }

  Token name(int c) {
    for (; is_name_letter(c) || is_digit(c) || c == '-' || c == '\\'; c = get()) {
      // A backslash makes the next character part of the name whatever it is: a\=b is one NAME
      // with the text a=b.
      if (c == '\\') c = get();
      if (c != KOBJ_EOF) text_.add(c);
    }
    unget(c);
    return Token::NAME;
  }

  Token number(int first) {
    const int second = get();
    if (first == '0' && second == 'x') {
      text_.add(second);
      add_while([](int c) { return digit_value(c) != NO_DIGIT; });
      return Token::HEXVAL;
    }
    unget(second);
    add_while(is_digit);
    return Token::DECVAL;
  }

  int escape() {
    int c = get();
    if (!is_digit(c)) return c;
    unsigned value = 0;
    // The digits are octal: \101 goes through 1 and 8 to 65, the letter A. The character that
    // stops the loop is put back.
    for (; digit_value(c) < 8; c = get()) value = value * 8 + digit_value(c);
    unget(c);
    if (value > LARGEST_CHARACTER) cmn_err(Severity::warning, "Character overflow detected.");
    return uint8_t(value);
  }

  Token string() {
    for (int c = get(); c != '"'; c = get()) {
      if (c == '\n' || c == KOBJ_EOF) {
        kobj_file_err(Severity::warning, file_, "Missing \"");
        // What cut the string short is put back for the next token, and a lone newline replaces
        // the text read so far.
        unget(c);
        text_.clear();
        text_.add('\n');
        break;
      }
      text_.add(c == '\\' ? escape() : c);
    }
    return Token::STRING;
  }

  _buf* file_;
  TextBuilder text_;
};

}  // namespace

token_t kobj_lex(_buf* file, char* text, size_t size) { return Lexer{file, text, size}.next(); }

void kobj_find_eol(_buf* file) {
  int c = kobj_getc(file);
  while (c != KOBJ_EOF && !ends_line(c)) c = kobj_getc(file);
  kobj_ungetc(file, c);
}

void kobj_file_err(Severity level, _buf* file, const char* format, ...) {
  char routed[] = "!%s on line %d of %s";
  // strchr also finds the terminator, so an empty format is ruled out first. A leading ^, ! or ?
  // moves to the front of the whole message; without one, the template's own "!" is skipped.
  const bool has_routing = *format != '\0' && strchr("^!?", *format) != nullptr;
  if (has_routing) routed[0] = *format++;

  char message[TOKEN_MAX];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  cmn_err(level, has_routing ? routed : routed + 1, message, file->_ln, file->_name);
}

bool kobj_getvalue(const char* text, uint64_t* value) {
  const char sign = *text == '~' || *text == '-' ? *text++ : '\0';
  int base = 10;
  if (text[0] == '0') {
    // "0x1F" gives 31, "017" gives 15 and "17" gives 17, while "089" is refused although the lexer
    // calls it a DECVAL. *value is set only on success.
    base = text[1] == 'x' || text[1] == 'X' ? 16 : 8;
    if (base == 16) text += 2;
  }

  uint64_t magnitude = 0;
  for (; *text != '\0'; text++) {
    if (digit_value(*text) >= base) return false;
    magnitude = magnitude * base + digit_value(*text);
  }
  *value = sign == '~' ? ~magnitude : sign == '-' ? -magnitude : magnitude;
  return true;
}
