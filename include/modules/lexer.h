// The tokenizer that all of the kernel's configuration files share.
#pragma once

#include <kplt/kobj.h>
#include <os/log/cmn_err.h>

enum class Token : int {
  unexpected = -1,  // a character that starts no token, or a token too long for the buffer
  EQUALS = 0,
  AMPERSAND,
  BIT_OR,
  STAR,
  POUND,
  COLON,
  SEMICOLON,
  COMMA,
  SLASH,
  WHITE_SPACE,
  NEWLINE,
  EOF,
  STRING,
  HEXVAL,
  DECVAL,
  NAME,
};
using token_t = Token;

constexpr size_t TOKEN_MAX = 256;  // the usual size of a token's buffer

extern "C" {

// Stores the token's text, terminated. The caller counts the lines in file->_ln.
token_t kobj_lex(_buf* file, char* text, size_t size);
// Skips to the end of the line, which is left to be read.
void kobj_find_eol(_buf* file);
// A message, with " on line N of FILE" after it.
void kobj_file_err(Severity level, _buf* file, const char* format, ...);
// Converts the text of a number; false if it is not valid.
bool kobj_getvalue(const char* text, uint64_t* value);
// The value of a string: the address of a copy that lasts until it is freed, with \b, \n and \t translated. The text,
// no longer than a token, has lost one level of backslashes already, so the file has two.
void kobj_get_string(uint64_t* value, const char* text);
void kobj_free_string(char* copy, size_t size);

}  // extern "C"
