// STREAMS queues: one direction of one module or driver in a stream. They come in pairs, the read queue first, and
// are chained by q_next, down the write side and up the read side.
//
// A queue keeps high-priority messages first, then the bands from the highest down, each in order of arrival.
// q_lock guards the messages, counts, bands and flags. q_next may be followed only inside a put procedure's
// putnext and canputnext, or under a claim (claimstr).
#pragma once

#include <fs/file_flags.h>
#include <kplt/mutex.h>
#include <os/sync/condvar.h>
#include <streams/message.h>

struct cred;
struct infod;
struct module_stat;
struct qband;
struct stdata;
struct struiod;
struct syncq;
using qband_t = qband;
using stdata_t = stdata;
using syncq_t = syncq;

enum class QueueFlags : uint32_t {
  QF_ENABLED = 0x1,    // the service procedure is scheduled
  QF_READWAIT = 0x2,   // the last reader found nothing, so the next putq schedules it
  QF_WRITEWAIT = 0x4,  // band 0 has refused a writer
  QF_FULL = 0x8,
  QF_READSIDE = 0x10,
  QF_INUSE = 0x20,
  QF_NOENABLE = 0x40,  // an ordinary putq does not schedule it
  QF_BACKENABLED = 0x100,
  QF_PAIRPERIM = 0x800,
  QF_QUEUEPERIM = 0x1000,
  QF_MODPERIM = 0x2000,
  QF_NOPERIM = 0x4000,
  QF_OUTERPERIM = 0x8000,
  QF_PERIMETER_KIND = 0xf800,
  QF_INSERVICE = 0x10000,
  QF_PROCSOFF = 0x20000,
  QF_END = 0x40000,       // q_next is null or runs the other way
  QF_SYNCWAIT = 0x80000,  // a synchronous writer waits for room
  QF_SYNCUIO = 0x100000,
  QF_DRIVER = 0x200000,
  QF_HOTPLUMB = 0x1000000,   // can be plumbed without emptying the perimeters above
  QF_OPENLINK = 0x4000000,   // q_next says where qprocson is to insert the pair
  QF_DETACHING = 0x8000000,  // being removed from the middle of its stream
};
KIVRA_FLAG_SET(QueueFlags);
using enum QueueFlags;

enum class BandFlags : uint32_t { QBF_FULL = 0x1, QBF_WRITEWAIT = 0x2, QBF_BACKENABLED = 0x4 };
KIVRA_FLAG_SET(BandFlags);
using enum BandFlags;

// A queue's standing with its perimeter.
enum class ParkFlags : uint32_t { none = 0, listed = 0x1, draining = 0x2 };
KIVRA_FLAG_SET(ParkFlags);

enum class StreamOpen : uint32_t { device = 0, module = 0x1, clone = 0x2, console = 0x4 };
KIVRA_FLAG_SET(StreamOpen);

// How a queue takes part in transfers straight to and from user memory.
enum class SyncUioType : int16_t { never = -1, transparent = 0, copy = 1, checksum = 2 };

enum class FlushScope : int { data = 0, all = 1 };

// As a packet or block size: no limit.
constexpr ssize_t ANY_SIZE = -1;
constexpr int MAX_BAND = 255;

struct module_info {
  uint16_t mi_idnum;
  const char* mi_idname;  // a module's must be its name in the module switch
  ssize_t mi_minpsz;
  ssize_t mi_maxpsz;
  size_t mi_hiwat;
  size_t mi_lowat;
};

// One side of a module. Open and close are taken from the read side.
struct qinit {
  void (*qi_putp)(queue_t* q, mblk_t* mp) = nullptr;
  void (*qi_srvp)(queue_t* q) = nullptr;
  int (*qi_qopen)(queue_t* rq, dev_t* devp, FileFlags oflag, StreamOpen sflag, cred* cr) = nullptr;
  int (*qi_qclose)(queue_t* rq, FileFlags flag, cred* cr) = nullptr;
  int (*qi_qadmin)() = nullptr;
  const module_info* qi_minfo = nullptr;
  module_stat* qi_mstat = nullptr;
  int (*qi_rwp)(queue_t* q, struiod* dp) = nullptr;
  int (*qi_infop)(queue_t* q, infod* idp) = nullptr;
  SyncUioType qi_struiot = SyncUioType::transparent;
};

struct streamtab {
  const qinit* st_rdinit = nullptr;
  const qinit* st_wrinit = nullptr;
  const qinit* st_muxrinit = nullptr;  // the lower side of a multiplexor
  const qinit* st_muxwinit = nullptr;
};

struct qband {
  qband_t* qb_next;
  size_t qb_count;
  mblk_t* qb_first;  // the band's stretch of the queue's list
  mblk_t* qb_last;
  size_t qb_hiwat;
  size_t qb_lowat;
  BandFlags qb_flag;
  size_t qb_mblkcnt;
};

