// A stream as a controlling terminal: gaining and losing a session, job control, and the terminal ioctls.
//
// sd_sidp and sd_pgidp change under both sd_lock and pidlock.

#include <abi/termios.h>
#include <fs/specfs.h>
#include <os/proc/proc.h>
#include <os/proc/session.h>
#include <os/sched/class.h>
#include <os/signal/signal.h>
#include <os/time/clock.h>

#include "internal.h"

namespace {

kmutex_t ctty_lock;  // keeps two leaders from both finding one terminal free

struct CommandRange {
  uint32_t first;
  // Inclusive. An entry with one number is a range of one command, since `last` then takes the
  // value of `first`.
  uint32_t last = first;

  bool contains(uint32_t cmd) const { return first <= cmd && cmd <= last; }
};

// The commands that change a terminal, which a background process may not. Those without a name are served by
// devices that Kivra has no drivers for.
constexpr CommandRange CHANGING_COMMANDS[] = {
    {I_FLUSH, I_SRDOPT},
    {I_SETSIG},
    {I_SWROPT},
    {I_FLUSHBAND},
    {I_SETCLTIME},
    {I_SETERRMODE},
    {I_SETSIGPID},
    {TTY_SET_SHORT_MODES, 0x5407},  // the settings of the short modes, and three without a name
    {TTY_SET_MODES, TTY_SET_MODES_FLUSHED},
    {TTY_SET_WINDOW},
    {TTY_OLD_SET_PARAMETERS, TTY_OLD_SET_PARAMETERS_NOW},
    {TTY_SET_EXCLUSIVE, TTY_CLEAR_EXCLUSIVE},
    {TTY_SET_FOREGROUND},
    {TTY_SIMULATE_INPUT, TTY_HAND_OVER},
    // clang-format off
    {0x4409}, {0x446e}, {0x5420}, {0x6409}, {0x6a01, 0x6a02}, {0x6a06, 0x6a07}, {0x6a09, 0x6a0b},
    {0x7401, 0x7402}, {0x7410, 0x7411}, {0x741a, 0x741c}, {0x741e, 0x741f}, {0x746e, 0x746f}, {0x7475},
    {0x7478, 0x747b}, {0x747d, 0x747f}, {0x8004667c, 0x8004667e},
    // clang-format on
};

constexpr int ARGUMENT_ITSELF = -2;  // the data is the argument word, not what it points to
constexpr int UNKNOWN_LENGTH = -1;   // the command goes down transparently

// How much data a terminal command carries down.
int data_length(uint32_t cmd) {
  // A result of 0 or more is a byte count, and the two negative results are cases that
  // send_downstream tells apart. A command missing here still goes down, but transparently.
  switch (cmd) {
    case TTY_GET_SHORT_MODES:
    case TTY_GET_MODES:
    case TTY_GET_WINDOW:
    case TTY_GET_SOFT_CARRIER:
    case TTY_OLD_GET_PARAMETERS: return 0;
    case TTY_SIMULATE_INPUT: return 1;
    case TTY_SET_SOFT_CARRIER: return sizeof(int);
    case TTY_OLD_SET_PARAMETERS: return 8;
    case TTY_SET_WINDOW: return sizeof(winsize);
    case TTY_SET_SHORT_MODES ... TTY_SET_SHORT_MODES_FLUSHED: return sizeof(termio);
    case TTY_SET_MODES ... TTY_SET_MODES_FLUSHED: return sizeof(termios);
    // clang-format off
    case 0x5405: case 0x5406: case 0x5407: case 0x5420: return ARGUMENT_ITSELF;
    case 0x4408: case 0x547d: case 0x547f: case 0x6b05: case 0x6b07: case 0x6b09: case 0x6b0b: case 0x6b0f:
    case 0x6b11: case 0x6b14: case 0x6d01: case 0x6d03: case 0x7602: case 0x40087426: return 0;
    case 0x6b0e: return 1;
    case 0x547e: case 0x6b00: case 0x6b06: case 0x6b08: case 0x6b0a: case 0x6b10: case 0x6b15: case 0x7601:
    case 0x7603: case 0x7604: return 4;
    case 0x4409: return 6;
    case 0x80087425: return 8;
    case 0x6d02: return 12;
    case 0x6b01: case 0x6b02: return 16;
    case 0x6b0c: case 0x6b0d: return 20;
    // clang-format on
    default: return UNKNOWN_LENGTH;
  }
}

// Commands are grouped by the letter in their second byte.
bool is_terminal_command(uint32_t cmd) {
  // The narrowing to char keeps just the second byte: 0x5407 gives 0x54, which is 'T', and
  // 0x80087425 gives 0x74, which is 't'.
  const char group = cmd >> 8;
  return group == 'D' || group == 'T' || group == 'k' || group == 'm' || group == 't' || group == 'v';
}

// Call with pidlock held. A stream without a session has a null sd_sidp and so matches no caller.
bool is_callers_terminal(const stdata_t* stp) { return stp->sd_sidp == curproc()->p_sessp->s_sidp; }

int get_id(const IoctlCall& call, pid* stdata_t::*which) {
  MutexGuard guard{pidlock};
  // Covers sd_pgidp as well, because stralloctty sets the two pointers together and strfreectty
  // clears them together.
  if (call.stp->sd_sidp == nullptr) return ENOTTY;
  const pid_t id = (call.stp->*which)->pid_id;
  // The number has been copied, so the record is no longer needed, and the write to the caller's
  // memory can happen without pidlock.
  guard.unlock();
  return call.write(id);
}

int set_foreground(const IoctlCall& call) {
  pid_t wanted;
  if (int error = call.read(wanted)) return error;

  stdata_t* stp = call.stp;
  // sd_lock comes before pidlock, as in stralloctty, strfreectty and str_sendsig. Taking them the
  // other way round could deadlock.
  MutexGuard head{stp->sd_lock};
  MutexGuard pids{pidlock};
  if (!is_callers_terminal(stp)) return ENOTTY;
  if (wanted == stp->sd_pgidp->pid_id) return 0;
  if (wanted <= 0 || wanted >= maxpid) return EINVAL;
  const proc_t* member = pgfind(wanted);
  // The new group must exist and belong to the caller's session. Any member will do for the check,
  // and its p_pgidp supplies the group's record.
  if (member == nullptr || member->p_sessp != curproc()->p_sessp) return EPERM;

  // Told of the old and the new group, so this has to run before sd_pgidp is exchanged.
  curthread->t_clfuncs->cl_set_process_group(stp->sd_sidp->pid_id, stp->sd_pgidp->pid_id, wanted);
  // The stream's pointer owns a reference: one is taken on the new group before the pointer
  // changes, and the old group's is dropped.
  member->p_pgidp->pid_ref++;
  pid_drop(std::exchange(stp->sd_pgidp, member->p_pgidp));
  return 0;
}

int hand_over(const IoctlCall& call) {
  pid_t session;
  if (int error = call.read(session)) return error;
  {
    MutexGuard guard{pidlock};
    if (!is_callers_terminal(call.stp)) return ENOTTY;
  }
  return realloctty(curproc(), session);
}

int send_downstream(const IoctlCall& call) {
  if (is_terminal_command(call.cmd) && call.hung_up()) return ENXIO;
  if (int error = check_terminal_command(call, call.cmd)) return error;

  intptr_t word = call.arg;
  strioctl_t request{call.cmd, -1, data_length(call.cmd), reinterpret_cast<char*>(call.arg)};
  IoctlFlags copyflag = call.copyflag;
  // Catches both negative lengths, so it must come before the next test, which overwrites
  // ARGUMENT_ITSELF with a real size. In the other order ic_dp would still hold the caller's
  // argument instead of the address of `word`.
  if (request.ic_len < 0) request.ic_dp = reinterpret_cast<char*>(&word);
  if (request.ic_len == ARGUMENT_ITSELF) {
    request.ic_len = sizeof word;
    // `word` lies on the kernel stack, so the caller's copy flags, which may describe a user
    // address, no longer apply.
    copyflag = CPF_KERNEL | CPF_NO_RESULT;
  }
  return strdoioctl(call.stp, &request, nullptr, call.flag, copyflag, call.crp, call.rvalp);
}

// Mixes the signals ignored by `p` with those held by the current thread, so `p` must be the
// current process.
bool is_shut_out(const proc_t* p, int sig) { return p->p_ignore.contains(sig) || curthread->t_hold.contains(sig); }

}  // namespace

