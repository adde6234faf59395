// What the files of the stream head share.
#pragma once

#include <fs/vnode.h>
#include <kplt/time.h>
#include <os/proc/cred.h>
#include <os/sync/cv_inline.h>
#include <os/time/clock.h>
#include <streams/framework.h>
#include <streams/ioctl.h>

// One process's, or one group's, wish to be signalled.
struct strsig {
  pid* ss_pidp;  // held
  pid_t ss_pid;  // negated for a group
  StreamEvents ss_events;
  strsig* ss_next;
};
using strsig_t = strsig;
static_assert(sizeof(strsig_t) <= STREAM_EVENT_SIZE);

// What a process wants of its controlling terminal.
enum jcaccess { JC_UNDECIDED = -1, JCREAD, JCWRITE, JCSETP, JCGETP };

enum class SleepFlags : uint32_t {
  WAITF_WRITE = 0x1,
  WAITF_READ = 0x2,
  WAITF_NOINTR = 0x4,  // giving up is no error: something has been transferred
  WAITF_GET = 0x8,     // like WAITF_READ, without telling the driver
  WAITF_NOSIG = 0x10,
  WAITF_LINKONLY = 0x20,  // heed no error but being linked
  WAITF_PEEK = 0x40,      // leave errors set
  WAITF_NOERRCHECK = 0x80,
};
KIVRA_FLAG_SET(SleepFlags);
using enum SleepFlags;

enum class PutFlags : uint32_t {
  PUTF_SYNCUIO = 0x8,    // leave the copying to the synchronous queue
  PUTF_ZEROCOPY = 0x10,  // map the writer's pages
  PUTF_WHOLE = 0x20,     // all of the data or none
  PUTF_NOFLOW = 0x200,   // neither test flow control nor run services
};
KIVRA_FLAG_SET(PutFlags);
using enum PutFlags;

constexpr FileFlags DATA_MODEL{0x0ff00000};  // the bits that say how wide the caller's words are
constexpr MessageFlags MARK_FLAGS = MSGF_MARK | MSGF_MARKNEXT | MSGF_NOTMARKNEXT;
constexpr PollEvents POLL_NORMAL_INPUT = PollEvents::input | PollEvents::normal_input;
constexpr PollEvents POLL_BAND_INPUT = PollEvents::input | PollEvents::band_input;

// In sd_iocblk: the last ioctl has had its reply.
inline mblk_t* reply_consumed() { return reinterpret_cast<mblk_t*>(~uintptr_t{0}); }

// What a reader remembers of a message that it has taken off the queue, so as to put back what it leaves.
struct Taken {
  Taken(stdata_t* stp, const mblk_t* mp, HeadFlags flags_before)
      : type{mp->type()},
        band{mp->b_band},
        marks{mp->b_flag & MARK_FLAGS},
        is_the_mark{any(marks) && mp == stp->sd_mark},
        delimited{has(stp->sd_flag, SDF_DELIM) && has(mp->b_flag, MSGF_DELIM)},
        was_at_mark{has(flags_before, SDF_ATMARK)} {}

  bool high_priority() const { return type >= MSGT_PRIORITY_MIN; }

  MessageType type;
  uint8_t band;
  MessageFlags marks;
  bool is_the_mark;
  bool delimited;
  bool was_at_mark;
};

// One call of strioctl.
struct IoctlCall {
  vnode_t* vp;
  stdata_t* stp;
  int cmd;
  intptr_t arg;
  FileFlags flag;
  IoctlFlags copyflag;
  cred* crp;
  int* rvalp;

  // The record that arg points to.
  template <typename T>
  int read(T& record) const;
  template <typename T>
  int write(const T& record) const;

  int answer(int value) const {
    *rvalp = value;
    return 0;
  }
  uio_seg space() const { return has(copyflag, CPF_USER) ? UIO_USERSPACE : UIO_SYSSPACE; }
  bool hung_up() const { return has(stp->sd_flag, SDF_HANGUP); }
};

