// The line discipline: it makes a terminal of a stream of bytes. Input is echoed, edited a line at a time and searched
// for the keys that send signals; on output, newlines and tabs are turned into what the terminal needs.
//
// Only the read service procedure, of which one runs at a time, edits the line. `lock` guards what the write side
// shares with it, and is never held while a message is sent.
#include <abi/signal.h>
#include <abi/termios.h>
#include <devices/devno.h>
#include <devices/driver.h>
#include <modules/linkage.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <streams/head.h>
#include <streams/ioctl.h>
#include <streams/module.h>
#include <streams/perimeter.h>
#include <streams/tty.h>

namespace {

constexpr size_t LONGEST_LINE = 1024;  // a longer line is passed up in pieces
constexpr size_t OUTPUT_BLOCK = 300;
constexpr int TAB_STOP = 8;
constexpr uint8_t DELETE = 0x7f;

struct Terminal {
  kmutex_t lock;
  termios modes;
  int column;
  bool flushed;  // the line is to be forgotten

  queue_t* rq;
  bufcall_id_t awaiting_memory;
  bool complete;  // the line, which may be empty, waits to go up
  size_t length;
  uint8_t line[LONGEST_LINE];
};

Terminal& terminal_of(const queue_t* q) { return *static_cast<Terminal*>(q->q_ptr); }

bool is_control(uint8_t c) { return (c < ' ' && c != '\t' && c != '\n') || c == DELETE; }

// Bytes on their way to the terminal. The caller holds the lock while it adds to them.
class Output {
 public:
  explicit Output(Terminal& terminal) : terminal_{terminal} {}

  void add(uint8_t c) {
    const OutputModes modes = terminal_.modes.c_oflag;
    if (!has(modes, OutputModes::process)) return emit(c);
    if (c == '\n' && has(modes, OutputModes::newline_to_crlf)) emit('\r');
    if (c != '\t' || !has_all(modes, OutputModes::expand_tabs)) return emit(c);
    do emit(' ');
    while (terminal_.column % TAB_STOP != 0);
  }

  bool lost_some() const { return lost_; }
  mblk_t* take() { return std::exchange(head_, nullptr); }

 private:
  void emit(uint8_t c) {
    int& column = terminal_.column;
    column = c == '\r' ? 0 : c == '\b' ? max(column - 1, 0) : c >= ' ' ? column + 1 : column;
    if (head_ == nullptr || tail_->b_wptr == tail_->b_datap->db_lim) {
      mblk_t* block = allocb_tryhard(OUTPUT_BLOCK);
      lost_ |= block == nullptr;
      if (block == nullptr) return;
      tail_ = (head_ == nullptr ? head_ : tail_->b_cont) = block;
    }
    *tail_->b_wptr++ = c;
  }

  Terminal& terminal_;
  mblk_t* head_ = nullptr;
  mblk_t* tail_ = nullptr;
  bool lost_ = false;
};

// Edits the line, with the lock held.
class Editor {
 public:
  explicit Editor(Terminal& terminal) : terminal_{terminal}, modes_{terminal.modes}, echo_{terminal} {}

  // Takes bytes from the block until the line is complete or a signal is due, and returns that signal, or 0.
  int type(mblk_t* block) {
    while (block->length() > 0 && !terminal_.complete) {
      uint8_t c = *block->b_rptr++;
      if (c == '\r' && has(modes_.c_iflag, InputModes::return_to_newline)) c = '\n';
      if (const int sig = signal_of(c)) {
        terminal_.length = 0;
        show(c);
        return sig;
      }
      if (!local(LocalModes::canonical) || !edit(c)) store(c);
    }
    if (!local(LocalModes::canonical) && terminal_.length > 0) terminal_.complete = true;
    return 0;
  }

  mblk_t* take_echo() { return echo_.take(); }

 private:
  bool local(LocalModes mode) const { return has(modes_.c_lflag, mode); }
  bool is_key(uint8_t c, TerminalKey key) const { return c != 0 && c == modes_.c_cc[key]; }
  bool is_spelt_out(uint8_t c) const { return is_control(c) && local(LocalModes::echo_controls); }

  int signal_of(uint8_t c) const {
    if (!local(LocalModes::signals)) return 0;
    return is_key(c, KEY_INTERRUPT) ? SIGINT : is_key(c, KEY_QUIT) ? SIGQUIT : is_key(c, KEY_SUSPEND) ? SIGTSTP : 0;
  }

  // Whether c is an editing key.
  bool edit(uint8_t c) {
    if (is_key(c, KEY_END_OF_FILE)) {
      terminal_.complete = true;
    } else if (is_key(c, KEY_ERASE) || c == '\b') {
      erase();
    } else if (is_key(c, KEY_KILL)) {
      while (terminal_.length > 0) erase();
    } else {
      return false;
    }
    return true;
  }

