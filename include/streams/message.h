// STREAMS messages. A message is a chain of message blocks; each looks into the buffer of a data block, and several
// may share one. A message belongs to one thread at a time, so only a data block's reference count is atomic.
//
// Nothing here sleeps unless it says so, and whatever returns a block returns null when memory is short.
#pragma once

#include <os/mem/alloc_flags.h>
#include <os/types.h>

struct bcache;
struct datab;
struct ftflw;
struct fthdr;
struct msgb;
struct queue;
using bcache_t = bcache;
using dblk_t = datab;
using fthdr_t = fthdr;
using mblk_t = msgb;
using queue_t = queue;

enum class MessageType : uint8_t {
  MSGT_DATA = 0x00,
  MSGT_PROTO = 0x01,
  MSGT_MULTIDATA = 0x02,
  MSGT_BREAK = 0x08,
  MSGT_PASSFP = 0x09,  // a passed_file
  MSGT_SIG = 0x0b,
  MSGT_DELAY = 0x0c,
  MSGT_CTL = 0x0d,
  MSGT_IOCTL = 0x0e,
  MSGT_SETOPTS = 0x10,
  // From here up a message overtakes all ordinary ones and knows neither bands nor flow control.
  MSGT_PRIORITY_MIN = 0x80,
  MSGT_IOCACK = 0x81,
  MSGT_IOCNAK = 0x82,
  MSGT_PCPROTO = 0x83,
  MSGT_PCSIG = 0x84,
  MSGT_READ = 0x85,
  MSGT_FLUSH = 0x86,
  MSGT_STOP = 0x87,
  MSGT_START = 0x88,
  MSGT_HANGUP = 0x89,
  MSGT_ERROR = 0x8a,
  MSGT_COPYIN = 0x8b,
  MSGT_COPYOUT = 0x8c,
  MSGT_IOCDATA = 0x8d,
  MSGT_STOPI = 0x8f,
  MSGT_STARTI = 0x90,
  MSGT_UNHANGUP = 0x92,
};
using enum MessageType;

enum class MessageFlags : uint16_t {
  MSGF_MARK = 0x01,
  MSGF_NOLOOP = 0x02,       // a flush that has been turned around once
  MSGF_DELIM = 0x04,        // ends a delimited write
  MSGF_NOGET = 0x08,        // getq passes it over
  MSGF_MARKNEXT = 0x10,     // the byte after this message is the mark
  MSGF_NOTMARKNEXT = 0x20,  // ... is known not to be
};
KIVRA_FLAG_SET(MessageFlags);
using enum MessageFlags;

enum class DataFlags : uint8_t {
  DBF_REFMIN = 0x01,  // the count starts at 2, so that nobody thinks the buffer theirs to change
};
KIVRA_FLAG_SET(DataFlags);
using enum DataFlags;

// How far a synchronous transfer has come with a data block.
enum class SyncUioFlags : uint8_t {
  STRUIOF_SPEC = 0x01,       // the window is set up
  STRUIOF_DONE = 0x02,       // and has been copied
  STRUIOF_IP = 0x04,         // a checksum is under way
  STRUIOF_FLIPPABLE = 0x08,  // the buffer's pages may be exchanged with the reader's
  STRUIOF_INHERITED = 0x10,  // a copy of a multidata message gets the window too
};
KIVRA_FLAG_SET(SyncUioFlags);
using enum SyncUioFlags;

// How urgent an allocation is. The allocator heeds only the request to trace.
enum class BlockPriority : uint32_t { low = 1, medium = 2, high = 3, traced = 0x4 };
KIVRA_FLAG_SET(BlockPriority);

// Whether a signal ends a wait.
enum class SignalMode : uint32_t { interruptible = 0, uninterruptible = 0x10 };

struct free_rtn {
  void (*free_func)(void*);
  void* free_arg;
};
using frtn_t = free_rtn;

using dblk_free_t = void (*)(mblk_t*, dblk_t*);

struct datab {
  frtn_t* db_frtnp;  // releases a buffer that the caller supplied
  uint8_t* db_base;
  uint8_t* db_lim;
  uint8_t db_ref;
  MessageType db_type;
  DataFlags db_flags;
  SyncUioFlags db_struioflag;
  void* db_cache;           // the kmem cache or bcache_t it returns to
  mblk_t* db_mblk;          // the message block that is cached with it
  dblk_free_t db_free;      // db_lastfree until the block is first shared
  dblk_free_t db_lastfree;  // what the last reference does
  void* db_pad;
  uint8_t* db_struiobase;  // the window of a synchronous transfer, and its progress
  uint8_t* db_struiolim;
  uint8_t* db_struioptr;
  union {
    uint64_t enforce_alignment;
    uint8_t data[8];
    uint16_t u16;  // the running checksum
  } db_struioun;
  fthdr_t* db_fthdr;  // null unless the block is traced
  ftflw*** db_ftflw;  // private per-processor flow tables, or null
  uid_t db_uid;       // who wrote the data, or NO_DATA_OWNER
  projid_t db_projid;

  size_t capacity() const { return db_lim - db_base; }
};
static_assert(sizeof(dblk_t) == 72);

constexpr int NO_DATA_OWNER = -1;

