// What the parts of the STREAMS framework ask of each other. No module needs any of it.
//
// Lock order: sd_lock, sd_reflock, the head's put slots, perimeters (see <streams/perimeter.h>), q_lock, sd_qlock,
// service_queue.
#pragma once

#include <os/defer/taskq.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <streams/fifo_list.h>
#include <streams/head.h>
#include <streams/perimeter.h>

struct file;
struct sqlist;
using sqlist_t = sqlist;
enum class DriverFlags : uint32_t;

using MessageList = FifoList<mblk_t, &mblk_t::b_next>;

// The contents of a MSGT_PASSFP, which holds one reference to the file. A message that carries a file of a stream is
// in the sd_holding list of the stream it was sent to until it gives up its file or is thrown away.
struct passed_file {
  file* fp;
  uid_t uid;
  gid_t gid;
  passed_file* next_held;   // under passing_lock, as the list is
  passed_file** held_link;  // what points at it in the list; null while it is in none
};
static_assert(sizeof(passed_file) == 20);

// Gives the caller the message's reference to its file, to install or to close.
file* take_passed_reference(mblk_t* mp);
// Takes a message that is being thrown away out of the list of the stream it was sent to, which it holds open no
// longer: its file is closed soon, whatever becomes of that stream.
void forget_passed_file(mblk_t* mp);

// A pair is one object, so that each queue finds the other by address.
struct queinfo {
  queue_t qu_rqueue;
  queue_t qu_wqueue;
  syncq_t qu_syncq;  // the pair's own perimeter
};
using queinfo_t = queinfo;
static_assert(offsetof(queinfo_t, qu_wqueue) == sizeof(queue_t));

// The perimeter, inner or outer, that all instances of one driver or module share. It is never freed.
struct perdm {
  syncq_t* dm_sq;
  const streamtab* dm_str;
};
using perdm_t = perdm;

// Bufcalls, perimeter callbacks and signal registrations come from one cache, of records of this size.
constexpr size_t STREAM_EVENT_SIZE = 24;