  void store(uint8_t c) {
    show(c);
    terminal_.line[terminal_.length++] = c;
    const bool ends_line = c == '\n' || is_key(c, KEY_END_OF_LINE) || is_key(c, KEY_SECOND_END_OF_LINE);
    if (ends_line || terminal_.length == LONGEST_LINE) terminal_.complete = true;
  }

  void show(uint8_t c) {
    if (!local(LocalModes::echo)) return;
    if (is_spelt_out(c)) echo_.add('^');
    echo_.add(is_spelt_out(c) ? c ^ '@' : c);
  }

  void erase() {
    if (terminal_.length == 0) return;
    const uint8_t gone = terminal_.line[--terminal_.length];
    if (!local(LocalModes::echo) || !local(LocalModes::echo_erase)) return;
    for (int width = is_spelt_out(gone) ? 2 : 1; width > 0; width--) {
      for (const uint8_t c : {'\b', ' ', '\b'}) echo_.add(c);
    }
  }

  Terminal& terminal_;
  const termios& modes_;
  Output echo_;
};

void retry_input(void* rq) { qenable(static_cast<queue_t*>(rq)); }

// Sends the line up if it is complete. False when that has to wait.
bool deliver(Terminal& terminal) {
  if (!terminal.complete) return true;
  if (!canputnext(terminal.rq)) return false;
  mblk_t* mp = allocb(terminal.length);
  if (mp == nullptr) {
    qunbufcall(terminal.rq, terminal.awaiting_memory);
    terminal.awaiting_memory = qbufcall(terminal.rq, terminal.length, BlockPriority::medium, retry_input, terminal.rq);
    return false;
  }
  mp->append(terminal.line, std::exchange(terminal.length, 0));
  terminal.complete = false;
  putnext(terminal.rq, mp);
  return true;
}

void type_some(Terminal& terminal, mblk_t* block) {
  Editor editor{terminal};
  MutexGuard guard{terminal.lock};
  const int sig = editor.type(block);
  guard.unlock();

  if (mblk_t* echo = editor.take_echo()) putnext(WR(terminal.rq), echo);
  if (sig == 0) return;
  putnextctl1(terminal.rq, MSGT_FLUSH, raw(FLUSHR));
  putnextctl1(terminal.rq, MSGT_PCSIG, sig);
}

// Acts on what has happened on the write side since the line was last touched.
void catch_up(Terminal& terminal) {
  MutexGuard guard{terminal.lock};
  if (std::exchange(terminal.flushed, false)) {
    terminal.length = 0;
    terminal.complete = false;
  }
  if (!has(terminal.modes.c_lflag, LocalModes::canonical) && terminal.length > 0) terminal.complete = true;
}

void line_rsrv(queue_t* rq) {
  Terminal& terminal = terminal_of(rq);
  for (catch_up(terminal); deliver(terminal); catch_up(terminal)) {
    mblk_t* mp = getq(rq);
    if (mp == nullptr) return;
    type_some(terminal, mp);
    if (mp->length() == 0) freeb(std::exchange(mp, mp->b_cont));
    if (mp != nullptr) putbq(rq, mp);
  }
}

// The driver knows only the control modes.
void complete_modes(Terminal& terminal, const mblk_t* reply) {
  const int cmd = reply->as<iocblk>().ioc_cmd;
  MutexGuard guard{terminal.lock};
  const termios& own = terminal.modes;
  if (cmd == TTY_GET_MODES) {
    termios& modes = reply->b_cont->as<termios>();
    const ControlModes control = modes.c_cflag;
    memcpy(&modes, &own, sizeof modes);
    modes.c_cflag = control;
  } else if (cmd == TTY_GET_SHORT_MODES) {
    termio& modes = reply->b_cont->as<termio>();
    modes.c_iflag = raw(own.c_iflag);
    modes.c_oflag = raw(own.c_oflag);
    modes.c_lflag = raw(own.c_lflag);
    memcpy(modes.c_cc, own.c_cc, sizeof modes.c_cc);
  }
}

void line_rput(queue_t* rq, mblk_t* mp) {
  Terminal& terminal = terminal_of(rq);
  if (mp->type() == MSGT_DATA) {
    if (!putq(rq, mp)) freemsg(mp);
    return;
  }
  if (mp->type() == MSGT_IOCACK && mp->b_cont != nullptr) complete_modes(terminal, mp);
  if (mp->type() == MSGT_FLUSH && has(mp->as<FlushFlags>(), FLUSHR)) {
    flushq(rq, FlushScope::data);
    MutexGuard guard{terminal.lock};
    terminal.flushed = true;
    qenable(rq);
  }
  putnext(rq, mp);
}

void configure_head(queue_t* rq, HeadOptions options, LocalModes modes) {
  int unused;
  mblk_t* mp = allocb_wait(sizeof(stroptions), BlockPriority::high, SignalMode::uninterruptible, &unused);
  const bool stop = has(modes, LocalModes::stop_background_writers);
  const stroptions so{
      .so_flags = options | HeadOptions::read_mode | (stop ? HeadOptions::stop_writers : HeadOptions::no_stop_writers),
      .so_readopt = has(modes, LocalModes::canonical) ? RMSGN : RNORM,
  };
  mp->set_type(MSGT_SETOPTS);
  mp->append(&so, sizeof so);
  putnext(rq, mp);
}

// Takes over the modes that an ioctl sets, as it passes on its way to the driver.
void adopt_modes(Terminal& terminal, mblk_t* mp) {
  const int cmd = mp->as<iocblk>().ioc_cmd;
  const bool full = cmd >= TTY_SET_MODES && cmd <= TTY_SET_MODES_FLUSHED;
  if (!full && (cmd < TTY_SET_SHORT_MODES || cmd > TTY_SET_SHORT_MODES_FLUSHED)) return;
  if (miocpullup(mp, full ? sizeof(termios) : sizeof(termio)) != 0) return;

  MutexGuard guard{terminal.lock};
  termios& own = terminal.modes;
  if (full) {
    memcpy(&own, mp->b_cont->b_rptr, sizeof own);
  } else {
    const termio& modes = mp->b_cont->as<termio>();
    set_low_half(own.c_iflag, modes.c_iflag);
    set_low_half(own.c_oflag, modes.c_oflag);
    set_low_half(own.c_lflag, modes.c_lflag);
    memcpy(own.c_cc, modes.c_cc, sizeof modes.c_cc);
  }
  const LocalModes local = own.c_lflag;
  guard.unlock();
  configure_head(terminal.rq, HeadOptions::none, local);
  qenable(terminal.rq);
}

// When memory is short the text goes out as it is, which is better than not at all.
mblk_t* process_output(Terminal& terminal, mblk_t* mp) {
  Output output{terminal};
  {
    MutexGuard guard{terminal.lock};
    for (const mblk_t& block : chain<&mblk_t::b_cont>(mp)) {
      for (const uint8_t* c = block.b_rptr; c != block.b_wptr; c++) output.add(*c);
    }
  }
  mblk_t* processed = output.take();
  if (processed == nullptr || output.lost_some()) std::swap(processed, mp);
  freemsg(mp);
  return processed;
}

void line_wput(queue_t* wq, mblk_t* mp) {
  if (mp->type() == MSGT_IOCTL) adopt_modes(terminal_of(wq), mp);
  putnext(wq, mp->type() == MSGT_DATA ? process_output(terminal_of(wq), mp) : mp);
}

termios starting_modes() {
  termios modes = default_termios;
  uint8_t* bytes;
  uint32_t count;
  if (ddi_prop_lookup_byte_array(ANY_DEVICE, ddi_root_node(), PropFlags::none, "ttymodes", &bytes, &count) ==
      PropResult::ok) {
    if (count == sizeof modes) memcpy(&modes, bytes, count);
    ddi_prop_free(bytes);
  }
  return modes;
}

int line_open(queue_t* rq, dev_t*, FileFlags, StreamOpen, cred*) {
  if (rq->q_ptr != nullptr) return 0;
  if (rq->q_stream->sd_vnode->v_type == VFIFO) return EINVAL;  // its echo could come back as input, for ever
  auto* terminal = kmem_new<Terminal>();
  terminal->modes = starting_modes();
  terminal->rq = rq;
  rq->q_ptr = WR(rq)->q_ptr = terminal;
  qprocson(rq);
  configure_head(rq, HeadOptions::terminal, terminal->modes.c_lflag);
  putnextctl(WR(rq), MSGT_STARTI);
  return 0;
}

int line_close(queue_t* rq, FileFlags, cred*) {
  configure_head(rq, HeadOptions::not_terminal, LocalModes::none);
  qprocsoff(rq);
  qunbufcall(rq, terminal_of(rq).awaiting_memory);
  kmem_delete(&terminal_of(rq));
  return 0;
}

constexpr module_info line_limits{.mi_idname = "line", .mi_maxpsz = ANY_SIZE, .mi_hiwat = 1024, .mi_lowat = 256};
constexpr qinit read_side{.qi_putp = line_rput,
                          .qi_srvp = line_rsrv,
                          .qi_qopen = line_open,
                          .qi_qclose = line_close,
                          .qi_minfo = &line_limits};
constexpr qinit write_side{.qi_putp = line_wput, .qi_minfo = &line_limits};
constexpr streamtab line_streamtab{&read_side, &write_side};

fmodsw_t declaration{"line", &line_streamtab, DriverFlags::mt_safe};
modlstrmod module{&mod_strmodops, "line discipline", &declaration};

}  // namespace

MODULE_LINKAGE(&module)
