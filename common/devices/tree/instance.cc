// Instance numbers. The instance file is kept in memory as a tree of path components, on which each driver has a
// record of its number at that path; a driver's records are also on its dn_inlist, sorted by number.
//
// A number is provisional from a node's initialisation until its probe, and permanent from then on. The tree and all
// the lists are changed inside one serialiser, which may be held across sleeping allocations.
#include <devices/instance.h>
#include <kplt/devices.h>
#include <kplt/kobj.h>
#include <kplt/prom.h>
#include <modules/bindings.h>
#include <os/boot.h>
#include <os/lib/format.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/log/console.h>

#include "../framework.h"

enum class NumberState : int { provisional = 1, permanent = 2, unnumbered = 3 };

struct in_node {
  char* in_node_name;  // null at the root
  char* in_unit_addr;
  in_node* in_child;
  in_node* in_sibling;
  in_drv* in_drivers;
  in_node* in_parent;
};
using in_node_t = in_node;

struct in_drv {
  char* ind_driver_name;
  int ind_instance;
  NumberState ind_state;
  in_drv* ind_next;      // on the driver's list, or on a parking list
  in_drv* ind_next_drv;  // at the same path
  in_node_t* ind_node;
};
using in_drv_t = in_drv;

struct in_softstate {
  in_node_t* ins_root;
  in_drv_t* ins_no_major;     // parked: their driver has no major number
  in_drv_t* ins_no_instance;  // waiting for a number
  kmutex_t ins_serial;
  kcondvar_t ins_serial_cv;
  bool ins_busy;
};

const char* instance_file = "/etc/path_to_inst";
int in_transition_mode;  // the system runs without the file's numbers
in_softstate e_ddi_inst_state;

