// Terminals as a user program sees them: modes, control characters and ioctl commands.
#pragma once

#include <abi/flags.h>
#include <abi/types.h>

using tcflag_t = uint32_t;

enum class InputModes : tcflag_t {
  none = 0,
  break_interrupts = 0x2,
  return_to_newline = 0x100,
  start_stop = 0x400,
  bell_when_full = 0x2000,
};
KIVRA_FLAG_SET(InputModes);

enum class OutputModes : tcflag_t {
  none = 0,
  process = 0x1,
  newline_to_crlf = 0x4,
  expand_tabs = 0x1800,
};
KIVRA_FLAG_SET(OutputModes);

enum class ControlModes : tcflag_t {
  none = 0,
  baud_9600 = 0xd,
  eight_bits = 0x30,
  receiver_on = 0x80,
};
KIVRA_FLAG_SET(ControlModes);

enum class LocalModes : tcflag_t {
  none = 0,
  signals = 0x1,
  canonical = 0x2,
  echo = 0x8,
  echo_erase = 0x10,
  echo_kill = 0x20,
  stop_background_writers = 0x100,
  echo_controls = 0x200,
  erase_killed_line = 0x800,
  extended = 0x8000,
};
KIVRA_FLAG_SET(LocalModes);

// Indexes into c_cc. A character of 0 is switched off.
enum TerminalKey : uint8_t {
  KEY_INTERRUPT,
  KEY_QUIT,
  KEY_ERASE,
  KEY_KILL,
  KEY_END_OF_FILE,
  KEY_END_OF_LINE,
  KEY_SECOND_END_OF_LINE,
  KEY_SWITCH,
  KEY_START,
  KEY_STOP,
  KEY_SUSPEND,
  KEY_DELAYED_SUSPEND,
  KEY_REPRINT,
  KEY_DISCARD,
  KEY_ERASE_WORD,
  KEY_LITERAL_NEXT,
  NAMED_TERMINAL_KEYS,
};

struct termios {
  InputModes c_iflag;
  OutputModes c_oflag;
  ControlModes c_cflag;
  LocalModes c_lflag;
  uint8_t c_cc[19];
};
static_assert(sizeof(termios) == 36 && offsetof(termios, c_cc) == 16);

// The short form: the low half of each mode word and the first eight keys.
struct termio {
  uint16_t c_iflag;
  uint16_t c_oflag;
  uint16_t c_cflag;
  uint16_t c_lflag;
  uint8_t c_line;
  uint8_t c_cc[8];
};
static_assert(sizeof(termio) == 18 && offsetof(termio, c_cc) == 9);

struct winsize {
  uint16_t ws_row;
  uint16_t ws_col;
  uint16_t ws_xpixel;
  uint16_t ws_ypixel;

  bool operator==(const winsize&) const = default;
};
static_assert(sizeof(winsize) == 8);

enum : int {
  TTY_GET_SHORT_MODES = 0x5401,  // termio
  TTY_SET_SHORT_MODES = 0x5402,
  TTY_SET_SHORT_MODES_DRAINED = 0x5403,  // once output has been sent
  TTY_SET_SHORT_MODES_FLUSHED = 0x5404,  // likewise, and unread input is discarded
  TTY_GET_MODES = 0x540d,                // termios
  TTY_SET_MODES = 0x540e,
  TTY_SET_MODES_DRAINED = 0x540f,
  TTY_SET_MODES_FLUSHED = 0x5410,
  TTY_SET_WINDOW = 0x5467,  // winsize
  TTY_GET_WINDOW = 0x5468,
  TTY_GET_SOFT_CARRIER = 0x5469,  // int
  TTY_SET_SOFT_CARRIER = 0x546a,
  TTY_OLD_GET_PARAMETERS = 0x7408,
  TTY_OLD_SET_PARAMETERS = 0x7409,
  TTY_OLD_SET_PARAMETERS_NOW = 0x740a,
  TTY_SET_EXCLUSIVE = 0x740d,
  TTY_CLEAR_EXCLUSIVE = 0x740e,
  TTY_GET_FOREGROUND = 0x7414,  // pid_t
  TTY_SET_FOREGROUND = 0x7415,
  TTY_GET_SESSION = 0x7416,
  TTY_SIMULATE_INPUT = 0x7417,  // one byte
  TTY_HAND_OVER = 0x7418,       // pid_t: the session that gets the terminal, or 0 to give it up
};