extern "C" {

// Caches and tables.

extern kmem_cache_t* bufcall_cache;
extern kmem_cache_t* callbparams_cache;
extern kmem_cache_t* strsig_cache;
extern kmem_cache_t* linkinfo_cache;
extern kmem_cache_t* ciputctrl_cache;  // null on a machine too small for put slots
extern int n_ciputctrl;
extern perdm_t* perdev_syncq;  // by major number
extern perdm_t* permod_syncq;  // by module-switch index
extern kmutex_t strresources;  // guards the list of links and the counters of link and ioctl ids

stdata_t* shalloc(queue_t* q);
void shfree(stdata_t* stp);  // drops one of sd_holds
queue_t* allocq();           // the read queue of a new pair
void freeq(queue_t* rq);
qband_t* allocband();
void freeband(qband_t* qbp);
syncq_t* new_syncq();
void free_syncq(syncq_t* sq);
// Leaves the pair with nothing but its own perimeter.
void drop_perimeters(queue_t* rq);

void mux_init();
void zckstat_create();

// Messages.

void dblk_lastfree_desb(mblk_t* mp, dblk_t* dbp);
void runbufcalls();
[[noreturn]] void streams_bufcall_service();

// Queues.

void backenable_all(queue_t* q);
// Takes back the QF_FULL that too many parked messages caused.
void clr_qfull(queue_t* q);

// Perimeters. drain_syncq and sqfill_events are entered with sq_lock held and release it.

void drain_syncq(syncq_t* sq);
void sqfill_events(syncq_t* sq, queue_t* q, mblk_t* mp, writer_func_t func);
void qwriter_inner(queue_t* q, mblk_t* mp, writer_func_t func);
void qwriter_outer(queue_t* q, mblk_t* mp, writer_func_t func);
// Count the caller inside without asking.
void claimq(queue_t* q, bool open_close);
void releaseq(queue_t* q, bool open_close);

void outer_enter(syncq_t* outer, PerimeterFlags wait_for);
void outer_exit(syncq_t* outer);
void outer_insert(syncq_t* outer, syncq_t* sq);
void outer_remove(syncq_t* outer, syncq_t* sq);

// Closes the perimeter once at most `maxcnt` threads are inside.
constexpr int ANY_OCCUPANCY = -1;
void blocksq(syncq_t* sq, PerimeterFlags flags, int maxcnt);
void unblocksq(syncq_t* sq, PerimeterFlags flags, bool no_drain);
bool dropsq(syncq_t* sq, PerimeterFlags flags);  // like unblocksq, but only says whether to call emptysq
void emptysq(syncq_t* sq);
void strblock(queue_t* q);
void strunblock(queue_t* q);

void wait_syncq(syncq_t* sq);              // until nobody is inside
void wait_q_syncq(queue_t* q);             // until nothing is parked for q
int flush_syncq(syncq_t* sq, queue_t* q);  // for every queue, when q is null
// Hands what is parked for q to the next queue, and says how much that was. Both perimeters are locked. What has
// nowhere to go is added to `discards`.
int propagate_syncq(queue_t* q, MessageList discards);

// The plumbing lock: no putnext, claim or walk of the stream goes on while it is held. With a list, those perimeters
// are locked too, and the ones marked so are empty but for the open and close routines in `own_sq`.
void strlock(stdata_t* stp, sqlist_t* list, syncq_t* own_sq);
void strunlock(stdata_t* stp, sqlist_t* list);

constexpr int WHOLE_STREAM = -1;
sqlist_t* sqlist_alloc(stdata_t* stp, AllocFlags kmflags);  // room for the stream as it is now, and its mate
sqlist_t* sqlist_build(queue_t* q, stdata_t* stp, bool with_mate);
void sqlist_insert(sqlist_t* list, syncq_t* sq, bool mustdrain);
void sqlist_insertall(sqlist_t* list, queue_t* q, int depth);
void sqlist_free(sqlist_t* list);

// Services.

extern taskq_t* streams_taskq;
extern int streams_dispatch_fails;  // non-zero sends all work to the background threads, to exercise them

void streams_threads_init();
void queue_service(queue_t* q);
// A writer brackets its putnext with these, to run the services that it enables without a task.
void stream_willservice(stdata_t* stp);
void stream_runservice(stdata_t* stp);
extern queue_t* qhead;       // the global list of queues to serve, under service_queue
void sqenable(syncq_t* sq);  // sq_lock is held
void freebs_enqueue(mblk_t* mp, dblk_t* dbp);
void disable_svc(queue_t* rq);
void enable_svc(queue_t* rq);
void wait_svc(queue_t* rq);
void wait_sq_svc(syncq_t* sq);
void runqueues();
void queuerun();

// Plumbing.

int devflg_to_qflag(const streamtab* stab, DriverFlags devflag, QueueFlags* qflagp, SyncType* sqtypep);
// With `lock` the pair is part of a live stream.
void setq(queue_t* rq, const qinit* rinit, const qinit* winit, const streamtab* stab, perdm_t* dmp, QueueFlags qflag,
          SyncType sqtype, bool lock);
// Opens a driver (index: its major number) or a module in a new pair below the pair of the read queue qp.
int qattach(queue_t* qp, dev_t* devp, FileFlags oflag, StreamOpen sflag, bool is_module, int index, cred* crp,
            bool insert);
int qreopen(queue_t* qp, dev_t* devp, FileFlags flag, cred* crp);
void qdetach(queue_t* rq, bool call_close, FileFlags flag, cred* crp, bool is_remove);
void insertq(stdata_t* stp, queue_t* rq);
void removeq(queue_t* rq);
void set_qend(queue_t* q);
// Brings q_nfsrv and q_nbsrv up to date around a pair whose neighbours have changed.
void relink_services(queue_t* rq);
// Waits until neither the stream nor its mate is changing, and sets SDF_PLUMBING.
int strsyncplumb(stdata_t* stp, FileFlags flag, int cmd);
void strsetuio(stdata_t* stp);

// The head.

extern const qinit strdata;
extern const qinit stwdata;
extern const qinit fifo_strdata;
extern const qinit fifo_stwdata;

// The error, if any, that these bits of sd_flag stand for. sd_lock is held.
int strgeterr(stdata_t* stp, HeadFlags bits, bool ispeek);
// What the head takes for the largest packet when the queue below says `maxpsz`.
ssize_t head_max_packet(const stdata_t* stp, ssize_t maxpsz);
mblk_t* strrput_proto(vnode* vp, mblk_t* mp, HeadFlags* wakeups, StreamEvents* firstmsgsigs, StreamEvents* allmsgsigs,
                      PollEvents* pollwakeups);
mblk_t* strrput_misc(vnode* vp, mblk_t* mp, HeadFlags* wakeups, StreamEvents* firstmsgsigs, StreamEvents* allmsgsigs,
                     PollEvents* pollwakeups);

}  // extern "C"

