// The stream head: where a stream meets its vnode. The special-device and FIFO file systems call in from above,
// modules and drivers from below.
//
// sd_lock guards the head. It comes before sd_reflock, q_lock and pidlock, and is never held over putnext or
// pollwakeup. Of two mated heads the one at the higher address is locked first.
#pragma once

#include <abi/stropts.h>
#include <fs/poll.h>
#include <streams/queue.h>

struct ciputctrl_str;
struct kmap_cache;
struct pid;
struct sess;
struct passed_file;
struct strsig;
struct uio;
struct vnode;

enum class HeadFlags : uint32_t {
  SDF_IOCWAIT = 0x1,    // an ioctl is under way
  SDF_READWAIT = 0x2,   // a reader sleeps
  SDF_WRITEWAIT = 0x4,  // a writer sleeps
  SDF_PRIMSG = 0x8,     // the one MSGT_PCPROTO that a head accepts is queued
  SDF_HANGUP = 0x10,
  SDF_OPENING = 0x20,
  SDF_LINKED = 0x40,  // under a multiplexor
  SDF_ISTTY = 0x80,
  SDF_GETMSG = 0x100,  // a getmsg may yet put back what it has taken
  SDF_READERR = 0x400,
  SDF_WRITEERR = 0x800,
  SDF_READERR_ONCE = 0x1000,
  SDF_WRITEERR_ONCE = 0x2000,
  SDF_CLOSING = 0x4000,
  SDF_SENDREAD = 0x8000,    // tell the driver when a reader has to wait
  SDF_OLDNDELAY = 0x10000,  // a no-delay read of nothing returns 0, and writes ignore no-delay
  SDF_SENDZERO = 0x40000,   // for the file system: empty writes are sent
  SDF_TOSTOP = 0x80000,     // background writers are stopped
  SDF_ZCWRITE = 0x100000,
  SDF_PAGEFLIP = 0x200000,
  SDF_NOTMARK = 0x800000,
  SDF_DELIM = 0x1000000,
  SDF_ATMARK = 0x2000000,
  SDF_PLUMBING = 0x8000000,
  SDF_EOF = 0x10000000,
  SDF_REOPENFAIL = 0x20000000,
  SDF_MATE = 0x40000000,
  SDF_LINKS = 0x80000000,  // streams are linked under this one

  SDF_CHANGING = SDF_OPENING | SDF_CLOSING | SDF_PLUMBING,
  SDF_UNREADABLE = SDF_READERR | SDF_LINKED,
  SDF_UNWRITABLE = SDF_WRITEERR | SDF_LINKED | SDF_HANGUP,
  SDF_UNUSABLE = SDF_UNREADABLE | SDF_UNWRITABLE,
};
KIVRA_FLAG_SET(HeadFlags);
using enum HeadFlags;

enum class ReadPutOptions : uint32_t {
  SRO_POLLIN = 0x1,  // a poller waits for ordinary input
  SRO_SIGALLDATA = 0x2,
  SRO_CONSOLDATA = 0x4,
  SRO_IGNZEROLEN = 0x8,
};
KIVRA_FLAG_SET(ReadPutOptions);
using enum ReadPutOptions;

enum class WriteOptions : uint32_t { SWO_SIGPIPE = 0x1, SWO_RECHECKERR = 0x2 };
KIVRA_FLAG_SET(WriteOptions);
using enum WriteOptions;

enum class ReadOptions : uint32_t {
  SRD_MSGDISCARD = 0x1,
  SRD_MSGNODISCARD = 0x2,
  SRD_PROTDATA = 0x4,
  SRD_PROTDISCARD = 0x8,
  SRD_FLUSHPCPROT = 0x20,  // a flush keeps a queued MSGT_PCPROTO
};
KIVRA_FLAG_SET(ReadOptions);
using enum ReadOptions;

enum class StreamService : uint16_t {
  SSVC_WILL = 0x1,    // a writer will run the enabled queues itself
  SSVC_QUEUED = 0x2,  // a task will
};
KIVRA_FLAG_SET(StreamService);
using enum StreamService;

// Whose memory an ioctl's argument lies in, and how the ioctl waits.
enum class IoctlFlags : uint32_t {
  CPF_USER = 0x1,
  CPF_KERNEL = 0x2,
  CPF_NOSIG = 0x10,
  CPF_NOERROR = 0x20,    // goes on despite stream errors, and takes the turn of an ioctl that is stuck
  CPF_NO_RESULT = 0x40,  // ic_dp has no room for data that the reply may bring
};
KIVRA_FLAG_SET(IoctlFlags);
using enum IoctlFlags;

