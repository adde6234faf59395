// The table of projects. A new project starts with a copy of project 0's controls.
#include <os/resource/task.h>

#include "rctl_private.h"

// Maps project ids to counted records and links the same records into a ring for walking.
// project_hash_lock guards the table and the counts, projects_list_lock the ring, and the first is
// taken before the second. A lookup that may create goes through project_hold_by_id to
// create_and_hold, and the last project_rele unlinks and frees the record. project_init must run
// first, after the control dictionary is set up, because it registers the shares control and
// creates project 0, from which later projects clone their controls.
size_t project_hash_size = 64;
kproject_t* proj0p;
rctl_hndl_t rc_project_cpu_shares;

namespace {

constexpr rctl_qty_t MAX_SHARES = 65535;
constexpr uint32_t DEFAULT_SHARES = 1;

mod_hash_t* projects_hash;
kmutex_t project_hash_lock;
kproject_t* projects_list;  // a ring, in order of creation
kmutex_t projects_list_lock;

rctl_qty_t project_cpu_shares_usage(rctl_t*, proc_t* p) { return p->p_task->tk_proj->kpj_shares; }

int project_cpu_shares_set(rctl_t*, proc_t* p, rctl_qty_t shares) {
  // A process without a task or project yet has nowhere to store the shares; the call then changes
  // nothing and still reports success.
  if (p->p_task != nullptr && p->p_task->tk_proj != nullptr) p->p_task->tk_proj->kpj_shares = shares;
  return 0;
}

constexpr rctl_ops_t project_cpu_shares_ops = {
    .rco_action = rcop_no_action,
    .rco_get_usage = project_cpu_shares_usage,
    .rco_set = project_cpu_shares_set,
    .rco_test = rcop_no_test,
};

// The table calls this as its value destructor, so destroying an entry frees its project too.
// create_and_hold calls it directly for a record that never got into the table.
void free_project(mod_hash_val_t record) {
  auto* project = static_cast<kproject_t*>(record);
  rctl_set_free(project->kpj_rctls);
  kmem_delete(project);
}

rctl_set_t* initial_controls(projid_t id) {
  proc_t* p = curproc();
  // Project 0 cannot take this path: proj0p is still null while it is being made, so its set is
  // built from the registered defaults below.
  if (id != 0) return rctl_set_clone(proj0p->kpj_rctls, nullptr, p, RctlDup::copy);

  rctl_set_t* set = rctl_set_create();
  rctl_alloc_gp_t* spare = rctl_set_init_prealloc(RctlEntity::project);
  // Declared before the guard, so it runs after p's lock has been dropped and frees whatever
  // rctl_set_init left over.
  const ScopeExit free_spares{[=] { rctl_prealloc_destroy(spare); }};
  MutexGuard guard{p_lock(p)};
  return rctl_set_init(RctlEntity::project, p, set, spare);
}

// These three with project_hash_lock held.
kproject_t* find_and_hold(projid_t id) {
  auto* project = mod_hash_lookup<kproject_t>(projects_hash, id_key(id));
  if (project != nullptr) project->kpj_count++;
  return project;
}

// The newcomer goes between the last project and the first, which is the end of the ring. With A
// and B present, C gets A as next and B as previous, then B's next and A's previous are turned to
// C. An empty ring is first made to point at the newcomer itself, so the same steps work.
void enter_ring(kproject_t* project) {
  MutexGuard guard{projects_list_lock};
  if (projects_list == nullptr) projects_list = project->kpj_prev = project;
  project->kpj_next = projects_list;
  project->kpj_prev = projects_list->kpj_prev;
  project->kpj_prev->kpj_next = projects_list->kpj_prev = project;
}

void leave_ring(kproject_t* project) {
  MutexGuard guard{projects_list_lock};
  project->kpj_prev->kpj_next = project->kpj_next;
  project->kpj_next->kpj_prev = project->kpj_prev;
  if (projects_list == project) projects_list = project->kpj_next;
}

// All that may sleep is done before the table is locked; somebody else may then have been quicker.
kproject_t* create_and_hold(projid_t id) {
  auto* project = kmem_new<kproject_t>();
  *project = {.kpj_id = id, .kpj_count = 1, .kpj_rctls = initial_controls(id), .kpj_shares = DEFAULT_SHARES};
  mod_hash_hndl_t reservation;
  // Sets aside what the insertion needs, so that it need not allocate under the lock. The
  // reservation must be either used by the insertion or cancelled.
  mod_hash_reserve(projects_hash, &reservation);

  MutexGuard guard{project_hash_lock};
  // The search must be repeated, since the table was unlocked after the caller's failed lookup. It
  // has already taken a hold on the rival, so the rival can be returned as it is.
  if (kproject_t* rival = find_and_hold(id)) {
    mod_hash_cancel(projects_hash, &reservation);
    free_project(project);
    return rival;
  }
  if (mod_hash_insert_reserve(projects_hash, id_key(id), project, reservation) != 0) {
    panic("unable to insert project %d(%p)", id, project);
  }
  enter_ring(project);
  return project;
}

}  // namespace

void project_init() {
  projects_hash = create_id_hash("projects_hash", project_hash_size, free_project);
  rc_project_cpu_shares = rctl_register("project.cpu-shares", RctlEntity::project,
                                        RctlGlobalFlags::no_basic | RctlGlobalFlags::no_local_action, MAX_SHARES,
                                        MAX_SHARES, &project_cpu_shares_ops);
  rctl_add_default_limit(rc_project_cpu_shares, DEFAULT_SHARES, RctlLocalFlags::none);
  // Comes last because project 0's controls are built from the dictionary, which must by then
  // contain the shares control and its default.
  t0.t_proj = proj0p = project_hold_by_id(0, ProjectLookup::create);
}

kproject_t* project_hold_by_id(projid_t id, ProjectLookup lookup) {
  MutexGuard guard{project_hash_lock};
  kproject_t* project = find_and_hold(id);
  // create_and_hold takes this lock itself and may sleep before that, so it must be released here.
  guard.unlock();
  return project == nullptr && lookup == ProjectLookup::create ? create_and_hold(id) : project;
}

// The caller must already have a hold; otherwise the last one could go, and the record with it,
// before the count is raised.
kproject_t* project_hold(kproject_t* project) {
  MutexGuard guard{project_hash_lock};
  project->kpj_count++;
  return project;
}

void project_rele(kproject_t* project) {
  MutexGuard guard{project_hash_lock};
  if (--project->kpj_count != 0) return;
  leave_ring(project);
  // Copied out because the destroy call frees the project through free_project, and the panic
  // message still needs the id. The table stays locked from the decrement on, so no lookup can
  // find a project whose count is zero.
  const projid_t id = project->kpj_id;
  if (mod_hash_destroy(projects_hash, id_key(id)) != 0) panic("unable to delete project %d", id);
}

// `visit` runs with projects_list_lock held. It must not hold or release projects, because that
// takes project_hash_lock, which other paths take first, and the two orders could deadlock.
int project_walk_all(int (*visit)(kproject_t* project, void* arg), void* arg) {
  int count = 0;
  MutexGuard guard{projects_list_lock};
  for (kproject_t& project : ring<&kproject_t::kpj_next>(proj0p)) {
    if (visit(&project, arg) == PROJECT_WALK_STOP) return PROJECT_WALK_STOP;
    count++;
  }
  return count;
}

projid_t curprojid() { return curthread->t_proj->kpj_id; }