namespace {

in_softstate& state = e_ddi_inst_state;

class [[nodiscard]] Serialised : Immovable {
 public:
  Serialised() {
    MutexGuard guard{state.ins_serial};
    while (state.ins_busy) cv_wait(&state.ins_serial_cv, &state.ins_serial);
    state.ins_busy = true;
  }
  ~Serialised() {
    MutexGuard guard{state.ins_serial};
    state.ins_busy = false;
    cv_broadcast(&state.ins_serial_cv);
  }
};

// ---- The tree

auto paths_below(const in_node_t* node) { return chain<&in_node::in_sibling>(node->in_child); }
auto records_at(const in_node_t* node) { return chain<&in_drv::ind_next_drv>(node->in_drivers); }

bool in_eqstr(const char* a, const char* b) { return strings_equal(a != nullptr ? a : "", b != nullptr ? b : ""); }

in_node_t* in_alloc_node(const char* name, const char* address) {
  auto* node = kmem_new<in_node_t>();
  node->in_node_name = i_ddi_strdup(name, AllocFlags::sleep);
  node->in_unit_addr = string_dup(address != nullptr ? address : "");
  return node;
}

void in_dealloc_node(in_node_t* node) {
  string_free(node->in_node_name);
  string_free(node->in_unit_addr);
  kmem_delete(node);
}

void in_enlist(in_node_t* parent, in_node_t* node) {
  in_node_t** link = &parent->in_child;
  while (*link != nullptr) link = &(*link)->in_sibling;
  *link = node;
  node->in_parent = parent;
}

void in_removenode(devnames* dnp, in_node_t* node) {
  if (!unlink_from_chain<&in_node::in_sibling>(node->in_parent->in_child, node)) {
    panic("in_removenode dnp %p mp %p", dnp, node);
  }
  in_dealloc_node(node);
}

enum class Missing { fail, create };

in_node_t* child_path(in_node_t* parent, const char* name, const char* address, Missing missing) {
  for (in_node_t& node : paths_below(parent)) {
    if (in_eqstr(node.in_node_name, name) && in_eqstr(node.in_unit_addr, address)) return &node;
  }
  if (missing == Missing::fail) return nullptr;
  in_node_t* node = in_alloc_node(name, address);
  in_enlist(parent, node);
  return node;
}

in_node_t* in_devwalk(const dev_info_t* dip, Missing missing) {
  if (dip == ddi_root_node()) return state.ins_root;
  in_node_t* parent = in_devwalk(ddi_get_parent(dip), missing);
  return parent != nullptr ? child_path(parent, ddi_node_name(dip), ddi_get_name_addr(dip), missing) : nullptr;
}

// The length that the path would have in full.
size_t mkpathname(const in_node_t* node, char* path) {
  if (node == state.ins_root) return snprintf(path, DEVICE_PATH_MAX, "%s", i_ddi_get_dpath_prefix());
  const size_t length = mkpathname(node->in_parent, path);
  if (length >= DEVICE_PATH_MAX) return length;
  const char* format = *node->in_unit_addr != '\0' ? "/%s@%s" : "/%s";
  return length + snprintf(path + length, DEVICE_PATH_MAX - length, format, node->in_node_name, node->in_unit_addr);
}

NodePath get_instpath(const in_drv_t* record) {
  NodePath path;
  mkpathname(record->ind_node, path.text());
  return path;
}

// ---- Records

in_drv_t* in_drvwalk(const in_node_t* node, const char* driver) {
  for (in_drv_t& record : records_at(node)) {
    if (strings_equal(record.ind_driver_name, driver)) return &record;
  }
  return nullptr;
}

in_drv_t* in_alloc_drv(const char* driver) {
  auto* record = kmem_new<in_drv_t>();
  *record = {string_dup(driver), NO_INSTANCE, NumberState::unnumbered};
  return record;
}

void in_dealloc_drv(in_drv_t* record) {
  string_free(record->ind_driver_name);
  kmem_delete(record);
}

in_drv_t* in_endrv(in_node_t* node, in_drv_t* record) {
  record->ind_node = node;
  record->ind_next_drv = node->in_drivers;
  return node->in_drivers = record;
}

void in_dq_drv(in_drv_t* record) {
  if (!unlink_from_chain<&in_drv::ind_next_drv>(record->ind_node->in_drivers, record)) {
    panic("in_dq_drv: in_drv not found on node driver list");
  }
}

void in_removedrv(devnames* dnp, in_drv_t* record) {
  if (!unlink_from_chain<&in_drv::ind_next>(dnp->dn_inlist, record) &&
      !unlink_from_chain<&in_drv::ind_next>(state.ins_no_major, record)) {
    panic("in_removedrv dnp %p mp %p", dnp, record);
  }
  dnp->dn_instance = NO_INSTANCE;
  in_dq_drv(record);
  in_dealloc_drv(record);
}

// The node's record, if it is provisional.
in_drv_t* provisional_record(const dev_info_t* dip) {
  const in_node_t* node = in_devwalk(dip, Missing::fail);
  in_drv_t* record = node != nullptr ? in_drvwalk(node, ddi_driver_name(dip)) : nullptr;
  return record != nullptr && record->ind_state == NumberState::provisional ? record : nullptr;
}

void push(in_drv_t*& list, in_drv_t* record) { record->ind_next = std::exchange(list, record); }

int in_next_instance(major_t major, const in_drv_t* record, int hint) {
  dcops.dc_get_instance(major, get_instpath(record).text(), &hint);
  return hint;
}

// Without the file's numbers, the one that the node was made with is suggested.
void in_set_instance(const dev_info_t* dip, in_drv_t* record) {
  const int hint = in_transition_mode != 0 ? max(ddi_get_instance(dip), 0) : 0;
  record->ind_instance = in_next_instance(ddi_driver_major(dip), record, hint);
}

// Puts a record on its driver's list, numbering it first if need be.
void in_hashdrv(in_drv_t* record) {
  const major_t major = ddi_name_to_major(record->ind_driver_name);
  if (major == NO_MAJOR) return push(state.ins_no_major, record);
  if (record->ind_state == NumberState::unnumbered) {
    record->ind_instance = in_next_instance(major, record, 0);
    record->ind_state = NumberState::permanent;
  }

  devnames& driver = devnamesp[major];
  driver.dn_instance = NO_INSTANCE;
  in_drv_t** link = &driver.dn_inlist;
  while (*link != nullptr && (*link)->ind_instance < record->ind_instance) link = &(*link)->ind_next;
  push(*link, record);
}

// Those without a number wait until all the numbers that are taken are known.
void file_or_hold_back(in_drv_t* record) {
  record->ind_state == NumberState::unnumbered ? push(state.ins_no_instance, record) : in_hashdrv(record);
}

void file_held_back() {
  for (in_drv_t& record : chain_removable<&in_drv::ind_next>(std::exchange(state.ins_no_instance, nullptr))) {
    in_hashdrv(&record);
  }
}

void in_hash_walk(const in_node_t* parent) {
  for (const in_node_t& node : paths_below(parent)) {
    for (in_drv_t& record : records_at(&node)) file_or_hold_back(&record);
    in_hash_walk(&node);
  }
}

// ---- The file

// Searches the tree, since the drivers' lists are filled only when the whole file has been read.
bool in_inuse(const in_node_t* top, int instance, const char* driver, const in_node_t* except) {
  const in_drv_t* record = in_drvwalk(top, driver);
  if (top != except && record != nullptr && record->ind_instance == instance) return true;
  for (const in_node_t& node : paths_below(top)) {
    if (in_inuse(&node, instance, driver, except)) return true;
  }
  return false;
}

bool starts_with(const char* text, const char* start) { return strncmp(text, start, strlen(start)) == 0; }

// The path without the part that names a host of a cluster; null if it is another host's.
const char* local_part(const char* path) {
  const char* prefix = i_ddi_get_dpath_prefix();
  if (*prefix == '\0') return path;
  if (starts_with(path, prefix) && path[strlen(prefix)] == '/') return path + strlen(prefix);
  if (starts_with(path, i_ddi_get_dpath_base())) {
    const ClusterFlags standing = cluster_bootflags & (ClusterFlags::configured | ClusterFlags::booted);
    return standing == ClusterFlags::configured ? strchr(path + 1, '/') : nullptr;
  }
  // The file dates from before this host joined the cluster.
  cluster_bootflags |= ClusterFlags::installing;
  boothowto |= BootFlags::reconfigure;
  return path;
}

// Cuts the next component off `*cursor`, and returns its name.
char* in_name_addr(char** cursor, char** address) {
  char* name = *cursor;
  *cursor = strchr(name, '/');
  if (*cursor != nullptr) *(*cursor)++ = '\0';
  *address = strchr(name, '@');
  if (*address != nullptr) *(*address)++ = '\0';
  return name;
}

in_node_t* in_make_path(const char* path) {
  if (*path != '/' || (path = local_part(path)) == nullptr) return nullptr;
  NodePath copy;
  if (!copy_string(copy.text(), path, DEVICE_PATH_MAX)) return nullptr;

  in_node_t* node = state.ins_root;
  for (char* cursor = copy.text(); cursor != nullptr;) {
    char* address;
    const char* name = in_name_addr(&cursor, &address);
    if (*name != '\0') node = child_path(node, name, address, Missing::create);
  }
  return node != state.ins_root ? node : nullptr;
}

bool in_ask_rebuild() {
  for (;;) {
    printf("\nThe %s on your system does not exist or is empty.\nDo you want to rebuild this file [n]? ",
           instance_file);
    char answer[32];
    console_gets(answer, sizeof answer);
    if (answer[0] == '\0' || strcasecmp(answer, "n") == 0) return false;
    if (strcasecmp(answer, "y") == 0) return true;
  }
}

enum class InstanceFile { readable, missing, rebuild };

InstanceFile in_get_infile(bool may_ask) {
  static constexpr char BOOTSTRAP_MARK[] = "#path_to_inst_bootstrap_1";
  char start[sizeof BOOTSTRAP_MARK] = {};
  ssize_t length = 0;
  if (kobj_file* file = kobj_open(instance_file)) {
    length = kobj_read(file, start, sizeof start - 1, 0);
    kobj_close(file);
  }
  if (length <= 0) return may_ask && in_ask_rebuild() ? InstanceFile::rebuild : InstanceFile::missing;
  return strings_equal(start, BOOTSTRAP_MARK) ? InstanceFile::rebuild : InstanceFile::readable;
}

}  // namespace