jcaccess job_control_type(int cmd) {
  // I_STR wraps another command, which is found in its argument, so the type cannot be told from
  // `cmd` alone.
  if (cmd == I_STR) return JC_UNDECIDED;
  if (cmd == I_RECVFD || cmd == I_RECVFD16) return JCREAD;
  if (cmd == I_FDINSERT || cmd == I_SENDFD) return JCWRITE;
  for (const CommandRange& range : CHANGING_COMMANDS) {
    // `cmd` is signed, and contains() turns it back into unsigned: 0x8004667d is negative as an
    // int but still falls within 0x8004667c to 0x8004667e.
    if (range.contains(cmd)) return JCSETP;
  }
  return JCGETP;
}

// A background process stops, with its group, until it is in the foreground.
int straccess(stdata_t* stp, jcaccess mode) {
  if (stp->sd_sidp == nullptr || is_fifo(stp)) return 0;
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  // In the background means that this is the session's terminal but another group is in the
  // foreground. Both are tested afresh after each wait, as either may have changed.
  while (p->p_sessp->s_dev == stp->sd_vnode->v_rdev && p->p_pgidp != stp->sd_pgidp) {
    // The session has lost its terminal, so waiting for the foreground would be pointless.
    if (p->p_sessp->s_vp == nullptr) {
      if (!is_shut_out(p, SIGHUP)) sigtoproc(p, nullptr, SIGHUP);
      return EIO;
    }
    // Background queries pass, and so do background writes unless SDF_TOSTOP is set. Reads and
    // changes of settings go on to the signal.
    if (mode == JCGETP || (mode == JCWRITE && !has(stp->sd_flag, SDF_TOSTOP))) return 0;
    const int sig = mode == JCREAD ? SIGTTIN : SIGTTOU;
    // The signal could not stop the process. A read then fails with EIO, while a write or a change
    // goes ahead: a job that ignores SIGTTOU may write even with SDF_TOSTOP set.
    if (is_shut_out(p, sig)) return mode == JCREAD ? EIO : 0;
    if (p->p_pgidp->pid_pgorphaned) return EIO;  // nobody would continue it
    {
      // p_lock has to go first, since strsendsig takes pidlock and then p_lock, and the reverse
      // order here could deadlock.
      Unlocked unlocked{p_lock(p)};
      MutexGuard pids{pidlock};
      sigtopg(p->p_pgidp, sig);
    }
    if (!cv_wait_sig_swap(&lbolt_cv, &p_lock(p))) return EINTR;
  }
  return 0;
}