inline queue_t* head_read_queue(const stdata_t* stp) { return stp->sd_wrq - 1; }
inline stdata_t* mate_of(const stdata_t* stp) { return has(stp->sd_flag, SDF_MATE) ? stp->sd_mate : nullptr; }
inline bool has_service(const queue_t* q) { return q->q_qinfo->qi_srvp != nullptr; }
inline bool may_not_wait(FileFlags mode) { return has(mode, FileFlags::no_delay | FileFlags::non_block); }

// The lock under which q_next may be read on the put path: strlock takes them all.
inline kmutex_t& put_lock(stdata_t* stp) {
  ciputctrl_t* slots = read_once(stp->sd_ciputctrl);
  if (slots == nullptr) return stp->sd_reflock;
  return slots[curcpu()->cpu_seqid & read_once(stp->sd_nciputctrl)].ciput_lck;
}

// stream_willservice and stream_runservice, inline for the stream head's writer, which sends every message between
// them. A run that finds nothing listed for the stream and nothing on the global list only clears the flag.
[[gnu::always_inline]] inline void stream_willservice_inline(stdata_t* stp) {
  MutexGuard guard{stp->sd_qlock};
  stp->sd_svcflags |= SSVC_WILL;
}

[[gnu::always_inline]] inline void stream_runservice_inline(stdata_t* stp) {
  bool listed;
  {
    MutexGuard guard{stp->sd_qlock};
    listed = stp->sd_qhead != nullptr;
    if (!listed) stp->sd_svcflags &= ~SSVC_WILL;
  }
  if (listed || read_once(qhead) != nullptr) [[unlikely]]
    stream_runservice(stp);
}

// canputnext, inline for the stream head's writer, which asks it before every message it sends.
[[gnu::always_inline]] inline bool canputnext_inline(queue_t* q) {
  {
    MutexGuard guard{put_lock(q->q_stream)};
    if (!has(q->q_next->q_nfsrv->q_flag, QF_FULL)) [[likely]]
      return true;
  }
  // A claim needs sd_reflock, which comes before the slot locks.
  return bcanputnext(q, 0);
}

// The put path, inline for the stream head's writer: its own frame then calls the next queue's put procedure (for a
// pipe, the other end's head, which wakes the reader), one register window higher than by way of putnext. A caller
// counts itself into the perimeter before it lets go of the stream's put lock, so that whoever changes the plumbing
// either keeps it from reading q_next or finds it inside.

// Counts the caller out of its processor's slot, and runs the perimeter's chores if there are any.
void put_leave_by_slot(syncq_t* sq, queue_t* q, ciputctrl_t* slot);

// Counts the caller in its processor's slot, if the perimeter has slots and nothing unusual is going on.
[[gnu::always_inline]] inline ciputctrl_t* put_enter_by_slot(syncq_t* sq) {
  ciputctrl_t* slots = read_once(sq->sq_ciputctrl);
  if (slots == nullptr) return nullptr;
  ciputctrl_t* slot = &slots[curcpu()->cpu_seqid & read_once(sq->sq_nciputctrl)];
  MutexGuard guard{slot->ciput_lck};
  if ((slot->ciput_cnt & CIPUT_FASTPUT) == 0 || has(read_once(sq->sq_flags), SQF_BUSY)) return nullptr;
  slot->ciput_cnt++;
  return slot;
}

