// The calls that describe the system: its names, its configuration, its load, and its place in a cluster.
//
// The names are read and written without a lock. A reader may see a name half changed, but always one that ends.

#include <devices/devinfo.h>
#include <devices/driver.h>
#include <kplt/absent/cluster.h>
#include <kplt/cpu.h>
#include <kplt/identity.h>
#include <kplt/memory.h>
#include <kplt/prom.h>
#include <kplt/rctlproc.h>
#include <os/admin/syscalls.h>
#include <os/boot.h>
#include <os/lib/format.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>
#include <os/signal/siginfo.h>
#include <os/time/clock.h>
#include <os/tunables.h>

namespace {

// Answers the calls by which programs ask about the machine and, for the node and domain names,
// change it. systeminfo finds a kernel string by number and hands it to copy_out_value, which cuts
// it to the caller's buffer yet returns the full size; sysconfig maps numbers to limits and
// counters. systeminfo, uname and getloadavg report failure through set_errno, whereas
// cluster_request yields a plain error number that cladm converts.
constexpr int POSIX_VERSION = 199506;
constexpr int XOPEN_VERSION = 3;
constexpr int AIO_LIST_MAX = 4096;
constexpr int NO_LIMIT = -1;
constexpr int MESSAGE_QUEUES_MAX = 32;
constexpr int MESSAGE_PRIORITY_MAX = 32;
constexpr int TIMERS_MAX = 32;

struct NodeSearch {
  pnode_t id;
  dev_info_t* found;
};

// A callback for ddi_walk_devs: it ends the walk at the first node whose id matches and leaves
// that node in the search record.
Walk i_path_find_node(dev_info_t* dip, void* argument) {
  auto* search = static_cast<NodeSearch*>(argument);
  if (ddi_get_nodeid(dip) != search->id) return Walk::proceed;
  search->found = dip;
  return Walk::stop;
}

// Goes from the path to the PROM's node id, then searches the device tree for that id. The result
// is null if the PROM does not know the path or no device node carries the id.
dev_info_t* path_to_devinfo(const char* path) {
  NodeSearch search{prom_finddevice(path), nullptr};
  if (search.id != PROM_BAD_NODE) ddi_walk_devs(top_devinfo, i_path_find_node, &search);
  return search.found;
}

// Each failure warns and leaves the field as it was. Its first byte is then still NUL, so
// copy_out_boot_reply tries again on the next call.
void get_netif_name(const char* path, char* field) {
  dev_info_t* dip = path_to_devinfo(path);
  if (dip == nullptr) return cmn_err(Severity::warning, "get_netif_name: can't bind driver for '%s'\n", path);
  const major_t major = ddi_driver_major(dip);
  if (major == major_t(-1)) return cmn_err(Severity::warning, "get_netif_name: no driver bound to '%s'\n", path);
  const char* driver = ddi_major_to_name(major);
  if (driver == nullptr) return cmn_err(Severity::warning, "get_netif_name: no name for major number %d\n", major);
  const int unit = i_ddi_devi_get_ppa(dip);
  if (unit < 0) return cmn_err(Severity::warning, "get_netif_name: illegal unit number %d\n", unit);
  // A driver bge with unit 0 gives bge0. The field must have room for INTERFACE_NAME_SIZE bytes.
  snprintf(field, INTERFACE_NAME_SIZE, "%s%d", driver, unit);
}

// Copies as much as fits, with a NUL. The result is the size that all of it would need.
int copy_out_value(const char* value, size_t length, UserPtr<char> buffer, size_t size) {
  if (size != 0) {
    // One byte is reserved for the NUL. Of the five characters in sparc, a buffer of 4 receives
    // spa and a NUL, and the result is 6; a result above the size tells the caller that the text
    // was cut. A size of 0 writes nothing and only asks for the length.
    const size_t copied = min(length, size - 1);
    if (buffer.write(value, copied) != 0 || (buffer + copied).write('\0') != 0) return set_errno(EFAULT);
  }
  return length + 1;
}

// The interface's name is known only once its driver has been bound, which is long after the reply came.
int copy_out_boot_reply(UserPtr<char> buffer, size_t size) {
  if (dhcack == nullptr) return copy_out_value("", 0, buffer, size);
  if (dhcack[0] == '\0' && netdev_path != nullptr && netdev_path[0] != '\0') get_netif_name(netdev_path, dhcack);
  // The interface name has a field of fixed size at the front, with the reply's text behind it. A
  // plain strlen would stop at the end of the name, so the field's size is added to the length of
  // the text.
  return copy_out_value(dhcack, INTERFACE_NAME_SIZE + strlen(dhcack + INTERFACE_NAME_SIZE), buffer, size);
}

const char* value_of(InfoName name) {
  switch (name) {
    case InfoName::system: return utsname.sysname;
    case InfoName::node: return utsname.nodename;
    case InfoName::release: return utsname.release;
    case InfoName::version: return utsname.version;
    case InfoName::machine: return utsname.machine;
    case InfoName::architecture_name: return architecture;
    case InfoName::serial: return hw_serial;
    case InfoName::provider: return hw_provider;
    case InfoName::domain: return srpc_domain;
    case InfoName::platform_name: return platform;
    case InfoName::instruction_sets: return isa_list;
    // Null makes systeminfo fail with EINVAL.
    default: return nullptr;
  }
}

int set_name(InfoName name, UserPtr<const char> text) {
  if (!suser(curcred())) return set_errno(EPERM);
  char value[SYS_NMLN];
  size_t size;
  // The text goes into a local buffer first, so a failed read leaves the current name untouched.
  if (const int error = text.read_string(value, sizeof value, &size)) return set_errno(error);
  if (name == InfoName::set_domain) {
    strcpy(srpc_domain, value);
  } else {
    // An empty node name is refused, while an empty domain is accepted.
    if (value[0] == '\0') return set_errno(EINVAL);
    strcpy(utsname.nodename, value);
    nodename_set();
  }
  return size;
}

// Gives 0 or an error number and does not set errno itself.
int cluster_request(ClusterFacility facility, int command, uintptr_t argument) {
  const UserPtr<int> result{argument};
  if (facility == ClusterFacility::boot) {
    if (command != CLUSTER_GET_BOOT_FLAGS) return EINVAL;
    // The caller gets the boot flags without these two.
    return result.write(raw(cluster_bootflags & ~(ClusterFlags::installing | ClusterFlags::devices_enabled)));
  }
  if (facility == ClusterFacility::configuration && command == CLUSTER_GET_NODE_ID) {
    return has(cluster_bootflags, ClusterFlags::configured) ? result.write(clconf_get_nodeid()) : ENOSYS;
  }
  // The two requests above are answered earlier because they must work on a node that has not
  // booted into a cluster. Anything else needs both flags.
  if (!has_all(cluster_bootflags, ClusterFlags::configured | ClusterFlags::booted)) return EINVAL;
  const int error = cladmin(raw(facility), command, argument);
  return error < 0 ? ENOSYS : error;
}

}  // namespace

