// What changes when this machine is one host of a cluster: who numbers devices, and how their paths begin.
// Without a cluster module, `dcops` holds the local policy.
#include <devices/instance.h>
#include <kplt/absent/cluster.h>
#include <os/boot.h>
#include <os/lib/format.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>

#include "../framework.h"

namespace {

constexpr int DC_OPS_VERSION = 1;
constexpr char PATH_BASE[] = "/node@";
constexpr size_t PATH_BASE_LENGTH = sizeof PATH_BASE - 1;

// The numbers handed out during a cluster boot, for the cluster module to adopt. They are added inside the instance
// tree's serialiser.
struct SavedInstance {
  const char* path;
  int instance;
  major_t major;
};
SavedInstance* saved_linstances;
int saved_linstance_count;
int saved_linstance_space;

void save_instance(major_t major, const char* path, int instance) {
  constexpr int GROWTH = 64;
  if (saved_linstance_count == saved_linstance_space) {
    auto* larger = kmem_new_array<SavedInstance>(saved_linstance_space + GROWTH);
    if (saved_linstances != nullptr) {
      memcpy(larger, saved_linstances, saved_linstance_count * sizeof *larger);
      kmem_delete_array(saved_linstances, saved_linstance_space);
    }
    saved_linstances = larger;
    saved_linstance_space += GROWTH;
  }
  saved_linstances[saved_linstance_count++] = {string_dup(path), instance, major};
}

int local_get_instance(major_t major, const char* path, int* instance) {
  *instance = in_next_local_instance(major);
  if (has(cluster_bootflags, ClusterFlags::booted)) save_instance(major, path, *instance);
  return DEV_OK;
}

int local_instance_path(major_t major, char* path, int instance) {
  const dev_info_t* dip = ddi_find_devinfo_bymajor(major, instance);
  if (dip == nullptr) return DEV_FAILED;
  snprintf(path, DEVICE_PATH_MAX, "%s%s", i_ddi_get_dpath_prefix(), NodePath{dip}.text());
  return DEV_OK;
}

template <typename Type>
int same_minor(major_t, minor_t minor, minor_t* result, Type) {
  *result = minor;
  return DEV_OK;
}

template <typename... Arguments>
int nothing_to_do(Arguments...) {
  return DEV_OK;
}

void take_numbering(const dc_ops& ops) {
  dcops.dc_get_major = ops.dc_get_major;
  dcops.dc_free_major = ops.dc_free_major;
  dcops.dc_major_name = ops.dc_major_name;
  dcops.dc_sync_instances = ops.dc_sync_instances;
  dcops.dc_instance_path = ops.dc_instance_path;
  dcops.dc_get_instance = ops.dc_get_instance;
  dcops.dc_free_instance = ops.dc_free_instance;
  dcops.dc_devconfig_lock = ops.dc_devconfig_lock;
  dcops.dc_devconfig_unlock = ops.dc_devconfig_unlock;
  dcops.dc_service_config = ops.dc_service_config;
}

}  // namespace

dc_ops dcops = {
    .version = DC_OPS_VERSION,
    .dc_get_major = nothing_to_do,
    .dc_free_major = nothing_to_do,
    .dc_major_name = nothing_to_do,
    .dc_sync_instances = nothing_to_do,
    .dc_instance_path = local_instance_path,
    .dc_get_instance = local_get_instance,
    .dc_free_instance = nothing_to_do,
    .dc_map_minor = same_minor,
    .dc_unmap_minor = nothing_to_do,
    .dc_resolve_minor = same_minor,
    .dc_devconfig_lock = nothing_to_do,
    .dc_devconfig_unlock = nothing_to_do,
    .dc_service_config = [] { return DEV_FAILED; },
};

int dcops_install(const dc_ops* ops, ClusterState state) {
  if (ops->version > DC_OPS_VERSION) return DEV_FAILED;
  switch (state) {
    case DC_READONLY: dcops.dc_resolve_minor = ops->dc_resolve_minor; return DEV_OK;
    case DC_INSTALLING: take_numbering(*ops); return DEV_OK;
    case DC_READY:
      take_numbering(*ops);
      dcops.dc_map_minor = ops->dc_map_minor;
      dcops.dc_unmap_minor = ops->dc_unmap_minor;
      if (ops->dc_resolve_minor != nullptr) dcops.dc_resolve_minor = ops->dc_resolve_minor;
      return DEV_OK;
  }
  cmn_err(Severity::warning, "QVS: Unknown cluster status.");
  return DEV_FAILED;
}

int dc_get_linstance_count() { return saved_linstance_count; }

int dc_get_linstance(int index, major_t* major, const char** path, int* instance) {
  if (index < 0 || index >= saved_linstance_count) return DEV_FAILED;
  const SavedInstance& saved = saved_linstances[index];
  *major = saved.major;
  *path = saved.path;
  *instance = saved.instance;
  return DEV_OK;
}

minor_t ddi_getiminor(dev_t dev) {
  minor_t minor;
  int type;
  return dcops.dc_resolve_minor(getmajor(dev), getminor(dev), &minor, &type) == DEV_OK ? minor : minor_t(-1);
}

const char* i_ddi_get_dpath_base() { return has(cluster_bootflags, ClusterFlags::configured) ? PATH_BASE : ""; }

const char* i_ddi_get_dpath_prefix() {
  static char prefix[PATH_BASE_LENGTH + sizeof "-2147483648"];
  static bool formed;
  if (!has(cluster_bootflags, ClusterFlags::configured)) return "";
  if (!read_once(formed)) {  // two first callers at once write the same text
    const int host = clconf_get_nodeid();
    if (host == 0) return "";
    snprintf(prefix, sizeof prefix, "%s%d", PATH_BASE, host);
    write_once(formed, true);
  }
  return prefix;
}

int ddi_get_dev_nodeid(major_t major, int instance) {
  NodePath path;
  if (dcops.dc_instance_path(major, path.text(), instance) != DEV_OK) return 0;
  if (strncmp(path.text(), PATH_BASE, PATH_BASE_LENGTH) != 0) return 0;
  const char* rest = path.text() + PATH_BASE_LENGTH;
  const int host = stoi(&rest);
  return *rest == '/' ? host : 0;
}
