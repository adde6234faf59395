// A node's birth and death, its holds and state bits, and the audit log of its changes.
#include <devices/hotplug.h>
#include <kplt/time.h>
#include <modules/bindings.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <sparc/stack.h>

#include "../framework.h"

constexpr int AUDIT_STACK_DEPTH = 14;

struct devinfo_audit {
  dev_info_t* da_devinfo;
  hrtime_t da_timestamp;
  kthread_t* da_thread;
  devinfo_audit* da_lastlog;  // where in the log this record was last copied to
  ddi_node_state_t da_node_state;
  DeviceState da_device_state;
  int da_depth;
  pc_t da_stack[AUDIT_STACK_DEPTH];
};

// A ring of the latest changes, written here and read with a debugger. dh_lock guards the two counters.
struct devinfo_log_header_t {
  kmutex_t dh_lock;
  int dh_max;
  int dh_curr;  // the newest entry
  int dh_hits;
  devinfo_audit dh_entry[];
};

int ddidebug;          // AUDIT_NODES, if set at boot, makes the log
int devinfo_log_size;  // in pages; 0 means one for each processor
devinfo_log_header_t* devinfo_audit_log;
kmem_cache_t* ddi_node_cache;

namespace {

constexpr int AUDIT_NODES = 0x1;
constexpr int MAX_LOG_PAGES_PER_CPU = 10;

void da_log_init() {
  const int pages = devinfo_log_size > 0 ? min(devinfo_log_size, MAX_LOG_PAGES_PER_CPU * max_ncpus) : max_ncpus;
  auto* log = static_cast<devinfo_log_header_t*>(kmem_zalloc(ptob(pages), AllocFlags::sleep));
  mutex_init(&log->dh_lock);
  log->dh_max = (ptob(pages) - sizeof *log) / sizeof(devinfo_audit);
  log->dh_curr = -1;
  devinfo_audit_log = log;
}

bool assign_nodeid(dev_info_t* dip, int nodeid, AllocFlags alloc) {
  if (nodeid != PSEUDO_NODEID && nodeid != SELF_IDENTIFYING_NODEID) {
    dip->devi_nodeid = nodeid;
    dip->devi_node_class = DDI_NC_PROM;
    dip->devi_node_attributes = NodeAttributes::persistent;
    return impl_ddi_take_nodeid(nodeid, alloc) == DEV_OK;
  }
  if (impl_ddi_alloc_nodeid(&dip->devi_nodeid) != DEV_OK) panic("i_ddi_alloc_node: out of nodeids");
  dip->devi_node_class = DDI_NC_PSEUDO;
  dip->devi_node_attributes = NodeAttributes::pool_id;
  if (nodeid == SELF_IDENTIFYING_NODEID) dip->devi_node_attributes |= NodeAttributes::persistent;
  return true;
}

// Everything about a new node that can fail.
bool furnish_node(dev_info_t* dip, const char* name, int nodeid, const ddi_prop_t* properties, AllocFlags alloc) {
  if (devinfo_audit_log != nullptr) {
    dip->devi_audit = kmem_new<devinfo_audit>(alloc);
    if (dip->devi_audit == nullptr) return false;
  }
  dip->devi_binding_name = dip->devi_node_name = i_ddi_strdup(name, alloc);
  if (dip->devi_node_name == nullptr) return false;
  dip->devi_sys_prop_ptr = i_ddi_prop_list_dup(properties, alloc);
  if (properties != nullptr && dip->devi_sys_prop_ptr == nullptr) return false;
  return assign_nodeid(dip, nodeid, alloc);
}

void free_record(dev_info_t* dip) {
  i_ddi_prop_list_delete(dip->devi_sys_prop_ptr);
  string_free(dip->devi_node_name);
  if (dip->devi_audit != nullptr) kmem_delete(dip->devi_audit);
  kmem_cache_free(ddi_node_cache, dip);
}

dev_info_t* no_memory_for_node() {
  cmn_err(Severity::notice, "i_ddi_alloc_node: out of memory");
  return nullptr;
}

constexpr kmutex_t dev_info::*NODE_LOCKS[] = {&dev_info::devi_lock, &dev_info::devi_pm_lock,
                                              &dev_info::devi_pm_power_lock, &dev_info::devi_pm_busy_lock};

}  // namespace