void strctty(stdata_t* stp) {
  proc_t* p = curproc();
  sess_t* sp = p->p_sessp;
  // Spans both the test and the assignment. sd_lock is dropped in between, and without this lock a
  // second leader could still see sd_sidp as null.
  MutexGuard only_one{ctty_lock};
  {
    MutexGuard guard{stp->sd_lock};
    if (has(stp->sd_flag, SDF_UNUSABLE) || stp->sd_sidp != nullptr) return;
    // The caller must lead its session, and the session must not have a terminal yet. Otherwise
    // the call does nothing and reports nothing.
    if (p->p_pidp != sp->s_sidp || sp->s_flag || sp->s_vp != nullptr) return;
    stp->sd_flag |= SDF_ISTTY;
  }
  alloctty(p, makectty(stp->sd_vnode));
  stralloctty(sp, stp);
}

void stralloctty(sess_t* sp, stdata_t* stp) {
  MutexGuard head{stp->sd_lock};
  MutexGuard pids{pidlock};
  stp->sd_sidp = stp->sd_pgidp = sp->s_sidp;
  // One reference for each of the two pointers, which strfreectty drops separately. The leader's
  // own group starts out in the foreground.
  sp->s_sidp->pid_ref += 2;
}

void strfreectty(stdata_t* stp) {
  {
    MutexGuard head{stp->sd_lock};
    MutexGuard pids{pidlock};
    // Sent while sd_pgidp still names the foreground group, which is forgotten on the next line.
    sigtopg(stp->sd_pgidp, SIGHUP);
    pid_drop(std::exchange(stp->sd_pgidp, nullptr));
    pid_drop(std::exchange(stp->sd_sidp, nullptr));
  }
  // Comes after both locks are released, and is skipped for a head that has already hung up.
  if (!has(stp->sd_flag, SDF_HANGUP)) strhup(stp);
}

// Restricts TTY_SIMULATE_INPUT alone. User 0 may always use it; others need a descriptor open for
// reading, or get EPERM, and must be on their own controlling terminal, or get EACCES. `cmd` is
// separate from call.cmd so that a command other than the ioctl's own can be checked.
int check_terminal_command(const IoctlCall& call, int cmd) {
  if (cmd != TTY_SIMULATE_INPUT || call.crp->cr_uid == 0) return 0;
  if (!has(call.flag, FileFlags::read)) return EPERM;
  MutexGuard guard{pidlock};
  return is_callers_terminal(call.stp) ? 0 : EACCES;
}

int ioctl_terminal_or_downstream(const IoctlCall& call) {
  // The four commands about sessions and groups are answered from the head's own state and do not
  // go down the stream.
  switch (call.cmd) {
    case TTY_GET_FOREGROUND: return get_id(call, &stdata_t::sd_pgidp);
    case TTY_GET_SESSION: return get_id(call, &stdata_t::sd_sidp);
    case TTY_SET_FOREGROUND: return set_foreground(call);
    case TTY_HAND_OVER: return hand_over(call);
    default: return send_downstream(call);
  }
}