int systeminfo(InfoName name, UserPtr<char> buffer, int size) {
  // Comes before the check of the size, which plays no part in setting a name.
  if (name == InfoName::set_node || name == InfoName::set_domain) return set_name(name, buffer);
  if (size < 0) return set_errno(EINVAL);
  if (name == InfoName::boot_reply) return copy_out_boot_reply(buffer, size);
  const char* value = value_of(name);
  return value != nullptr ? copy_out_value(value, strlen(value), buffer, size) : set_errno(EINVAL);
}

int uname(UserPtr<char> result) {
  // The order is the layout of the caller's structure: five fields of SYS_NMLN bytes each. Only a
  // string and its NUL are written, so the rest of a field keeps its old contents, and a fault
  // midway leaves the earlier fields filled in.
  for (const char* name : {utsname.sysname, utsname.nodename, utsname.release, utsname.version, utsname.machine}) {
    if (result.write(name, strlen(name) + 1) != 0) return set_errno(EFAULT);
    result = result + SYS_NMLN;
  }
  // POSIX asks only for a value that is not negative on success.
  return 1;
}

int sysconfig(ConfigName name) {
  switch (name) {
    case ConfigName::groups: return ngroups_max;
    case ConfigName::processes_per_user: return v.v_maxup;
    // The limit may exceed what an int can hold; the cut keeps the result from turning negative.
    case ConfigName::open_files: return min(rctlproc_limit(curproc(), RLIMIT_NOFILE), INT32_MAX);
    case ConfigName::posix_version: return POSIX_VERSION;
    case ConfigName::page_size: return PAGESIZE;
    case ConfigName::clock_ticks:
    case ConfigName::profile_ticks: return hz;
    case ConfigName::xopen_version: return XOPEN_VERSION;
    case ConfigName::processors: return ncpus;
    case ConfigName::processors_online: return ncpus_online;
    case ConfigName::aio_list_max: return AIO_LIST_MAX;
    // Here -1 is an answer and not a failure, so errno is left alone.
    case ConfigName::aio_max: return NO_LIMIT;
    case ConfigName::aio_priority_delta_max: return 0;
    case ConfigName::timer_overrun_max:
    case ConfigName::semaphores_max:
    case ConfigName::semaphore_value_max: return INT32_MAX;
    case ConfigName::message_queues_max: return MESSAGE_QUEUES_MAX;
    case ConfigName::message_priority_max: return MESSAGE_PRIORITY_MAX;
    // Both ends belong to the range, hence the added 1.
    case ConfigName::realtime_signals: return SIGRTMAX - SIGRTMIN + 1;
    case ConfigName::queued_signals_max: return SIGQUEUE_MAX;
    case ConfigName::first_realtime_signal: return SIGRTMIN;
    case ConfigName::last_realtime_signal: return SIGRTMAX;
    case ConfigName::timers_max: return TIMERS_MAX;
    case ConfigName::physical_pages: return physinstalled;
    case ConfigName::free_pages: return freemem;
    case ConfigName::max_pid: return maxpid;
    case ConfigName::stack_protection: return raw(curproc()->p_stkprot & ~Prot::user);
    case ConfigName::max_processors: return max_ncpus;
    case ConfigName::max_processor_id: return max_cpuid;
  }
  // Names that the switch does not list are left to the platform's own code.
  return mach_sysconfig(name);
}

int getloadavg(UserPtr<int> result, int count) {
  if (count < 0) return set_errno(EINVAL);
  // Asking for too many is no error: the result tells how many were written. A count of 0 gives 0.
  count = min(count, LOAD_AVERAGES);
  return result.write(avenrun, count) == 0 ? count : set_errno(EFAULT);
}

int cladm(ClusterFacility facility, int command, uintptr_t argument) {
  return syscall_result(cluster_request(facility, command, argument));
}

// Without an auditing module, the requests by which programs report to one succeed, and are forgotten.
int auditsys(const uint32_t* arguments, rval_t*) {
  constexpr uint32_t HARMLESS_REQUESTS[] = {19, 20, 21, 22, 25, 27};
  for (const uint32_t request : HARMLESS_REQUESTS) {
    // The first argument selects the request: 20 is listed and gives 0, but 23 is not and ends in
    // EINVAL.
    if (arguments[0] == request) return 0;
  }
  return EINVAL;
}
