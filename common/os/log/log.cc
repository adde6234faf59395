// The message log.
//
// Console messages collect on `log_backlog`, and are printed as they come, until a console reader opens the log and
// takes both jobs over. `log_rwlock`, which nests, serialises sending with changes to the readers. Interrupt handlers
// above the dispatcher's level touch only `log_freeq` and `log_intrq`, whose locks spin.
#include <kplt/identity.h>
#include <kplt/time.h>
#include <os/guards.h>
#include <os/lib/format.h>
#include <os/lib/string.h>
#include <os/log/console.h>
#include <os/log/log.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <os/time/clock.h>
#include <streams/head.h>
#include <streams/queue.h>

#include <span>

// Builds, stamps and delivers log messages. log_makemsg fills a pair of message blocks, a
// log_ctl_t and its text, and log_sendmsg consumes it: under the lock it stamps time and sequence
// number, gives each interested reader its own copy, prints on the console if nobody else will,
// and recycles the pair. Readers are slots of `log_log`, each with a queue, class flags and a
// filter that accepts a message and may set its priority. log_update changes a slot, recomputes
// `log_active`, and moves unread console messages between the backlog and a reader.
log_t log_log[LOG_MINORS];
LogFlags log_active;
queue_t* log_consq;
queue_t* log_backlog;
queue_t* log_intrq;
queue_t* log_recent;

