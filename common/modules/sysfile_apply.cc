// Acting on the entries of the kernel configuration file.
#include <devices/driver.h>
#include <kplt/memory.h>
#include <modules/sysfile.h>
#include <os/tunables.h>

#include "framework.h"

// Walks the list of configuration entries and acts on them: modules are loaded, variables of the
// kernel or of one module are changed, exclusions are answered and boot settings are copied out.
// The parser appends to the list, so entries take effect in file order, and a second change to a
// variable works on the result of the first. mod_sysctl picks the entries that suit its pass,
// while setparams handles the boot commands, which no pass looks at.
sysparam* sysparam_hd;
bootobj rootfs, swapfile;

namespace {

constexpr char DRIVER_DIRECTORY[] = "drv/";

auto entries() { return chain<&sysparam::sys_next>(sysparam_hd); }

void force_load(const char* path) {
  if (modload(nullptr, path) == -1) cmn_err(Severity::warning, "forceload of %s failed", path);
  // The lookup does not depend on the load having succeeded, so a module already known by this
  // name is pinned too. remove_unless_pinned leaves a module with this flag alone.
  if (modctl* mp = mod_find_by_filename(nullptr, path)) mp->mod_loadflags |= ModLoadFlags::no_autounload;
  constexpr size_t PREFIX = sizeof DRIVER_DIRECTORY - 1;
  // PREFIX is 4, as sizeof also counts the NUL. A path such as drv/sd therefore installs the
  // driver sd.
  if (strncmp(path, DRIVER_DIRECTORY, PREFIX) == 0) ddi_install_driver(path + PREFIX);
}

// The symbol's size says nothing of its alignment, so the variable is copied.
template <typename T>
void set_variable(void* variable, const sysparam& entry, const char* where) {
  T value;
  memcpy(&value, variable, sizeof value);
  mod_dprintf(ModDebug::loads, "OP: %x: param '%s' was '0x%llx' in module: '%s'.\n", raw(entry.sys_op), entry.sys_ptr,
              uint64_t{value}, where);
  switch (entry.sys_op) {
    // The cast keeps the low bits: 0x1ff assigned to a one-byte variable stores 0xff.
    case SysOp::assign: value = T(entry.sys_info); break;
    case SysOp::bit_and: value &= T(entry.sys_info); break;
    case SysOp::bit_or: value |= T(entry.sys_info); break;
    case SysOp::none: break;
  }
  memcpy(variable, &value, sizeof value);
  mod_dprintf(ModDebug::loads, "now it is set to '0x%llx'.\n", uint64_t{value});
}

constexpr auto set_int8_var = set_variable<uint8_t>;
constexpr auto set_int16_var = set_variable<uint16_t>;
constexpr auto set_int32_var = set_variable<uint32_t>;
constexpr auto set_int64_var = set_variable<uint64_t>;

// Without a module, the entries that name none are applied to the kernel.
void sys_set_var(const sysparam& entry, const modctl* mp) {
  const bool for_module = entry.sys_modnam != nullptr;
  // Goes on only if entry and caller both name a module, or neither does. Names are compared only
  // when both are there, so neither pointer is null.
  if (for_module != (mp != nullptr) || (for_module && !strings_equal(entry.sys_modnam, mp->mod_modname))) return;

  const char* where = for_module ? entry.sys_modnam : "kernel";
  size_t size;
  auto* variable = reinterpret_cast<void*>(kobj_getelfsym(entry.sys_ptr, for_module ? mp->mod_mp : nullptr, &size));
  if (variable == nullptr) {
    printf("sorry, variable '%s' is not defined in the '%s' %s\n", entry.sys_ptr, where, for_module ? "module" : "");
    return;
  }
  // The entry carries no width, so the symbol's size alone decides how many bytes are read and
  // written. For a string the value is the address of its kept copy, which an eight-byte variable
  // takes whole.
  switch (size) {
    case sizeof(uint8_t): return set_int8_var(variable, entry, where);
    case sizeof(uint16_t): return set_int16_var(variable, entry, where);
    case sizeof(uint32_t): return set_int32_var(variable, entry, where);
    case sizeof(uint64_t): return set_int64_var(variable, entry, where);
    case 0:
      cmn_err(Severity::warning, "Symbol %s has size of 0 in symbol table. %s", entry.sys_ptr,
              "Assuming it is an 'int'");
      return set_int32_var(variable, entry, where);
    default: cmn_err(Severity::warning, "Trying to set a variable that is of size %d", size);
  }
}

template <size_t SIZE>
void set_boot_field(bootobj& object, char (&field)[SIZE], const char* value) {
  object.bo_flags |= BootObjFlags::valid;
  if (!copy_string(field, value, SIZE)) cmn_err(Severity::warning, "'%s' is too long: using '%s'", value, field);
}

}  // namespace

// The meaning of `argument` depends on the pass: a modctl, or null for the kernel, when variables
// are set, and a module name when exclusions are checked. Only an excluded name gives 1.
int mod_sysctl(SysPass pass, const void* argument) {
  for (const sysparam& entry : entries()) {
    switch (pass) {
      case SysPass::forceload:
        if (entry.sys_type == SysCommand::forceload) force_load(entry.sys_ptr);
        break;
      case SysPass::kernel_variables:
      case SysPass::module_variables:
        if (entry.sys_type == SysCommand::set) sys_set_var(entry, static_cast<const modctl*>(argument));
        break;
      case SysPass::check_exclude:
        if (argument == nullptr) return 0;
        if (entry.sys_type == SysCommand::exclude && strings_equal(entry.sys_ptr, static_cast<const char*>(argument))) {
          return 1;
        }
        break;
    }
  }
  param_check();
  return 0;
}

// Stops at the first call that answers other than 0 and passes that answer on. A result of 0 means
// that the list was walked to its end, even if no entry had the type.
int mod_sysctl_type(SysCommand type, int (*function)(sysparam*, void*), void* argument) {
  for (sysparam& entry : entries()) {
    if (entry.sys_type != type) continue;
    if (const int result = function(&entry, argument)) return result;
  }
  return 0;
}

void setparams() {
  for (const sysparam& entry : entries()) {
    switch (entry.sys_type) {
      case SysCommand::rootdev: set_boot_field(rootfs, rootfs.bo_name, entry.sys_ptr); break;
      case SysCommand::swapdev: set_boot_field(swapfile, swapfile.bo_name, entry.sys_ptr); break;
      case SysCommand::rootfs: set_boot_field(rootfs, rootfs.bo_fstype, entry.sys_ptr); break;
      case SysCommand::swapfs: set_boot_field(swapfile, swapfile.bo_fstype, entry.sys_ptr); break;
      // Only the pointer is taken, which works because the parser's strings are never freed.
      case SysCommand::moddir: default_path = entry.sys_ptr; break;
      default: break;
    }
  }
}
