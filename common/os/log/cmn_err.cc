// Formatting and routing kernel messages.
//
// Every front end comes to cprintf, which never sleeps for memory and may be called at any level. Above the
// dispatcher's it takes no lock that could block: the message waits on `log_intrq` for a soft interrupt. Every text is
// also kept in a ring in `panicbuf`, so that a dump shows the last words.
#include <fs/vnode.h>
#include <kplt/absent/debugger.h>
#include <kplt/atomic.h>
#include <kplt/boot.h>
#include <modules/modctl.h>
#include <os/boot.h>
#include <os/defer/softcall.h>
#include <os/guards.h>
#include <os/lib/format.h>
#include <os/lib/string.h>
#include <os/log/console.h>
#include <os/log/log.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/proc/session.h>
#include <streams/queue.h>

#include <bit>

#include "terminal.h"

// Turns a format and its arguments into one text with a header, and sends it to the log, the
// console or the user's terminal. The front ends fill an Envelope with flags and call site;
// cprintf lets the format's first character adjust the flags, composes the text, picks the way out
// and finally copies the body into the ring. The ring runs from this offset to the end of
// panicbuf, so it is empty, and nothing is kept, until the offset is lowered.
uint32_t panicbuf_log = PANICBUFSIZE;
// Where the latest text in the ring ends. Starting at the very end makes the first text wrap to
// panicbuf_log.
uint32_t panicbuf_index = PANICBUFSIZE;
// Nonzero lets the system carry on after a failed assertion.
int aok;
// Nonzero enters the debugger on a failed assertion, before `aok` is considered.
int aask;

namespace {

// Where a message comes from, and how it is dressed.
struct Envelope {
  LogFlags flags;
  // An address in the calling code, from which compose finds the module to name in the header.
  caddr_t site;
  const char* prefix = "";
  const char* suffix = "";
  short mid = 0;
  short sid = 0;
  int8_t level = 0;
};

// By Severity.
constexpr LogFlags ce_to_sl[] = {LogFlags::note, LogFlags::note, LogFlags::warning, LogFlags::fatal};
// An empty prefix also matters to route: only then can a leading '?' silence a message.
constexpr const char* ce_prefix[] = {"", "NOTICE: ", "WARNING: ", ""};
constexpr const char* ce_suffix[] = {"", "\n", "\n", ""};

constexpr LogFlags PRINTF_FLAGS = LogFlags::console | LogFlags::note;
// With log_only set, send_to_log does not fall back to the console when it has no message block.
constexpr LogFlags UPRINTF_FLAGS = PRINTF_FLAGS | LogFlags::log_only | LogFlags::user;

bool at_high_level() {
  // Raising the level keeps the thread on this CPU while its state is read, and yields the level
  // it had before. That level counts only once interrupts are unleashed.
  const int level = splhi();
  const bool in_handler = on_high_interrupt(curcpu());
  splx(level);
  return in_handler || (interrupts_unleashed && level > LOCK_LEVEL);
}

// Six digits that name a format, whatever its arguments.
uint32_t message_id(const char* fmt) {
  constexpr uint32_t FIRST_ID = 100000;  // the least number of six digits
  constexpr uint32_t IDS = 899981;       // a prime, the largest that keeps every id within six digits
  uint32_t hash = 0;
  for (; *fmt != '\0'; fmt++) {
    // Control characters are skipped, so a newline more or less does not change the id. For "AB",
    // 65 rotated by 5 is 134217730; adding 66 and reducing gives 120627, so the id is 220627.
    if (const uint8_t c = *fmt; c >= ' ') hash = std::rotr(hash, 5) + c;
  }
  return hash % IDS + FIRST_ID;
}

// Applies the routing character, and returns the format without it.
const char* route(Envelope& envelope, const char* fmt) {
  // A '?' is quiet unless the boot was verbose; behind a prefix it is just dropped.
  const bool quiet = *fmt == '?' && *envelope.prefix == '\0' && !has(boothowto, BootFlags::verbose);
  if (*fmt == '^') envelope.flags |= LogFlags::console_only;
  if (*fmt == '!' || quiet) envelope.flags = (envelope.flags & ~(LogFlags::user | LogFlags::note)) | LogFlags::log_only;
  return *fmt == '^' || *fmt == '!' || *fmt == '?' ? fmt + 1 : fmt;
}

// A header and a body, cut to fit their buffer.
struct Text {
  char* buffer;
  size_t size;
  size_t length = 0;  // as if nothing had been cut
  size_t header_length = 0;