namespace {

// The values are indexes into `log_pri`: CRITICAL, 2, is "crit" and DEBUG, 7, is "debug".
enum Level : int { CRITICAL = 2, ERROR, WARNING, NOTICE, INFO, DEBUG };

constexpr const char* log_fac[] = {
    "kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",     "news",   "uucp",
    "resv9",  "resv10", "resv11", "resv12", "resv13", "resv14", "cron",    "local0", "local1",
    "local2", "local3", "local4", "local5", "local6", "local7", "unknown",
};
constexpr const char* log_pri[] = {"emerg", "alert", "crit", "error", "warning", "notice", "info", "debug"};
constexpr char log_overflow_msg[] = "message overflow on /dev/log minor #%d%s\n";

// Ends a message's header; each reader's copy has its own words in place of the capitals.
constexpr char PLACEHOLDER[] = "FACILITY_AND_PRIORITY] ";
constexpr size_t PLACEHOLDER_LENGTH = sizeof PLACEHOLDER - 1;

constexpr size_t BACKLOG_SIZE = 0x100000;
constexpr size_t FREE_LOW_WATER = 4096, FREE_HIGH_WATER = 8192;  // of the recycled message pairs
constexpr size_t RECENT_SIZE = 8192;
constexpr clock_t FIRST_TIMED_TICK = 2;  // a message sent before it has no time of day
constexpr LogFlags CLASSES = LogFlags::error | LogFlags::trace | LogFlags::console;

queue_t* log_freeq;
stdata_t log_fakestr;
int32_t log_seq_no[raw(CLASSES) + 1];  // by class

krwlock_t log_rwlock;
// Changed only while the writer lock is held, so it needs no protection of its own.
int log_rwlock_depth;

struct LogGuard : Immovable {
  LogGuard() { log_enter(); }
  ~LogGuard() { log_exit(); }
};

log_ctl_t& control_of(const mblk_t* mp) { return mp->as<log_ctl_t>(); }
char* text_of(const mblk_t* mp) { return reinterpret_cast<char*>(mp->b_cont->b_rptr); }
bool is_from_kernel(const log_ctl_t* lc) { return (lc->pri & LOG_FACILITY_MASK) == 0; }

// The offset at which the message proper starts, or 0 without a placeholder. With 4 characters
// before the 23 of the placeholder it is 27.
size_t header_length(const char* text) {
  const char* placeholder = strstr(text, PLACEHOLDER);
  return placeholder != nullptr ? placeholder - text + PLACEHOLDER_LENGTH : 0;
}

// A queue that belongs to no stream, and is never scheduled.
queue_t* log_makeq(size_t lowat, size_t hiwat, int level) {
  auto* q = kmem_new<queue_t>();
  q->q_lowat = lowat;
  q->q_hiwat = hiwat;
  q->q_stream = &log_fakestr;
  q->q_flag = QF_DRIVER | QF_NOPERIM | QF_NOENABLE | QF_INUSE | QF_READSIDE;
  // With itself as the next queue with a service procedure, canput tests this queue's own
  // fullness.
  q->q_nfsrv = q;
  mutex_init(&q->q_lock, MutexType::driver, level);
  return q;
}

// The text block gets at least LOG_MSGSIZE bytes however short the text, so that log_freemsg can
// recycle it for any ordinary message.
mblk_t* allocate_pair(size_t text_size) {
  mblk_t* mp = allocb(sizeof(log_ctl_t), BlockPriority::high);
  if (mp == nullptr) return nullptr;
  mp->set_type(MSGT_PROTO);
  mp->b_wptr += sizeof(log_ctl_t);
  mp->b_cont = allocb(max(text_size, LOG_MSGSIZE), BlockPriority::high);
  if (mp->b_cont != nullptr) return mp;
  freeb(mp);
  return nullptr;
}

// Threads leave the last of the free pairs to interrupt handlers, which cannot allocate.
mblk_t* obtain_pair(size_t text_size, bool on_intr) {
  if (text_size <= LOG_MSGSIZE && (on_intr || log_freeq->q_count > log_freeq->q_lowat)) {
    if (mblk_t* mp = getq_noenab(log_freeq)) return mp;
  }
  // An interrupt handler gets null both when the free pairs have run out and when its text exceeds
  // LOG_MSGSIZE.
  return on_intr ? nullptr : allocate_pair(text_size);
}

// Writes the names over the capitals and closes the gap. For a kernel notice, "kern.notice" takes
// 11 of the 21 characters, so the rest moves down by 10 and b_wptr drops by 10.
void fill_in_placeholder(mblk_t* mp, size_t header) {
  const int pri = control_of(mp).pri;
  // Facilities beyond the table share its last entry, "unknown".
  const size_t facility = min<size_t>((pri & LOG_FACILITY_MASK) >> LOG_FACILITY_SHIFT, count_of(log_fac) - 1);
  char* start = text_of(mp) + header - PLACEHOLDER_LENGTH;
  const char* rest = text_of(mp) + header - strlen("] ");
  char* end = start + snprintf(start, rest - start, "%s.%s", log_fac[facility], log_pri[pri & LOG_LEVEL_MASK]);
  // The regions may overlap, hence memmove; the extra byte carries the NUL along.
  memmove(end, rest, strlen(rest) + 1);
  mp->b_cont->b_wptr -= rest - end;
}

// Reports only the first message lost in a run. The next one that fits resets the count in
// distribute, and a later overflow is reported again.
void note_overflow(log_t* lp) {
  if (++lp->log_overflow != 1) return;
  const int minor = lp - log_log;
  if (lp->log_q == log_consq) {
    console_printf(log_overflow_msg, minor, " -- is syslogd(1M) running?");
  } else {
    printf(log_overflow_msg, minor, "");
  }
}

// Gives each reader that wants it a copy. False if memory ran out.
bool distribute(mblk_t* mp, LogFlags classes, size_t header) {
  log_ctl_t* lc = &control_of(mp);
  for (log_t& reader : std::span{log_log}.subspan(LOG_BACKLOG_MINOR)) {
    // The filter writes the priority into the shared original, so it must run just before this
    // reader's copy is made; the next reader's filter may overwrite it.
    if (!has(reader.log_flags, classes) || !reader.log_wanted(&reader, lc)) continue;
    if (!canput(reader.log_q)) {
      note_overflow(&reader);
      continue;
    }
    reader.log_overflow = 0;
    // Set in the original ahead of copymsg, so that the copy carries the number of this reader's
    // class.
    lc->seq_no = log_seq_no[raw(reader.log_flags & CLASSES)];
    mblk_t* copy = copymsg(mp);
    // Readers further along the table get nothing; log_sendmsg then prints a kernel console
    // message itself.
    if (copy == nullptr) return false;
    if (header != 0) fill_in_placeholder(copy, header);
    putq(reader.log_q, copy);
  }
  return true;
}

// Keeps a copy without its header, dropping the oldest messages until the queue is no longer full.
// Without memory for the copy, the message is simply not kept.
void keep_as_recent(mblk_t* mp, size_t header) {
  mblk_t* copy = copymsg(mp);
  if (copy == nullptr) return;
  copy->b_cont->b_rptr += header;
  while (has(log_recent->q_flag, QF_FULL) && log_recent->q_first != nullptr) freemsg(getq_noenab(log_recent));
  putq(log_recent, copy);
}

// Messages from before the clock ran have no time of day; it is worked back from a later moment's.
bool is_timed(const log_ctl_t& lc) { return lc.ltime >= FIRST_TIMED_TICK; }

// Empties `held` into `q`, dating each message from the reference moment. If hz is 100, the
// reference is tick 501 at second 1000, and a message was sent at tick 1, it gets 1000 - 500 / 100
// = 995.
void move_untimed(mblk_t*& held, queue_t* q, clock_t ltime, time_t ttime) {
  while (mblk_t* mp = held) {
    // The link is cleared first because putq uses b_next for its own chain.
    held = std::exchange(mp->b_next, nullptr);
    control_of(mp).ttime = ttime - ticks_between(control_of(mp).ltime, ltime) / hz;
    putq(q, mp);
  }
}

// Makes `dst` the console's reader in place of `src`, with all that `src` has not read.
void log_conswitch(log_t* src, log_t* dst) {
  mblk_t* held = nullptr;
  // Points at the link where the next untimed message goes, which keeps the held ones in order.
  mblk_t** held_tail = &held;
  while (mblk_t* mp = getq_noenab(src->log_q)) {
    log_ctl_t& lc = control_of(mp);
    lc.flags |= LogFlags::log_only;
    if (!is_timed(lc)) {
      *std::exchange(held_tail, &mp->b_next) = mp;
      continue;
    }
    // The first timed message dates all those held before it, and they are queued ahead of it to
    // preserve the order.
    move_untimed(held, dst->log_q, lc.ltime, lc.ttime);
    held_tail = &held;
    putq(dst->log_q, mp);
  }
  // Messages still held had no timed one after them, so the present moment serves as the
  // reference.
  move_untimed(held, dst->log_q, lbolt, gethrestime_sec());

  dst->log_overflow = src->log_overflow;
  src->log_flags = LogFlags::none;
  dst->log_flags = LogFlags::console;
  log_consq = dst->log_q;
}

// Messages from other facilities keep the priority they came with. The result is true so that
// filters can return it directly.
bool assign_level(log_ctl_t* lc, Level level) {
  if (is_from_kernel(lc)) lc->pri = level;
  return true;
}

}  // namespace

