// A head's errors, end of file and options, and the entry points by which modules set them.

#include "internal.h"

namespace {

// The fields that make up the error state of one side.
struct ErrorSide {
  // Flag in sd_flag that says this side has something to report. It goes up for a stored error,
  // for a source function, or for both.
  HeadFlags set;
  // While this flag is up, the first report that is not a peek uses the error up.
  HeadFlags once;
  int stdata_t::*error;
  // Asked for an error when the stored one is 0. It may be null.
  errfunc_t stdata_t::*source;
};

constexpr ErrorSide READ_SIDE{SDF_READERR, SDF_READERR_ONCE, &stdata_t::sd_rerror, &stdata_t::sd_rderrfunc};
constexpr ErrorSide WRITE_SIDE{SDF_WRITEERR, SDF_WRITEERR_ONCE, &stdata_t::sd_werror, &stdata_t::sd_wrerrfunc};

// A stored error wins over the source function, which is asked only when the stored value is 0. In
// once mode a read that is not a peek zeroes the field and lowers the flag, but still returns the
// value copied beforehand: a stored EIO is returned, and the field is 0 afterwards. Neither this
// nor strgeterr takes a lock, though both use fields that set_error changes under sd_lock.
int take_error(stdata_t* stp, const ErrorSide& side, bool peek) {
  int error = stp->*side.error;
  if (has(stp->sd_flag, side.once) && !peek) {
    stp->*side.error = 0;
    stp->sd_flag &= ~side.set;
  }
  if (error != 0 || stp->*side.source == nullptr) return error;

  // The source function raises this to say that it is finished. It is then forgotten, and the side
  // no longer counts as being in error.
  bool clear = false;
  error = (stp->*side.source)(stp->sd_vnode, peek, &clear);
  if (clear) {
    stp->*side.source = nullptr;
    stp->sd_flag &= ~side.set;
  }
  return error;
}

// Replaces the whole error state of one side. An error of 0 with a null function withdraws what
// was set before, and in that case nobody is woken.
void set_error(stdata_t* stp, const ErrorSide& side, int error, bool persist, errfunc_t func) {
  MutexGuard guard{stp->sd_lock};
  stp->*side.error = error;
  stp->*side.source = func;
  set_flags(stp, side.once, !persist);
  // A function alone raises the flag too, because strgeterr looks at the flag before it lets
  // take_error ask the function.
  set_flags(stp, side.set, error != 0 || func != nullptr);
  if (has(stp->sd_flag, side.set)) announce_error(stp, error);
}

}  // namespace

// Reports the first condition found among those that the caller picks in `bits`, in the order
// linked, read error, write error, hangup. If both sides are in error, the write side is not
// consulted, even when the read side yields 0.
int strgeterr(stdata_t* stp, HeadFlags bits, bool ispeek) {
  const HeadFlags flags = stp->sd_flag & bits;
  if (has(flags, SDF_LINKED)) return EINVAL;
  if (has(flags, SDF_READERR)) return take_error(stp, READ_SIDE, ispeek);
  if (has(flags, SDF_WRITEERR)) return take_error(stp, WRITE_SIDE, ispeek);
  return has(flags, SDF_HANGUP) ? stp->sd_werror : 0;
}

// Enter with sd_lock held. It is released around pollwakeup and taken again for post_signals, so a
// caller must not rely on head state that it read before the call.
void announce_error(stdata_t* stp, int error) {
  wake_everyone(stp);
  {
    Unlocked unlocked{stp->sd_lock};
    pollwakeup(&stp->sd_pollist, PollEvents::error);
  }
  post_signals(stp, S_ERROR, 0, error);
}

void strsetrerror(vnode_t* vp, int error, bool persist, errfunc_t func) {
  set_error(vp->v_stream, READ_SIDE, error, persist, func);
}

void strsetwerror(vnode_t* vp, int error, bool persist, errfunc_t func) {
  set_error(vp->v_stream, WRITE_SIDE, error, persist, func);
}

