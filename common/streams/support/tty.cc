// What terminal drivers share: the ioctls that need no hardware, and the modes that terminals start with.
//
// t_excl is never held while a message is sent or freed.

#include <abi/signal.h>
#include <abi/stropts.h>
#include <devices/devno.h>
#include <devices/property.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <streams/ioctl.h>
#include <streams/tty.h>

namespace {

constexpr char MODES_PROPERTY[] = "ttymodes";
constexpr uint8_t BELL = 7;

constexpr uint8_t control(char letter) { return letter & 0x1f; }

void flush_input(queue_t* rq) {
  flushq(rq, FlushScope::data);
  putnextctl1(rq, MSGT_FLUSH, raw(FLUSHR));
}

void set_flag(tty_common_t* tc, TtyFlags flag, bool on) {
  MutexGuard guard{tc->t_excl};
  tc->t_flags = on ? tc->t_flags | flag : tc->t_flags & ~flag;
}

void set_short_modes(tty_common_t* tc, queue_t*, const termio& modes) {
  MutexGuard guard{tc->t_excl};
  set_low_half(tc->t_iflag, modes.c_iflag);
  set_low_half(tc->t_cflag, modes.c_cflag);
}

void set_modes(tty_common_t* tc, queue_t*, const termios& modes) {
  MutexGuard guard{tc->t_excl};
  tc->t_iflag = modes.c_iflag;
  tc->t_cflag = modes.c_cflag;
  tc->t_stopc = modes.c_cc[KEY_STOP];
  tc->t_startc = modes.c_cc[KEY_START];
}

void set_window(tty_common_t* tc, queue_t* wq, const winsize& size) {
  MutexGuard guard{tc->t_excl};
  if (std::exchange(tc->t_size, size) == size) return;
  guard.unlock();
  putnextctl1(RD(wq), MSGT_PCSIG, SIGWINCH);
}

void set_soft_carrier(tty_common_t* tc, queue_t*, const int& on) { set_flag(tc, TTYF_SOFT_CARRIER, on != 0); }

void simulate_input(tty_common_t* tc, queue_t*, const uint8_t& byte) {
  mblk_t* mp = canputnext(tc->t_readq) ? allocb(1, BlockPriority::medium) : nullptr;
  if (mp == nullptr) return;
  *mp->b_wptr++ = byte;
  putnext(tc->t_readq, mp);
}

// False when the request does not carry a whole record.
template <typename Record>
bool apply(void (*action)(tty_common_t*, queue_t*, const Record&), tty_common_t* tc, queue_t* wq, mblk_t* mp) {
  if (miocpullup(mp, sizeof(Record)) != 0) return false;
  Record record;
  memcpy(&record, mp->b_cont->b_rptr, sizeof record);
  action(tc, wq, record);
  return true;
}

// Whether the command is one that sets something, and has been carried out.
bool serve_setting(tty_common_t* tc, queue_t* wq, mblk_t* mp, int cmd) {
  if (cmd == TTY_SET_SHORT_MODES_FLUSHED || cmd == TTY_SET_MODES_FLUSHED) flush_input(RD(wq));
  switch (cmd) {
    case TTY_SET_SHORT_MODES ... TTY_SET_SHORT_MODES_FLUSHED: return apply(set_short_modes, tc, wq, mp);
    case TTY_SET_MODES ... TTY_SET_MODES_FLUSHED: return apply(set_modes, tc, wq, mp);
    case TTY_SET_WINDOW: return apply(set_window, tc, wq, mp);
    case TTY_SET_SOFT_CARRIER: return apply(set_soft_carrier, tc, wq, mp);
    case TTY_SIMULATE_INPUT: return apply(simulate_input, tc, wq, mp);
    case TTY_SET_EXCLUSIVE:
    case TTY_CLEAR_EXCLUSIVE: set_flag(tc, TTYF_EXCLUSIVE, cmd == TTY_SET_EXCLUSIVE); return true;
    default: return false;
  }
}

// Attaches the record, which `fill` makes of zeroes, and returns 0; or parks mp and returns the size that it needs.
template <typename Record, typename Fill>
size_t answer(tty_common_t* tc, mblk_t* mp, Fill fill) {
  mblk_t* data = allocb(sizeof(Record), BlockPriority::high);
  if (data == nullptr) {
    MutexGuard guard{tc->t_excl};
    mblk_t* displaced = std::exchange(tc->t_iocpending, mp);
    guard.unlock();
    if (displaced != mp) freemsg(displaced);
    return sizeof(Record);
  }
  memset(data->b_rptr, 0, sizeof(Record));
  fill(data->as<Record>());
  data->b_wptr += sizeof(Record);
  mp->as<iocblk>().ioc_count = sizeof(Record);
  freemsg(std::exchange(mp->b_cont, data));
  return 0;
}

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The four mode words and the named keys, in hexadecimal, with colons between.
bool parse_modes(const char* text, termios& modes) {
  const char* end = text + strlen(text);
  uint32_t fields[4 + NAMED_TERMINAL_KEYS];
  for (uint32_t& field : fields) {
    if (termioval(&text, &field, end) != 0) return false;
  }
  modes = {InputModes{fields[0]}, OutputModes{fields[1]}, ControlModes{fields[2]}, LocalModes{fields[3]}, {}};
  for (int key = 0; key < NAMED_TERMINAL_KEYS; key++) modes.c_cc[key] = fields[4 + key];
  return true;
}

dev_info_t* options_node() {
  dev_info_t* options = ddi_find_devinfo("options", -1, false);
  if (options == nullptr) panic("ttyinit: Can't find options node!\n");
  return options;
}

const uint8_t* bytes_of(const termios& modes) { return reinterpret_cast<const uint8_t*>(&modes); }

}  // namespace