extern "C" {

extern const module_info strm_info;
extern const module_info stwm_info;

// Waiting. strwaitq is entered and left with sd_lock held; *done says that the caller should give up.
int strwaitq(stdata_t* stp, SleepFlags flag, ssize_t count, FileFlags fmode, clock_t timeout_ms, bool* done);
clock_t str_cv_wait(kcondvar_t* cv, kmutex_t* mp, clock_t timeout_ms, SignalMode signals);
int straccess(stdata_t* stp, jcaccess mode);

// Reading. Only strrput and struiocopyout are called without sd_lock, and strget may drop it meanwhile.
void strrput(queue_t* q, mblk_t* mp);
void strrput_nondata(queue_t* q, mblk_t* mp);
mblk_t* strget(stdata_t* stp, queue_t* q, uio_t* uiop, bool first, int* errorp);
mblk_t* struiocopyout(stdata_t* stp, mblk_t* mp, uio_t* uiop, int* errorp);
void putback(stdata_t* stp, queue_t* q, mblk_t* mp, uint8_t band);

// Writing. strput consumes mctl, and says EAGAIN for flow control and ENOMEM for want of buffers.
void strwsrv(queue_t* q);
int strput(stdata_t* stp, mblk_t* mctl, uio_t* uiop, ssize_t* iosize, MessageFlags b_flag, uint8_t pri, PutFlags flags);
int strmakectl(const strbuf* mctl, TransferFlags flag, FileFlags fflag, IoctlFlags copyflag, mblk_t** mpp);
int strmakedata(ssize_t* iosize, uio_t* uiop, stdata_t* stp, PutFlags flags, mblk_t** mpp);
int strmakemsg(const strbuf* mctl, ssize_t* iosize, uio_t* uiop, stdata_t* stp, TransferFlags flag, mblk_t** mpp);
// Maps what it can of `iosize` bytes as the message *mpp, and returns how many are left.
ssize_t struiomapin(stdata_t* stp, uio_t* uiop, ssize_t iosize, mblk_t** mpp);
void kmap_cache_free(kmap_cache* kcp);

// Signals. strsendsig and strsignal_nolock are called with sd_lock held.
void strsendsig(strsig_t* siglist, StreamEvents event, uint8_t band, int error);
void strsignal(stdata_t* stp, int sig, uint8_t band);
void strsignal_nolock(stdata_t* stp, int sig, uint8_t band);
void strcleanall(vnode_t* vp);

// Ioctls.
int strcopyin(const void* from, void* to, size_t len, IoctlFlags copyflag);
int strcopyout(const void* from, void* to, size_t len, IoctlFlags copyflag);
// The record has one layout, whatever the caller's data model.
int strcopyin_strioctl(const void* from, strioctl_t* to, FileFlags flag, IoctlFlags copyflag);
int strcopyout_strioctl(const strioctl_t* from, void* to, FileFlags flag, IoctlFlags copyflag);
// Sends an ioctl down and waits for its outcome. An ic_len of -1 makes it transparent. Consumes ebp, which if given
// goes before the data.
int strdoioctl(stdata_t* stp, strioctl_t* strioc, mblk_t* ebp, FileFlags flag, IoctlFlags copyflag, cred* crp,
               int* rvalp);
jcaccess job_control_type(int cmd);
int do_sendfp(stdata_t* stp, file* fp, cred* crp);

}  // extern "C"

template <typename T>
int IoctlCall::read(T& record) const {
  return strcopyin(reinterpret_cast<const void*>(arg), &record, sizeof record, copyflag);
}

template <typename T>
int IoctlCall::write(const T& record) const {
  return strcopyout(&record, reinterpret_cast<void*>(arg), sizeof record, copyflag);
}

// The commands that have files of their own.
int ioctl_push(const IoctlCall& call);
int ioctl_pop(const IoctlCall& call);
int ioctl_insert(const IoctlCall& call);
int ioctl_remove(const IoctlCall& call);
int ioctl_look(const IoctlCall& call);
int ioctl_find(const IoctlCall& call);
int ioctl_list(const IoctlCall& call);
int ioctl_set_signals(const IoctlCall& call);
int ioctl_get_signals(const IoctlCall& call);
int ioctl_send_file(const IoctlCall& call);
int ioctl_receive_file(const IoctlCall& call);
int ioctl_insert_file(const IoctlCall& call);
int ioctl_peek(const IoctlCall& call);
int ioctl_count_messages(const IoctlCall& call);
int ioctl_count_bytes(const IoctlCall& call, bool copy_out);
int ioctl_check_band(const IoctlCall& call);
int ioctl_get_band(const IoctlCall& call);
int ioctl_at_mark(const IoctlCall& call);
// The terminal commands that the head serves, and everything that it does not.
int ioctl_terminal_or_downstream(const IoctlCall& call);
// The rights that a command needs on its way to the driver, by whichever route.
int check_terminal_command(const IoctlCall& call, int cmd);

