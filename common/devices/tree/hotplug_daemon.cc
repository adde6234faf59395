// The tree-change semaphore, the queue of nodes that wait to be attached, and the daemon that serves it.
//
// Installing and unloading a driver remove nodes without the semaphore. So that its holder can walk the tree without
// a lock, no node is freed while it is held: one that is removed meanwhile stays readable, and refuses to go forward.
//
// The daemon exists only while there is work. hotplug_lk guards the queue and the semaphore's ownership; it comes
// before any dn_lock, and is never held while a node is attached.
#include <devices/helpers.h>
#include <devices/hotplug.h>
#include <kplt/dispatch.h>
#include <os/defer/callb.h>
#include <os/log/cmn_err.h>
#include <os/proc/proc.h>
#include <os/sync/semaphore.h>
#include <os/thread/lifecycle.h>
#include <os/time/clock.h>

#include "../framework.h"

int hotplug_idle_time = 60;  // seconds without work after which the daemon exits
kthread_t* hotplug_thread;

namespace {

constexpr clock_t BUSY_DRIVER_PAUSE = 100'000;  // microseconds

struct NewDevice {
  major_t major;
  dev_info_t* dip;
  NewDevice* next;
};

kmutex_t hotplug_lk;
NewDevice* newdev_list;
kcondvar_t hotplug_cv;
kcondvar_t hotplug_completion_cv;

ksema_t hotplug_sema;
kthread_t* holding_hotplug_sema;
int hotplug_sema_circular;
dev_info_t* removed_nodes;

clock_t seconds_from_now(uint32_t seconds) {
  return ticks_from_now(seconds_to_ticks(static_cast<time_t>(min<uint32_t>(seconds, INT32_MAX))));
}

// Called with hotplug_lk held.
void dequeue(const dev_info_t* dip) {
  for (NewDevice** link = &newdev_list; *link != nullptr;) {
    if ((*link)->dip == dip) {
      kmem_delete(std::exchange(*link, (*link)->next));
    } else {
      link = &(*link)->next;
    }
  }
}

bool driver_is_busy(major_t major) {
  devnames& driver = devnamesp[major];
  MutexGuard guard{driver.dn_lock};
  int circular;
  if (!e_ddi_tryenter_driver_list(&driver, &circular)) return true;
  e_ddi_exit_driver_list(&driver, circular);
  return false;
}

// Called with hotplug_lk held. False when the idle time has passed without work.
bool wait_for_work(callb_cpr_t* cpr, bool blocked) {
  if (newdev_list == nullptr) cv_broadcast(&hotplug_completion_cv);
  callb_cpr_safe_begin(cpr);
  if (blocked) {
    cv_timedwait(&hotplug_cv, &hotplug_lk, ticks_from_now(drv_usectohz(BUSY_DRIVER_PAUSE)));
  } else {
    while (newdev_list == nullptr) {
      if (cv_timedwait(&hotplug_cv, &hotplug_lk, seconds_from_now(hotplug_idle_time)) == CV_TIMED_OUT) break;
    }
  }
  callb_cpr_safe_end(cpr);
  return blocked || newdev_list != nullptr;
}

bool attach_queued() {
  TreeChangeGuard changing;
  return i_ndi_attach_new_devinfo(NO_MAJOR) == DEV_OK;
}

void hotplug_daemon() {
  callb_cpr_t cpr;
  callb_cpr_init(&cpr, &hotplug_lk, "hotplugd");
  for (;;) {
    const bool blocked = !attach_queued();
    MutexGuard guard{hotplug_lk};
    if (wait_for_work(&cpr, blocked)) continue;
    hotplug_thread = nullptr;
    guard.hand_over();  // callb_cpr_exit lets go of it
    callb_cpr_exit(&cpr);
    thread_exit();
  }
}

}  // namespace

void hotplug_daemon_init() {
  sema_init(&hotplug_sema, 1);
  cv_init(&hotplug_completion_cv);
}

void i_ndi_block_device_tree_changes(int* circular) {
  MutexGuard guard{hotplug_lk};
  if (holding_hotplug_sema == curthread) {
    hotplug_sema_circular++;
  } else {
    guard.unlock();
    sema_p(&hotplug_sema);
    guard.lock();
    holding_hotplug_sema = curthread;
  }
  *circular = hotplug_sema_circular;
}

void i_ndi_allow_device_tree_changes(int circular) {
  MutexGuard guard{hotplug_lk};
  ASSERT(holding_hotplug_sema == curthread);
  if (circular != 0) {
    hotplug_sema_circular--;
    return;
  }
  const auto removed = chain_removable<&dev_info::devi_next_removed>(std::exchange(removed_nodes, nullptr));
  for (const dev_info_t& dip : removed) dequeue(&dip);  // it may have been queued after its removal
  holding_hotplug_sema = nullptr;
  sema_v(&hotplug_sema);
  guard.unlock();
  for (dev_info_t& dip : removed) i_ddi_free_node(&dip);
}

void i_ndi_devi_hotplug_wakeup(dev_info_t* dip, major_t major) {
  auto* entry = kmem_new<NewDevice>();
  *entry = {major, dip, nullptr};

  MutexGuard guard{hotplug_lk};
  NewDevice** link = &newdev_list;
  while (*link != nullptr) link = &(*link)->next;
  *link = entry;

  if (hotplug_thread != nullptr) return cv_signal(&hotplug_cv);
  hotplug_thread =
      thread_create(nullptr, 2 * _defaultstksz, hotplug_daemon, nullptr, 0, &p0, ThreadState::runnable, minclsyspri);
  if (hotplug_thread == nullptr) {
    cmn_err(Severity::warning, "unable to create hotplug daemon");
    cmn_err(Severity::warning, "please retry hotplug operation");
  }
}

// The daemon takes every entry, but backs off from a busy driver rather than wait for it with the semaphore held.
int i_ndi_attach_new_devinfo(major_t major) {
  MutexGuard guard{hotplug_lk};
  const bool is_daemon = curthread == hotplug_thread && major == NO_MAJOR;
  for (NewDevice** link = &newdev_list; *link != nullptr;) {
    NewDevice* entry = *link;
    if (!is_daemon && entry->major != major) {
      link = &entry->next;
      continue;
    }
    if (is_daemon && driver_is_busy(entry->major)) return DEV_FAILED;

    *link = entry->next;
    Unlocked unlocked{hotplug_lk};
    // Its driver may have been removed while it waited.
    if (entry->dip->devi_major == entry->major) {
      i_ndi_devi_attach_node(&devnamesp[entry->major], entry->dip, ConfigFlags::children);
    }
    kmem_delete(entry);
    link = &newdev_list;
  }
  return DEV_OK;
}

void i_ndi_remove_new_devinfo(dev_info_t* dip) {
  MutexGuard guard{hotplug_lk};
  dequeue(dip);
}

void free_removed_node(dev_info_t* dip) {
  MutexGuard guard{hotplug_lk};
  if (holding_hotplug_sema != nullptr) {
    dip->devi_next_removed = std::exchange(removed_nodes, dip);
    return;
  }
  dequeue(dip);
  guard.unlock();
  i_ddi_free_node(dip);
}

bool i_ndi_devi_hotplug_queue_empty(bool nowait, uint32_t seconds) {
  MutexGuard guard{hotplug_lk};
  if (!nowait && seconds != 0 && newdev_list != nullptr) {
    cv_timedwait(&hotplug_completion_cv, &hotplug_lk, seconds_from_now(seconds));
  }
  return newdev_list == nullptr;
}
