// The trace probes on the life and the scheduling of threads. They run in the dispatcher, and take no lock.
#include <kplt/cpu.h>
#include <os/debug/tnf.h>
#include <os/mem/kmem.h>
#include <os/proc/proc.h>
#include <sparc/stack.h>

namespace {

using enum TnfSlot;

// The second argument links each probe to the one defined before it, so a walk from create_probe
// reaches them all. This one has no tid slot, since the thread that writes the event is its
// subject.
constinit tnf_probe_control own_state_probe =
    tnf_probe<microstate>(TNF_ATTRS("thread_state", "state ", "thread"), nullptr);
constinit tnf_probe_control block_probe =
    tnf_probe<opaque, symbols>(TNF_ATTRS("thread_block", "reason stack ", "synch"), &own_state_probe);
constinit tnf_probe_control state_probe =
    tnf_probe<thread, microstate>(TNF_ATTRS("thread_state", "tid state ", "thread"), &block_probe);
constinit tnf_probe_control queue_probe = tnf_probe<thread, processor, number, number>(
    TNF_ATTRS("thread_queue", "tid cpuid priority queue_length ", "dispatcher"), &state_probe);
constinit tnf_probe_control exit_probe = tnf_probe<>(TNF_ATTRS("thread_exit", "", "thread"), &queue_probe);
constinit tnf_probe_control create_probe =
    tnf_probe<thread, TnfSlot::pid, symbol>(TNF_ATTRS("thread_create", "tid pid start_pc ", "thread"), &exit_probe);

tnf_ops* trace_state_of(const kthread_t* t) { return static_cast<tnf_ops*>(t->t_tnf_tpdp); }

[[gnu::noinline]] void trace_block(const kthread_t* t) {
  constexpr int FRAMES = 8;
  // getpcstack() fills at most 8 entries, so at least one zero is left to end the list.
  pc_t stack[FRAMES + 1] = {};
  getpcstack(stack, FRAMES);
  tnf_fire(block_probe, t->t_lwpchan.lc_wchan, stack);
}

Microstate state_on_leaving(const kthread_t* t) {
  if (t->t_state == ThreadState::stopped) return Microstate::stopped;
  return t->t_lwpchan.lc_wchan0 != nullptr ? Microstate::user_lock : Microstate::sleep;
}

Microstate state_on_arriving(const kthread_t* t) {
  return t->t_lwp != nullptr && t->t_lwp->lwp_state == LwpState::user ? Microstate::user : Microstate::system;
}

}  // namespace

tnf_probe_control* const tnf_thread_probes = &create_probe;

void tnf_probe_record(tnf_probe_control* probe, const uintptr_t* slots) {
  // Read once, so that the pointer tested is the one called even if the probe is switched off in
  // between.
  const auto allocate = read_once(probe->alloc_func);
  if (allocate == nullptr) return;
  tnf_probe_setup setup{trace_state_of(curthread), nullptr, probe};
  setup.buffer_p = allocate(setup.tpd_p, probe, &setup);
  if (setup.buffer_p == nullptr) return;
  bcopy(slots, setup.buffer_p, probe->tnf_event_size);
  probe->commit_func(&setup);
}

void tnf_thread_create(kthread_t* t) {
  // May be null, as this does not wait for memory; the exit and free paths allow for that.
  t->t_tnf_tpdp = kmem_new<tnf_ops>(AllocFlags::no_sleep);
  if (create_probe.alloc_func != nullptr) tnf_fire(create_probe, t, pid_of(t->t_procp), t->t_startpc);
}

void tnf_thread_exit() {
  // Must come before `busy` is taken for good, or the thread's last event could not be written.
  tnf_fire(exit_probe);
  tnf_ops* ops = trace_state_of(curthread);
  // It stays busy, so that the thread writes nothing more.
  if (ops == nullptr || !lock_try(&ops->busy) || tnf_buf == nullptr) return;
  for (tnf_block_header*& block : ops->wcb.blocks) {
    // The pointer is cleared before the lock is released, so the thread keeps no way to a block
    // that another may claim.
    if (block != nullptr) lock_clear(&std::exchange(block, nullptr)->A_lock);
  }
}

void tnf_thread_free(kthread_t* t) {
  if (tnf_ops* ops = trace_state_of(t)) kmem_delete(ops);
  t->t_tnf_tpdp = nullptr;
}

void tnf_thread_queue(kthread_t* t, cpu_t* cp, pri_t pri) {
  tnf_fire(queue_probe, t, cp->cpu_id, pri, cp->cpu_disp.disp_nrunnable);
  tnf_fire(state_probe, t, Microstate::wait_cpu);
}

// Runs while the leaving thread is still curthread, so the events of both threads go through its
// t_tnf_tpdp.
void tnf_thread_switch(kthread_t* next) {
  kthread_t* t = curthread;
  void* const own_trace_state = t->t_tnf_tpdp;
  if (t->t_state == ThreadState::zombie) {
    t->t_tnf_tpdp = curcpu()->cpu_idle_thread->t_tnf_tpdp;  // its own is closed
  } else {
    const bool blocks = t->t_state == ThreadState::sleeping && t->t_lwpchan.lc_wchan != nullptr;
    // The probe is tested here as well, which saves the stack walk when it is off.
    if (blocks && block_probe.alloc_func != nullptr) trace_block(t);
    tnf_fire(own_state_probe, state_on_leaving(t));
  }
  tnf_fire(state_probe, next, state_on_arriving(next));
  // Without this, tnf_thread_free() on a zombie would delete the idle thread's trace state and
  // leak the zombie's own.
  t->t_tnf_tpdp = own_trace_state;
}

int tnf_mod_load() { return 0; }

int tnf_mod_unload(modlinkage*) { return 0; }