void log_init() {
  log_consq = log_backlog = log_makeq(0, BACKLOG_SIZE, 0);
  log_freeq = log_makeq(FREE_LOW_WATER, FREE_HIGH_WATER, MAX_LEVEL);
  log_intrq = log_makeq(0, BACKLOG_SIZE, MAX_LEVEL);
  log_recent = log_makeq(0, RECENT_SIZE, 0);
  // The backlog has to be a reader before the first printf below, or nothing would hold the
  // banner.
  log_update(&log_log[LOG_BACKLOG_MINOR], log_backlog, LogFlags::console, log_console);

  printf("\rKivra Release %s Version %s %u-bit\n", utsname.release, utsname.version, 32);
  printf("A multiprocessor kernel for SPARC.\n");
  printf("Provided as it is, without warranty.\n");
}

void log_enter() {
  // Only the owner can find its own thread here, so the test needs no lock; a nested call just
  // deepens the count.
  if (rw_owner(&log_rwlock) != curthread) rw_enter(&log_rwlock, RwMode::writer);
  log_rwlock_depth++;
}

void log_exit() {
  if (--log_rwlock_depth == 0) rw_exit(&log_rwlock);
}

// A null `q` detaches the reader. Its old queue stays in log_q until the end, because
// log_conswitch may still have to drain it.
void log_update(log_t* lp, queue_t* q, LogFlags flags, log_filter_t filter) {
  LogGuard guard;
  if (q != nullptr) lp->log_q = q;
  lp->log_wanted = filter;
  lp->log_flags = flags;
  lp->log_overflow = 0;

  // When the last console reader goes, log_consq still names its queue, and so the messages move back below.
  LogFlags active = LogFlags::console;
  // Counting down lets the lowest-numbered console reader have the last word on log_consq.
  for (int i = LOG_MINORS - 1; i >= LOG_FIRST_READER; i--) {
    active |= log_log[i].log_flags;
    if (has(log_log[i].log_flags, LogFlags::console)) log_consq = log_log[i].log_q;
  }
  log_active = active;

  log_t* backlog = &log_log[LOG_BACKLOG_MINOR];
  // A reader holding the console queue either takes over the backlog's messages or, once it has
  // lost the console flag, hands its unread ones back.
  if (lp != backlog && lp->log_q == log_consq) {
    if (has(flags, LogFlags::console)) {
      log_conswitch(backlog, lp);
    } else {
      log_conswitch(lp, backlog);
    }
  }
  lp->log_q = q;
}