struct queue {
  const qinit* q_qinfo;
  mblk_t* q_first;
  mblk_t* q_last;
  queue_t* q_next;
  queue_t* q_link;  // on a list of enabled queues
  void* q_ptr;      // the module's own
  size_t q_count;   // bytes of band 0 and of high priority
  QueueFlags q_flag;
  ssize_t q_minpsz;
  ssize_t q_maxpsz;
  size_t q_hiwat;
  size_t q_lowat;
  qband_t* q_bandp;  // band 1 first, without gaps
  kmutex_t q_lock;
  stdata_t* q_stream;
  syncq_t* q_syncq;
  uint8_t q_nband;
  kcondvar_t q_wait;  // for the service procedure to finish; at a stream head, for data or room
  kcondvar_t q_sync;
  queue_t* q_nfsrv;  // where flow control is tested: the first queue from here on with a service procedure
  queue_t* q_nbsrv;  // the nearest one before this
  uint16_t q_draining;
  SyncUioType q_struiot;
  uint32_t q_syncqmsgs;
  size_t q_mblkcnt;  // blocks, counted like q_count
  // Messages parked until the perimeter admits them. Its sq_lock guards these, q_draining and q_syncqmsgs.
  mblk_t* q_sqhead;
  mblk_t* q_sqtail;
  ParkFlags q_sqflags;
  size_t q_refcnt;
  queue_t* q_sqnext;
  queue_t* q_sqprev;
  clock_t q_sqtstamp;
  clock_t q_qtstamp;  // when it was last enabled
  pri_t q_spri;
};

enum qfields { QHIWAT, QLOWAT, QMAXPSZ, QMINPSZ, QCOUNT, QFIRST, QLAST, QFLAG, QSTRUIOT, QBAD };
using qfields_t = qfields;

inline bool is_read_side(const queue_t* q) { return has(q->q_flag, QF_READSIDE); }
inline queue_t* RD(queue_t* q) { return is_read_side(q) ? q : q - 1; }
inline queue_t* WR(queue_t* q) { return is_read_side(q) ? q + 1 : q; }
inline queue_t* OTHERQ(queue_t* q) { return is_read_side(q) ? q + 1 : q - 1; }
inline bool SAMESTR(const queue_t* q) { return !has(q->q_flag, QF_END); }
inline kmutex_t* QLOCK(queue_t* q) { return &q->q_lock; }
inline const char* module_name(const queue_t* q) { return q->q_qinfo->qi_minfo->mi_idname; }

// The queue that sends to q, if any.
inline queue_t* backq(queue_t* q) {
  queue_t* beyond = OTHERQ(q)->q_next;
  return beyond != nullptr ? OTHERQ(beyond) : nullptr;
}

extern "C" {

// The platform's: call q's (or the next queue's) put procedure inside its perimeter, now or as soon as it may run.
void put(queue_t* q, mblk_t* mp);
void putnext(queue_t* q, mblk_t* mp);
void qreply(queue_t* q, mblk_t* mp);

// These fail, leaving mp with the caller, only when a band record cannot be had or insq would break the order.
bool putq(queue_t* q, mblk_t* mp);
bool putbq(queue_t* q, mblk_t* mp);
bool insq(queue_t* q, mblk_t* emp, mblk_t* mp);

// The plain forms restart whoever waited for room.
mblk_t* getq(queue_t* q);
mblk_t* getq_noenab(queue_t* q);
void rmvq(queue_t* q, mblk_t* mp);
void rmvq_noenab(queue_t* q, mblk_t* mp);
int qsize(queue_t* q);

void flushq(queue_t* q, FlushScope scope);
void flushq_common(queue_t* q, FlushScope scope, bool keep_pcproto);
void flushband(queue_t* q, uint8_t band, FlushScope scope);

// A refusal is remembered: the nearest service procedure behind is enabled when there is room again.
bool canput(queue_t* q);
bool bcanput(queue_t* q, uint8_t band);
bool canputnext(queue_t* q);
bool bcanputnext(queue_t* q, uint8_t band);

constexpr int NO_BAND = -1;
void qbackenable(queue_t* q, uint8_t band);
void backenable(queue_t* q, int band);
void setqback(queue_t* q, uint8_t band);  // q_lock is held

void qenable(queue_t* q);
void qenable_locked(queue_t* q);
void noenable(queue_t* q);
void enableok(queue_t* q);

// Send a control message of no bytes, or of one. False when memory is short or the type carries data.
bool putctl(queue_t* q, MessageType type);
bool putnextctl(queue_t* q, MessageType type);
bool putctl1(queue_t* q, MessageType type, int param);
bool putnextctl1(queue_t* q, MessageType type, int param);
// The same, waiting for memory until a signal comes.
using waiting_allocator_t = mblk_t* (*)(size_t, BlockPriority, SignalMode, int*);
bool putctl_wait(queue_t* q, MessageType type);
bool putnextctl_wait(queue_t* q, MessageType type);
bool prn_putctl_wait(queue_t* q, MessageType type, waiting_allocator_t allocate);
bool prn_putnextctl_wait(queue_t* q, MessageType type, waiting_allocator_t allocate);

int strqget(queue_t* q, qfields_t what, uint8_t band, void* valp);
int strqset(queue_t* q, qfields_t what, uint8_t band, intptr_t val);

// An open routine links its pair into the stream when it is ready for messages; a close routine unlinks it.
void qprocson(queue_t* rq);
void qprocsoff(queue_t* rq);
bool qprocsareon(queue_t* rq);

// Keep the plumbing of q's stream from changing.
void claimstr(queue_t* q);
void releasestr(queue_t* q);

// Stop the stream and take every queue's lock. The routines above know, and do not lock for the freezer.
void freezestr(queue_t* q);
void unfreezestr(queue_t* q);

}  // extern "C"

class StreamClaim {
 public:
  explicit StreamClaim(queue_t* q) : queue_{q} { claimstr(q); }
  ~StreamClaim() { releasestr(queue_); }
  StreamClaim(const StreamClaim&) = delete;
  StreamClaim& operator=(const StreamClaim&) = delete;

 private:
  queue_t* queue_;
};
