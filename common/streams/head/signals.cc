// Signals from a stream: who has asked for which events, and telling them.
//
// Events are often reported from a put procedure, so nothing on that path may sleep for memory.

#include <os/proc/proc.h>
#include <os/ranges.h>
#include <os/signal/siginfo.h>
#include <os/signal/signal.h>

#include "internal.h"

namespace {

constexpr StreamEvents ALL_EVENTS{0x3ff};
constexpr int NO_INFORMATION = 0;

// In the order in which they are sent.
constexpr struct {
  StreamEvents event;
  int code;
} DELIVERIES[] = {
    {S_ERROR, SIGPOLL_ERROR},   {S_HANGUP, SIGPOLL_HANGUP}, {S_HIPRI, SIGPOLL_HIGH_PRIORITY},
    {S_RDBAND, NO_INFORMATION}, {S_WRBAND, NO_INFORMATION}, {S_INPUT, SIGPOLL_INPUT},
    {S_OUTPUT, SIGPOLL_OUTPUT}, {S_MSG, SIGPOLL_MESSAGE},   {S_RDNORM, NO_INFORMATION},
};

void dosendsig(proc_t* p, StreamEvents registered, StreamEvents events, uint8_t band, int error) {
  MutexGuard guard{p_lock(p)};
  if (p->p_tlist == nullptr) return;  // it has exited
  for (const auto& [event, code] : DELIVERIES) {
    if (!has(events, event)) continue;
    events &= ~event;
    if (code == NO_INFORMATION) {
      sigtoproc(p, nullptr, event == S_RDBAND && has(registered, S_BANDURG) ? SIGURG : SIGPOLL);
      continue;
    }
    k_siginfo_t info{};
    info.si_signo = SIGPOLL;
    info.si_code = code;
    info.si_errno = event == S_ERROR ? error : 0;
    info.file.band = has(event, S_INPUT | S_OUTPUT | S_MSG) ? band : 0;
    sigaddq(p, nullptr, &info, AllocFlags::no_sleep);
  }
  if (any(events)) panic("strsendsig: unknown event(s) %x\n", raw(events));
}

// Drops the registrations that `unwanted` picks, which is asked under pidlock. sd_lock is held.
template <typename Unwanted>
void prune(stdata_t* stp, Unwanted unwanted) {
  MutexGuard guard{pidlock};
  stp->sd_sigflags = {};
  for (strsig_t** link = &stp->sd_siglist; *link != nullptr;) {
    strsig_t* entry = *link;
    if (unwanted(*entry)) {
      *link = entry->ss_next;
      pid_drop(entry->ss_pidp);
      kmem_cache_free(strsig_cache, entry);
    } else {
      stp->sd_sigflags |= entry->ss_events;
      link = &entry->ss_next;
    }
  }
}

template <typename Unwanted>
void clean(vnode_t* vp, Unwanted unwanted) {
  stdata_t* stp = vp->v_stream;
  MutexGuard guard{stp->sd_lock};
  if (stp->sd_siglist != nullptr) prune(stp, unwanted);
}

// The link that leads to the registration for `id`, or the end of the list.
strsig_t*& find_registration(stdata_t* stp, pid_t id) {
  strsig_t** link = &stp->sd_siglist;
  while (*link != nullptr && (*link)->ss_pid != id) link = &(*link)->ss_next;
  return *link;
}

// The process or group that a command is about, held for a scope.
class Target : Immovable {
 public:
  explicit Target(pid_t wanted) : id_{wanted != 0 ? wanted : pid_of(curproc())} {
    MutexGuard guard{pidlock};
    const proc_t* p = id_ > 0 ? prfind(id_) : id_ != INT32_MIN ? pgfind(-id_) : nullptr;
    if (p == nullptr) return;
    record_ = id_ > 0 ? p->p_pidp : p->p_pgidp;
    record_->pid_ref++;
  }
  ~Target() {
    if (record_ == nullptr) return;
    MutexGuard guard{pidlock};
    pid_drop(record_);
  }

  explicit operator bool() const { return record_ != nullptr; }
  pid_t id() const { return id_; }
  pid* hand_over() { return std::exchange(record_, nullptr); }

  bool may_be_signalled() const {
    sigsend_t probe{.sig = 0, .checkperm = true};
    MutexGuard guard{pidlock};
    each_process(record_, id_, [&](proc_t* p) { sigsendproc(p, &probe); });
    return probe.perm > 0;
  }