const termios default_termios{
    InputModes::break_interrupts | InputModes::return_to_newline | InputModes::start_stop | InputModes::bell_when_full,
    OutputModes::process | OutputModes::newline_to_crlf | OutputModes::expand_tabs,
    ControlModes::baud_9600 | ControlModes::eight_bits | ControlModes::receiver_on,
    LocalModes::signals | LocalModes::canonical | LocalModes::echo | LocalModes::echo_erase | LocalModes::echo_kill |
        LocalModes::echo_controls | LocalModes::erase_killed_line | LocalModes::extended,
    {control('C'), control('\\'), 0x7f, control('U'), control('D'), 0, 0, 0, control('Q'), control('S'), control('Z'),
     control('Y'), control('R'), control('O'), control('W'), control('V')},
};

size_t ttycommon_ioctl(tty_common_t* tc, queue_t* q, mblk_t* mp, int* errorp) {
  iocblk& request = mp->as<iocblk>();
  *errorp = TTY_NOT_HANDLED;
  if (request.ioc_count == TRANSPARENT_IOCTL) return 0;

  *errorp = 0;
  const bool set = serve_setting(tc, q, mp, request.ioc_cmd);
  request.ioc_count = 0;
  mp->set_type(MSGT_IOCACK);
  switch (request.ioc_cmd) {
    case TTY_GET_SHORT_MODES: return answer<termio>(tc, mp, [tc](termio& modes) { modes.c_cflag = raw(tc->t_cflag); });
    case TTY_GET_MODES: return answer<termios>(tc, mp, [tc](termios& modes) { modes.c_cflag = tc->t_cflag; });
    case TTY_GET_WINDOW: return answer<winsize>(tc, mp, [tc](winsize& size) { size = tc->t_size; });
    case TTY_GET_SOFT_CARRIER: return answer<int>(tc, mp, [tc](int& on) { on = has(tc->t_flags, TTYF_SOFT_CARRIER); });
    default:
      if (!set) *errorp = TTY_NOT_HANDLED;
      return 0;
  }
}

void ttycommon_qfull(tty_common_t* tc, queue_t* q) {
  if (!has(tc->t_iflag, InputModes::bell_when_full)) return flush_input(q);
  mblk_t* mp = canput(WR(q)) ? allocb(1, BlockPriority::high) : nullptr;
  if (mp == nullptr) return;
  *mp->b_wptr++ = BELL;
  putq(WR(q), mp);
}

void ttycommon_close(tty_common_t* tc) {
  MutexGuard guard{tc->t_excl};
  tc->t_flags &= ~TTYF_EXCLUSIVE;
  tc->t_readq = tc->t_writeq = nullptr;
  mblk_t* pending = std::exchange(tc->t_iocpending, nullptr);
  guard.unlock();
  freemsg(pending);
}

int termioval(const char** cursor, uint32_t* value, const char* end) {
  const char* start = *cursor;
  if (start == nullptr) return -1;
  const char* at = start;
  for (*value = 0; at < end && *at != '\0' && *at != ':'; at++) {
    const int digit = hex_digit(*at);
    if (digit < 0) return -1;
    *value = *value * 16 + digit;
  }
  *cursor = at < end && *at == ':' ? at + 1 : at;
  return at != start ? 0 : -1;
}

void ttyinit() {
  char** strings;
  uint32_t count;
  if (ddi_prop_lookup_string_array(ANY_DEVICE, ddi_root_node(), PropFlags::none, MODES_PROPERTY, &strings, &count) !=
      PropResult::ok) {
    if (ddi_prop_update_byte_array(NODEV, options_node(), MODES_PROPERTY, bytes_of(default_termios), sizeof(termios)) !=
        PropResult::ok) {
      panic("ttyinit: can't create %s property\n", MODES_PROPERTY);
    }
    return;
  }

  // The configuration file has set it as text.
  termios modes = default_termios;
  if (!parse_modes(strings[0], modes)) {
    cmn_err(Severity::warning, "ttyinit: property '%s' %s\n", MODES_PROPERTY, "set incorrectly, using sane value");
  }
  ddi_prop_free(strings);
  dev_info_t* options = options_node();
  if (e_ddi_prop_remove(NODEV, options, MODES_PROPERTY) != PropResult::ok) {
    cmn_err(Severity::warning, "ttyinit: cannot remove '%s' property\n", MODES_PROPERTY);
  }
  if (e_ddi_prop_update_byte_array(NODEV, options, MODES_PROPERTY, bytes_of(modes), sizeof modes) != PropResult::ok) {
    panic("ttyinit: cannot modify '%s' property\n", MODES_PROPERTY);
  }
}
