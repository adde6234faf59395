// Counting semaphores.
//
// A semaphore keeps its own list of waiters, and borrows the lock of the sleep queue that its address hashes to. A
// waiter is not handed the count: it looks again when it wakes.
#include <kplt/dispatch.h>
#include <os/sync/blocking.h>
#include <os/sync/semaphore.h>

namespace {

disp_lock_t* lock_of(const ksema_t* sp) { return &sleepq_head_of(sp)->sq_lock; }

ksema_t* semaphore_of(const kthread_t* t) { return reinterpret_cast<ksema_t*>(t->t_lwpchan.lc_wchan); }

void insert_waiter(ksema_t* sp, kthread_t* t) {
  kthread_t** link = &sp->s_slpq;
  while (*link != nullptr && dispatch_priority(*link) >= dispatch_priority(t)) link = &(*link)->t_link;
  t->t_link = std::exchange(*link, t);
}

bool remove_waiter(ksema_t* sp, kthread_t* t) {
  if (!unlink_from_chain<&kthread_t::t_link>(sp->s_slpq, t)) return false;
  t->t_link = nullptr;
  return true;
}

kthread_t* sema_owner(void*) { return nullptr; }

void sema_unsleep(kthread_t* t) {
  if (!remove_waiter(semaphore_of(t), t)) return;
  forget_channel(t);
  thread_transition(t);
  t->t_clfuncs->cl_setrun(t);
}

void sema_change_pri(kthread_t* t, pri_t pri, pri_t* t_prip) {
  ksema_t* sp = semaphore_of(t);
  if (sp == nullptr) panic("sema_change_pri: %p not on sleep queue", t);
  remove_waiter(sp, t);
  *t_prip = pri;
  insert_waiter(sp, t);
}

// Called with the semaphore's lock held, which it releases. The caller goes on to swtch.
void fall_asleep(ksema_t* sp, ThreadFlags flags) {
  kthread_t* t = curthread;
  thread_lock_high(t);
  t->t_flag |= flags;
  t->t_clfuncs->cl_sleep(t);
  mark_asleep(t, sp, &sema_sobj_ops, lock_of(sp));
  insert_waiter(sp, t);
  thread_unlock_nopreempt(t);
}

// Wakes the first waiter, if there is something for it to take.
void wake_first(ksema_t* sp) {
  kthread_t* t = sp->s_slpq;
  if (t == nullptr || sp->s_count <= 0) return;
  remove_waiter(sp, t);
  forget_channel(t);
  t->t_clfuncs->cl_wakeup(t);
  thread_unlock_high(t);
}

// Takes one and returns true, or returns false with the semaphore's lock held.
bool take_or_lock(ksema_t* sp) {
  disp_lock_enter(lock_of(sp));
  if (sp->s_count <= 0 && panicstr == nullptr) return false;
  if (sp->s_count > 0) sp->s_count--;
  disp_lock_exit(lock_of(sp));
  return true;
}

}  // namespace

const sobj_ops_t sema_sobj_ops = {
    .sobj_type = SOBJ_SEMA,
    .sobj_owner = sema_owner,
    .sobj_unsleep = sema_unsleep,
    .sobj_change_pri = sema_change_pri,
};

void sema_init(ksema_t* sp, int count, const char*, ksema_type_t, void*) { *sp = {nullptr, count}; }

void sema_destroy(ksema_t* sp) { ASSERT(sp->s_slpq == nullptr); }

void sema_p(ksema_t* sp) {
  while (!take_or_lock(sp)) {
    fall_asleep(sp, ThreadFlags::none);
    swtch();
  }
}

bool sema_p_sig(ksema_t* sp) {
  kthread_t* t = curthread;
  if (t->t_lwp == nullptr) {
    sema_p(sp);
    return false;
  }
  while (!take_or_lock(sp)) {
    begin_interruptible(t->t_lwp);
    fall_asleep(sp, ThreadFlags::wakeable);
    wake_if_interrupted(t);
    swtch();
    t->t_flag &= ~ThreadFlags::wakeable;
    const bool interrupted = took_signal(t) || is_aborted(t);
    end_interruptible(t->t_lwp);
    if (interrupted) {
      // This thread may have been woken for a count that it now leaves to the others.
      DispLockGuard guard{*lock_of(sp)};
      wake_first(sp);
      return true;
    }
  }
  return false;
}

bool sema_tryp(ksema_t* sp) {
  DispLockGuard guard{*lock_of(sp)};
  if (sp->s_count <= 0) return false;
  sp->s_count--;
  return true;
}

void sema_v(ksema_t* sp) {
  DispLockGuard guard{*lock_of(sp)};
  if (panicstr != nullptr) return;
  sp->s_count++;
  wake_first(sp);
}

bool sema_held(const ksema_t* sp) { return panicstr != nullptr || sp->s_count <= 0; }
