// Parallel attach, for the drivers named in mta_drivers: one thread for each parent attaches its children in order.
//
// The collecting thread owns the driver's busy marker until all are done. The attach threads do not, so only a leaf
// driver that never enters the marker from its attach entry may be named.
#include <kplt/devices.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/proc/proc.h>
#include <os/thread/lifecycle.h>

#include "../framework.h"

char* mta_drivers;  // names separated by spaces; unless it is set, the platform's list

namespace {

constexpr pri_t ATTACH_PRIORITY = 60;

struct dip_elem {
  dip_elem* next;
  dev_info_t* dip;
};

// The nodes of one parent.
struct dip_list {
  dip_list* next;
  dev_info_t* parent;
  dip_elem* head;
  dip_elem* tail;
};

// What one thread attaches.
struct mta_initdev {
  dip_elem* list;
  mta_handle* mta;
};

}  // namespace

struct mta_handle {
  dip_list* pplist;
  kmutex_t lock;  // guards thr_count
  kcondvar_t cv;
  int thr_count;
  major_t major;
};

namespace {

void enrol(const char* name) {
  const major_t major = ddi_name_to_major(name);
  if (major == NO_MAJOR) {
    if (mta_drivers != default_mta_drivers) cmn_err(Severity::warning, "invalid MT attach driver: %s", name);
  } else if (devnamesp[major].dn_mta == nullptr) {
    devnamesp[major].dn_mta = kmem_new<mta_handle>();
    devnamesp[major].dn_mta->major = major;
  }
}

dip_list* group_of(mta_handle* mta, dev_info_t* parent) {
  for (dip_list& group : chain<&dip_list::next>(mta->pplist)) {
    if (group.parent == parent) return &group;
  }
  auto* group = kmem_new<dip_list>();
  group->next = mta->pplist;
  group->parent = parent;
  return mta->pplist = group;
}

void mta_impl_initdev_list(mta_initdev* work) {
  for (dip_elem& element : chain_removable<&dip_elem::next>(work->list)) {
    impl_initdev(element.dip);
    kmem_delete(&element);
  }
  MutexGuard guard{work->mta->lock};
  if (--work->mta->thr_count == 0) cv_broadcast(&work->mta->cv);
}

void mta_attach_one_list(dip_elem* list, mta_handle* mta) {
  {
    MutexGuard guard{mta->lock};
    mta->thr_count++;
  }
  // In process 0: a thread without an LWP would upset a user process that exits or forks meanwhile.
  mta_initdev work{list, mta};
  if (!thread_create(nullptr, 0, mta_impl_initdev_list, &work, sizeof work, &p0, ThreadState::runnable,
                     ATTACH_PRIORITY)) {
    mta_impl_initdev_list(&work);
  }
}

void mta_wait_attach(mta_handle* mta) {
  MutexGuard guard{mta->lock};
  while (mta->thr_count > 0) cv_wait(&mta->cv, &mta->lock);
}

}  // namespace

void mta_init() {
  if (mta_drivers == nullptr) mta_drivers = default_mta_drivers;
  KmemBuffer<char> names{strlen(mta_drivers) + 1};
  for (char* name = strcpy(names.get(), mta_drivers); name != nullptr;) {
    char* rest = strchr(name, ' ');
    if (rest != nullptr) *rest++ = '\0';
    if (*name != '\0') enrol(name);
    name = rest;
  }
}

mta_handle* mta_get_handle(major_t major) { return devnamesp[major].dn_mta; }

void mta_add_dip(mta_handle* mta, dev_info_t* dip) {
  dip_list* group = group_of(mta, ddi_get_parent(dip));
  auto* element = kmem_new<dip_elem>();
  element->dip = dip;
  (group->tail != nullptr ? group->tail->next : group->head) = element;
  group->tail = element;
}

void mta_attach_devi_list(mta_handle* mta) {
  dip_list* groups = std::exchange(mta->pplist, nullptr);
  for (dip_list& group : chain_removable<&dip_list::next>(groups)) {
    mta_attach_one_list(group.head, mta);
    kmem_delete(&group);
  }
  mta_wait_attach(mta);
}