// Without sd_lock.

// Opens a held module on top of the stream, or below the pair of `above`. The caller owns the plumbing; on failure
// the hold is released.
int attach_module(stdata_t* stp, queue_t* above, int index, dev_t dev, cred* crp);
void detach_module(queue_t* rq, FileFlags flag, cred* crp, bool is_remove);
void end_plumbing(stdata_t* stp);
// Stops the head's own queues and empties them.
void retire_head_queues(stdata_t* stp);
// Sends a reply back down, or frees it when nothing lies below.
void reply_or_free(queue_t* q, mblk_t* mp);
// Turns a copy request into the answer that it has failed.
void refuse_copy(mblk_t* mp);
// Sends a flush of the write side back, once, or frees it.
void turn_flush_around(queue_t* q, mblk_t* mp);
void tag_with_caller(mblk_t* mp, const cred* crp);

// With sd_lock.

void refresh_packet_sizes(stdata_t* stp);
void set_read_mode(stdata_t* stp, ReadMode mode);
void set_error_mode(stdata_t* stp, ErrorMode mode);
// Makes the head's flags agree with its read queue after a flush.
void note_flush(stdata_t* stp);
// Tells every sleeper, poller and registered process of an error. Drops the lock meanwhile.
void announce_error(stdata_t* stp, int error);
// Posts input events, the ordinary ones only if a poller waits for them. Drops the lock meanwhile. The test is inline:
// every message that comes up makes it, and rarely finds a poller.
void post_input_events(stdata_t* stp, PollEvents events);
inline void post_input(stdata_t* stp, PollEvents events) {
  if (!any(events) || (events == POLL_NORMAL_INPUT && !has(stp->sd_rput_opt, SRO_POLLIN))) return;
  post_input_events(stp, events);
}

void put_back_rest(stdata_t* stp, mblk_t* rest, const Taken& taken);

// Acts on the signal messages that have come to the front of the read queue. Drops the lock meanwhile. The test is
// inline: every read makes it, and rarely finds one.
void deliver_signal_messages(stdata_t* stp);
inline void deliver_queued_signals(stdata_t* stp) {
  const mblk_t* first = head_read_queue(stp)->q_first;
  if (first != nullptr && first->type() == MSGT_SIG) deliver_signal_messages(stp);
}

// msghasdata, with the common answer inline: a message that begins with data.
inline bool has_data(const mblk_t* mp) { return (mp->type() == MSGT_DATA && mp->length() > 0) || msghasdata(mp); }

// qbackenable, for the head's read queue, with its common answer inline: a reader rarely has a writer to restart. The
// flags are read without q_lock, as qbackenable reads them, and for the same reason.
inline void backenable_head(queue_t* q, uint8_t band) {
  if (band == 0 && !has(read_once(q->q_flag), QF_WRITEWAIT | QF_SYNCWAIT)) return;
  qbackenable(q, band);
}
// Waits until the band can take a message, or *done. Drops the lock meanwhile.
int wait_for_room(stdata_t* stp, uint8_t band, SleepFlags flag, FileFlags fmode, bool* done);

template <typename Options>
void set_option(Options& options, Options bits, bool on) {
  options = on ? options | bits : options & ~bits;
}

inline void set_flags(stdata_t* stp, HeadFlags bits, bool on) { set_option(stp->sd_flag, bits, on); }

// Moves the head's idea of the mark past a message that has been read to its end.
inline void pass_marks(stdata_t* stp, const Taken& taken) {
  if (any(taken.marks)) {
    set_flags(stp, SDF_ATMARK, has(taken.marks, MSGF_MARKNEXT));
    set_flags(stp, SDF_NOTMARK, (taken.marks & (MSGF_MARKNEXT | MSGF_NOTMARKNEXT)) == MSGF_NOTMARKNEXT);
  } else if (taken.was_at_mark) {
    stp->sd_flag &= ~SDF_ATMARK;
  }
}