void i_ddi_node_cache_init() {
  ddi_node_cache = kmem_cache_create("dev_info_node_cache", sizeof(dev_info_t), 0);
  if ((ddidebug & AUDIT_NODES) != 0) da_log_init();
}

void da_log_enter(dev_info_t* dip) {
  devinfo_audit* record = dip->devi_audit;
  if (record == nullptr) return;
  record->da_devinfo = dip;
  record->da_timestamp = gethrtime();
  record->da_thread = curthread;
  record->da_node_state = dip->devi_node_state;
  record->da_device_state = dip->devi_state;
  record->da_depth = getpcstack(record->da_stack, AUDIT_STACK_DEPTH);

  devinfo_log_header_t& log = *devinfo_audit_log;
  MutexGuard guard{log.dh_lock};
  log.dh_hits++;
  log.dh_curr = (log.dh_curr + 1) % log.dh_max;
  devinfo_audit* slot = &log.dh_entry[log.dh_curr];
  guard.unlock();

  *slot = *record;
  record->da_lastlog = slot;
}

char* i_ddi_strdup(const char* text, AllocFlags alloc) {
  if (text == nullptr) return nullptr;
  auto* copy = static_cast<char*>(kmem_alloc(strlen(text) + 1, alloc));
  return copy != nullptr ? strcpy(copy, text) : nullptr;
}

dev_info_t* i_ddi_alloc_node(dev_info_t* parent, const char* name, int nodeid, int instance,
                             const ddi_prop_t* system_properties, AllocFlags alloc) {
  auto* dip = kmem_cache_new<dev_info_t>(ddi_node_cache, alloc);
  if (dip == nullptr) return no_memory_for_node();
  bzero(dip, sizeof *dip);
  if (!furnish_node(dip, name, nodeid, system_properties, alloc)) {
    free_record(dip);
    return no_memory_for_node();
  }

  dip->devi_major = NO_MAJOR;
  dip->devi_instance = instance;
  dip->devi_parent = dip->devi_bus_ctl = parent;
  cv_init(&dip->devi_cv);
  for (auto lock : NODE_LOCKS) mutex_init(&(dip->*lock));
  i_ddi_set_node_state(dip, DS_PROTO);
  da_log_enter(dip);
  return dip;
}

void i_ddi_free_node(dev_info_t* dip) {
  string_free(dip->devi_addr);
  string_free(dip->devi_last_addr);
  if (i_ndi_dev_is_auto_assigned_node(dip)) impl_ddi_free_nodeid(dip->devi_nodeid);
  if (dip->devi_compat_names != nullptr) kmem_free(dip->devi_compat_names, dip->devi_compat_length);
  ddi_prop_remove_all(dip);
  ndi_prop_remove_all(dip);

  i_ddi_set_node_state(dip, DS_INVAL);
  da_log_enter(dip);
  cv_destroy(&dip->devi_cv);
  for (auto lock : NODE_LOCKS) mutex_destroy(&(dip->*lock));
  free_record(dip);
}

int ndi_devi_alloc(dev_info_t* parent, const char* name, int nodeid, dev_info_t** dipp) {
  *dipp = i_ddi_alloc_node(parent, name, nodeid, NO_INSTANCE, nullptr, AllocFlags::no_sleep);
  return *dipp != nullptr ? DEV_OK : DEV_NO_MEMORY;
}

void ndi_devi_alloc_sleep(dev_info_t* parent, const char* name, int nodeid, dev_info_t** dipp) {
  *dipp = i_ddi_alloc_node(parent, name, nodeid, NO_INSTANCE, nullptr, AllocFlags::sleep);
}