// Hands mp to q's put procedure inside its perimeter, or parks it there. Releases `stream_lock`, if there is one, as
// soon as the caller is counted.
[[gnu::always_inline]] inline void put_deliver(queue_t* q, mblk_t* mp, kmutex_t* stream_lock) {
  ASSERT(mp->b_datap->db_ref > 0);
  syncq_t* sq = q->q_syncq;
  if (ciputctrl_t* slot = put_enter_by_slot(sq)) {
    if (stream_lock != nullptr) mutex_exit(stream_lock);
    q->q_qinfo->qi_putp(q, mp);
    return put_leave_by_slot(sq, q, slot);
  }

  mutex_enter(&sq->sq_lock);
  sq->sq_count++;
  const bool admitted = !has(sq->sq_flags, SQF_BUSY);
  if (admitted && !has(sq->sq_flags, SQF_CIPUT)) sq->sq_flags |= SQF_EXCL;
  mutex_exit(&sq->sq_lock);
  if (stream_lock != nullptr) mutex_exit(stream_lock);
  if (!admitted) return qfill_syncq(sq, q, mp);

  q->q_qinfo->qi_putp(q, mp);
  mutex_enter(&sq->sq_lock);
  finish_put(sq, q);  // lets go of sq_lock
}

// putnext. The put lock taken here is handed to put_deliver, which lets it go.
[[gnu::always_inline]] inline void putnext_inline(queue_t* q, mblk_t* mp) {
  kmutex_t* stream_lock = &put_lock(q->q_stream);
  mutex_enter(stream_lock);
  put_deliver(q->q_next, mp, stream_lock);
}

// Holds q_lock for a scope, unless the caller has frozen the stream and so holds it already.
class [[nodiscard]] QueueGuard : Immovable {
 public:
  [[gnu::always_inline]] explicit QueueGuard(queue_t* q) : QueueGuard{q, q->q_stream->sd_freezer != curthread} {}
  // For the routines whose callers may also have taken q_lock themselves.
  static QueueGuard unless_held(queue_t* q) { return QueueGuard{q, !mutex_owned(&q->q_lock)}; }
  [[gnu::always_inline]] ~QueueGuard() { unlock(); }

  [[gnu::always_inline]] void unlock() {
    if (lock_ != nullptr) mutex_exit(lock_);
    lock_ = nullptr;
  }

 private:
  [[gnu::always_inline]] QueueGuard(queue_t* q, bool take) : lock_{take ? &q->q_lock : nullptr} {
    if (take) mutex_enter(lock_);
  }

  kmutex_t* lock_;
};

// Messages to be thrown away once the locks under which they were gathered are free: declare it before the guards.
class Discards : Immovable {
 public:
  ~Discards() {
    while (mblk_t* mp = list().pop()) freemsg_flush(mp);
  }
  MessageList list() { return {head_, tail_}; }

 private:
  mblk_t* head_ = nullptr;
  mblk_t* tail_ = nullptr;
};

// Holds the sd_lock of a head and, if it has one, of its mate.
class [[nodiscard]] MatesGuard : Immovable {
 public:
  explicit MatesGuard(stdata_t* stp) : MatesGuard{stp, mate_of(stp)} {}
  MatesGuard(stdata_t* stp, stdata_t* mate) : self_{stp}, mate_{mate} { lock(); }
  ~MatesGuard() {
    mutex_exit(&self_->sd_lock);
    if (mate_ != nullptr) mutex_exit(&mate_->sd_lock);
  }

  // A head that is being opened, closed or plumbed, if there is one.
  stdata_t* changing() const {
    if (mate_ != nullptr && has(mate_->sd_flag, SDF_CHANGING)) return mate_;
    return has(self_->sd_flag, SDF_CHANGING) ? self_ : nullptr;
  }

  // Waits, with both locks free, for news of one of the two. False when a signal came.
  bool await(stdata_t* head, SignalMode signals);

 private:
  void lock();

  stdata_t* self_;
  stdata_t* mate_;
};
