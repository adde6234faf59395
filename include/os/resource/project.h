// Projects: the administrator's groups of tasks. A project lives while a task or a thread holds it.
//
// Lock order: p_lock, project_hash_lock (the table and kpj_count), then projects_list_lock or a project's set.
#pragma once

#include <os/resource/rctl.h>

enum class ProjectLookup : int { find = 1, create = 2 };

// What a project_walk_all callback returns to end the walk.
constexpr int PROJECT_WALK_STOP = -1;

extern "C" {

struct kproject {
  projid_t kpj_id;
  uint32_t kpj_count;
  rctl_set_t* kpj_rctls;
  uint32_t kpj_shares;  // the enforced value of "project.cpu-shares"
  kproject* kpj_prev;
  kproject* kpj_next;
};
using kproject_t = kproject;

extern kproject_t* proj0p;
extern rctl_hndl_t rc_project_cpu_shares;

void project_init();  // from thread_init, after rctl_init
kproject_t* project_hold_by_id(projid_t id, ProjectLookup lookup);
kproject_t* project_hold(kproject_t* project);
void project_rele(kproject_t* project);
int project_walk_all(int (*visit)(kproject_t* project, void* arg), void* arg);  // the number of projects
projid_t curprojid();

}  // extern "C"
