// Where messages end their way up: the head's read put procedure. It queues what is for readers, and turns control
// messages into the state of the head. It runs on any thread, interrupt threads included, and never sleeps.

#include <abi/signal.h>
#include <os/log/cmn_err.h>
#include <os/proc/proc.h>
#include <streams/queue_inline.h>

#include "internal.h"

namespace {

// In a two-byte MSGT_ERROR: leave this side as it is.
constexpr uint8_t ERROR_UNCHANGED = 0xff;

// Whom the arrival of a message concerns.
struct Audience {
  HeadFlags sleepers{};
  StreamEvents if_first{};  // signalled when the message has come to the front of the queue
  StreamEvents always{};
  PollEvents pollers{};
};

Audience readers_of(const mblk_t* mp) {
  return {SDF_READWAIT, input_signals(mp->b_band), {}, input_poll_events(mp->b_band)};
}

// Makes `to` say what `from` does about the byte that follows it.
void copy_mark_hint(const mblk_t* from, mblk_t* to) {
  constexpr MessageFlags HINTS = MSGF_MARKNEXT | MSGF_NOTMARKNEXT;
  if (!has(from->b_flag, HINTS)) return;
  to->b_flag = (to->b_flag & ~HINTS) | (has(from->b_flag, MSGF_MARKNEXT) ? MSGF_MARKNEXT : MSGF_NOTMARKNEXT);
}

// An empty message is dropped, but not what it knows of the mark.
void absorb_empty(stdata_t* stp, queue_t* q, mblk_t* mp) {
  {
    MutexGuard guard{stp->sd_lock};
    if (q->q_last != nullptr) {
      copy_mark_hint(mp, q->q_last);
    } else if (has(mp->b_flag, MSGF_MARKNEXT | MSGF_NOTMARKNEXT)) {
      set_flags(stp, SDF_ATMARK, has(mp->b_flag, MSGF_MARKNEXT));
      set_flags(stp, SDF_NOTMARK, !has(mp->b_flag, MSGF_MARKNEXT));
    }
    wake_sleepers(stp, SDF_READWAIT);
  }
  freemsg(mp);
}

// Appends data to the last queued message, if nothing marks a boundary between them.
bool consolidate(queue_t* q, mblk_t* mp) {
  mblk_t* last = q->q_last;
  if (last == nullptr || has(mp->b_flag, MSGF_MARK | MSGF_DELIM)) return false;
  if (last->type() != MSGT_DATA && last->type() != MSGT_PROTO && last->type() != MSGT_PCPROTO) return false;
  if (has(last->b_flag, MSGF_MARK | MSGF_DELIM | MSGF_MARKNEXT)) return false;

  rmvq_noenab(q, last);
  copy_mark_hint(mp, last);
  mp->b_flag &= ~(MSGF_MARKNEXT | MSGF_NOTMARKNEXT);
  linkb(last, mp);
  putq(q, last);
  return true;
}

// Inline, so that a writer that wakes the reader holds one register window fewer on its way to the dispatcher.
[[gnu::always_inline]] inline void notify(stdata_t* stp, const Audience& audience, StreamEvents signals, uint8_t band) {
  if (has(audience.sleepers, SDF_READWAIT)) {
    stp->sd_wakeq &= ~SDF_READWAIT;
    wake_readers(stp);
  }
  if (has(audience.sleepers, SDF_WRITEWAIT)) wake_sleepers(stp, SDF_WRITEWAIT);
  post_input(stp, audience.pollers);
  post_signals(stp, signals, band);
}

// With sd_lock held. Inline in strrput, so that a writer that wakes the reader holds one register window fewer on its
// way to the dispatcher.
[[gnu::always_inline]] inline void accept(stdata_t* stp, queue_t* q, mblk_t* mp, const Audience& audience) {
  const MessageType type = mp->type();
  if (type != MSGT_DATA && type != MSGT_PROTO && type != MSGT_PCPROTO && type != MSGT_PASSFP) {
    {
      Unlocked unlocked{stp->sd_lock};
      strrput_nondata(q, mp);
    }
    return notify(stp, audience, audience.always, 0);
  }

  const uint8_t band = mp->b_band;
  const bool urgent = type == MSGT_PCPROTO;
  if ((urgent && has(stp->sd_flag, SDF_PRIMSG)) || !putq_inline(q, mp)) {
    Unlocked unlocked{stp->sd_lock};
    return freemsg_flush(mp);
  }
  if (urgent) stp->sd_flag |= SDF_PRIMSG;
  if (has(mp->b_flag, MSGF_MARK)) stp->sd_mark = mp;

  // A getmsg that is about to put something back will do the signalling itself.
  const bool first = urgent || (q->q_first == mp && !has(stp->sd_flag, SDF_GETMSG));
  notify(stp, audience, first ? audience.if_first | audience.always : audience.always, band);
}

void receive_data(stdata_t* stp, queue_t* q, mblk_t* mp) {
  if (stp->sd_flag == SDF_EOF) return freemsg(mp);
  if (has(stp->sd_rput_opt, SRO_IGNZEROLEN) && !msghasdata(mp)) return absorb_empty(stp, q, mp);

  Audience audience = readers_of(mp);
  MutexGuard guard{stp->sd_lock};
  if (has(stp->sd_rput_opt, SRO_SIGALLDATA)) audience.always = audience.if_first;
  if (has(stp->sd_rput_opt, SRO_CONSOLDATA) && consolidate(q, mp)) {
    return notify(stp, audience, audience.always, q->q_last->b_band);
  }
  accept(stp, q, mp, audience);
}

void receive_flush(stdata_t* stp, queue_t* q, mblk_t* mp) {
  const auto which = mp->as<FlushFlags>();
  if (has(which, FLUSHR)) {
    MutexGuard guard{stp->sd_lock};
    if (has(which, FLUSH_ONE_BAND)) {
      flushband(q, mp->b_rptr[1], FlushScope::all);
    } else {
      flushq_common(q, FlushScope::all, has(stp->sd_read_opt, SRD_FLUSHPCPROT));
    }
    note_flush(stp);
  }
  turn_flush_around(q, mp);
}

// Returns whether it has set an error.
bool update_error(stdata_t* stp, HeadFlags flag, int& stored, uint8_t error) {
  set_flags(stp, flag, error != 0);
  stored = error;
  return error != 0;
}

// One byte is an error for both sides, two are one for each. The failed sides are then flushed.
void receive_error(stdata_t* stp, queue_t* q, mblk_t* mp) {
  const bool separate = mp->length() == 2;
  const uint8_t read_error = mp->b_rptr[0];
  const uint8_t write_error = mp->b_rptr[separate ? 1 : 0];
  const auto applies = [=](uint8_t error) { return separate ? error != ERROR_UNCHANGED : error != 0; };

  FlushFlags failed{};
  {
    MutexGuard guard{stp->sd_lock};
    if (applies(read_error) && update_error(stp, SDF_READERR, stp->sd_rerror, read_error)) failed |= FLUSHR;
    if (applies(write_error) && update_error(stp, SDF_WRITEERR, stp->sd_werror, write_error)) failed |= FLUSHW;
    if (any(failed)) announce_error(stp, has(failed, FLUSHR) ? read_error : write_error);
  }
  if (!any(failed)) return freemsg(mp);

  mp->set_type(MSGT_FLUSH);
  if (separate) mp->b_rptr++;
  mp->as<FlushFlags>() = failed;
  reply_or_free(q, mp);
}

void hang_up(stdata_t* stp) {
  {
    MutexGuard guard{stp->sd_lock};
    stp->sd_werror = ENXIO;
    stp->sd_flag = (stp->sd_flag | SDF_HANGUP) & ~(SDF_READWAIT | SDF_WRITEWAIT);
    if (stp->sd_sidp != nullptr) {
      MutexGuard pids{pidlock};
      prsignal(stp->sd_sidp, SIGHUP);
      if (stp->sd_pgidp != stp->sd_sidp) sigtopg(stp->sd_pgidp, SIGTSTP);
    }
    wake_everyone(stp);
  }
  strhup(stp);
}

void reconnect(stdata_t* stp) {
  MutexGuard guard{stp->sd_lock};
  stp->sd_werror = 0;
  stp->sd_flag &= ~SDF_HANGUP;
}

// An ordinary signal keeps its place among the data. A request to stop waits for a reader in any case.
void receive_signal(stdata_t* stp, queue_t* q, mblk_t* mp) {
  const int sig = *mp->b_rptr;
  {
    MutexGuard guard{stp->sd_lock};
    const bool waits = q->q_first != nullptr || (sig == SIGTSTP && !has(stp->sd_flag, SDF_READWAIT));
    if (mp->type() == MSGT_SIG && waits && putq(q, mp)) return;
    strsignal_nolock(stp, sig, 0);
  }
  freemsg(mp);
}

// Hands a reply or a copy request to the ioctl that it belongs to, if that still waits for one.
void receive_reply(stdata_t* stp, queue_t* q, mblk_t* mp) {
  MutexGuard guard{stp->sd_lock};
  const bool current = mp->as<iocblk>().ioc_id == stp->sd_iocid;
  if (current && has(stp->sd_flag, SDF_IOCWAIT) && stp->sd_iocblk == nullptr) {
    stp->sd_iocblk = mp;
    cv_broadcast(&stp->sd_monitor);
    return;
  }
  const bool answered = current && stp->sd_iocblk != nullptr;
  guard.unlock();

  if (mp->type() == MSGT_COPYIN || mp->type() == MSGT_COPYOUT) {
    refuse_copy(mp);
    return reply_or_free(q, mp);
  }
  if (answered) {
    strlog(q->q_qinfo->qi_minfo->mi_idnum, 0, 1, LogFlags::error | LogFlags::trace | LogFlags::console,
           "Warning: %x Received duplicate M_IOCACK", stp);
  }
  freemsg(mp);
}

// A request from the other end of a pipe. Its refusal must not overtake a synchronous read: strget sends it then.
void refuse_ioctl(stdata_t* stp, queue_t* q, mblk_t* mp) {
  mp->set_type(MSGT_IOCNAK);
  MutexGuard guard{stp->sd_lock};
  if (stp->sd_struiodnak != 0) {
    mblk_t** end = &stp->sd_struionak;
    while (*end != nullptr) end = &(*end)->b_next;
    *end = mp;
    return;
  }
  guard.unlock();
  reply_or_free(q, mp);
}

void set_water_mark(queue_t* q, qfields_t which, uint8_t band, size_t value) {
  if (strqset(q, which, band, value) != 0) cmn_err(Severity::warning, "strrput: could not allocate qband\n");
}

void set_options(stdata_t* stp, queue_t* q, const stroptions& so) {
  using enum HeadOptions;
  static constexpr struct {
    HeadOptions on;
    HeadOptions off;
    HeadFlags flag;
  } SWITCHES[] = {
      {notify_reads, no_notify_reads, SDF_SENDREAD}, {old_no_delay, no_old_no_delay, SDF_OLDNDELAY},
      {terminal, not_terminal, SDF_ISTTY},           {stop_writers, no_stop_writers, SDF_TOSTOP},
      {delimited, not_delimited, SDF_DELIM},
  };
  const auto given = [&](HeadOptions option) { return has(so.so_flags, option); };
  const auto copying = [&](CopyMode mode) { return given(copy_mode) && has(so.so_copyopt, mode); };
  const uint8_t band = given(of_band) ? so.so_band : 0;

  MutexGuard guard{stp->sd_lock};
  if (given(read_mode)) set_read_mode(stp, so.so_readopt);
  if (given(error_mode)) set_error_mode(stp, so.so_erropt);
  if (copying(CopyMode::map_writes)) stp->sd_flag |= SDF_ZCWRITE;
  if (copying(CopyMode::copy_writes)) stp->sd_flag &= ~SDF_ZCWRITE;
  if (copying(CopyMode::flip_reads)) stp->sd_flag |= SDF_PAGEFLIP;
  if (copying(CopyMode::copy_reads)) stp->sd_flag &= ~SDF_PAGEFLIP;
  if (given(write_offset)) stp->sd_wroff = so.so_wroff;
  if (given(min_packet)) q->q_minpsz = so.so_minpsz;
  if (given(max_packet)) q->q_maxpsz = so.so_maxpsz;
  if (given(max_block)) stp->sd_maxblk = so.so_maxblk;
  if (given(high_water)) set_water_mark(q, QHIWAT, band, so.so_hiwat);
  if (given(low_water)) set_water_mark(q, QLOWAT, band, so.so_lowat);
  for (const auto& option : SWITCHES) {
    if (given(option.on | option.off)) set_flags(stp, option.flag, !given(option.off));
  }
  guard.unlock();
  qbackenable(q, band);
}

}  // namespace

