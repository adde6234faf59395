// The calls that show the machine's processors, bind threads to them and take them off line. They check the request and
// find its targets; the platform does the rest, under cpu_lock, which comes before pidlock.
#include <kplt/processor.h>
#include <os/guards.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>
#include <os/resource/task.h>
#include <os/sched/procset.h>
#include <os/sched/syscalls.h>

namespace {

// Serves requests to bind threads to a processor, describe a processor or change its state. A
// binding request travels as one cpu_binding through bind, which checks the wanted processor and
// picks a helper by id type; the helper finds the target and keeps it in place while the platform
// binds it. State requests go through p_online, which checks them before change_state moves the
// processor step by step. Inner functions return error numbers, and the three entry points turn
// them into errno.
int check_target(processorid_t id) {
  if (id == BIND_NONE || id == BIND_QUERY) return 0;
  const cpu_t* cp = cpu_get(id);
  if (cp == nullptr || has(cp->cpu_flags, CpuFlags::quiesced | CpuFlags::offline)) return EINVAL;
  // A processor that exists and is in service but not ready gives EIO, which a caller can tell
  // from the EINVAL of a bad id.
  return has(cp->cpu_flags, CpuFlags::ready) ? 0 : EIO;
}

int bind_process(pid_t id, cpu_binding* binding) {
  MutexGuard guard{pidlock};
  proc_t* p = id == P_MYID ? curproc() : prfind(id);
  return p != nullptr ? cpu_bind_process(p, binding) : ESRCH;
}

int bind_lwp(id_t id, cpu_binding* binding) {
  MutexGuard guard{p_lock(curproc())};
  kthread_t* t = id == P_MYID ? curthread : idtot(curproc(), id);
  return t != nullptr ? cpu_bind_thread(t, binding) : ESRCH;
}

int bind_task(taskid_t id, cpu_binding* binding) {
  MutexGuard guard{pidlock};
  task_t* tk = task_hold_by_id(id == P_MYID ? getmyid(idtype_t::taskid) : id);
  if (tk == nullptr) return ESRCH;
  const int error = cpu_bind_task(tk, binding);
  // From here the hold alone keeps the task, so pidlock is dropped before that hold is given back.
  guard.unlock();
  task_rele(tk);
  return error;
}

int bind_project(projid_t id, cpu_binding* binding) {
  kproject_t* project = project_hold_by_id(id == P_MYID ? curprojid() : id, ProjectLookup::find);
  if (project == nullptr) return ESRCH;
  // Declared before the guard, so it runs after it: pidlock is released first, then the project.
  const ScopeExit release{[=] { project_rele(project); }};
  MutexGuard guard{pidlock};
  return cpu_bind_project(project, binding);
}

int bind(idtype_t type, id_t id, cpu_binding* binding) {
  // Held from the check to the binding, so that p_online cannot change the processor's state in
  // between.
  MutexGuard guard{cpu_lock};
  if (const int error = check_target(binding->wanted)) return error;
  switch (type) {
    case idtype_t::pid: return bind_process(id, binding);
    case idtype_t::lwpid: return bind_lwp(id, binding);
    case idtype_t::taskid: return bind_task(id, binding);
    case idtype_t::projid: return bind_project(id, binding);
    default: return EINVAL;
  }
}

// Every change of state goes by way of `online`, except that a processor is off line once it has power.
int bring_online(cpu_t* cp) {
  if (cpu_status(cp) != ProcessorState::no_interrupts) return cpu_online(cp);
  cpu_intr_enable(cp);
  cpu_setstate(cp, ProcessorState::online);
  return 0;
}

int change_state(cpu_t* cp, ProcessorState wanted) {
  if (cpu_status(cp) == ProcessorState::powered_off) {
    if (const int error = cpu_poweron(cp)) return error;
    // Power alone leaves the processor off line, so a request for that ends here.
    if (wanted == ProcessorState::offline) return 0;
  }
  if (const int error = bring_online(cp)) return error;
  if (wanted == ProcessorState::offline) return cpu_offline(cp);
  if (wanted == ProcessorState::online) return 0;

  cpu_intr_disable(cp);
  // The processor stays online when this fails, even if it began off line, because bring_online
  // has already run.
  if (cpu_intr_on(cp)) return EBUSY;
  cpu_setstate(cp, ProcessorState::no_interrupts);
  return 0;
}

}  // namespace

int processor_bind(idtype_t type, id_t id, processorid_t wanted, UserPtr<processorid_t> previous) {
  cpu_binding binding{.wanted = wanted, .previous = BIND_NONE, .error = 0};
  if (const int error = bind(type, id, &binding)) return set_errno(error);
  if (binding.error != 0) return set_errno(binding.error);
  // The binding has taken effect by now, and a failed write does not undo it.
  return previous ? syscall_result(previous.write(binding.previous)) : 0;
}

int processor_info(processorid_t id, UserPtr<processor_info_t> result) {
  MutexGuard guard{cpu_lock};
  const cpu_t* cp = cpu_get(id);
  if (cp == nullptr) return set_errno(EINVAL);
  const processor_info_t info = cp->cpu_type_info;
  // Writing to user memory can fault and sleep, so it works from the local copy without cpu_lock.
  guard.unlock();
  return syscall_result(result.write(info));
}

int p_online(processorid_t id, ProcessorState request) {
  using enum ProcessorState;
  MutexGuard guard{cpu_lock};
  cpu_t* cp = cpu_get(id);
  if (cp == nullptr) return set_errno(EINVAL);
  const ProcessorState state = cpu_status(cp);
  // Asking for the state needs no privilege.
  if (request == query) return raw(state);

  if (request != online && request != offline && request != no_interrupts) return set_errno(EINVAL);
  if (!suser(curcred())) return set_errno(EPERM);
  const int error = request != state ? change_state(cp, request) : 0;
  // The result is the state before the call: taking an online processor off line returns online.
  return error != 0 ? set_errno(error) : raw(state);
}
