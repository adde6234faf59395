// STREAMS as a user program sees it: the ioctl commands of the stream head, their records, and the flags of
// getmsg and putmsg.
#pragma once

#include <abi/flags.h>
#include <abi/types.h>

// The longest module name, without its terminator.
constexpr size_t MODULE_NAME_MAX = 8;

enum : int {
  I_NREAD = 0x5301,
  I_PUSH = 0x5302,
  I_POP = 0x5303,
  I_LOOK = 0x5304,
  I_FLUSH = 0x5305,
  I_SRDOPT = 0x5306,
  I_GRDOPT = 0x5307,
  I_STR = 0x5308,
  I_SETSIG = 0x5309,
  I_GETSIG = 0x530a,
  I_FIND = 0x530b,
  I_LINK = 0x530c,
  I_UNLINK = 0x530d,
  I_RECVFD = 0x530e,
  I_PEEK = 0x530f,
  I_FDINSERT = 0x5310,
  I_SENDFD = 0x5311,
  I_RECVFD16 = 0x5312,
  I_SWROPT = 0x5313,
  I_GWROPT = 0x5314,
  I_LIST = 0x5315,
  I_PLINK = 0x5316,
  I_PUNLINK = 0x5317,
  I_SETANCHOR = 0x5318,
  I_FLUSHBAND = 0x531c,
  I_CKBAND = 0x531d,
  I_GETBAND = 0x531e,
  I_ATMARK = 0x531f,
  I_SETCLTIME = 0x5320,
  I_GETCLTIME = 0x5321,
  I_CANPUT = 0x5322,
  I_SETERRMODE = 0x5323,
  I_GETERRMODE = 0x5324,
  I_SETSIGPID = 0x5325,
  I_GETSIGPID = 0x5326,
  I_PUSH_NOCTTY = 0x5327,
  I_FTRACE_RESERVED_A = 0x5328,
  I_FTRACE_ENABLE = 0x5329,
  I_FTRACE_DISABLE = 0x532a,
  I_FTRACE_ALLOFF = 0x532b,
  I_FTRACE_ALLON = 0x532c,
  I_FTRACE_RESERVED_B = 0x532d,
  I_LINKFD = 0x532e,
  I_INSERTMOD = 0x532f,
  I_REMOVEMOD = 0x5330,
};

// The argument of I_UNLINK and I_PUNLINK that names every link.
constexpr int MUXID_ALL = -1;

// What I_FLUSH takes, and the first byte of a flush message.
enum class FlushFlags : uint8_t {
  FLUSHR = 0x1,
  FLUSHW = 0x2,
  FLUSHRW = 0x3,
  FLUSH_ONE_BAND = 0x4,  // only the band in the message's second byte
};
KIVRA_FLAG_SET(FlushFlags);
using enum FlushFlags;

// I_SRDOPT and I_GRDOPT: one read mode and one protocol mode.
enum class ReadMode : uint32_t {
  RNORM = 0x0,  // a stream of bytes
  RMSGD = 0x1,  // a message at a time; what does not fit is discarded
  RMSGN = 0x2,  // a message at a time; what does not fit stays
  RPROTDAT = 0x4,
  RPROTDIS = 0x8,
  RPROTNORM = 0x10,
  RKEEP_PCPROTO = 0x20,  // modules only: a flush spares a queued high-priority message
};
KIVRA_FLAG_SET(ReadMode);
using enum ReadMode;

// I_SWROPT and I_GWROPT.
enum class WriteMode : uint32_t {
  SNDZERO = 0x1,
  SND_SIGPIPE = 0x2,
};
KIVRA_FLAG_SET(WriteMode);
using enum WriteMode;

// I_SETERRMODE and I_GETERRMODE: whether an error stays after it has been reported.
enum class ErrorMode : uint32_t {
  READ_ERROR_STAYS = 0x1,
  READ_ERROR_ONCE = 0x2,
  WRITE_ERROR_STAYS = 0x4,
  WRITE_ERROR_ONCE = 0x8,
};
KIVRA_FLAG_SET(ErrorMode);
using enum ErrorMode;

// What a process can ask to be signalled about.
enum class StreamEvents : uint32_t {
  S_INPUT = 0x01,
  S_HIPRI = 0x02,
  S_OUTPUT = 0x04,
  S_MSG = 0x08,
  S_ERROR = 0x10,
  S_HANGUP = 0x20,
  S_RDNORM = 0x40,
  S_RDBAND = 0x80,
  S_WRBAND = 0x100,
  S_BANDURG = 0x200,  // with S_RDBAND: SIGURG in place of SIGPOLL
};
KIVRA_FLAG_SET(StreamEvents);
using enum StreamEvents;