void reply_or_free(queue_t* q, mblk_t* mp) {
  if (OTHERQ(q)->q_next == nullptr) return freemsg(mp);
  qreply(q, mp);
}

void refuse_copy(mblk_t* mp) {
  freemsg(unlinkb(mp));
  mp->set_type(MSGT_IOCDATA);
  mp->b_wptr = mp->b_rptr + sizeof(copyresp);
  mp->as<copyresp>().cp_rval = 1;
}

void turn_flush_around(queue_t* q, mblk_t* mp) {
  if (!has(mp->as<FlushFlags>(), FLUSHW) || has(mp->b_flag, MSGF_NOLOOP)) return freemsg(mp);
  mp->as<FlushFlags>() &= ~FLUSHR;
  mp->b_flag |= MSGF_NOLOOP;
  reply_or_free(q, mp);
}

void note_flush(stdata_t* stp) {
  const mblk_t* first = head_read_queue(stp)->q_first;
  if (first == nullptr || !first->high_priority()) stp->sd_flag &= ~SDF_PRIMSG;
  if (first == nullptr) stp->sd_mark = nullptr;
}

void post_input_events(stdata_t* stp, PollEvents events) {
  if (events == POLL_NORMAL_INPUT) {
    if (!has(stp->sd_rput_opt, SRO_POLLIN)) return;
    stp->sd_rput_opt &= ~SRO_POLLIN;
  }
  if (!any(events)) return;
  Unlocked unlocked{stp->sd_lock};
  pollwakeup(&stp->sd_pollist, events);
}

