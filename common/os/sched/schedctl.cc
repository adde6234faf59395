// Scheduler control: the call that sets it up for an LWP, and the hooks by which the kernel keeps it true.
//
// A process keeps the slots of its exited LWPs for its later ones, so that their addresses stay good until it ends.
#include <fs/file.h>
#include <fs/vnode.h>
#include <kplt/absent/door_calls.h>
#include <kplt/atomic.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/proc/syscall.h>
#include <os/sched/syscalls.h>
#include <os/signal/signal.h>
#include <os/sync/disp_lock.h>
#include <os/thread/lifecycle.h>

#include "schedctl_pages.h"

int schedctl_disabled;

namespace {

constexpr SchedctlFlags NEED_SLOT = SchedctlFlags::state | SchedctlFlags::priority | SchedctlFlags::preempt;
constexpr SchedctlFlags FEATURES = NEED_SLOT | SchedctlFlags::block;

void schedctl_save(void* slot) { static_cast<sc_shared_t*>(slot)->sc_state = raw(curthread->t_state); }

void schedctl_restore(void* slot) {
  static_assert(SCHEDCTL_RUNNING == raw(ThreadState::on_processor));
  // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): a record that asks for the state always has its slot
  static_cast<sc_shared_t*>(slot)->sc_state = SCHEDCTL_RUNNING;
  static_cast<sc_shared_t*>(slot)->sc_cpu = curcpu()->cpu_id;
}

void schedctl_fork(kthread_t* t, kthread_t* child);

// Calls installctx or removectx with the context operations that go with a record's features: every record has the
// one that looks after a fork, and one that publishes the state writes to its slot at each switch.
template <typename Change>
void change_context(Change change, kthread_t* t, const sc_data* record) {
  if (has(record->sc_flags, SchedctlFlags::state)) {
    change(t, record->sc_shared, schedctl_save, schedctl_restore, schedctl_fork, nullptr, nullptr);
  } else {
    change(t, nullptr, nullptr, nullptr, schedctl_fork, nullptr, nullptr);
  }
}

// The child starts without a slot.
void schedctl_fork(kthread_t* t, kthread_t* child) {
  proc_t* child_process = child->t_procp;
  if (!has(child_process->p_flag, ProcFlags::vfork_child)) schedctl_shared_disown(child_process);

  auto* record = kmem_new<sc_data>();
  record->sc_flags = t->t_schedctl->sc_flags & SchedctlFlags::block;
  if (any(record->sc_flags)) child_process->p_sc_unblocked++;
  child->t_schedctl = record;
  change_context(installctx, child, record);
}

// Fills in the slot's part of `record`, from an LWP that has gone if possible.
int find_slot(sc_data& record) {
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  sc_data* spare = p->p_schedctl;
  if (spare != nullptr) p->p_schedctl = spare->sc_free;
  guard.unlock();

  if (spare != nullptr) {
    record.sc_tag = spare->sc_tag;
    record.sc_shared = spare->sc_shared;
    record.sc_uaddr = spare->sc_uaddr;
    kmem_delete(spare);
  } else {
    record.sc_tag = curcred()->cr_uid;
    if (const int error = schedctl_shared_alloc(&record)) return error;
  }
  memset(record.sc_shared, 0, sizeof(sc_shared_t));
  return 0;
}

// Anything but a suitable door is ignored, and so is a second one.
void adopt_door(int fd) {
  const FileRef file{fd};
  if (!file) return;
  vnode_t* vp;
  if (file->f_vnode->v_op->vop_realvp(file->f_vnode, &vp) != 0) vp = file->f_vnode;
  if (vp->v_type != VDOOR) return;
  constexpr DoorFlags EXAMINED =
      DoorFlags::private_pool | DoorFlags::unreferenced_once | DoorFlags::unreferenced_often | DoorFlags::revoked;
  if ((door_attributes(vp) & EXAMINED) != DoorFlags::private_pool) return;

  vn_hold(vp);
  if (casptr(&curproc()->p_sc_door, nullptr, vp) != nullptr) vn_rele(vp);
}

int open_door() {
  auto door = VnodeRef::share(curproc()->p_sc_door);
  if (!door) return set_errno(EINVAL);
  file_t* file;
  int fd;
  if (falloc(door.get(), FileFlags::read | FileFlags::write, &file, &fd) != 0) return set_errno(EMFILE);
  door.hand_over();
  mutex_exit(&file->f_tlock);  // falloc hands the file over locked
  setf(fd, file);
  f_setfd(fd, FD_CLOEXEC);
  return fd;
}

// Makes `wanted` the thread's record. Its context operations change only when it is the thread's first record, which
// gets the ones that look after a fork, or when it starts publishing the state, which takes the ones that write to the
// slot instead.
void publish(kthread_t* t, const sc_data& wanted) {
  sc_data* record = t->t_schedctl;
  if (record == nullptr) {
    record = kmem_new<sc_data>();
    change_context(installctx, t, &wanted);
  } else if (has(wanted.sc_flags & ~record->sc_flags, SchedctlFlags::state)) {
    change_context(removectx, t, record);
    change_context(installctx, t, &wanted);
  }

  ThreadLockGuard guard{t};
  *record = wanted;
  t->t_schedctl = record;
  if (has(wanted.sc_flags, SchedctlFlags::state)) schedctl_restore(wanted.sc_shared);  // without waiting for a switch
}

}  // namespace

