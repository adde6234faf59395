// The modctl system call: its commands and records.
#pragma once

#include <abi/flags.h>
#include <abi/types.h>

enum class ModCommand : int {
  load = 0,
  unload = 1,
  info = 2,
  major_count = 3,
  add_major = 5,
  get_path = 6,
  read_syscall_bindings = 7,
  get_major = 8,
  get_name = 9,
  devid_size = 10,
  get_devid = 11,
  minor_name_size = 12,
  get_minor_name = 13,
  get_path_length = 14,
  events = 15,
  get_framebuffer_name = 16,
  reread_dacf = 17,
  load_driver_conf = 18,
  unload_driver_conf = 19,
  remove_major = 20,
  dev_to_instance = 21,
  devid_to_paths = 24,
};

// The second argument of ModCommand::events.
enum class ModEventCommand : int {
  flush = 0,
  set_door_name = 2,
  get_data = 3,
  free_data = 4,
  post = 5,
  register_event = 6,
};

// The minor specifications of ModCommand::devid_to_paths; any other value is the address of a minor name.
constexpr uint32_t DEVID_MINORS_ALL = 0;
constexpr uint32_t DEVID_MINORS_CHARACTER = 1;
constexpr uint32_t DEVID_MINORS_BLOCK = 2;

constexpr size_t MOD_NAME_MAX = 256;  // of a file, driver, class or alias name, with its NUL
constexpr size_t MODINFO_NAME_SIZE = 32;
constexpr size_t MODINFO_LINKAGES = 10;

enum class ModInfoRequest : uint32_t {
  none = 0,
  next = 0x2,         // the module after the id, not the one that has it
  uninstalled = 0x4,  // also modules that are not installed
  linkage = 0x8,      // the linkage's address in mi_base; for the kernel only
};
KIVRA_FLAG_SET(ModInfoRequest);

enum class ModState : uint32_t { none = 0, loaded = 0x1, installed = 0x2 };
KIVRA_FLAG_SET(ModState);

struct modspecific_info {
  char msi_linkinfo[MODINFO_NAME_SIZE];
  int msi_p0;
};

struct modinfo {
  ModInfoRequest mi_info;
  ModState mi_state;
  int mi_id;
  int mi_nextid;
  void* mi_base;
  size_t mi_size;
  int mi_rev;
  int mi_loadcnt;
  char mi_name[MODINFO_NAME_SIZE];
  modspecific_info mi_msinfo[MODINFO_LINKAGES];
};
static_assert(sizeof(modinfo) == 424 && offsetof(modinfo, mi_base) == 16 && offsetof(modinfo, mi_name) == 32 &&
              offsetof(modinfo, mi_msinfo) == 64);

struct aliases {
  aliases* a_next;
  char* a_name;
  int a_len;  // with the NUL
};
static_assert(sizeof(aliases) == 12);

struct modconfig {
  char drvname[MOD_NAME_MAX];
  char drvclass[MOD_NAME_MAX];  // empty for none
  int major;
  int num_aliases;
  aliases* ap;
};
static_assert(sizeof(modconfig) == 524 && offsetof(modconfig, major) == 512 && offsetof(modconfig, ap) == 520);
