// Signals as programs see them: numbers, dispositions, and the information that travels with one.
#pragma once

#include <abi/flags.h>
#include <abi/sigset.h>
#include <abi/time.h>
#include <abi/types.h>

constexpr int SIGHUP = 1;
constexpr int SIGINT = 2;
constexpr int SIGQUIT = 3;
constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;
constexpr int SIGABRT = 6;
constexpr int SIGEMT = 7;
constexpr int SIGFPE = 8;
constexpr int SIGKILL = 9;
constexpr int SIGBUS = 10;
constexpr int SIGSEGV = 11;
constexpr int SIGSYS = 12;
constexpr int SIGPIPE = 13;
constexpr int SIGALRM = 14;
constexpr int SIGTERM = 15;
constexpr int SIGUSR1 = 16;
constexpr int SIGUSR2 = 17;
constexpr int SIGCLD = 18;
constexpr int SIGPWR = 19;
constexpr int SIGWINCH = 20;
constexpr int SIGURG = 21;
constexpr int SIGPOLL = 22;
constexpr int SIGSTOP = 23;
constexpr int SIGTSTP = 24;
constexpr int SIGCONT = 25;
constexpr int SIGTTIN = 26;
constexpr int SIGTTOU = 27;
constexpr int SIGVTALRM = 28;
constexpr int SIGPROF = 29;
constexpr int SIGXCPU = 30;
constexpr int SIGXFSZ = 31;
constexpr int SIGWAITING = 32;     // every LWP of the process is blocked
constexpr int SIGLWP = 33;         // between the LWPs of a thread library
constexpr int SIGSUSPENDING = 34;  // the system is about to be checkpointed
constexpr int SIGRESUMED = 35;
constexpr int SIGLIBRARY = 36;  // for a thread library's own use
constexpr int SIGLOST = 37;     // a resource, such as a record lock, has been lost
constexpr int SIGXRES = 38;     // a resource control has been exceeded
constexpr int SIGRTMIN = 39;
constexpr int SIGRTMAX = 46;
constexpr int MAXSIG = 46;

// A disposition: one of these, or the address of a handler.
using sighandler_t = uintptr_t;
constexpr sighandler_t SIG_DFL = 0;
constexpr sighandler_t SIG_IGN = 1;
constexpr sighandler_t SIG_HOLD = 2;  // only for ssig

// A set of signals as programs hand it in and out: the last two words are spare, and go out as zero.
struct sigset_t {
  k_sigset_t signals;
  uint32_t spare[2];
};
static_assert(sizeof(sigset_t) == 16);

enum class ActionFlags : uint32_t {
  none = 0,
  on_stack = 0x1,
  reset = 0x2,    // back to the default on delivery
  restart = 0x4,  // interrupted calls end with ERESTART
  info = 0x8,
  no_defer = 0x10,            // not held in its own handler
  no_zombies = 0x10000,       // SIGCLD
  when_waiting = 0x10000,     // SIGWAITING: send it
  no_stop_notices = 0x20000,  // SIGCLD
};
KIVRA_FLAG_SET(ActionFlags);

struct sigaction_t {
  ActionFlags sa_flags;
  sighandler_t sa_handler;
  sigset_t sa_mask;
  int sa_resv[2];
};
static_assert(sizeof(sigaction_t) == 32 && offsetof(sigaction_t, sa_mask) == 8);

enum class StackFlags : uint32_t { none = 0, on_stack = 0x1, disabled = 0x2 };
KIVRA_FLAG_SET(StackFlags);

struct stack_t {
  char* ss_sp;
  size_t ss_size;
  StackFlags ss_flags;
};
static_assert(sizeof(stack_t) == 12);
constexpr size_t MINSIGSTKSZ = 2048;

enum class MaskChange : int { block = 1, unblock = 2, set = 3 };
enum class PendingQuery : int { held = 1, every_signal = 2, all = 3 };

// Commands of ssig, which go above the signal's eight bits.
enum class SsigCommand : int { signal = 0, set = 0x100, hold = 0x200, release = 0x400, ignore = 0x800, pause = 0x1000 };
constexpr int SSIG_SIGNAL_MASK = 0xff;

// si_code of a signal that a process sent. Those from SI_QUEUE down are queued one by one.
constexpr int SI_USER = 0;
constexpr int SI_LWP = -1;
constexpr int SI_QUEUE = -2;
constexpr int SI_TIMER = -3;
constexpr int SI_ASYNCIO = -4;
constexpr int SI_MESGQ = -5;
constexpr int SI_NOINFO = 0x7fff;

// si_code of a signal that the kernel raised.
constexpr int ILL_ILLOPC = 1, ILL_ILLOPN = 2, ILL_ILLADR = 3, ILL_ILLTRP = 4, ILL_PRVOPC = 5, ILL_PRVREG = 6,
              ILL_COPROC = 7, ILL_BADSTK = 8;
constexpr int FPE_INTDIV = 1, FPE_INTOVF = 2, FPE_FLTDIV = 3, FPE_FLTOVF = 4, FPE_FLTUND = 5, FPE_FLTRES = 6,
              FPE_FLTINV = 7, FPE_FLTSUB = 8;
constexpr int SEGV_MAPERR = 1, SEGV_ACCERR = 2;
constexpr int BUS_ADRALN = 1, BUS_ADRERR = 2, BUS_OBJERR = 3;
constexpr int TRAP_BRKPT = 1, TRAP_TRACE = 2;
constexpr int POLL_IN = 1, POLL_OUT = 2, POLL_MSG = 3, POLL_ERR = 4, POLL_PRI = 5, POLL_HUP = 6;
constexpr int EMT_TAGOVF = 1;
constexpr int PROF_TICK = 1;
constexpr int SI_RCTL = 0x801;  // of any signal that a resource control sent

// si_code of SIGCLD and of a wait.
enum class ChildStatus : uint8_t { none, exited, killed, dumped, trapped, stopped, continued };

union sigval {
  int sival_int;
  void* sival_ptr;
};

struct k_siginfo {
  int si_signo;
  int si_code;
  int si_errno;
  union {
    uint32_t words[4];  // first, so that `{}` clears every variant
    struct {
      pid_t pid;
      uid_t uid;
      sigval value;
    } sender;
    struct {
      pid_t pid;
      clock_t utime;
      int status;
      clock_t stime;
    } child;
    struct {
      void* addr;
      int trapno;
      char* pc;
    } fault;
    struct {
      int fd;
      long band;
    } file;
    struct {
      char* faddr;
      timespec tstamp;
      int16_t syscall;
      int8_t nsysarg;
      int8_t fault;
    } profile;
    struct {
      int32_t entity;
    } control;
  };
};
using k_siginfo_t = k_siginfo;
using siginfo_t = k_siginfo;
static_assert(sizeof(k_siginfo_t) == 28 && offsetof(k_siginfo_t, sender.value) == 20);
static_assert(offsetof(k_siginfo_t, child.status) == 20 && offsetof(k_siginfo_t, profile.syscall) == 24);

// A registered notification. Whoever maps the memory that holds this record may send or cancel it.
struct signotify_id {
  pid_t sn_pid;
  int sn_index;
  int sn_pad;
};
using signotify_id_t = signotify_id;
static_assert(sizeof(signotify_id_t) == 12);

enum class NotifyCommand : int { register_id = 1, cancel = 2, send = 3 };