void e_ddi_instance_init() {
  Serialised serialised;
  state.ins_root = in_alloc_node(nullptr, nullptr);
  in_endrv(state.ins_root, in_alloc_drv("rootnex"));

  switch (in_get_infile(has(boothowto, BootFlags::ask_names))) {
    case InstanceFile::readable:
      read_binding_file(instance_file, nullptr);
      in_hash_walk(state.ins_root);
      file_held_back();
      break;
    case InstanceFile::rebuild:
      in_transition_mode = 1;
      boothowto |= BootFlags::reconfigure;
      cmn_err(Severity::plain, "?Using default device instance data\n");
      break;
    case InstanceFile::missing: cmn_err(Severity::plain, "Cannot open '%s'\n", instance_file); prom_power_off();
  }
}

void in_pathin(const char* path, int instance, const char* driver) {
  if (starts_with(path, "/pseudo/")) return;
  in_node_t* node = in_make_path(path);
  if (node == nullptr) return;
  if (driver == nullptr) driver = i_binding_to_drv_name(node->in_node_name);
  if (driver == nullptr) driver = node->in_node_name;
  const bool path_names_driver = strings_equal(driver, node->in_node_name);

  if (in_inuse(state.ins_root, instance, driver, node)) {
    cmn_err(Severity::warning,
            path_names_driver ? "instance %d already in use, cannot be assigned to '%s'"
                              : "instance %d already in use, cannot be assigned to '%s' (driver %s)",
            instance, path, driver);
    return;
  }

  in_drv_t* record = in_drvwalk(node, driver);
  if (record == nullptr) record = in_endrv(node, in_alloc_drv(driver));
  if (record->ind_state != NumberState::permanent) {
    record->ind_instance = instance;
    record->ind_state = NumberState::permanent;
  } else if (path_names_driver) {
    cmn_err(Severity::warning, "multiple instance number assignments for '%s', %d used", path, record->ind_instance);
  } else {
    cmn_err(Severity::warning, "multiple instance number assignments for '%s' (driver %s), %d used", path, driver,
            record->ind_instance);
  }
}