void schedctl_init() { schedctl_shared_init(); }

int schedctl(SchedctlFlags features, int door, UserPtr<uintptr_t> slot_address) {
  if (schedctl_disabled) return set_errno(ENOSYS);
  if (features == SchedctlFlags::door) return open_door();
  if (any(features & ~FEATURES)) return set_errno(EINVAL);

  kthread_t* t = curthread;
  sc_data record = t->t_schedctl != nullptr ? *t->t_schedctl : sc_data{};
  const SchedctlFlags added = features & ~record.sc_flags;
  if (has(added, NEED_SLOT) && record.sc_shared == nullptr) {
    if (const int error = find_slot(record)) return set_errno(error);
  }
  if (has(added, SchedctlFlags::block)) {
    if (door >= 0) adopt_door(door);
    schedctl_unblock();  // this LWP now counts as one that runs
  }
  record.sc_flags |= added;
  publish(t, record);
  return slot_address ? syscall_result(slot_address.write(record.sc_uaddr)) : 0;
}

void schedctl_lwp_cleanup(kthread_t* t) {
  thread_lock(t);
  sc_data* record = std::exchange(t->t_schedctl, nullptr);
  thread_unlock(t);

  proc_t* p = t->t_procp;
  if (has(record->sc_flags, SchedctlFlags::block)) atomic_add(&p->p_sc_unblocked, -1);
  change_context(removectx, t, record);
  if (record->sc_shared == nullptr) return kmem_delete(record);
  MutexGuard guard{p_lock(p)};
  record->sc_free = std::exchange(p->p_schedctl, record);
}

// The process has no other LWP by now.
void schedctl_proc_cleanup() {
  for (sc_data& record : chain_removable<&sc_data::sc_free>(std::exchange(curproc()->p_schedctl, nullptr))) {
    schedctl_shared_free(&record);
    kmem_delete(&record);
  }
}

bool schedctl_block(kmutex_t* lock) {
  proc_t* p = curproc();
  if (atomic_add(&p->p_sc_unblocked, -1) != 0 || !has(p->p_flag, ProcFlags::wants_sigwaiting)) return false;

  // The last one to block: hand the processor to a server thread, or else ask the process for another LWP.
  if (p->p_sc_door != nullptr && (curthread->t_handoff = door_get_activation(p->p_sc_door)) != nullptr) return false;
  if (!sigwaiting_send(lock)) return false;
  schedctl_unblock();
  return true;
}

void schedctl_unblock() { atomic_add(&curproc()->p_sc_unblocked, 1); }

bool schedctl_get_nopreempt(const kthread_t* t) { return t->t_schedctl->sc_shared->sc_preemptctl.sc_nopreempt != 0; }

void schedctl_set_nopreempt(kthread_t* t, int16_t value) {
  t->t_schedctl->sc_shared->sc_preemptctl.sc_nopreempt = value;
}

void schedctl_set_yield(kthread_t* t, int16_t value) { t->t_schedctl->sc_shared->sc_preemptctl.sc_yield = value; }