// `which` is SDF_READWAIT or SDF_WRITEWAIT. Returns whether anyone slept.
inline bool wake_sleepers(stdata_t* stp, HeadFlags which) {
  if (!has(stp->sd_flag, which)) return false;
  stp->sd_flag &= ~which;
  cv_broadcast(which == SDF_READWAIT ? &head_read_queue(stp)->q_wait : &stp->sd_wrq->q_wait);
  return true;
}

// wake_sleepers for the readers, inline, and so is the broadcast, so that a writer waking the reader of a pipe holds
// one register window fewer at the deepest point of its way.
[[gnu::always_inline]] inline void wake_readers(stdata_t* stp) {
  if (!has(stp->sd_flag, SDF_READWAIT)) return;
  stp->sd_flag &= ~SDF_READWAIT;
  cv_broadcast_inline(&head_read_queue(stp)->q_wait);
}

inline void wake_everyone(stdata_t* stp) {
  cv_broadcast(&head_read_queue(stp)->q_wait);
  cv_broadcast(&stp->sd_wrq->q_wait);
  cv_broadcast(&stp->sd_monitor);
}

inline void post_signals(stdata_t* stp, StreamEvents events, uint8_t band = 0, int error = 0) {
  if (has(stp->sd_sigflags, events)) strsendsig(stp->sd_siglist, events, band, error);
}

// Wakes the head's pollers and signals the hang-up. Inline where a hang-up arrives, so that the pollers' wake-up is
// called from the receiving frame: the hang-up of a pipe's other end is the deepest chain of its close.
//
// With nobody on the pollhead there is nobody to wake, and the look needs no pollhead lock: a poller links itself on
// the pollhead before it asks the head again under sd_lock, and it asks before it sleeps, while what the hang-up
// changed was changed under sd_lock before this look. So either that asking finds the change, or this look finds the
// poller. (A controlling terminal's freeing, the other caller, changes nothing that a poller's asking would find.)
[[gnu::always_inline]] inline void strhup(stdata_t* stp) {
  if (read_once(stp->sd_pollist.ph_list) != nullptr) pollwakeup(&stp->sd_pollist, PollEvents::hangup);
  MutexGuard guard{stp->sd_lock};
  post_signals(stp, S_HANGUP);
}

// The error, if any, that these bits stand for; quick when there is none.
inline int pending_error(stdata_t* stp, HeadFlags bits, bool peek = false) {
  return has(stp->sd_flag, bits) ? strgeterr(stp, bits, peek) : 0;
}

// Job control again, after a wait. Drops the lock meanwhile.
inline int recheck_access(stdata_t* stp, jcaccess mode) {
  if (stp->sd_sidp == nullptr) return 0;
  Unlocked unlocked{stp->sd_lock};
  return straccess(stp, mode);
}

// With or without it.

inline int check_access(stdata_t* stp, jcaccess mode) { return stp->sd_sidp != nullptr ? straccess(stp, mode) : 0; }
inline bool is_fifo(const stdata_t* stp) { return stp->sd_vnode->v_type == VFIFO; }
inline PollEvents input_poll_events(uint8_t band) { return band == 0 ? POLL_NORMAL_INPUT : POLL_BAND_INPUT; }
inline StreamEvents input_signals(uint8_t band) { return S_INPUT | (band == 0 ? S_RDNORM : S_RDBAND); }

inline SignalMode signal_mode(bool uninterruptible) {
  return uninterruptible ? SignalMode::uninterruptible : SignalMode::interruptible;
}

// Without sd_qlock: a queue enabled after an empty look is served by the stream's task or a background thread, or by
// the writer that said it would serve the stream's queues itself.
inline void run_enabled_services(stdata_t* stp) {
  if (read_once(stp->sd_qhead) != nullptr) stream_runservice(stp);
}