// For strsetrputhooks and strsetwputhooks.
enum class HookFlags : uint32_t {
  none = 0,
  consolidate_data = 0x1,
  signal_all_data = 0x2,
  ignore_empty = 0x4,
  sigpipe = 0x100,
  recheck_errors = 0x200,
};
KIVRA_FLAG_SET(HookFlags);

// Sees a message arrive, without sd_lock, and says whom to tell. Returns the messages to go on with, linked by b_next.
using msgfunc_t = mblk_t* (*)(vnode* vp, mblk_t* mp, HeadFlags* wakeups, StreamEvents* firstmsgsigs,
                              StreamEvents* allmsgsigs, PollEvents* pollwakeups);
// Supplies the error to report, under sd_lock.
using errfunc_t = int (*)(vnode* vp, bool ispeek, bool* clearerr);

struct stdata {
  queue_t* sd_wrq;
  mblk_t* sd_iocblk;  // the reply to the ioctl under way
  vnode* sd_vnode;
  const streamtab* sd_strtab;
  HeadFlags sd_flag;
  uint32_t sd_iocid;
  pid* sd_sidp;         // the session that it is the controlling terminal of
  pid* sd_pgidp;        // and that terminal's foreground group
  uint16_t sd_oc_cold;  // how deep the pairs without QF_HOTPLUMB reach
  uint16_t sd_wroff;    // room left before the data of each block written
  int sd_rerror;
  int sd_werror;
  int sd_pushcnt;
  StreamEvents sd_sigflags;  // all that sd_siglist asks for
  strsig* sd_siglist;
  pollhead sd_pollist;
  mblk_t* sd_mark;
  clock_t sd_closetime;  // milliseconds that close waits for output to drain
  kmutex_t sd_lock;
  kcondvar_t sd_monitor;     // for SDF_CHANGING, sd_iocblk and (with sd_reflock) sd_refcnt
  kcondvar_t sd_iocmonitor;  // for SDF_IOCWAIT
  ssize_t sd_qn_minpsz;      // the packet sizes of the queue below, stored under sd_wrq's q_lock
  ssize_t sd_qn_maxpsz;
  stdata_t* sd_mate;
  // Under passing_lock: the messages queued here that carry a file of a stream, and those, queued anywhere, that carry
  // a file of this one. sd_walk_next and sd_walked mark the streams that a look for a cycle of them has met.
  passed_file* sd_holding;
  uint32_t sd_carried;
  stdata_t* sd_walk_next;
  bool sd_walked;
  kthread_t* sd_freezer;
  kmutex_t sd_reflock;
  int sd_holds;        // under sd_reflock: the stream itself, and openers that wait for it
  int sd_refcnt;       // claims
  HeadFlags sd_wakeq;  // SDF_READWAIT, SDF_WRITEWAIT: wake-ups that found nobody asleep
  queue_t* sd_struiordq;
  queue_t* sd_struiowrq;
  uint8_t sd_struiodnak;  // synchronous reads in progress
  mblk_t* sd_struionak;   // ioctl requests to refuse when they are over
  caddr_t sd_t_audit_data;
  vnode* sd_vnfifo;  // held for the FIFO file system until close
  ssize_t sd_maxblk;
  kmap_cache* sd_kcp;
  ReadPutOptions sd_rput_opt;
  WriteOptions sd_wput_opt;
  ReadOptions sd_read_opt;
  msgfunc_t sd_rprotofunc;
  msgfunc_t sd_rmiscfunc;
  errfunc_t sd_rderrfunc;
  errfunc_t sd_wrerrfunc;
  ciputctrl_str* sd_ciputctrl;  // per-processor stand-ins for sd_reflock on the put path
  uint32_t sd_nciputctrl;       // their index mask
  int sd_anchor;                // this many modules can be popped only with privilege
  kmutex_t sd_qlock;            // guards the list of enabled queues, down to sd_qcv
  queue_t* sd_qhead;
  queue_t* sd_qtail;
  uintptr_t sd_servid;
  StreamService sd_svcflags;
  int16_t sd_nqueues;
  kcondvar_t sd_qcv;
  uint32_t sd_ftflags;
  ftflw** sd_ftflw_head;
};

// A MSGT_SETOPTS message: how a module configures the head.
enum class HeadOptions : uint32_t {
  none = 0,
  read_mode = 0x1,
  write_offset = 0x2,
  min_packet = 0x4,
  max_packet = 0x8,
  high_water = 0x10,
  low_water = 0x20,
  notify_reads = 0x40,
  no_notify_reads = 0x80,
  old_no_delay = 0x100,
  no_old_no_delay = 0x200,
  terminal = 0x400,
  not_terminal = 0x800,
  stop_writers = 0x1000,
  no_stop_writers = 0x2000,
  of_band = 0x4000,  // the water marks are so_band's
  delimited = 0x8000,
  not_delimited = 0x10000,
  error_mode = 0x40000,
  copy_mode = 0x80000,
  max_block = 0x100000,
};
KIVRA_FLAG_SET(HeadOptions);