  // With pidlock held.
  template <typename Visit>
  static void each_process(const pid* record, pid_t id, Visit visit) {
    if (id < 0) {
      for (proc_t& member : members_of(record)) visit(&member);
    } else if (proc_t* p = prfind(id)) {
      visit(p);
    }
  }

 private:
  pid_t id_;
  pid* record_ = nullptr;
};

// No events means to withdraw.
int register_for(stdata_t* stp, Target& target, StreamEvents events) {
  if (has(events, ~ALL_EVENTS) || (events & (S_BANDURG | S_RDBAND)) == S_BANDURG) return EINVAL;
  auto* spare = kmem_cache_new<strsig_t>(strsig_cache);
  ScopeExit unused{[spare] { kmem_cache_free(strsig_cache, spare); }};

  MutexGuard guard{stp->sd_lock};
  strsig_t*& entry = find_registration(stp, target.id());
  if (entry == nullptr) {
    if (!any(events)) return EINVAL;
    *spare = {target.hand_over(), target.id(), events, nullptr};
    entry = spare;
    unused.dismiss();
  }
  entry->ss_events = events;
  prune(stp, [](const strsig_t& registration) { return !any(registration.ss_events); });
  return 0;
}

}  // namespace

void strsendsig(strsig_t* siglist, StreamEvents event, uint8_t band, int error) {
  MutexGuard guard{pidlock};
  for (const strsig_t& entry : chain<&strsig_t::ss_next>(siglist)) {
    if (!has(entry.ss_events, event)) continue;
    Target::each_process(entry.ss_pidp, entry.ss_pid,
                         [&](proc_t* p) { dosendsig(p, entry.ss_events, entry.ss_events & event, band, error); });
  }
}

void str_sendsig(vnode_t* vp, StreamEvents event, uint8_t band, int error) {
  MutexGuard guard{vp->v_stream->sd_lock};
  post_signals(vp->v_stream, event, band, error);
}

void strsignal_nolock(stdata_t* stp, int sig, uint8_t band) {
  if (sig == SIGPOLL) return post_signals(stp, S_MSG, band);
  if (stp->sd_pgidp != nullptr) pgsignal(stp->sd_pgidp, sig);
}

void strsignal(stdata_t* stp, int sig, uint8_t band) {
  MutexGuard guard{stp->sd_lock};
  strsignal_nolock(stp, sig, band);
}

namespace {

[[gnu::noinline]] void clean_own(vnode_t* vp) {
  clean(vp, [](const strsig_t& entry) { return entry.ss_pidp == curproc()->p_pidp; });
}

}  // namespace

// Every close of a stream comes here, and most streams have nobody registered: then this is a leaf that reads the
// list without sd_lock, so that a close at the bottom of a deep path (an exit's closing of its descriptors) spills no
// register window for it. A registration that it misses is one being made as it looks, which a look under the lock
// could as well have missed by coming a moment sooner.
void strclean(vnode_t* vp) {
  if (read_once(vp->v_stream->sd_siglist) == nullptr) return;
  clean_own(vp);
}

void strcleanall(vnode_t* vp) {
  clean(vp, [](const strsig_t&) { return true; });
}

void str_cn_clean(vnode_t* vp) {
  clean(vp, [](const strsig_t& entry) { return entry.ss_pidp->pid_prinactive != 0; });
}

int ioctl_set_signals(const IoctlCall& call) {
  strsigset request{0, static_cast<StreamEvents>(call.arg)};
  if (call.cmd == I_SETSIGPID) {
    if (int error = call.read(request)) return error;
  }
  Target target{request.ss_pid};
  if (!target) return ESRCH;
  if (request.ss_pid != 0 && any(request.ss_events) && !target.may_be_signalled()) return EPERM;
  return register_for(call.stp, target, request.ss_events);
}

int ioctl_get_signals(const IoctlCall& call) {
  strsigset answer{};
  if (call.cmd == I_GETSIGPID) {
    if (int error = call.read(answer)) return error;
  }
  const Target target{answer.ss_pid};
  if (!target) return ESRCH;
  {
    MutexGuard guard{call.stp->sd_lock};
    const strsig_t* entry = find_registration(call.stp, target.id());
    if (entry == nullptr) return EINVAL;
    answer = {entry->ss_pid, entry->ss_events};
  }
  return call.cmd == I_GETSIGPID ? call.write(answer) : call.write(answer.ss_events);
}
