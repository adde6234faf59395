// Finding the node or the driver that a name stands for: a path in the device tree, its tail, or a special file.
#include <fs/pathname.h>
#include <fs/vnode.h>

#include "private.h"

namespace {

constexpr size_t MAX_NAME = 256;

size_t span_until(const char* text, char stop) {
  size_t length = 0;
  while (text[length] != '\0' && text[length] != '/' && text[length] != stop) length++;
  return length;
}

bool equals(const char* text, size_t length, const char* name) {
  return strncmp(text, name, length) == 0 && name[length] == '\0';
}

// Returns what follows the first component of `path`, "name" or "name@address", if that is dip's; else null.
const char* match_component(const dev_info_t* dip, const char* path) {
  const size_t name_length = span_until(path, '@');
  const char* address = path + name_length + (path[name_length] == '@');
  const size_t address_length = span_until(address, '/');
  const bool same = i_ddi_node_state(dip) == DS_READY && equals(path, name_length, ddi_node_name(dip)) &&
                    equals(address, address_length, address_of(dip));
  return same ? address + address_length : nullptr;
}

// Follows a path that starts at a child of `parent`.
dev_info_t* find_dip(const dev_info_t* parent, const char* path) {
  for (dev_info_t& child : children_of(parent)) {
    if (const char* rest = match_component(&child, path)) return *rest == '\0' ? &child : find_dip(&child, rest + 1);
  }
  return nullptr;
}

// The same, wherever below `top` it starts.
dev_info_t* search_below(const dev_info_t* top, const char* path) {
  if (dev_info_t* found = find_dip(top, path)) return found;
  for (const dev_info_t& child : children_of(top)) {
    if (dev_info_t* found = search_below(&child, path)) return found;
  }
  return nullptr;
}

dev_info_t* find_in_tree(const char* name, major_t* major) {
  ReadGuard guard{devinfo_tree_lock};
  dev_info_t* dip = name[0] == '/' ? find_dip(ddi_root_node(), name + 1) : search_below(ddi_root_node(), name);
  if (dip != nullptr) *major = ddi_driver_major(dip);
  return dip;
}

// It comes with its driver held.
dev_info_t* find_by_file(const char* name, major_t* major) {
  VnodeRef file;
  if (lookupname(name, UIO_SYSSPACE, FOLLOW, nullptr, file.out()) != 0) return nullptr;
  if (file->v_type != VBLK && file->v_type != VCHR) return nullptr;
  *major = getmajor(file->v_rdev);
  if (*major >= devcnt || ddi_hold_installed_driver(*major) == nullptr) return nullptr;
  const ScopeExit release{[=] { ddi_rele_driver(*major); }};
  return dev_get_dev_info(file->v_rdev, file->v_type == VBLK ? OpenKind::block : OpenKind::character);
}

// Of a node that is not attached: by what the firmware knows of it, or else by its name.
major_t path_to_major(const char* path) {
  if (const char* binding_name = i_path_to_drv(path)) return ddi_name_to_major(binding_name);

  const char* slash = strrchr(path, '/');
  const char* last = slash != nullptr ? slash + 1 : path;
  char name[MAX_NAME];
  copy_string(name, last, min(span_until(last, '@') + 1, sizeof(name)));
  return ddi_name_to_major(name);
}

}  // namespace

dev_info_t* pm_name_to_dip(const char* given_name, bool tree_only, bool hold_driver) {
  char name[MAX_NAME];
  if (!copy_string(name, given_name, sizeof(name))) return nullptr;  // its beginning might name another device

  major_t major;
  dev_info_t* dip = find_in_tree(name, &major);
  if (dip == nullptr) {
    dip = tree_only ? nullptr : find_by_file(name, &major);
    if (dip != nullptr && !hold_driver) ddi_rele_driver(major);
    return dip;
  }
  if (!hold_driver) return dip;

  // It may have gone before the hold.
  if (ddi_hold_installed_driver(major) == nullptr) return nullptr;
  major_t major_now = NO_MAJOR;
  dip = find_in_tree(name, &major_now);
  if (major_now == major) return dip;
  ddi_rele_driver(major);
  return nullptr;
}

major_t pm_path_to_major(const char* path) {
  major_t major;
  return find_in_tree(path, &major) != nullptr ? major : path_to_major(path);
}
