// The poll system call: asking the descriptors whose bits are set, and waiting until one is ready.
//
// Bits are set and scanned under pc_lock, which the wait releases, so no wake-up falls between a scan and the sleep.
#include <fs/syscalls.h>
#include <fs/vnode.h>
#include <kplt/rctlproc.h>
#include <kplt/time.h>
#include <os/lib/bitmap.h>
#include <os/proc/proc.h>
#include <os/time/arith.h>
#include <os/time/clock.h>

#include "../local.h"
#include "cache.h"

namespace {

class Deadline {
 public:
  explicit Deadline(int milliseconds) : milliseconds_{milliseconds} {
    if (milliseconds <= 0) return;
    const timespec interval{milliseconds / MILLISEC, milliseconds % MILLISEC * (NANOSEC / MILLISEC)};
    clock_steps_ = read_once(timechanged);
    gethrestime(&when_);
    timespecadd(&when_, &interval);
  }

  // 0 when woken, else EINTR or ETIME.
  int wait(kcondvar_t* cv, kmutex_t* lock) const {
    if (milliseconds_ == 0) return ETIME;
    const clock_t result = cv_waituntil_sig(cv, lock, milliseconds_ > 0 ? &when_ : nullptr, clock_steps_);
    return result == CV_INTERRUPTED ? EINTR : result == CV_TIMED_OUT ? ETIME : 0;
  }

 private:
  int milliseconds_;
  int clock_steps_ = 0;
  timespec when_{};
};

// One pass over the set bits, with ps_lock and pc_lock held.
class Scan {
 public:
  Scan(pollstate_t* state, int which) : state_{state}, cache_{state->ps_pcache}, which_{which} {}

  int pcache_poll() {
    for (int fd = next_bit(0); fd >= 0; fd = next_bit(fd + 1)) {
      polldat_t* const entry = pcache_lookup_fd(&cache_, fd);
      if (entry->pd_ref[which_].xf_refcnt == 0) continue;
      if (int error = poll_descriptor(entry)) return error;
    }
    return 0;
  }

 private:
  int next_bit(int from) const {
    return from <= cache_.pc_mapend ? bt_getlowbit(cache_.pc_bitmap, from, cache_.pc_mapend) : -1;
  }

  // Stops at the first error.
  template <typename Visit>
  int for_each_entry(const polldat_t* entry, Visit visit) const {
    const xref_t reference = entry->pd_ref[which_];
    pollfd_t* asked = &state_->ps_pollfd[reference.xf_position];
    for (uint32_t left = reference.xf_refcnt; left != 0; asked++) {
      if (asked->fd != entry->pd_fd) continue;
      if (int error = visit(*asked)) return error;
      left--;
    }
    return 0;
  }

  int poll_descriptor(polldat_t* entry) {
    const bool closed = entry->pd_fp == nullptr;
    FileRef file{closed ? -1 : entry->pd_fd};
    if (!file) {
      for_each_entry(entry, [](pollfd_t& asked) {
        asked.revents = PollEvents::invalid;
        return 0;
      });
      if (closed) pcacheset_invalidate(state_, entry);
      return 0;
    }

    const pollfd_t& first = state_->ps_pollfd[entry->pd_ref[which_].xf_position];
    const int error = for_each_entry(entry, [&](pollfd_t& asked) {
      if (&asked == &first || asked.events != first.events) return ask(file->f_vnode, entry, asked);
      asked.revents = first.revents;
      return 0;
    });

    // It need not be asked again until it is woken, provided that the answer covers all that anyone wants to know, and
    // that no wake-up got in while vop_poll had let go of pc_lock.
    const bool idle = error == 0 && !any(first.revents) && entry->pd_events == first.events;
    if (idle && entry->pd_php != nullptr && !cache_.pc_woken) bitmap_clear(cache_.pc_bitmap, entry->pd_fd);
    return error;
  }

  // An answer counts only if the polldat was on the right pollhead when it was given.
  static int ask(vnode_t* vp, polldat_t* entry, pollfd_t& asked) {
    for (;;) {
      pollhead_t* head = nullptr;
      if (int error = vp->v_op->vop_poll(vp, asked.events, false, &asked.revents, &head)) return error;
      if (head == nullptr || head == entry->pd_php || (any(asked.revents) && entry->pd_php == nullptr)) return 0;
      polldat_move(entry, head);
    }
  }

  pollstate_t* const state_;
  pollcache_t& cache_;
  const int which_;
};

int count_entries(const pollstate_t* state, PollEvents with) {
  int count = 0;
  for (uint32_t i = 0; i < state->ps_nfds; i++) count += has(state->ps_pollfd[i].revents, with);
  return count;
}

int count_ready(const pollstate_t* state) { return count_entries(state, ~PollEvents::none); }

// Takes over ps_lock.
int await_events(pollstate_t* state, int which, const Deadline& deadline) {
  pollcache_t& cache = state->ps_pcache;
  for (;; mutex_enter(&state->ps_lock)) {
    MutexGuard state_guard{state->ps_lock, already_held};
    MutexGuard cache_guard{cache.pc_lock};
    do {
      cache.pc_woken = false;
      if (int error = Scan{state, which}.pcache_poll()) return error;
      if (count_ready(state) != 0) return 0;
    } while (cache.pc_woken);

    state_guard.unlock();
    if (int reason = deadline.wait(&cache.pc_cv, &cache.pc_lock)) return reason == ETIME ? 0 : reason;
  }
}

int poll_array(pollstate_t* state, uintptr_t user_address, const Deadline& deadline) {
  MutexGuard guard{state->ps_lock};
  int which;
  bool first_use;
  if (int error = pcacheset_adopt(state, user_address, &which, &first_use)) return error;
  if (first_use && count_entries(state, PollEvents::invalid) != 0) return 0;  // every entry has just been asked
  guard.hand_over();
  return await_events(state, which, deadline);
}

int sleep_until(const Deadline& deadline) {
  MutexGuard guard{curthread->t_delay_lock};
  int reason;
  do {
    reason = deadline.wait(&curthread->t_delay_cv, &curthread->t_delay_lock);
  } while (reason == 0);
  return reason == ETIME ? 0 : reason;
}

bool may_poll(uint32_t count) {
  proc_t* const p = curproc();
  MutexGuard guard{p_lock(p)};
  const RctlResult verdict = rctl_test(rctlproc_legacy[RLIMIT_NOFILE], p->p_rctls, p, count, RctlMode::may_sleep);
  return !has(verdict, RctlResult::deny) && table_fits<pollfd_t[1 + POLL_SETS]>(count);
}

pollstate_t* own_state(uint32_t count) {
  if (curthread->t_pollstate == nullptr) curthread->t_pollstate = pollstate_create();
  pollstate_t* const state = curthread->t_pollstate;
  if (state->ps_nfds != count) {
    if (state->ps_pollfd != nullptr) kmem_delete_array(state->ps_pollfd, state->ps_nfds);
    state->ps_pollfd = kmem_new_array<pollfd_t>(count);
    state->ps_nfds = count;
  }
  return state;
}

}  // namespace

int poll(UserPtr<pollfd> entries, uint32_t count, int milliseconds) {
  const Deadline deadline{milliseconds};
  if (!may_poll(count)) return set_errno(EINVAL);
  if (count == 0) return syscall_result(sleep_until(deadline));

  pollstate_t* const state = own_state(count);
  if (int error = entries.read(state->ps_pollfd, count)) return set_errno(error);
  if (int error = poll_array(state, entries.address(), deadline)) return set_errno(error);
  if (int error = entries.write(state->ps_pollfd, count)) return set_errno(error);
  return count_ready(state);
}