void strseteof(vnode_t* vp, bool eof) {
  stdata_t* stp = vp->v_stream;
  MutexGuard guard{stp->sd_lock};
  // Set before the sleepers are woken, so that a reader finds the end of file when it looks again.
  // Clearing it gives nobody anything to read, hence the early return.
  set_flags(stp, SDF_EOF, eof);
  if (!eof) return;
  wake_sleepers(stp, SDF_READWAIT);
  {
    Unlocked unlocked{stp->sd_lock};
    pollwakeup(&stp->sd_pollist, POLL_NORMAL_INPUT);
  }
  post_signals(stp, input_signals(0));
}

void strflushrq(vnode_t* vp, FlushScope scope) {
  stdata_t* stp = vp->v_stream;
  MutexGuard guard{stp->sd_lock};
  flushq(head_read_queue(stp), scope);
  note_flush(stp);
}

// Each call replaces the earlier settings as a whole: a null function brings back the default one,
// and an option missing from `flags` is turned off.
void strsetrputhooks(vnode_t* vp, HookFlags flags, msgfunc_t protofunc, msgfunc_t miscfunc) {
  stdata_t* stp = vp->v_stream;
  MutexGuard guard{stp->sd_lock};
  stp->sd_rprotofunc = protofunc != nullptr ? protofunc : strrput_proto;
  stp->sd_rmiscfunc = miscfunc != nullptr ? miscfunc : strrput_misc;
  set_option(stp->sd_rput_opt, SRO_CONSOLDATA, has(flags, HookFlags::consolidate_data));
  set_option(stp->sd_rput_opt, SRO_SIGALLDATA, has(flags, HookFlags::signal_all_data));
  set_option(stp->sd_rput_opt, SRO_IGNZEROLEN, has(flags, HookFlags::ignore_empty));
}

void strsetwputhooks(vnode_t* vp, HookFlags flags, clock_t closetime) {
  stdata_t* stp = vp->v_stream;
  MutexGuard guard{stp->sd_lock};
  stp->sd_closetime = closetime;
  set_option(stp->sd_wput_opt, SWO_SIGPIPE, has(flags, HookFlags::sigpipe));
  set_option(stp->sd_wput_opt, SWO_RECHECKERR, has(flags, HookFlags::recheck_errors));
}

// A part of the mode that names no one choice changes nothing.
void set_read_mode(stdata_t* stp, ReadMode mode) {
  // Both bits together name no one choice and leave the options alone, while neither bit is a
  // choice of its own and clears both options.
  const ReadMode boundaries = mode & (RMSGD | RMSGN);
  if (boundaries != (RMSGD | RMSGN)) {
    set_option(stp->sd_read_opt, SRD_MSGDISCARD, boundaries == RMSGD);
    set_option(stp->sd_read_opt, SRD_MSGNODISCARD, boundaries == RMSGN);
  }
  // Here, unlike above, having no bit set changes nothing. RPROTNORM is the value that clears both
  // options.
  const ReadMode protocol = mode & (RPROTDAT | RPROTDIS | RPROTNORM);
  if (protocol == RPROTDAT || protocol == RPROTDIS || protocol == RPROTNORM) {
    set_option(stp->sd_read_opt, SRD_PROTDATA, protocol == RPROTDAT);
    set_option(stp->sd_read_opt, SRD_PROTDISCARD, protocol == RPROTDIS);
  }
  if (has(mode, RKEEP_PCPROTO)) stp->sd_read_opt |= SRD_FLUSHPCPROT;
}

void set_error_mode(stdata_t* stp, ErrorMode mode) {
  // Acts when exactly one of the two bits is given. With both or neither, has() agrees for the two
  // and the flag stays as it was.
  const auto choose = [=](ErrorMode stays, ErrorMode once, HeadFlags flag) {
    if (has(mode, stays) != has(mode, once)) set_flags(stp, flag, has(mode, once));
  };
  choose(READ_ERROR_STAYS, READ_ERROR_ONCE, SDF_READERR_ONCE);
  choose(WRITE_ERROR_STAYS, WRITE_ERROR_ONCE, SDF_WRITEERR_ONCE);
}

// Returns the vnode with a hold that the caller must release. strvp2wq takes no hold for the queue
// that it returns.
vnode_t* strq2vp(queue_t* q) {
  vnode_t* vp = q->q_stream->sd_vnode;
  vn_hold(vp);
  return vp;
}

queue_t* strvp2wq(vnode_t* vp) { return vp->v_stream->sd_wrq; }