// The si_code of a queued SIGPOLL.
enum : int {
  SIGPOLL_INPUT = 1,
  SIGPOLL_OUTPUT = 2,
  SIGPOLL_MESSAGE = 3,
  SIGPOLL_ERROR = 4,
  SIGPOLL_HIGH_PRIORITY = 5,
  SIGPOLL_HANGUP = 6,
};

// The flags of getmsg, putmsg and their kin.
enum class TransferFlags : uint32_t {
  RS_HIPRI = 0x1,
  MSG_HIPRI = 0x1,
  MSG_ANY = 0x2,
  MSG_BAND = 0x4,
  MSG_XPG4 = 0x8,
  // For kstrgetmsg and kstrputmsg only.
  KMSG_PEEKERR = 0x10,  // look only: neither the message nor an error is consumed
  KMSG_DISCARDTAIL = 0x20,
  KMSG_NOSIG = 0x40,
  KMSG_IGNERR = 0x80,
  KMSG_NOERRCHECK = 0x100,
  KMSG_NOFLOW = 0x200,
  KMSG_NOMARK = 0x400,
};
KIVRA_FLAG_SET(TransferFlags);
using enum TransferFlags;

// Bits of getmsg's result.
constexpr int MORECTL = 0x1;
constexpr int MOREDATA = 0x2;

// The arguments of I_ATMARK.
constexpr int ANYMARK = 0x1;
constexpr int LASTMARK = 0x2;

struct strioctl_t {
  int ic_cmd;
  int ic_timout;  // seconds; -1 for no limit, 0 for the default
  int ic_len;
  char* ic_dp;
};

struct strbuf {
  int maxlen;  // room in buf; -1 when the part is not wanted
  int len;     // -1 when there is no such part
  char* buf;
};

struct strpeek {
  strbuf ctlbuf;
  strbuf databuf;
  TransferFlags flags;
};

struct strfdinsert {
  strbuf ctlbuf;
  strbuf databuf;
  TransferFlags flags;
  int fildes;
  int offset;
};

struct strrecvfd {
  int fd;
  uid_t uid;
  gid_t gid;
  char fill[8];
};

struct o_strrecvfd {
  int fd;
  uint16_t uid;
  uint16_t gid;
  char fill[8];
};

struct str_mlist {
  char l_name[MODULE_NAME_MAX + 1];
};

struct str_list {
  int sl_nmods;
  str_mlist* sl_modlist;
};

struct bandinfo {
  uint8_t bi_pri;
  int bi_flag;  // FlushFlags
};

struct strsigset {
  pid_t ss_pid;  // a process, a negated process group, or 0 for the caller
  StreamEvents ss_events;
};

struct strmodconf {
  int pos;  // how many modules lie above it
  const char* mod_name;
};

static_assert(sizeof(strioctl_t) == 16 && sizeof(strbuf) == 12 && sizeof(strpeek) == 28);
static_assert(sizeof(strfdinsert) == 36 && offsetof(strfdinsert, fildes) == 28);
static_assert(sizeof(strrecvfd) == 20 && sizeof(o_strrecvfd) == 16);
static_assert(sizeof(str_mlist) == 9 && sizeof(str_list) == 8);
static_assert(sizeof(bandinfo) == 8 && offsetof(bandinfo, bi_flag) == 4);
static_assert(sizeof(strsigset) == 8 && sizeof(strmodconf) == 8);

// Autopush: the modules that are pushed when a device is first opened, as the administrative driver takes them.

constexpr int AUTOPUSH_SET = 0x4411;
constexpr int AUTOPUSH_GET = 0x4412;
constexpr size_t AUTOPUSH_MAX = 8;

enum class AutopushScope : uint32_t { none = 0, one_minor = 1, minor_range = 2, all_minors = 3 };

struct apcommon {
  AutopushScope apc_cmd;
  major_t apc_major;
  minor_t apc_minor;
  minor_t apc_lastminor;
  uint32_t apc_npush;
};

struct apdata {
  uint32_t apd_anchor;  // the count of pushed modules at which the anchor is set; 0 for none
};

struct strapush {
  apcommon sap_common;
  char sap_list[AUTOPUSH_MAX][MODULE_NAME_MAX + 1];
  apdata sap_data;
};
static_assert(sizeof(strapush) == 96 && offsetof(strapush, sap_list) == 20 && offsetof(strapush, sap_data) == 92);