  // When the text has been cut, this is its terminator, and room() is still 1. So later pieces can
  // be "written" to a full buffer, adding to `length` only.
  char* end() const { return buffer + min(length, size - 1); }
  size_t room() const { return buffer + size - end(); }
  const char* body() const { return buffer + min(header_length, size - 1); }
};

Text compose(char* buffer, size_t size, const Envelope& envelope, uint32_t id, const char* fmt, va_list args) {
  const char* module = mod_containing_pc(envelope.site);
  Text text{buffer, size};
  text.length =
      snprintf(buffer, size, "%s: [ID %u FACILITY_AND_PRIORITY] ", module != nullptr ? module : "<unknown>", id);
  text.header_length = text.length;
  text.length += snprintf(text.end(), text.room(), envelope.prefix);
  va_list pass;
  // cprintf may compose twice from the same arguments, so each pass uses up a copy.
  va_copy(pass, args);
  text.length += vsnprintf(text.end(), text.room(), fmt, pass);
  va_end(pass);
  text.length += snprintf(text.end(), text.room(), envelope.suffix);
  return text;
}

void write_to_user(const char* body) {
  sess_t* sp;
  {
    MutexGuard guard{pidlock};
    sp = curproc()->p_sessp;
    // The reference and the count hold the session and its terminal while both locks are dropped,
    // as the write may sleep.
    sp->s_ref++;
    MutexGuard session{sp->s_lock};
    sp->s_cnt++;
  }
  if (vnode_t* vp = sp->s_vp) write_to_terminal(vp, body);

  MutexGuard guard{pidlock};
  {
    MutexGuard session{sp->s_lock};
    // Wakes whoever waits for the last user of the terminal to finish.
    if (--sp->s_cnt == 0) cv_signal(&sp->s_wait_cv);
  }
  sess_rele(sp);
}

void send_queued(void* q) { log_flushq(static_cast<queue_t*>(q)); }

void send_to_log(const Envelope& e, const Text& text, bool on_intr) {
  mblk_t* mp = log_makemsg(e.mid, e.sid, e.level, e.flags, 0, text.buffer, text.end() - text.buffer + 1, on_intr);
  if (mp == nullptr) {
    const bool printable = (e.flags & (LogFlags::console | LogFlags::log_only)) == LogFlags::console;
    // Without a message block, the body goes straight to the console, if it was meant for it and
    // this is no high-level interrupt. A panic prints regardless of level.
    if (printable && (!on_intr || panicstr != nullptr)) console_printf("%s", text.body());
    return;
  }
  if (has(e.flags, LogFlags::user)) write_to_user(text.body());
  if (!on_intr || panicstr != nullptr) return log_sendmsg(mp);
  putq(log_intrq, mp);
  softcall(send_queued, log_intrq);
}

void remember_for_panic(const char* body) {
  const size_t len = strlen(body);
  // A text that would not fit even in an empty ring is left out.
  if (panicbuf_log + len >= PANICBUFSIZE) return;
  uint32_t seen, end;
  do {
    seen = read_once(panicbuf_index);
    // A text is never split: one that would reach the end starts over at panicbuf_log. With a ring
    // from 1000 to 2000, 20 characters at 1990 go to 1000, and the index becomes 1020.
    end = (seen + len < PANICBUFSIZE ? seen : panicbuf_log) + len;
  } while (cas32(&panicbuf_index, seen, end) != seen);
  // The exchange has reserved these bytes for this text, so the copy needs no lock.
  bcopy(body, panicbuf + end - len, len);
}

void cprintf(Envelope envelope, const char* fmt, va_list args) {
  const bool on_intr = at_high_level();
  // Taken before route drops the routing character, which therefore counts towards the id.
  const uint32_t id = message_id(fmt);
  fmt = route(envelope, fmt);
  // write_to_user takes pidlock and may sleep, so neither an interrupt nor a holder of pidlock may
  // get there. The message goes to the console instead.
  if (has(envelope.flags, LogFlags::user) && (on_intr || mutex_owned(&pidlock))) {
    envelope.flags = (envelope.flags & ~(LogFlags::user | LogFlags::log_only)) | LogFlags::console;
  }

  char small[LOG_MSGSIZE];
  KmemBuffer<char> large;
  Text text = compose(small, sizeof small, envelope, id, fmt, args);
  // With no log active, or for a console-only message during a panic, the log is bypassed.
  if (!any(log_active) || (panicstr != nullptr && has(envelope.flags, LogFlags::console_only))) {
    console_printf("%s", text.body());
  } else {
    // Only a text that was cut gets a buffer of its full length. If there is no memory, or at high
    // level, the cut one is sent.
    if (text.length >= sizeof small && !on_intr) large = KmemBuffer<char>{text.length + 1, AllocFlags::no_sleep};
    if (large) text = compose(large.get(), large.count(), envelope, id, fmt, args);
    send_to_log(envelope, text, on_intr);
  }
  remember_for_panic(text.body());
}

void report(Severity level, caddr_t site, const char* fmt, va_list args) {
  if (level == Severity::panic) vpanic(fmt, args);
  const auto i = static_cast<size_t>(level);
  // A severity beyond the tables is dropped without a message.
  if (i < count_of(ce_to_sl)) cprintf({ce_to_sl[i] | LogFlags::console, site, ce_prefix[i], ce_suffix[i]}, fmt, args);
}

int log_if_wanted(const Envelope& envelope, const char* fmt, va_list args) {
  if (has(envelope.flags, log_active)) cprintf(envelope, fmt, args);
  // The result is 1 whether or not the message was wanted.
  return 1;
}

}  // namespace

