// The ioctl entry of every stream: the gates that all commands pass, and the choice of who serves each.

#include <abi/termios.h>
#include <devices/helpers.h>
#include <fs/file.h>
#include <kplt/absent/audit.h>
#include <os/log/cmn_err.h>
#include <os/signal/signal.h>
#include <streams/flow_trace.h>
#include <streams/mux.h>

#include "internal.h"

extern "C" {
int sgttyb_handling = 1;  // of the old terminal-parameter commands: 2 complains once, 3 also refuses them
int sgttyb_complaint;
}

namespace {

// The file layer acts on the first of these, as on FIONBIO, and only tells the stream.
constexpr int SET_ASYNC_MODE = static_cast<int>(0x8004667d);
constexpr int COUNT_READABLE = 0x6603;  // FIONREAD, with the count as the result
// Refused on every stream.
constexpr int RESERVED_FIRST = 0x1c9e0001;
constexpr int RESERVED_LAST = 0x1c9e0002;
// No driver knows it, so its refusal shows that all that went before has arrived.
constexpr int BARRIER_COMMAND = -1;
constexpr uint32_t FTRACE_STREAM_OWN = 0x1;  // in sd_ftflags
// Levels of sgttyb_handling, each doing also what those below it do.
constexpr int SGTTYB_COMPLAIN = 2;
constexpr int SGTTYB_REFUSE = 3;

int check_obsolete(int cmd) {
  if (cmd < TTY_OLD_GET_PARAMETERS || cmd > TTY_OLD_SET_PARAMETERS_NOW || sgttyb_handling < SGTTYB_COMPLAIN) return 0;
  if (std::exchange(sgttyb_complaint, 1) == 0) cmn_err(Severity::notice, "application used obsolete TIOC[GS]ET");
  if (sgttyb_handling < SGTTYB_REFUSE) return 0;
  psignal(curproc(), SIGSYS);
  return EIO;
}

bool concerns_only_reading(int cmd) {
  switch (cmd) {
    case SET_ASYNC_MODE:
    case FIONBIO:
    case FIONREAD:
    case COUNT_READABLE:
    case I_NREAD:
    case I_RECVFD:
    case I_RECVFD16:
    case I_PEEK:
    case I_ATMARK: return true;
    default: return false;
  }
}

int check_job_control(stdata_t* stp, int cmd) {
  if (stp->sd_sidp == nullptr) return 0;
  const jcaccess access = job_control_type(cmd);
  return access != JC_UNDECIDED ? straccess(stp, access) : 0;
}

int pass_gates(stdata_t* stp, int cmd) {
  if (cmd == RESERVED_FIRST || cmd == RESERVED_LAST) return EINVAL;
  if (int error = check_job_control(stp, cmd)) return error;
  if (int error = check_obsolete(cmd)) return error;
  MutexGuard guard{stp->sd_lock};
  return pending_error(stp, concerns_only_reading(cmd) ? SDF_UNREADABLE : SDF_UNREADABLE | SDF_WRITEERR);
}

bool is_link_command(int cmd) { return cmd == I_LINK || cmd == I_UNLINK || cmd == I_PLINK || cmd == I_PUNLINK; }

int send_request(const IoctlCall& call) {
  if (call.hung_up()) return ENXIO;
  void* record = reinterpret_cast<void*>(call.arg);
  strioctl_t request;
  if (int error = strcopyin_strioctl(record, &request, call.flag, call.copyflag)) return error;
  if (request.ic_len < 0 || request.ic_timout < -1 || (strmsgsz != 0 && request.ic_len > strmsgsz)) return EINVAL;
  if (int error = check_job_control(call.stp, request.ic_cmd)) return error;
  if (is_link_command(request.ic_cmd)) return EINVAL;  // they carry queue pointers
  if (int error = check_terminal_command(call, request.ic_cmd)) return error;

  if (int error = strdoioctl(call.stp, &request, nullptr, call.flag, call.copyflag, call.crp, call.rvalp)) return error;
  return strcopyout_strioctl(&request, record, call.flag, call.copyflag);
}

int flush(const IoctlCall& call) {
  bandinfo request{0, call.arg};
  const bool one_band = call.cmd == I_FLUSHBAND;
  if (one_band) {
    if (int error = call.read(request)) return error;
  }
  if (call.hung_up()) return ENXIO;
  if ((request.bi_flag & ~raw(FLUSHRW)) != 0) return EINVAL;

  int error = 0;
  mblk_t* mp = allocb_wait(2, BlockPriority::high, SignalMode::interruptible, &error);
  if (mp == nullptr) return error;
  mp->set_type(MSGT_FLUSH);
  *mp->b_wptr++ = request.bi_flag | (one_band ? raw(FLUSH_ONE_BAND) : 0);
  if (one_band) *mp->b_wptr++ = request.bi_pri;
  putnext(call.stp->sd_wrq, mp);

  strioctl_t barrier{BARRIER_COMMAND, 0, 0, nullptr};
  strdoioctl(call.stp, &barrier, nullptr, call.flag, CPF_KERNEL | CPF_NO_RESULT, call.crp, call.rvalp);
  return call.answer(0);
}

int set_read_options(const IoctlCall& call) {
  const auto mode = static_cast<ReadMode>(call.arg);
  if (has(mode, ~(RMSGD | RMSGN | RPROTDAT | RPROTDIS | RPROTNORM)) || has_all(mode, RMSGD | RMSGN)) return EINVAL;
  MutexGuard guard{call.stp->sd_lock};
  set_read_mode(call.stp, mode);
  return 0;
}

ReadMode read_mode(ReadOptions options) {
  return (has(options, SRD_MSGDISCARD)     ? RMSGD
          : has(options, SRD_MSGNODISCARD) ? RMSGN
                                           : RNORM) |
         (has(options, SRD_PROTDATA)      ? RPROTDAT
          : has(options, SRD_PROTDISCARD) ? RPROTDIS
                                          : RPROTNORM);
}

int set_write_options(const IoctlCall& call) {
  const auto mode = static_cast<WriteMode>(call.arg);
  if (has(mode, ~(SNDZERO | SND_SIGPIPE))) return EINVAL;
  stdata_t* stp = call.stp;
  MutexGuard guard{stp->sd_lock};
  set_flags(stp, SDF_SENDZERO, has(mode, SNDZERO));
  set_option(stp->sd_wput_opt, SWO_SIGPIPE, has(mode, SND_SIGPIPE));
  return 0;
}

WriteMode write_mode(const stdata_t* stp) {
  return (has(stp->sd_flag, SDF_SENDZERO) ? SNDZERO : WriteMode{}) |
         (has(stp->sd_wput_opt, SWO_SIGPIPE) ? SND_SIGPIPE : WriteMode{});
}

int set_error_options(const IoctlCall& call) {
  const auto mode = static_cast<ErrorMode>(call.arg);
  if (has(mode, ~(READ_ERROR_STAYS | READ_ERROR_ONCE | WRITE_ERROR_STAYS | WRITE_ERROR_ONCE))) return EINVAL;
  MutexGuard guard{call.stp->sd_lock};
  set_error_mode(call.stp, mode);
  return 0;
}

ErrorMode error_mode(HeadFlags flags) {
  return (has(flags, SDF_READERR_ONCE) ? READ_ERROR_ONCE : READ_ERROR_STAYS) |
         (has(flags, SDF_WRITEERR_ONCE) ? WRITE_ERROR_ONCE : WRITE_ERROR_STAYS);
}

int set_close_time(const IoctlCall& call) {
  clock_t milliseconds;
  if (int error = call.read(milliseconds)) return error;
  if (milliseconds < 0) return EINVAL;
  MutexGuard guard{call.stp->sd_lock};
  call.stp->sd_closetime = milliseconds;
  return 0;
}

int set_anchor(const IoctlCall& call) {
  if (is_fifo(call.stp)) return EINVAL;
  MutexGuard guard{call.stp->sd_lock};
  call.stp->sd_anchor = call.stp->sd_pushcnt;
  return 0;
}

int can_put(const IoctlCall& call) {
  if (call.arg < 0 || call.arg > MAX_BAND) return EINVAL;
  return call.answer(bcanputnext(call.stp->sd_wrq, call.arg));
}

int unlink_lower(const IoctlCall& call) {
  if (is_fifo(call.stp) || call.arg == 0) return EINVAL;
  const LinkFlags kind = call.cmd == I_UNLINK ? LinkFlags::normal : LinkFlags::persistent;
  if (call.arg == MUXID_ALL) return munlinkall(call.stp, kind, call.crp, call.rvalp);

  MutexGuard guard{muxifier};
  linkinfo_t* link = findlinks(call.stp, call.arg, kind);
  if (link == nullptr) return EINVAL;
  guard.hand_over();  // munlink lets go of it
  return munlink(call.stp, link, kind, call.crp, call.rvalp);
}

// Gives the caller a descriptor for a stream that is persistently linked below.
int open_lower(const IoctlCall& call) {
  if (call.arg == 0) return EINVAL;
  MutexGuard guard{muxifier};
  const linkinfo_t* link = findlinks(call.stp, call.arg, LinkFlags::persistent);
  if (link == nullptr) return EINVAL;
  const int fd = ufalloc(0);
  if (fd == -1) return EMFILE;
  file_hold(link->li_fpdown);
  setf(fd, link->li_fpdown);
  return call.answer(fd);
}

int control_tracing(const IoctlCall& call) {
  if (int error = drv_priv(call.crp)) return error;
  switch (call.cmd) {
    case I_FTRACE_ENABLE: str_ftnever = 0; return 0;
    case I_FTRACE_DISABLE: str_ftnever = 1; return 0;
    case I_FTRACE_ALLON: str_ftall = 1; return 0;
    case I_FTRACE_ALLOFF:
      call.stp->sd_ftflags &= FTRACE_STREAM_OWN;
      str_ftall = 0;
      return 0;
    default: return EINVAL;
  }
}

int serve(const IoctlCall& call) {
  const stdata_t* stp = call.stp;
  switch (call.cmd) {
    case SET_ASYNC_MODE:
    case FIONBIO: return 0;
    case I_STR: return send_request(call);
    case I_FLUSH:
    case I_FLUSHBAND: return flush(call);

    case I_PUSH:
    case I_PUSH_NOCTTY: return ioctl_push(call);
    case I_POP: return ioctl_pop(call);
    case I_INSERTMOD: return ioctl_insert(call);
    case I_REMOVEMOD: return ioctl_remove(call);
    case I_LOOK: return ioctl_look(call);
    case I_FIND: return ioctl_find(call);
    case I_LIST: return ioctl_list(call);
    case I_SETANCHOR: return set_anchor(call);

    case I_LINK:
    case I_PLINK: return mlink(call.vp, call.cmd, call.arg, call.crp, call.rvalp);
    case I_UNLINK:
    case I_PUNLINK: return unlink_lower(call);
    case I_LINKFD: return open_lower(call);

    case I_SRDOPT: return set_read_options(call);
    case I_GRDOPT: return call.write(read_mode(stp->sd_read_opt));
    case I_SWROPT: return set_write_options(call);
    case I_GWROPT: return call.write(write_mode(stp));
    case I_SETERRMODE: return set_error_options(call);
    case I_GETERRMODE: return call.write(error_mode(stp->sd_flag));
    case I_SETCLTIME: return set_close_time(call);
    case I_GETCLTIME: return call.write(stp->sd_closetime);
    case I_SETSIG:
    case I_SETSIGPID: return ioctl_set_signals(call);
    case I_GETSIG:
    case I_GETSIGPID: return ioctl_get_signals(call);

    case I_NREAD: return ioctl_count_messages(call);
    case FIONREAD:
    case COUNT_READABLE: return ioctl_count_bytes(call, call.cmd == FIONREAD);
    case I_PEEK: return ioctl_peek(call);
    case I_CKBAND: return ioctl_check_band(call);
    case I_GETBAND: return ioctl_get_band(call);
    case I_ATMARK: return ioctl_at_mark(call);
    case I_CANPUT: return can_put(call);

    case I_SENDFD: return ioctl_send_file(call);
    case I_RECVFD:
    case I_RECVFD16: return ioctl_receive_file(call);
    case I_FDINSERT: return ioctl_insert_file(call);

    case I_FTRACE_RESERVED_A ... I_FTRACE_RESERVED_B: return control_tracing(call);
    default: return ioctl_terminal_or_downstream(call);
  }
}

}  // namespace

int strioctl(vnode_t* vp, int cmd, intptr_t arg, FileFlags flag, IoctlFlags copyflag, cred* crp, int* rvalp) {
  if (has(flag, FILE_KERNEL_CALLER) || copyflag == CPF_KERNEL) {
    copyflag = CPF_KERNEL;
    flag = (flag & ~DATA_MODEL) | FILE_NATIVE_MODEL;
  }
  if (audit_active) audit_strioctl(vp, cmd, arg, flag, copyflag, crp, rvalp);
  if (int error = pass_gates(vp->v_stream, cmd)) return error;
  return serve({vp, vp->v_stream, cmd, arg, flag, copyflag, crp, rvalp});
}
