// The message log: hands each kernel message to the readers of the log device that want it.
//
// A message is a block holding a log_ctl_t followed by a block holding its text.
#pragma once

#include <os/log/cmn_err.h>

struct msgb;
struct queue;

// The priority word of a message: a facility and a level.
constexpr int LOG_FACILITY_MASK = 0x3f8;
constexpr int LOG_FACILITY_SHIFT = 3;
constexpr int LOG_LEVEL_MASK = 0x7;

struct log_ctl {
  int16_t mid;
  int16_t sid;
  int8_t level;
  LogFlags flags;
  clock_t ltime;  // lbolt when sent
  int32_t ttime;  // time of day when sent
  int32_t seq_no;
  int32_t pri;
};
using log_ctl_t = log_ctl;
static_assert(sizeof(log_ctl_t) == 24 && offsetof(log_ctl_t, flags) == 6 && offsetof(log_ctl_t, ltime) == 8 &&
              offsetof(log_ctl_t, pri) == 20);

// What a trace reader asks for; a negative member matches anything.
struct trace_ids {
  int16_t ti_mid;
  int16_t ti_sid;
  int8_t ti_level;
};
static_assert(sizeof(trace_ids) == 6);

struct log;
using log_t = log;
using log_filter_t = bool (*)(log_t* lp, log_ctl_t* lc);  // may fill in the priority

// One minor device of the log. Changed between log_enter and log_exit.
struct log {
  queue* log_q;
  log_filter_t log_wanted;
  msgb* log_data;  // trace readers: an array of trace_ids
  LogFlags log_flags;
  int log_overflow;  // messages lost since the last one delivered
  bool log_inuse;
};

constexpr int LOG_BACKLOG_MINOR = 5;  // stands in for a console reader while there is none
constexpr int LOG_FIRST_READER = 6;
constexpr int LOG_MINORS = 22;
constexpr size_t LOG_MSGSIZE = 200;  // the longest text that an interrupt handler can log

extern "C" {

extern log_t log_log[LOG_MINORS];
extern LogFlags log_active;  // the classes that somebody reads; none until log_init
extern queue* log_consq;
extern queue* log_backlog;
extern queue* log_intrq;
extern queue* log_recent;

void log_init();
void log_enter();  // nests
void log_exit();
void log_update(log_t* lp, queue* q, LogFlags flags, log_filter_t filter);

msgb* log_makemsg(short mid, short sid, int8_t level, LogFlags flags, int pri, const char* text, size_t size,
                  bool on_intr);
void log_freemsg(msgb* mp);
void log_sendmsg(msgb* mp);
void log_flushq(queue* q);
void log_printq(queue* q);

// Visits, without a lock, the messages of q and of the queues beyond it: the farthest, which has the oldest, first.
void log_for_each_message(queue* q, void (*visit)(const msgb* mp));

bool log_console(log_t* lp, log_ctl_t* lc);
bool log_error(log_t* lp, log_ctl_t* lc);
bool log_trace(log_t* lp, log_ctl_t* lc);

}  // extern "C"
