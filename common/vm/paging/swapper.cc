// The swapper, which process 0 becomes. When paging alone cannot keep memory free it takes whole LWPs out, stack and
// all: first those that have long been asleep (soft), then, in desperation, any (hard). It brings them back when they
// want to run and there is room. When the last LWP of a process is out, its address space follows.
//
// Only this thread changes p_swapcnt and p_swrss. An LWP that is not loaded cannot run, and so keeps its process alive
// while the process's lock is dropped.
#include <kplt/dispatch.h>
#include <kplt/memory.h>
#include <kplt/segkmem.h>
#include <modules/modctl.h>
#include <os/debug/tnf.h>
#include <os/defer/callb.h>
#include <os/proc/proc.h>
#include <os/sched/class.h>
#include <os/time/clock.h>
#include <vm/as.h>
#include <vm/pageout.h>
#include <vm/seg_kp.h>
#include <vm/stats.h>

// Tunables.
int maxslp;
pgcnt_t min_procsize = 12;  // the least that a process is thought to need

uint_t nswapped;
uint_t tot_swapped_in, tot_swapped_out;
uint_t softswap, hardswap, swapqswap;

namespace {

kthread_t* tswap_queue;  // threads that have stepped aside to be swapped out; under swapped_lock

constinit tnf_probe_control swapin_probe = tnf_probe<TnfSlot::pid, TnfSlot::number, TnfSlot::thread, TnfSlot::number>(
    TNF_ATTRS("swapin_lwp", "pid lwpid tid page_count ", "vm swap swapin"), nullptr);

// The average lags, so memory that has come free just now counts too.
bool memory_is_above(pgcnt_t level) { return avefree > level || (avefree < level && freemem > desfree); }

bool is_desperate() {
  return avenrun[0] >= 2 * LOAD_ONE && max(avefree, avefree30) < desfree &&
         (pginrate + pgoutrate > maxpgio || avefree < minfree);
}

bool is_user_process(const proc_t& p) {
  return !has(p.p_flag, ProcFlags::system) && p.p_stat == ProcState::running && p.p_as != nullptr && p.p_as != &kas;
}

// With the process locked, as for all that follow.
bool may_go_out(const proc_t* p) {
  return p->p_tlist != nullptr && !has(p->p_flag, ProcFlags::exiting_lwps) &&
         !has(p->p_as->a_flags, AsFlags::lock_future);
}

pgcnt_t stack_pages(const kthread_t* t) { return btop(swapsize(t->t_swap)); }

faultcode_t fault_stack(const kthread_t* t, fault_type type, seg_rw rw) {
  ReadGuard kernel{kas.a_lock};
  return segkp_fault(kas.a_hat, segkp, t->t_swap, ptob(stack_pages(t)), type, rw);
}

// ---- Out

// For a thread that is marked as not loaded. Returns the pages released.
pgcnt_t release_stack(kthread_t* t, const char* failure) {
  nswapped++;
  tot_swapped_out++;
  t->t_lwp->lwp_ru.nswap++;
  if (const faultcode_t code = fault_stack(t, F_SOFTUNLOCK, S_WRITE); failed(code)) panic(failure, raw(code));
  count_vm_event(&cpu_vminfo_t::pgswapout, stack_pages(t));
  return stack_pages(t);
}

// Returns the pages released, if the last LWP has gone.
pgcnt_t release_address_space(proc_t* p) {
  if (p->p_swapcnt != p->p_lwpcnt) return 0;
  Unlocked unlocked{p_lock(p)};
  const pgcnt_t released = rm_asrss(p->p_as) != 0 ? btop(as_swapout(p->p_as)) : 0;
  count_vm_event(&cpu_vminfo_t::swapout);
  count_vm_event(&cpu_vminfo_t::pgswapout, released);
  return released;
}

void swapdeq(kthread_t* t) {
  unlink_from_chain<&kthread_t::t_link>(tswap_queue, t);
  t->t_link = nullptr;
  t->t_schedflag &= ~SchedFlags::on_swap_queue;
}

// True if the thread is now marked as not loaded. One that is in the kernel's way is asked to step aside later.
bool unload(kthread_t* t, SwapKind kind) {
  ThreadLockGuard guard{t};
  if (!has(t->t_schedflag, SchedFlags::loaded) || t->t_clfuncs->cl_swapout(t, kind) == SWAP_NOT_NOW) return false;
  if (has(t->t_schedflag, SchedFlags::dont_swap)) {
    t->t_schedflag |= SchedFlags::swap_requested;
    t->_tu._t_trapret = 1;
    aston(t);
    return false;
  }
  if (!lock_try(&t->t_lock)) return false;  // a processor still stands on its stack

  if (has(t->t_schedflag, SchedFlags::on_swap_queue)) {
    swapdeq(t);
  } else if (t->t_state == ThreadState::runnable) {
    dq_srundec(t);
  }
  t->t_schedflag &= ~(SchedFlags::loaded | SchedFlags::swap_requested);
  lock_clear(&t->t_lock);
  if (t->t_state != ThreadState::sleeping) t->t_stime = lbolt;
  return true;
}

// The ring may change whenever the process is unlocked, so each search starts from its head.
template <typename Test>
kthread_t* first_thread(const proc_t* p, Test test) {
  for (kthread_t& t : threads_of(p)) {
    if (test(&t)) return &t;
  }
  return nullptr;
}

// Returns the number of LWPs taken out.
int swapout(proc_t* p, SwapKind kind) {
  int count = 0;
  while (kthread_t* t =
             may_go_out(p) ? first_thread(p, [=](kthread_t* each) { return unload(each, kind); }) : nullptr) {
    {
      Unlocked unlocked{p_lock(p)};
      p->p_swrss += release_stack(t, "swapout: segkp_fault failed err: %d");
    }
    p->p_swapcnt++;
    count++;
  }
  if (count != 0) p->p_swrss += release_address_space(p);
  return count;
}

kthread_t* take_from_swap_queue() {
  DispLockGuard guard{swapped_lock};
  kthread_t* t = tswap_queue;
  if (t == nullptr) return nullptr;
  swapdeq(t);
  t->t_schedflag &= ~SchedFlags::loaded;
  t->t_stime = lbolt;
  return t;
}

void process_swap_queue() {
  while (kthread_t* t = take_from_swap_queue()) {
    lock_set(&t->t_lock);  // it may not have left its processor yet
    lock_clear(&t->t_lock);
    proc_t* p = t->t_procp;
    p->p_swrss += release_stack(t, "process_swap_list: segkp_fault failed err: %d");
    swapqswap++;

    MutexGuard process{p_lock(p)};
    p->p_swapcnt++;
    p->p_swrss += release_address_space(p);
  }
}

// The highest priority among the LWPs that their classes would let go.
pri_t swapout_priority(const proc_t* p, SwapKind kind) {
  pri_t highest = SWAP_NOT_NOW;
  if (!may_go_out(p)) return highest;
  for (kthread_t& t : threads_of(p)) {
    ThreadLockGuard guard{&t};
    const SchedFlags where =
        t.t_schedflag & (SchedFlags::loaded | SchedFlags::swap_requested | SchedFlags::on_swap_queue);
    if (where == SchedFlags::loaded) highest = max(highest, t.t_clfuncs->cl_swapout(&t, kind));
  }
  return highest;
}

// ---- In

pri_t swapin_priority(kthread_t* t) {
  ThreadLockGuard guard{t};
  const bool waiting = t->t_state == ThreadState::runnable && !has(t->t_schedflag, SchedFlags::loaded);
  return waiting ? t->t_clfuncs->cl_swapin(t, SwapKind::none) : SWAP_NOT_NOW;
}

// Returns the number of LWPs brought in.
int swapin(proc_t* p) {
  int count = 0;
  while (kthread_t* t = first_thread(p, [](kthread_t* each) { return swapin_priority(each) != SWAP_NOT_NOW; })) {
    const pgcnt_t stack = stack_pages(t);
    {
      Unlocked unlocked{p_lock(p)};
      tnf_fire(swapin_probe, pid_of(p), t->t_tid, t, stack);
      if (failed(fault_stack(t, F_SOFTLOCK, S_OTHER))) break;
    }
    count_vm_event(&cpu_vminfo_t::swapin);
    count_vm_event(&cpu_vminfo_t::pgswapin, stack);
    p->p_swapcnt--;
    p->p_swrss -= min(stack, p->p_swrss);
    nswapped--;
    tot_swapped_in++;
    count++;

    ThreadLockGuard guard{t};
    t->t_schedflag |= SchedFlags::loaded;
    t->t_stime = lbolt;
    dq_sruninc(t);
  }
  return count;
}

// ---- Deciding

// A process with LWPs that want to come in.
struct Applicant {
  proc_t* process = nullptr;
  pri_t priority = SWAP_NOT_NOW;
  clock_t ticks_out = INT32_MAX;  // of the one that left last