// `size` counts the text's NUL.
mblk_t* log_makemsg(short mid, short sid, int8_t level, LogFlags flags, int pri, const char* text, size_t size,
                    bool on_intr) {
  mblk_t* mp = obtain_pair(size, on_intr);
  if (mp == nullptr) return nullptr;
  log_ctl_t& lc = control_of(mp);
  bzero(&lc, sizeof lc);  // its padding reaches the reader too
  lc.mid = mid;
  lc.sid = sid;
  lc.level = level;
  lc.flags = flags;
  lc.pri = pri;

  mblk_t* block = mp->b_cont;
  // A recycled block still has its old text, so writing restarts at the front.
  block->b_wptr = block->b_rptr;
  // `size` must be at least 1, or size - 1 wraps. For "hello" it is 6: five characters are copied
  // and the NUL makes six.
  block->append(text, strnlen(text, size - 1));
  *block->b_wptr++ = '\0';
  return mp;
}

void log_freemsg(mblk_t* mp) {
  const mblk_t* block = mp->b_cont;
  // Both tests matter: the text must be of ordinary size, and the space from b_rptr on must hold
  // any text that obtain_pair would put there.
  const bool reusable =
      block->length() <= LOG_MSGSIZE && block->b_datap->db_lim - block->b_rptr >= ssize_t{LOG_MSGSIZE};
  if (reusable && !has(log_freeq->q_flag, QF_FULL)) {
    putq(log_freeq, mp);
  } else {
    freemsg(mp);
  }
}