// Sends a message down, and runs the service procedures that this enables. The put is inline (see putnext_inline).
[[gnu::always_inline]] inline void send_down(stdata_t* stp, mblk_t* mp) {
  stream_willservice_inline(stp);
  putnext_inline(stp->sd_wrq, mp);
  stream_runservice_inline(stp);
}

// A time limit in milliseconds that stays where it is over any number of waits.
class TimeLimit {
 public:
  explicit TimeLimit(clock_t milliseconds);
  clock_t remaining() const;  // WAIT_FOREVER if there is no limit

 private:
  hrtime_t end_;
};

// Waiting, as strwaitq does.

// Tells the driver how much a reader is about to wait for. Drops sd_lock meanwhile.
int send_read_request(stdata_t* stp, ssize_t count, SignalMode signals);
bool has_news_for_reader(const stdata_t* stp, HeadFlags errors);

inline clock_t ticks_of(clock_t milliseconds) {
  if constexpr (msec_per_tick != 0) {
    return (milliseconds - 1) / msec_per_tick + 1;
  } else {
    return min<int64_t>(int64_t{milliseconds} * tick_per_msec, INT32_MAX);
  }
}

// Positive when woken, else CV_INTERRUPTED or CV_TIMED_OUT. Inline in its callers, so that a reader or writer that
// sleeps holds one register window fewer.
[[gnu::always_inline]] inline clock_t wait_on(kcondvar_t* cv, kmutex_t* mp, clock_t timeout_ms, SignalMode signals) {
  const bool interruptible = signals == SignalMode::interruptible;
  if (timeout_ms == 0) return CV_TIMED_OUT;
  if (timeout_ms > 0)
    return (interruptible ? cv_timedwait_sig : cv_timedwait)(cv, mp, ticks_from_now(ticks_of(timeout_ms)));
  if (interruptible) return cv_wait_sig_inline(cv, mp) ? 1 : CV_INTERRUPTED;
  cv_wait(cv, mp);
  return 1;
}

// strwaitq. Inline in strread as well, so that a reader that sleeps holds one register window fewer: it is spilled on
// the way to the switch and filled again on the way back, for every read that waits.
[[gnu::always_inline]] inline int wait_at_head(stdata_t* stp, SleepFlags flag, ssize_t count, FileFlags fmode,
                                               clock_t timeout_ms, bool* done) {
  const bool reading = has(flag, WAITF_READ | WAITF_GET);
  const HeadFlags sleeper = reading ? SDF_READWAIT : SDF_WRITEWAIT;
  const HeadFlags errors = has(flag, WAITF_LINKONLY) ? SDF_LINKED : reading ? SDF_UNREADABLE : SDF_UNWRITABLE;
  const SignalMode signals = signal_mode(has(flag, WAITF_NOSIG));
  const auto give_up = [=](int reason) {
    *done = true;
    return has(flag, WAITF_NOINTR) ? 0 : reason;
  };
  const auto outcome = [=](int error) {
    *done = error != 0;
    return error;
  };

  if (has(stp->sd_wakeq, sleeper)) {
    stp->sd_wakeq &= ~sleeper;
    return outcome(0);
  }
  if (may_not_wait(fmode)) return give_up(EAGAIN);
  if (int error = pending_error(stp, errors, has(flag, WAITF_PEEK))) return outcome(error);
  if (has(flag, WAITF_READ) && has(stp->sd_flag, SDF_SENDREAD)) {
    const HeadFlags new_errors = errors & ~stp->sd_flag;
    if (int error = send_read_request(stp, count, signals)) return outcome(error);
    if (has_news_for_reader(stp, new_errors)) return outcome(0);
  }

  stp->sd_flag |= sleeper;
  kcondvar_t* cv = reading ? &head_read_queue(stp)->q_wait : &stp->sd_wrq->q_wait;
  const clock_t result = wait_on(cv, &stp->sd_lock, timeout_ms, signals);
  if (result == CV_TIMED_OUT) return give_up(ETIME);
  if (result == CV_INTERRUPTED) {
    // The flag stands for every sleeper: the others will set it again.
    wake_sleepers(stp, sleeper);
    return give_up(EINTR);
  }
  return outcome(has(flag, WAITF_NOERRCHECK) ? 0 : pending_error(stp, errors, has(flag, WAITF_PEEK)));
}