int ndi_devi_free(dev_info_t* dip) { return i_ddi_node_state(dip) > DS_BOUND ? DEV_FAILED : ddi_remove_child(dip, 0); }

dev_info_t* ddi_add_child(dev_info_t* parent, const char* name, int nodeid, int instance) {
  dev_info_t* dip = i_ddi_alloc_node(parent, name, nodeid, instance, nullptr, AllocFlags::sleep);
  i_ndi_config_node(dip, DS_BOUND, ConfigFlags::none);  // without a driver it waits, linked, for one to be added
  return dip;
}

// A parent or a held node is refused before anything is undone; and again once the node is uninitialised, for a child
// or a hold may have come meanwhile.
bool may_be_removed(const dev_info_t* dip) { return ddi_get_child(dip) == nullptr && read_once(dip->devi_ref) == 0; }

int ddi_remove_child(dev_info_t* dip, int) {
  if (in_state(dip, DeviceState::removed)) return DEV_OK;
  if (!may_be_removed(dip)) return DEV_FAILED;
  i_ndi_remove_new_devinfo(dip);
  if (ddi_uninitchild(dip) != DEV_OK || !may_be_removed(dip)) return DEV_FAILED;
  {
    MutexGuard guard{binding_lock};
    set_device_state(dip, DeviceState::removed);
  }
  i_ndi_unconfig_node(dip, DS_PROTO, ConfigFlags::none);
  free_removed_node(dip);
  return DEV_OK;
}

int ndi_devi_set_nodename(dev_info_t* dip, const char* name, int) {
  if (strings_equal(name, dip->devi_node_name)) return DEV_OK;
  if (i_ddi_node_state(dip) >= DS_BOUND) {
    cmn_err(Severity::notice, "ndi_devi_set_nodename: node already bound dip = %p, %s -> %s\n", dip,
            dip->devi_node_name, name);
    return DEV_FAILED;
  }
  char* old_name = std::exchange(dip->devi_node_name, string_dup(name));
  dip->devi_binding_name = dip->devi_node_name;
  string_free(old_name);
  da_log_enter(dip);
  return DEV_OK;
}

void ndi_hold_devi(dev_info_t* dip) {
  MutexGuard guard{dip->devi_lock};
  dip->devi_ref++;
}

void ndi_rele_devi(dev_info_t* dip) {
  MutexGuard guard{dip->devi_lock};
  ASSERT(dip->devi_ref > 0);
  dip->devi_ref--;
}

void i_devi_change_state(dev_info_t* dip, DeviceState set, DeviceState clear) {
  MutexGuard guard{dip->devi_lock};
  dip->devi_state = (dip->devi_state & ~clear) | set;
}

void i_devi_enter(dev_info_t* dip, DeviceState set, DeviceState wait_for, bool lock_held) {
  if (!lock_held) mutex_enter(&dip->devi_lock);
  while (has(dip->devi_state, wait_for)) cv_wait(&dip->devi_cv, &dip->devi_lock);
  dip->devi_state |= set;
  if (!lock_held) mutex_exit(&dip->devi_lock);
}

void i_devi_exit(dev_info_t* dip, DeviceState clear, bool lock_held) {
  if (!lock_held) mutex_enter(&dip->devi_lock);
  dip->devi_state &= ~clear;
  cv_broadcast(&dip->devi_cv);
  if (!lock_held) mutex_exit(&dip->devi_lock);
}

int i_ddi_get_exported_classes(dev_info_t* dip, const char*** classes) {
  const char* driver = ddi_driver_name(dip);
  const size_t own = dip == ddi_root_node() ? 1 : 0;
  const size_t listed = get_class(driver, nullptr, 0);
  if (own + listed == 0) return 0;

  *classes = kmem_new_array<const char*>(own + listed);
  if (own != 0) (*classes)[0] = "root";
  get_class(driver, *classes + own, listed);
  return own + listed;
}

void i_ddi_free_exported_classes(const char** classes, int count) {
  if (classes != nullptr && count != 0) kmem_delete_array(classes, count);
}