bool is_pseudo_device(const dev_info_t* dip) {
  for (const dev_info_t& ancestor : chain<&dev_info::devi_parent>(ddi_get_parent(dip))) {
    if (&ancestor != ddi_root_node() && strings_equal(ddi_binding_name(&ancestor), "pseudo")) return true;
  }
  return false;
}

int e_ddi_assign_instance(dev_info_t* dip) {
  if (const int instance = impl_assign_instance(dip); instance != NO_INSTANCE) return instance;
  if (is_pseudo_device(dip)) return ddi_get_instance(dip);

  Serialised serialised;
  in_node_t* node = in_devwalk(dip, Missing::create);
  in_drv_t* record = in_drvwalk(node, ddi_driver_name(dip));
  if (record == nullptr) {
    record = in_endrv(node, in_alloc_drv(ddi_driver_name(dip)));
    in_set_instance(dip, record);
    record->ind_state = NumberState::provisional;
    in_hashdrv(record);
  }
  return record->ind_instance;
}

void e_ddi_keep_instance(dev_info_t* dip) {
  if (impl_keep_instance(dip) == DEV_OK || is_pseudo_device(dip)) return;
  Serialised serialised;
  if (in_drv_t* record = provisional_record(dip)) {
    record->ind_state = NumberState::permanent;
    i_log_devfs_instance_mod();
  }
}

void e_ddi_free_instance(dev_info_t* dip) {
  if (impl_free_instance(dip) == DEV_OK || is_pseudo_device(dip)) return;
  Serialised serialised;
  in_drv_t* record = provisional_record(dip);
  if (record == nullptr) return;

  in_node_t* node = record->ind_node;
  devnames* dnp = &devnamesp[dip->devi_major];
  in_removedrv(dnp, record);
  if (node->in_drivers == nullptr && node->in_child == nullptr) in_removenode(dnp, node);
}

int in_next_local_instance(major_t major) {
  devnames& driver = devnamesp[major];
  if (driver.dn_instance != NO_INSTANCE) return driver.dn_instance++;

  int lowest_free = 0;
  for (const in_drv_t& record : chain<&in_drv::ind_next>(driver.dn_inlist)) {
    if (record.ind_instance > lowest_free) return lowest_free;
    lowest_free = record.ind_instance + 1;
  }
  driver.dn_instance = lowest_free + 1;
  return lowest_free;
}

void e_ddi_orphan_instance_nos(in_drv_t* list) {
  Serialised serialised;
  for (in_drv_t& record : chain_removable<&in_drv::ind_next>(list)) push(state.ins_no_major, &record);
}

void e_ddi_unorphan_instance_nos() {
  Serialised serialised;
  for (in_drv_t& record : chain_removable<&in_drv::ind_next>(std::exchange(state.ins_no_major, nullptr))) {
    file_or_hold_back(&record);
  }
  file_held_back();
}
