// The modctl system call: the administrator's way into the module framework.
#include <devices/driver.h>
#include <devices/hotplug.h>
#include <devices/sysevent/daemon.h>
#include <modules/bindings.h>
#include <modules/syscalls.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>

#include "framework.h"
#include "modctl_devices.h"

namespace {

// An argument word, which becomes whatever kind of user pointer the command takes.
struct Pointer {
  uint32_t word;

  template <typename T>
  operator UserPtr<T>() const {
    return UserPtr<T>{word};
  }
};

// These commands only report something, so they need no privilege. Any command not named here is
// refused to ordinary users by modctl_syscall, so a new one starts out restricted.
bool is_for_everyone(ModCommand command) {
  using enum ModCommand;
  return command == info || command == get_path || command == get_path_length || command == get_framebuffer_name;
}

int modctl_modload(bool use_path, UserPtr<const char> name, UserPtr<int> id) {
  char path[MOD_NAME_MAX];
  if (name.read_string(path, sizeof path) != 0) return EFAULT;
  int error;
  const ModuleHold mp{mod_hold_installed_mod(path, use_path, &error)};
  if (!mp) return error;
  // A module that was asked for explicitly is marked so that it is not unloaded automatically. The
  // mark is set while the module is still held.
  mp->mod_loadflags |= ModLoadFlags::no_autounload;
  // The id is optional. If writing it fails, the caller gets the error but the module stays
  // loaded.
  return id ? id.write(mp->mod_id) : 0;
}

int modctl_modunload(int id) {
  // Held for a single module and for all of them alike, until the function returns.
  TreeChangeGuard tree;
  // Id 0 stands for every module that can be uninstalled, and that request reports success however
  // many went.
  if (id != 0) return modunload(id);
  mod_uninstall_all();
  return 0;
}

int modctl_modinfo(int id, UserPtr<modinfo> record) {
  const KmemBuffer<modinfo> info{1};
  // The record is input as well as output: its mi_info says whether to take the next module and
  // whether to include uninstalled ones.
  if (const int error = record.read(*info)) return error;
  // With this bit set, mod_info would store the kernel address of the linkage in mi_base, and the
  // record is copied out to the caller.
  info->mi_info &= ~ModInfoRequest::linkage;
  if (const int error = modinfo_by_id(id, info.get())) return error;
  return record.write(*info);
}

int modctl_modreserve(UserPtr<major_t> count) { return count.write(devcnt); }
// The terminator is not counted here, but modctl_getmodpath writes it: for a path of 10 characters
// this gives 10, and the buffer needs 11 bytes.
int modctl_getmodpathlen(UserPtr<size_t> length) { return length.write(strlen(default_path)); }
int modctl_getmodpath(UserPtr<char> buffer) { return buffer.write(default_path, strlen(default_path) + 1); }
int modctl_read_sysbinding_file() { return reread_binding_file(sysbind, &sb_hashtab); }

int modctl_reread_dacf(UserPtr<const char> name) {
  // A null name is a request of its own and is passed on as null, not treated as a bad address.
  if (!name) return read_dacf_binding_file(nullptr);
  const KmemBuffer<char> path{MAXPATHLEN};
  return name.read_string(path.get(), MAXPATHLEN) == 0 ? read_dacf_binding_file(path.get()) : EFAULT;
}

int set_event_door_name(UserPtr<const char> name) {
  char path[MOD_NAME_MAX];
  return name.read_string(path, sizeof path) == 0 ? log_sysevent_filename(path) : EFAULT;
}

int modctl_modevents(ModEventCommand command, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
  // The command is a converted argument word and may have a value that is not listed. There is no
  // default, so such a value leaves the switch and gets EINVAL.
  switch (command) {
    case ModEventCommand::flush: log_sysevent_flushq(0, a5); return 0;
    case ModEventCommand::set_door_name: return set_event_door_name(Pointer{a2});
    case ModEventCommand::get_data: return log_sysevent_copyout_data(Pointer{a2}, a3, Pointer{a4});
    case ModEventCommand::free_data: return log_sysevent_free_data(Pointer{a2});
    case ModEventCommand::post: return log_usr_sysevent(Pointer{a2}, a3, Pointer{a4});
    case ModEventCommand::register_event: return log_sysevent_register(Pointer{a2}, Pointer{a3}, Pointer{a4});
  }
  return EINVAL;
}

int run_command(ModCommand command, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
  // Each argument is at hand both as a number and as a pointer, and each command below picks the
  // form it needs. The conversion to the right UserPtr type follows from the handler's parameter.
  const Pointer p1{a1}, p2{a2}, p3{a3}, p4{a4}, p5{a5};
  switch (command) {
    using enum ModCommand;
    case load: return modctl_modload(a1 != 0, p2, p3);
    case unload: return modctl_modunload(a1);
    case info: return modctl_modinfo(a1, p2);
    case major_count: return modctl_modreserve(p2);
    case add_major: return modctl_add_major(p2);
    case get_path: return modctl_getmodpath(p2);
    case read_syscall_bindings: return modctl_read_sysbinding_file();
    case get_major: return modctl_getmaj(p1, a2, p3);
    case get_name: return modctl_getname(p1, a2, p3);
    case devid_size: return modctl_sizeof_devid(a1, p2);
    case get_devid: return modctl_get_devid(a1, a2, p3);
    case minor_name_size: return modctl_sizeof_minorname(a1, SpecType(a2), p3);
    case get_minor_name: return modctl_get_minorname(a1, SpecType(a2), a3, p4);
    case get_path_length: return modctl_getmodpathlen(p2);
    case events: return modctl_modevents(ModEventCommand(a1), a2, a3, a4, a5);
    case get_framebuffer_name: return modctl_get_fbname(p1);
    case reread_dacf: return modctl_reread_dacf(p1);
    case load_driver_conf: return modctl_load_drvconf(a1);
    case unload_driver_conf: return modctl_unload_drvconf(a1);
    case remove_major: return modctl_rem_major(a1);
    case dev_to_instance: return modctl_devt2instance(a1, p2);
    case devid_to_paths: return modctl_devid2paths(p1, a2, p4, p5);
  }
  // Reached by a command number that no case matches.
  return EINVAL;
}

}  // namespace

int modctl_syscall(ModCommand command, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
  // Checked before any argument is looked at, so a refused caller gets EPERM even for a command
  // number that does not exist.
  if (!is_for_everyone(command) && !suser(curcred())) return set_errno(EPERM);
  return syscall_result(run_command(command, a1, a2, a3, a4, a5));
}
