// The device tree: its nodes, their state machine, and the ways to name, walk and find them.
//
// Locks, in the order they are taken:
//   the tree-change semaphore   whole on-line and off-line operations (<devices/hotplug.h>)
//   a driver's busy marker      the state of that driver's nodes (<devices/driver.h>)
//   devinfo_tree_lock           the shape of the tree: devi_child and devi_sibling
//   devi_lock                   one node's properties, minor nodes, devi_ref and devi_state
#pragma once

#include <devices/devno.h>
#include <kplt/mutex.h>
#include <kplt/rwlock.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <os/sync/condvar.h>
#include <os/types.h>

struct dacf_rsrvlist;
struct ddi_dma_cookie;
struct ddi_dma_impl;
struct ddi_dma_req;
struct ddi_minor_data;
struct ddi_prop;
struct ddi_prop_list;
struct dev_ops;
struct devinfo_audit;
struct impl_devid;
struct pm_component;
struct pm_info;
struct dev_info;
using dev_info_t = dev_info;

// Results of the device framework's operations, where they are not error numbers.
constexpr int DEV_OK = 0;
constexpr int DEV_FAILED = -1;
constexpr int DEV_NO_MEMORY = -2;
constexpr int DEV_BAD_ADDRESS = -4;
constexpr int DEV_BUSY = -5;

constexpr size_t DEVICE_PATH_MAX = 1024;  // a node's full path; too large for the stack
constexpr size_t DEVICE_NAME_MAX = 256;   // a node name or a unit address, with its NUL

// Node ids that ask for one from the pool. Every other value, whatever its sign, is a firmware handle.
constexpr int PSEUDO_NODEID = -1;
constexpr int SELF_IDENTIFYING_NODEID = -2;  // the node is persistent as well

constexpr int NO_INSTANCE = -1;

enum class ddi_node_state_t : int {
  DS_INVAL = -1,   // being freed
  DS_PROTO,        // allocated
  DS_LINKED,       // in its parent's child list
  DS_BOUND,        // on its driver's node list
  DS_INITIALIZED,  // named by its parent, and numbered
  DS_PROBED,       // accepted by its driver's probe
  DS_ATTACHED,     // its driver is attached
  DS_READY,        // its post-attach rules have run
};
using enum ddi_node_state_t;

enum class ddi_node_class_t : int { DDI_NC_PROM, DDI_NC_PSEUDO };
using enum ddi_node_class_t;

enum class NodeAttributes : uint32_t {
  none = 0,
  persistent = 0x1,  // stays in the tree while no driver is attached
  pool_id = 0x2,     // its node id goes back to the pool with it
};
KIVRA_FLAG_SET(NodeAttributes);

enum class DeviceState : uint32_t {
  none = 0,
  offline = 0x1,
  down = 0x2,
  degraded = 0x4,
  bus_quiesced = 0x100,
  bus_down = 0x200,
  configure_children = 0x400,  // when it is attached by the hot-plug path
  attaching = 0x10000,
  detaching = 0x20000,
  onlining = 0x40000,
  offlining = 0x80000,
  running_rule = 0x100000,
  changing_minors = 0x400000,
  announce = 0x800000,  // a device-added event is still to be posted
  removed = 0x1000000,  // on its way out of the tree, for good
  report = 0x8000000,   // a change is still to be reported on the console
};
KIVRA_FLAG_SET(DeviceState);

// Modifiers of the configuration, on-line and off-line operations.
enum class ConfigFlags : uint32_t {
  none = 0,
  remove = 0x1,         // off-line: remove the node too
  attach_now = 0x2,     // on-line: in this thread, not the daemon's
  force = 0x4,          // detach even if nobody can tell whether the device is in use
  children = 0x8,       // configure the node's children too
  uninitialize = 0x10,  // off-line: uninitialise the node too
  bind_only = 0x20,     // on-line: stop once it is bound
  keep_state = 0x40,    // configure: leave the children's offline and fault bits alone
};
KIVRA_FLAG_SET(ConfigFlags);

enum class DevicePmFlags : uint32_t;  // <devices/power/power.h>

struct dev_info {
  dev_info_t* devi_parent;
  dev_info_t* devi_child;
  dev_info_t* devi_sibling;
  const char* devi_binding_name;  // points into devi_node_name or devi_compat_names
  char* devi_addr;                // unit address; null while the node is not initialised
  int devi_nodeid;
  int devi_instance;
  dev_ops* devi_ops;  // while attached, and during the probe
  void* devi_parent_data;
  void* devi_driver_data;
  ddi_prop* devi_drv_prop_ptr;
  ddi_prop* devi_sys_prop_ptr;
  ddi_minor_data* devi_minor;
  dev_info_t* devi_next;  // on the driver's list or the orphan list
  kmutex_t devi_lock;