mblk_t* strrput_proto(vnode_t*, mblk_t* mp, HeadFlags* wakeups, StreamEvents* firstmsgsigs, StreamEvents* allmsgsigs,
                      PollEvents* pollwakeups) {
  *wakeups = SDF_READWAIT;
  *firstmsgsigs = mp->high_priority() ? S_HIPRI : input_signals(mp->b_band);
  *allmsgsigs = {};
  *pollwakeups = mp->high_priority() ? PollEvents::priority_input : input_poll_events(mp->b_band);
  return mp;
}

mblk_t* strrput_misc(vnode_t*, mblk_t* mp, HeadFlags* wakeups, StreamEvents* firstmsgsigs, StreamEvents* allmsgsigs,
                     PollEvents* pollwakeups) {
  *wakeups = {};
  *firstmsgsigs = *allmsgsigs = {};
  *pollwakeups = {};
  return mp;
}

void strrput(queue_t* q, mblk_t* mp) {
  stdata_t* stp = q->q_stream;
  const MessageType type = mp->type();
  if (type == MSGT_DATA) return receive_data(stp, q, mp);

  Audience audience = readers_of(mp);
  if (type != MSGT_PASSFP) {
    const msgfunc_t hook = type == MSGT_PROTO || type == MSGT_PCPROTO ? stp->sd_rprotofunc : stp->sd_rmiscfunc;
    mp = hook(stp->sd_vnode, mp, &audience.sleepers, &audience.if_first, &audience.always, &audience.pollers);
  }

  MutexGuard guard{stp->sd_lock};
  if (mp == nullptr) notify(stp, audience, audience.always, 0);
  while (mp != nullptr) {
    mblk_t* next = std::exchange(mp->b_next, nullptr);
    accept(stp, q, mp, audience);
    audience.if_first = audience.always = {};
    mp = next;
  }
}

void strrput_nondata(queue_t* q, mblk_t* mp) {
  stdata_t* stp = q->q_stream;
  switch (mp->type()) {
    case MSGT_FLUSH: return receive_flush(stp, q, mp);
    case MSGT_ERROR: return receive_error(stp, q, mp);
    case MSGT_SIG:
    case MSGT_PCSIG: return receive_signal(stp, q, mp);
    case MSGT_IOCACK:
    case MSGT_IOCNAK:
    case MSGT_COPYIN:
    case MSGT_COPYOUT: return receive_reply(stp, q, mp);
    case MSGT_IOCTL: return refuse_ioctl(stp, q, mp);
    case MSGT_HANGUP: hang_up(stp); break;
    case MSGT_UNHANGUP: reconnect(stp); break;
    case MSGT_SETOPTS: set_options(stp, q, mp->as<stroptions>()); break;
    default: break;
  }
  freemsg(mp);
}