void log_sendmsg(mblk_t* mp) {
  log_ctl_t* lc = &control_of(mp);
  if (!has(lc->flags, log_active)) return log_freemsg(mp);
  if (panicstr != nullptr) {  // make room for the last words
    log_consq->q_hiwat = 2 * BACKLOG_SIZE;
    // Raising the limit does not clear a flag already set, and canput goes by the flag.
    log_consq->q_flag &= ~QF_FULL;
    lc->flags |= LogFlags::panicking;
  }
  const size_t header = header_length(text_of(mp));

  LogGuard guard;
  // Stamped under the lock, so that times and sequence numbers follow the order of the queues.
  lc->ltime = lbolt;
  lc->ttime = gethrestime_sec();
  const LogFlags classes = lc->flags & log_active;
  // Entry 0 absorbs the classes that the message lacks: an error for the console advances the
  // error and console entries, and trace falls on 0.
  for (const LogFlags one : {LogFlags::error, LogFlags::trace, LogFlags::console}) log_seq_no[raw(classes & one)]++;
  const bool distributed = distribute(mp, classes, header);

  if (has(classes, LogFlags::console) && is_from_kernel(lc)) {
    const bool nobody_else_will = !distributed || log_consq == log_backlog || panicstr != nullptr;
    if (nobody_else_will && !has(lc->flags, LogFlags::log_only)) console_printf("%s", text_of(mp) + header);
    if (!has(lc->flags, LogFlags::console_only)) keep_as_recent(mp, header);
  }
  log_freemsg(mp);
}

// The messages are stamped by log_sendmsg now, not with the time they were queued.
void log_flushq(queue_t* q) {
  while (mblk_t* mp = getq_noenab(q)) log_sendmsg(mp);
}

// Visits the queue farthest downstream first and works back to `q`, removing nothing: for q, A, B
// the order is B, A, q. `done` marks the last queue visited, and a null `q` visits nothing.
void log_for_each_message(queue_t* q, void (*visit)(const mblk_t* mp)) {
  for (const queue_t* done = nullptr; done != q;) {
    const queue_t* farthest = q;
    while (farthest->q_next != done) farthest = farthest->q_next;
    for (const mblk_t& mp : chain<&mblk_t::b_next>(farthest->q_first)) visit(&mp);
    done = farthest;
  }
}

void log_printq(queue_t* q) {
  log_for_each_message(q, [](const mblk_t* mp) {
    if (has(control_of(mp).flags, LogFlags::panicking)) return;  // printed when it was sent
    const char* text = text_of(mp);
    // Readers' copies no longer contain the placeholder, so the header is recognised by its "[ID "
    // and the "] " that closes it.
    const char* id = strstr(text, "[ID ");
    const char* header_end = id != nullptr ? strstr(id, "] ") : nullptr;
    console_printf("%s", header_end != nullptr ? header_end + strlen("] ") : text);
  });
}

bool log_console(log_t*, log_ctl_t* lc) {
  constexpr std::pair<LogFlags, Level> LEVELS[] = {
      {LogFlags::fatal, CRITICAL}, {LogFlags::error, ERROR}, {LogFlags::warning, WARNING},
      {LogFlags::note, NOTICE},    {LogFlags::trace, DEBUG},
  };
  // The first match wins, so a message flagged both fatal and error becomes CRITICAL; one with
  // none of these flags becomes INFO.
  for (const auto& [flag, level] : LEVELS) {
    if (has(lc->flags, flag)) return assign_level(lc, level);
  }
  return assign_level(lc, INFO);
}

bool log_error(log_t*, log_ctl_t* lc) { return assign_level(lc, ERROR); }

// Accepts a message that matches any entry of the reader's list; without a list, none. A negative
// module or sub-id matches everything, as does level -1. An entry with mid 5, sid -1 and level 3
// takes level 2 from module 5 but not level 4.
bool log_trace(log_t* lp, log_ctl_t* lc) {
  const mblk_t* wanted = lp->log_data;
  if (wanted == nullptr) return false;
  for (const trace_ids& ids : std::span{&wanted->as<trace_ids>(), wanted->length() / sizeof(trace_ids)}) {
    if ((ids.ti_level == -1 || ids.ti_level >= lc->level) && (ids.ti_mid < 0 || ids.ti_mid == lc->mid) &&
        (ids.ti_sid < 0 || ids.ti_sid == lc->sid)) {
      return assign_level(lc, DEBUG);
    }
  }
  return false;
}