  // For each bus operation, the nearest ancestor that does more than pass it upward.
  dev_info_t* devi_bus_map_fault;
  dev_info_t* devi_bus_dma_map;
  dev_info_t* devi_bus_dma_allochdl;
  dev_info_t* devi_bus_dma_freehdl;
  dev_info_t* devi_bus_dma_bindhdl;
  dev_info_t* devi_bus_dma_unbindhdl;
  dev_info_t* devi_bus_dma_flush;
  dev_info_t* devi_bus_dma_win;
  dev_info_t* devi_bus_dma_ctl;
  dev_info_t* devi_bus_ctl;

  pm_info* devi_pm_info;
  char* devi_node_name;
  char* devi_compat_names;  // the "compatible" strings, one after the other
  size_t devi_compat_length;
  int (*devi_bus_dma_bindfunc)(dev_info_t*, dev_info_t*, ddi_dma_impl*, ddi_dma_req*, ddi_dma_cookie*, uint32_t*);
  int (*devi_bus_dma_unbindfunc)(dev_info_t*, dev_info_t*, ddi_dma_impl*);
  ddi_prop* devi_hw_prop_ptr;
  impl_devid* devi_devid;
  DevicePmFlags devi_pm_flags;
  int devi_pm_num_components;
  size_t devi_pm_comp_size;
  pm_component* devi_pm_components;
  DeviceState devi_state;
  kcondvar_t devi_cv;
  int devi_ref;  // a held node cannot be detached
  dacf_rsrvlist* devi_dacf_tasks;
  char* devi_last_addr;  // the address it had when last initialised
  ddi_node_class_t devi_node_class;
  NodeAttributes devi_node_attributes;
  dev_info_t* devi_pm_ppm;
  void* devi_pm_ppm_private;
  int devi_pm_dev_thresh;
  kmutex_t devi_pm_lock;
  kmutex_t devi_pm_busy_lock;
  kmutex_t devi_pm_power_lock;
  int devi_pm_power_lock_ref;
  void* devi_pm_plockmask;
  int devi_pm_allcompcount;
  uint32_t devi_pm_noinvolpm;
  uint32_t devi_pm_volpmd;
  int devi_mdi_component;
  void* devi_mdi_private;
  ddi_prop_list* devi_global_prop_list;  // the driver's shared properties, held while initialised
  major_t devi_major;                    // NO_MAJOR while unbound
  ddi_node_state_t devi_node_state;
  uint32_t devi_flags;  // these four are free for nexus drivers
  int devi_circular;
  void* devi_busy_thread;
  void* devi_taskq;
  devinfo_audit* devi_audit;
  uint32_t devi_pm_kidsupcnt;
  dev_info_t* devi_next_removed;  // while it waits to be freed
};

// What a walk's callback wants next.
enum class Walk : int { proceed = 0, skip_children = -1, skip_siblings = -2, stop = -3 };
using NodeVisitor = Walk(dev_info_t* dip, void* arg);

// Writes the unit address that `dip` would get from its parent; DEV_OK on success. It runs under devinfo_tree_lock, so
// it may look only at the node's own properties.
using NodeNamer = int(dev_info_t* dip, char* address, size_t size);

enum class SiblingMatch : uint32_t {
  none = 0,
  by_driver = 0x1,    // the name is a driver's, not a node's
  initialize = 0x10,  // initialise a candidate that has no address yet
  use_namer = 0x20,   // ask the naming function for the address of such a candidate
};
KIVRA_FLAG_SET(SiblingMatch);

