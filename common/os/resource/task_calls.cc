// The tasksys call: starting a task, and asking about tasks and projects.
// Lock order: cpu_lock, pidlock, the process's lock.
#include <kplt/absent/fair_share.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>
#include <os/resource/syscalls.h>
#include <os/resource/task.h>
#include <os/sync/disp_lock.h>

namespace {

// Answers a program's questions about its own task and about the projects, and moves the calling
// process into a new task. The queries read through the process's current task, or walk the
// projects and copy their ids out. A move stops the caller's other LWPs, creates the task, and
// puts it and its project in place of the old ones under all three locks. A task marked final
// refuses to be left.
constexpr size_t MAX_PROJECT_LIST = 1 << 20;  // bytes

struct ProjectList {
  projid_t* pw_buf;
  size_t pw_bufsz;  // bytes left
};

// Under pidlock, which keeps the caller in its task.
template <typename Read>
auto read_own_task(Read read) {
  MutexGuard guard{pidlock};
  return read(*curproc()->p_task);
}

taskid_t tasksys_gettaskid() {
  return read_own_task([](task_t& tk) { return tk.tk_tkid; });
}

projid_t tasksys_getprojid() {
  return read_own_task([](task_t& tk) { return tk.tk_proj->kpj_id; });
}

bool in_final_task() {
  return read_own_task([](task_t& tk) { return has(tk.tk_flags, TaskOptions::final); });
}

// Each thread has its own hold on its project: three threads take three holds on the new one and
// drop three on the old. The new hold comes before the exchange and the old is dropped last, so
// t_proj stays covered.
void changeproj(proc_t* p, kproject_t* project, void* fair_share_buffer) {
  for (kthread_t& t : threads_of(p)) {
    project_hold(project);
    thread_lock(&t);
    kproject_t* old_project = std::exchange(t.t_proj, project);
    thread_unlock(&t);
    fss_changeproj(&t, project, fair_share_buffer);
    project_rele(old_project);
  }
}

int tasksys_settaskid(projid_t project, TaskOptions options) {
  if (!suser(curcred())) return set_errno(EPERM);
  if (project < 0 || any(options & ~TaskOptions::final)) return set_errno(EINVAL);

  proc_t* p = curproc();
  if (in_final_task()) return set_errno(EACCES);
  // The agent runs only while all the others are stopped.
  const bool hold_others = curthread != p->p_agenttp;
  if (hold_others && !holdlwps(ProcFlags::hold_fork1)) return set_errno(EINTR);
  // Declared before the lock guards below, so it runs after they are gone and can take the
  // process's lock itself. It also covers the early return.
  const ScopeExit continue_others{[=] {
    MutexGuard guard{p_lock(p)};
    if (hold_others) continuelwps(p);
  }};
  if (in_final_task()) return set_errno(EACCES);  // another LWP got in first

  task_t* tk = task_create(project);
  const taskid_t id = tk->tk_tkid;
  MutexGuard partitions{cpu_lock};
  // Allocated before pidlock and the process's lock are taken, and freed after both are dropped.
  void* fair_share_buffer = fss_allocbuf(1);
  // Remembered now, because task_change moves the process off it.
  task_t* old_task = p->p_task;
  {
    MutexGuard processes{pidlock};
    MutexGuard guard{p_lock(p)};
    task_change(tk, p);
    changeproj(p, tk->tk_proj, fair_share_buffer);
    tk->tk_flags |= options;
  }
  fss_freebuf(fair_share_buffer);
  partitions.unlock();
  task_rele(old_task);
  return id;
}

int add_to_list(kproject_t* project, void* arg) {
  auto* list = static_cast<ProjectList*>(arg);
  // A full list does not end the walk, so the remaining projects are still counted.
  if (list->pw_bufsz < sizeof(projid_t)) return 0;
  *list->pw_buf++ = project->kpj_id;
  list->pw_bufsz -= sizeof(projid_t);
  return 0;
}

// The result is the number of projects, which may be more than fit.
int tasksys_projlist(UserPtr<void> buffer, size_t size) {
  if (!buffer) size = 0;
  if (size > MAX_PROJECT_LIST) return set_errno(ENOMEM);
  // With four-byte ids, a size of 10 allocates three but add_to_list stores two. The last two
  // bytes go out as the zeros set here, as do slots that no project fills.
  const auto ids = KmemBuffer<projid_t>::zeroed(div_round_up(size, sizeof(projid_t)));
  ProjectList list{ids.get(), size};
  const int count = project_walk_all(add_to_list, &list);
  return size != 0 && buffer.write(ids.get(), size) != 0 ? set_errno(EFAULT) : count;
}

}  // namespace

int tasksys(TaskCall call, projid_t project, TaskOptions options, UserPtr<projid_t> buffer, size_t size) {
  switch (call) {
    case TaskCall::set_task_id: return tasksys_settaskid(project, options);
    case TaskCall::get_task_id: return tasksys_gettaskid();
    case TaskCall::get_project_id: return tasksys_getprojid();
    case TaskCall::list_projects: return tasksys_projlist(buffer, size);
  }
  return set_errno(EINVAL);
}