// The front ends must not be inlined, or CALLER would name the wrong place; it is taken here
// rather than in the shared helpers for the same reason.
[[gnu::noinline]] void vprintf(const char* fmt, va_list args) { cprintf({PRINTF_FLAGS, CALLER()}, fmt, args); }

[[gnu::noinline]] void printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  cprintf({PRINTF_FLAGS, CALLER()}, fmt, args);
  va_end(args);
}

[[gnu::noinline]] void vuprintf(const char* fmt, va_list args) { cprintf({UPRINTF_FLAGS, CALLER()}, fmt, args); }

[[gnu::noinline]] void uprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  cprintf({UPRINTF_FLAGS, CALLER()}, fmt, args);
  va_end(args);
}

[[gnu::noinline]] void vcmn_err(Severity level, const char* fmt, va_list args) { report(level, CALLER(), fmt, args); }

[[gnu::noinline]] void cmn_err(Severity level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  report(level, CALLER(), fmt, args);
  va_end(args);
}

[[gnu::noinline]] int vstrlog(short mid, short sid, int8_t level, LogFlags flags, const char* fmt, va_list args) {
  return log_if_wanted({.flags = flags, .site = CALLER(), .mid = mid, .sid = sid, .level = level}, fmt, args);
}

[[gnu::noinline]] int strlog(short mid, short sid, int8_t level, LogFlags flags, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int result =
      log_if_wanted({.flags = flags, .site = CALLER(), .mid = mid, .sid = sid, .level = level}, fmt, args);
  va_end(args);
  return result;
}

int assfail(const char* assertion, const char* file, int line) {
  if (aask != 0) {
    printf("ASSERTION CAUGHT: %s, file: %s, line: %d", assertion, file, line);
    debug_enter(nullptr);
  }
  // A failure during a panic does not start another; the caller gets 0 and goes on.
  if (aok == 0 && panicstr == nullptr) panic("assertion failed: %s, file: %s, line: %d", assertion, file, line);
  return 0;
}