extern "C" {

extern dev_info_t* top_devinfo;
extern char* rootname;
extern krwlock_t devinfo_tree_lock;

// Start-up: setup_ddi after mod_setup, then i_ddi_init_root; the forced attach comes at the end of boot.
void setup_ddi();
void i_ddi_init_root();
void i_ddi_forceattach_drivers();
bool i_ddi_io_initialized();  // device events can be posted
void reset_leaves();          // at shutdown

// Making and freeing nodes. `system_properties` are copied.
dev_info_t* i_ddi_alloc_node(dev_info_t* parent, const char* name, int nodeid, int instance,
                             const ddi_prop* system_properties, AllocFlags alloc);
void i_ddi_free_node(dev_info_t* dip);
int ndi_devi_alloc(dev_info_t* parent, const char* name, int nodeid, dev_info_t** dipp);
void ndi_devi_alloc_sleep(dev_info_t* parent, const char* name, int nodeid, dev_info_t** dipp);
int ndi_devi_free(dev_info_t* dip);
int ndi_devi_set_nodename(dev_info_t* dip, const char* name, int flags);
dev_info_t* ddi_add_child(dev_info_t* parent, const char* name, int nodeid, int instance);
int ddi_remove_child(dev_info_t* dip, int flags);

// The state machine: each stops at the first step that fails and returns its result.
int i_ndi_config_node(dev_info_t* dip, ddi_node_state_t target, ConfigFlags flags);
int i_ndi_unconfig_node(dev_info_t* dip, ddi_node_state_t target, ConfigFlags flags);
int ndi_devi_bind_driver(dev_info_t* dip, ConfigFlags flags);
int ddi_initchild(dev_info_t* parent, dev_info_t* dip);
int ddi_uninitchild(dev_info_t* dip);

// Attaching on demand. A node that is not persistent may be gone when one of these has failed.
int impl_proto_to_cf2(dev_info_t* dip);  // success leaves the node's driver held
int impl_initnode(dev_info_t* dip);
int impl_initdev(dev_info_t* dip);

void ndi_hold_devi(dev_info_t* dip);
void ndi_rele_devi(dev_info_t* dip);

// Busy bits in devi_state: wait until none of `wait_for` is set, then set `set`.
void i_devi_enter(dev_info_t* dip, DeviceState set, DeviceState wait_for, bool lock_held);
void i_devi_exit(dev_info_t* dip, DeviceState clear, bool lock_held);
void i_devi_change_state(dev_info_t* dip, DeviceState set, DeviceState clear);  // takes devi_lock

// For a nexus that initialises a child made from a configuration file. On DEV_OK the caller removes `dip`.
int ndi_merge_node(dev_info_t* dip, NodeNamer* namer);
void ndi_merge_wildcard_node(dev_info_t* dip);

// The classes of the node's driver. The array is the caller's to free, the strings are not.
int i_ddi_get_exported_classes(dev_info_t* dip, const char*** classes);
void i_ddi_free_exported_classes(const char** classes, int count);

// Walks of `dip`, its later siblings and all below them; the caller holds devinfo_tree_lock if the tree may change.
void ddi_walk_devs(dev_info_t* dip, NodeVisitor* visit, void* arg);
Walk i_ddi_walk_devs(dev_info_t* dip, NodeVisitor* visit, void* arg);
Walk i_ndi_walkdevs_bottom_up(dev_info_t* dip, NodeVisitor* visit, void* arg);  // `dip`'s subtree, `dip` last

// Searches. NO_INSTANCE matches every instance.
dev_info_t* ddi_find_devinfo(const char* node_name, int instance, bool attached);
dev_info_t* ddi_find_devinfo_bymajor(major_t major, int instance);
dev_info_t* ndi_devi_find(dev_info_t* parent, const char* node_name, const char* address);
dev_info_t* find_sibling(dev_info_t* first, const char* name, const char* address, SiblingMatch match,
                         NodeNamer* namer);
dev_info_t* find_child(dev_info_t* parent, const char* driver, const char* address, NodeNamer* namer);

// Names and paths. Each returns `buffer`, which for a path holds DEVICE_PATH_MAX bytes.
void ddi_set_name_addr(dev_info_t* dip, const char* address);
char* ddi_deviname(const dev_info_t* dip, char* buffer);   // "/name@address"
char* i_ddi_parname(const dev_info_t* dip, char* buffer);  // the same with the binding name
char* ddi_pathname(const dev_info_t* dip, char* buffer);
int ddi_dev_pathname(dev_t dev, char* buffer);  // path, ':' and the minor node's name
// 0, PATH_UNRESOLVED or an error number. A node that is asked for comes with its driver held.
constexpr int PATH_UNRESOLVED = 1;
int i_ddi_resolve_pathname(const char* path, dev_info_t** dipp, dev_t* devp);
dev_t ddi_pathname_to_dev_t(const char* path);
dev_info_t* i_ddi_path_to_devi(const char* path);
const char* i_path_to_drv(const char* firmware_path);  // the binding name of the node there

major_t ddi_driver_major(const dev_info_t* dip);
const char* ddi_driver_name(const dev_info_t* dip);
int i_ddi_devi_get_ppa(dev_info_t* dip);
void i_ddi_devi_set_ppa(dev_info_t* dip, int ppa);

char* i_ddi_strdup(const char* text, AllocFlags alloc);

inline dev_info_t* ddi_root_node() { return top_devinfo; }
inline dev_info_t* ddi_get_parent(const dev_info_t* dip) { return dip->devi_parent; }
inline dev_info_t* ddi_get_child(const dev_info_t* dip) { return dip->devi_child; }
inline dev_info_t* ddi_get_next_sibling(const dev_info_t* dip) { return dip->devi_sibling; }
inline dev_info_t* ddi_get_next(const dev_info_t* dip) { return dip->devi_next; }
inline void ddi_set_next(dev_info_t* dip, dev_info_t* next) { dip->devi_next = next; }
inline const char* ddi_node_name(const dev_info_t* dip) { return dip->devi_node_name; }
// NOLINTNEXTLINE(clang-analyzer-core.NullDereference): callers pass a node; comparing it with null does not make it one
inline const char* ddi_binding_name(const dev_info_t* dip) { return dip->devi_binding_name; }
inline const char* ddi_get_name(const dev_info_t* dip) { return dip->devi_binding_name; }
inline void i_ddi_set_binding_name(dev_info_t* dip, const char* name) { dip->devi_binding_name = name; }
inline const char* ddi_get_name_addr(const dev_info_t* dip) { return dip->devi_addr; }
inline int ddi_get_nodeid(const dev_info_t* dip) { return dip->devi_nodeid; }
inline void i_ndi_set_nodeid(dev_info_t* dip, int nodeid) { dip->devi_nodeid = nodeid; }
inline int ddi_get_instance(const dev_info_t* dip) { return dip->devi_instance; }
inline dev_ops* ddi_get_driver(const dev_info_t* dip) { return dip->devi_ops; }
inline void ddi_set_driver(dev_info_t* dip, dev_ops* ops) { dip->devi_ops = ops; }
inline void* ddi_get_driver_private(const dev_info_t* dip) { return dip->devi_driver_data; }
inline void ddi_set_driver_private(dev_info_t* dip, void* data) { dip->devi_driver_data = data; }
inline void* ddi_get_parent_data(const dev_info_t* dip) { return dip->devi_parent_data; }
inline void ddi_set_parent_data(dev_info_t* dip, void* data) { dip->devi_parent_data = data; }
inline ddi_node_state_t i_ddi_node_state(const dev_info_t* dip) { return dip->devi_node_state; }
inline void i_ddi_set_node_state(dev_info_t* dip, ddi_node_state_t state) { dip->devi_node_state = state; }
inline ddi_node_class_t i_ndi_get_node_class(const dev_info_t* dip) { return dip->devi_node_class; }
inline void i_ndi_set_node_class(dev_info_t* dip, ddi_node_class_t kind) { dip->devi_node_class = kind; }
inline NodeAttributes i_ndi_get_node_attributes(const dev_info_t* dip) { return dip->devi_node_attributes; }
inline void i_ndi_set_node_attributes(dev_info_t* dip, NodeAttributes bits) { dip->devi_node_attributes = bits; }
inline bool ndi_dev_is_prom_node(const dev_info_t* dip) { return dip->devi_node_class == DDI_NC_PROM; }
inline bool ndi_dev_is_pseudo_node(const dev_info_t* dip) { return dip->devi_node_class == DDI_NC_PSEUDO; }
inline bool ndi_dev_is_persistent_node(const dev_info_t* dip) {
  return has(dip->devi_node_attributes, NodeAttributes::persistent);
}
inline bool i_ndi_dev_is_auto_assigned_node(const dev_info_t* dip) {
  return has(dip->devi_node_attributes, NodeAttributes::pool_id);
}

}  // extern "C"

// The loop's body may free the child that it is given.
inline auto children_of(const dev_info_t* dip) { return chain_removable<&dev_info::devi_sibling>(dip->devi_child); }

// A node's full path, on the heap for the length of a scope.
class NodePath {
 public:
  NodePath() = default;
  explicit NodePath(const dev_info_t* dip, AllocFlags alloc = AllocFlags::sleep) : buffer_{DEVICE_PATH_MAX, alloc} {
    if (buffer_) ddi_pathname(dip, buffer_.get());
  }
  char* text() const { return buffer_.get(); }  // null when there was no memory

 private:
  KmemBuffer<char> buffer_{DEVICE_PATH_MAX};
};