struct msgb {
  mblk_t* b_next;  // neighbours on a queue
  mblk_t* b_prev;
  mblk_t* b_cont;   // next block of this message
  uint8_t* b_rptr;  // first unread byte
  uint8_t* b_wptr;  // first unwritten byte
  dblk_t* b_datap;
  uint8_t b_band;
  uint8_t b_ftflag;
  MessageFlags b_flag;
  queue_t* b_queue;  // whom a perimeter's event is for

  size_t length() const { return b_wptr - b_rptr; }
  MessageType type() const { return b_datap->db_type; }
  void set_type(MessageType to) { b_datap->db_type = to; }
  bool high_priority() const { return type() >= MSGT_PRIORITY_MIN; }

  // The record that the block starts with.
  template <typename T>
  T& as() const {
    return *static_cast<T*>(static_cast<void*>(b_rptr));
  }

  // The caller knows that there is room.
  void append(const void* bytes, size_t count) {
    memcpy(b_wptr, bytes, count);
    b_wptr += count;
  }
};
static_assert(sizeof(mblk_t) == 32);

using bufcall_id_t = uint32_t;

extern "C" {

extern frtn_t frnop;  // for a buffer that needs no releasing
extern uint32_t allocb_tryhard_fails;

// Called by kmem_init, before the log is set up.
void streams_msg_init();

mblk_t* allocb(size_t size, BlockPriority pri = BlockPriority::medium);
// Sleeps for memory. Only an interruptible wait can fail, and then *error says why.
mblk_t* allocb_wait(size_t size, BlockPriority pri, SignalMode signals, int* error);
// Tries the neighbouring size classes too.
mblk_t* allocb_tryhard(size_t size);
mblk_t* allocb_oversize(size_t size, AllocFlags kmflags, bool trace);
// An unshared block of at least `size` bytes in place of mp's first. On failure mp is untouched.
mblk_t* reallocb(mblk_t* mp, size_t size, bool copy);
bool testb(size_t size, BlockPriority pri);

// Wrap a caller's buffer. Its free routine runs later in a task, or for the "d" forms in the thread that frees the
// block. The "a" forms look shared from the start.
mblk_t* esballoc(uint8_t* base, size_t size, BlockPriority pri, frtn_t* frp);
mblk_t* desballoc(uint8_t* base, size_t size, BlockPriority pri, frtn_t* frp);
mblk_t* esballoca(uint8_t* base, size_t size, BlockPriority pri, frtn_t* frp);
mblk_t* desballoca(uint8_t* base, size_t size, BlockPriority pri, frtn_t* frp);

// A private cache of equal buffers. Destruction waits for the last block to come back.
bcache_t* bcache_create(const char* name, size_t size, size_t align);
mblk_t* bcache_allocb(bcache_t* bcp, BlockPriority pri);
void bcache_destroy(bcache_t* bcp);

void freeb(mblk_t* mp);
void freemsg(mblk_t* mp);
// Like freemsg, for a message that nobody will read: a file that it carries is closed.
void freemsg_flush(mblk_t* mp);

mblk_t* dupb(mblk_t* mp);
mblk_t* dupmsg(mblk_t* mp);
mblk_t* copyb(mblk_t* mp);
mblk_t* copymsg(mblk_t* mp);

void linkb(mblk_t* mp, mblk_t* bp);
mblk_t* unlinkb(mblk_t* mp);
// The message without bp, or the all-ones pointer when bp is no part of it.
mblk_t* rmvb(mblk_t* mp, mblk_t* bp);

// These three work on the leading blocks that have mp's type. A length of PULL_UP_ALL means all of their bytes.
constexpr ssize_t PULL_UP_ALL = -1;
bool pullupmsg(mblk_t* mp, ssize_t len);
mblk_t* msgpullup(mblk_t* mp, ssize_t len);
bool adjmsg(mblk_t* mp, ssize_t len);  // trims the front, or for a negative length the back

size_t msgsize(const mblk_t* mp);   // of every block
size_t msgdsize(const mblk_t* mp);  // of the data blocks
size_t xmsgsize(const mblk_t* mp);  // of the leading blocks that have mp's type
bool msghasdata(const mblk_t* mp);
// Copies the whole message into `buffer` and frees it.
void mcopymsg(mblk_t* mp, void* buffer);

// Call func(arg) when `size` bytes may be available. The id is 0 on failure.
bufcall_id_t bufcall(size_t size, BlockPriority pri, void (*func)(void*), void* arg);
bufcall_id_t esbbcall(BlockPriority pri, void (*func)(void*), void* arg);
// Afterwards the callback is neither pending nor, unless it is the caller, running.
void unbufcall(bufcall_id_t id);
// Sleeps until `size` bytes may be available: 0, EINTR or ENOSR.
int strwaitbuf(size_t size, BlockPriority pri);

}  // extern "C"

constexpr bool datamsg(MessageType type) {
  return type == MSGT_DATA || type == MSGT_PROTO || type == MSGT_PCPROTO || type == MSGT_DELAY;
}

// Gives `to` the credential and project tags of `from`.
inline void copy_data_owner(const mblk_t* from, mblk_t* to) {
  to->b_datap->db_uid = from->b_datap->db_uid;
  to->b_datap->db_projid = from->b_datap->db_projid;
}