enum class CopyMode : uint32_t { none = 0, map_writes = 0x1, copy_writes = 0x2, flip_reads = 0x4, copy_reads = 0x8 };
KIVRA_FLAG_SET(CopyMode);

struct stroptions {
  HeadOptions so_flags{};
  ReadMode so_readopt{};
  uint16_t so_wroff{};
  ssize_t so_minpsz{};
  ssize_t so_maxpsz{};
  size_t so_hiwat{};
  size_t so_lowat{};
  uint8_t so_band{};
  ErrorMode so_erropt{};
  ssize_t so_maxblk{};
  CopyMode so_copyopt{};
};

// For kernel callers of strpoll: count only messages that carry data; do not report errors.
constexpr PollEvents POLL_DATA_ONLY{0x200};
constexpr PollEvents POLL_NO_ERRORS{0x400};

// As a time limit in milliseconds: none.
constexpr clock_t WAIT_FOREVER = -1;

extern "C" {

// The platform's configuration.
extern int nstrpush;      // the most modules on one stream
extern ssize_t strmsgsz;  // the largest data part; 0 for no limit
extern ssize_t strctlsz;  // the largest control part

// Called from init_tbl, once system_taskq exists and devcnt is known.
void strinit();
void mp_strinit();
int mp_dr_strinit();

// For file systems. When autopush fails, stropen returns the error but leaves vp->v_stream open, to be closed.
// strclean belongs to every close of a descriptor, strclose to the last only.
int stropen(vnode* vp, dev_t* devp, FileFlags flag, StreamOpen sflag, cred* crp);
int strclose(vnode* vp, FileFlags flag, cred* crp);
void strclean(vnode* vp);
void str_cn_clean(vnode* vp);
int strread(vnode* vp, uio* uiop, cred* crp);
int strwrite(vnode* vp, uio* uiop, cred* crp);
int strioctl(vnode* vp, int cmd, intptr_t arg, FileFlags flag, IoctlFlags copyflag, cred* crp, int* rvalp);
int strpoll(stdata_t* stp, PollEvents events, bool anyyet, PollEvents* reventsp, pollhead** phpp);
// Joins two stream ends into a pipe, or with wrq2 null turns one back on itself.
int str_mate(queue_t* wrq1, queue_t* wrq2);
int str_unmate(queue_t* wrq1, queue_t* wrq2);

// Whole messages. *morep gets MORECTL and MOREDATA.
int strgetmsg(vnode* vp, strbuf* mctl, strbuf* mdata, uint8_t* prip, TransferFlags* flagsp, FileFlags fmode,
              int* morep);
int strputmsg(vnode* vp, strbuf* mctl, strbuf* mdata, uint8_t pri, TransferFlags flag, FileFlags fmode);
int kstrgetmsg(vnode* vp, mblk_t** mctlp, uio* uiop, uint8_t* prip, TransferFlags* flagsp, clock_t timeout_ms,
               int* morep);
// Always consumes mctl.
int kstrputmsg(vnode* vp, mblk_t* mctl, uio* uiop, ssize_t size, uint8_t pri, TransferFlags flag, FileFlags fmode);
// On failure the message stays the caller's.
int kstrwritemp(vnode* vp, mblk_t* mp, FileFlags fmode);

// Controlling terminals. strctty makes the stream the caller's, if it leads a session that may still get one.
void strctty(stdata_t* stp);
void stralloctty(sess* sp, stdata_t* stp);
void strfreectty(stdata_t* stp);

// For modules and drivers.
vnode* strq2vp(queue_t* q);  // held
queue_t* strvp2wq(vnode* vp);
void strpollwakeup(vnode* vp, PollEvents events);
void str_sendsig(vnode* vp, StreamEvents event, uint8_t band, int error);
void strsetrerror(vnode* vp, int error, bool persist, errfunc_t func);
void strsetwerror(vnode* vp, int error, bool persist, errfunc_t func);
void strseteof(vnode* vp, bool eof);
void strflushrq(vnode* vp, FlushScope scope);
void strsetrputhooks(vnode* vp, HookFlags flags, msgfunc_t protofunc, msgfunc_t miscfunc);
void strsetwputhooks(vnode* vp, HookFlags flags, clock_t closetime);
// 1 at the mark, 0 not, -1 when nothing was decided within a tenth of a second.
int strwaitmark(vnode* vp);
// Tells the head's synchronous writers (QF_SYNCWAIT), readers (QF_READWAIT) or writers that they can go on.
void strwakeq(queue_t* q, QueueFlags flag);

}  // extern "C"