  static Applicant for_process(proc_t* p) {
    Applicant applicant{p};
    for (kthread_t& t : threads_of(p)) {
      const pri_t pri = swapin_priority(&t);
      if (pri == SWAP_NOT_NOW) continue;
      applicant.priority = max(applicant.priority, pri);
      applicant.ticks_out = min(applicant.ticks_out, ticks_since(t.t_stime));
    }
    return applicant;
  }

  // One that has waited long will settle for less.
  spgcnt_t need() const {
    const pgcnt_t working_set = max(min(process->p_swrss, lotsfree), min_procsize);
    return ticks_out / hz > maxslp / 2 ? working_set / 2 : working_set;
  }
};

enum class Next { look_again, wait_for_memory, wait_for_work };

// Swaps a long sleeper out and returns true, or else finds the most deserving applicant.
bool survey(Applicant* best) {
  MutexGuard processes{pidlock};
  for (proc_t& p : all_processes()) {
    if (!is_user_process(p) || (p.p_swapcnt == 0 && memory_is_above(desfree))) continue;
    MutexGuard process{p_lock(&p)};
    if (p.p_swapcnt != 0) {
      if (const Applicant applicant = Applicant::for_process(&p); applicant.priority > best->priority) {
        *best = applicant;
      }
    } else if (swapout_priority(&p, SwapKind::soft) != SWAP_NOT_NOW) {
      processes.unlock();
      swapout(&p, SwapKind::soft);
      softswap++;
      return true;
    }
  }
  return false;
}

// The least urgent process, if less urgent than the applicant. The caller holds pidlock.
proc_t* choose_victim(const Applicant& applicant) {
  proc_t* victim = nullptr;
  int lowest = applicant.process != nullptr ? applicant.priority : INT32_MAX;
  for (proc_t& p : all_processes()) {
    if (!is_user_process(p)) continue;
    if (memory_is_above(minfree)) return nullptr;
    MutexGuard process{p_lock(&p)};
    const pri_t pri = swapout_priority(&p, SwapKind::hard);
    if (pri == SWAP_NOT_NOW || pri >= lowest) continue;
    victim = &p;
    lowest = pri;
  }
  return victim;
}

Next make_room(const Applicant& applicant, bool desperate) {
  modreap();
  segkp_cache_free();

  MutexGuard processes{pidlock};
  proc_t* victim = choose_victim(applicant);
  if (victim == nullptr) return Next::wait_for_memory;
  MutexGuard process{p_lock(victim)};
  processes.unlock();
  if (swapout(victim, SwapKind::hard) == 0) return Next::wait_for_memory;
  // It must not be let straight back into the memory that it has just left.
  if (desperate) deficit += min(victim->p_swrss, lotsfree);
  hardswap++;
  return Next::look_again;
}

Next admit(const Applicant& applicant) {
  MutexGuard process{p_lock(applicant.process)};
  const spgcnt_t need = applicant.need();
  const spgcnt_t free = freemem;
  if (free - deficit > need) {
    deficit += need;
    if (swapin(applicant.process) != 0) return Next::look_again;
    deficit -= min(need, deficit);
  } else if (free > need) {
    return Next::wait_for_memory;  // it is there, but promised to others
  }
  process.unlock();
  return make_room(applicant, false);
}

Next decide() {
  process_swap_queue();
  Applicant applicant;
  if (is_desperate()) return make_room(applicant, true);
  if (survey(&applicant)) return Next::look_again;
  return applicant.process != nullptr ? admit(applicant) : Next::wait_for_work;
}

// The clock restarts the swapper, by what it finds in `runin` and `runout`.
void stop_until_needed(uint8_t& reason) {
  kthread_t* t = curthread;
  thread_lock(t);
  reason++;
  t->t_schedflag |= SchedFlags::start_all & ~SchedFlags::start_unheld;
  t->t_whystop = StopReason::suspended;
  t->t_whatstop = 0;
  if (has(t->t_proc_flag, LwpFlags::microstates)) new_mstate(t, Microstate::sleep);
  t->t_state = ThreadState::stopped;
  disp_lock_exit_nopreempt(std::exchange(t->t_lockp, &stop_lock));
  swtch();
}

}  // namespace

void sched() {
  kmutex_t checkpoint_lock{};
  callb_cpr_t checkpoint;
  callb_cpr_init(&checkpoint, &checkpoint_lock, "sched");
  if (maxslp == 0) maxslp = _maxslp;

  for (;;) {
    const Next next = decide();
    if (next == Next::look_again) continue;
    MutexGuard guard{checkpoint_lock};
    callb_cpr_safe_begin(&checkpoint);
    {
      Unlocked unlocked{checkpoint_lock};
      stop_until_needed(next == Next::wait_for_memory ? runin : runout);
    }
    callb_cpr_safe_end(&checkpoint);
  }
}

void swapout_lwp() {
  kthread_t* t = curthread;
  thread_lock(t);
  const bool wanted = has(t->t_schedflag, SchedFlags::swap_requested) && !memory_is_above(desfree);
  t->t_schedflag &= ~SchedFlags::swap_requested;
  if (!wanted) return thread_unlock(t);

  disp_swapped_enq(t);
  t->t_link = std::exchange(tswap_queue, t);
  t->t_schedflag |= SchedFlags::on_swap_queue;
  thread_unlock_nopreempt(t);
  swtch();
}
