// Mount options, and what else the mount table shows: names, tags, and the time of its last change.
//
// A table owns all its strings. Whatever a reader of the mount table can see changes under vfslist; memory is found
// before that lock is taken, and pollers are woken after it is dropped. A mounted table changes its length only under
// the vfs lock.
#include <devices/devno.h>
#include <fs/poll.h>
#include <kplt/time.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/time/arith.h>

#include <span>

#include "local.h"

namespace {

// Holds mount options as arrays of named slots and keeps the mount table's modification time. A
// table gets its slots from vfs_createopttbl or vfs_copyopttbl, is filled by vfs_parsemntopts
// through vfs_setmntopt, and becomes text again in vfs_buildoptionstr. Setting and clearing share
// one helper that ties the change to a new time and then wakes pollers, who compare that time with
// the one they saw last. Tags are options added after mounting, which takes a longer array swapped
// in for the old one.
mntopt_t generic_options[] = {GENERIC_MOUNT_OPTIONS};

}  // namespace

// This table sits on a static array, so it must not reach vfs_freeopttbl, which would give the
// array to kmem_delete_array.
mntopts_t vfs_mntopts{count_of(generic_options), generic_options};
pollhead_t vfs_pollhd;

extern "C" {
// Set once, by the first call of vfs_mnttab_modtimeupd, which finds the modification time still
// zero.
timespec vfs_mnttab_ctime;
timespec vfs_mnttab_mtime;
}

namespace {

std::span<mntopt_t> options_of(const mntopts_t* table) {
  return {table->mo_list, static_cast<size_t>(table->mo_count)};
}

char* copy_of(const char* text) { return text != nullptr ? string_dup(text) : nullptr; }

size_t length_of(const char* const* names) {
  size_t length = 0;
  while (names[length] != nullptr) length++;
  return length;
}

const char* const* copy_of(const char* const* names) {
  if (names == nullptr) return nullptr;
  const size_t length = length_of(names);
  // The extra place is never written here: the null that ends the list relies on the new array
  // coming zeroed.
  auto* const copy = kmem_new_array<const char*>(length + 1);
  for (size_t i = 0; i < length; i++) copy[i] = string_dup(names[i]);
  return copy;
}

void free_names(const char* const* names) {
  if (names == nullptr) return;
  const size_t length = length_of(names);
  for (size_t i = 0; i < length; i++) string_free(names[i]);
  // The size given back must match the allocation, so the place of the closing null is counted
  // too.
  kmem_delete_array(const_cast<const char**>(names), length + 1);
}

// Frees the table's old contents first, so the table must be valid or zeroed beforehand. A length
// of 0 leaves a null list.
void make_table(mntopts_t* table, int length) {
  vfs_freeopttbl(table);
  *table = {length, length != 0 ? kmem_new_array<mntopt_t>(length) : nullptr};
}

// Makes one change that the mount table's readers are to notice.
template <typename Change>
void publish(Change change) {
  {
    // The change and its new time share one hold of the lock, so no reader holding it can see one
    // without the other.
    MutexGuard guard{vfslist};
    change();
    vfs_mnttab_modtimeupd();
  }
  vfs_mnttab_wake();
}

// Claims the first empty slot and never grows the table; null means that it is full. Whether the
// option can carry a value is settled here for good, by whether one came with its first use.
mntopt_t* create_option(mntopts_t* table, const char* name, bool takes_value) {
  for (mntopt_t& slot : options_of(table)) {
    if (!has(slot.mo_flags, OptionFlags::empty)) continue;
    const char* const copy = string_dup(name);
    MutexGuard guard{vfslist};
    slot.mo_name = copy;
    slot.mo_flags = takes_value ? OptionFlags::has_value : OptionFlags::none;
    return &slot;
  }
  return nullptr;
}

void replace_string(char*& field, const char* text) {
  char* copy = copy_of(text);
  {
    MutexGuard guard{vfslist};
    // After the swap `copy` holds the old string, which can then be freed outside the lock.
    std::swap(field, copy);
  }
  string_free(copy);
}

int vfs_addtag(mntopts_t* table, const char* tag) {
  KmemBuffer<char> text{MOUNT_OPTIONS_MAX};
  // The 2 covers the comma before the tag and the closing NUL: "rw,nosuid" with the tag "fast"
  // needs 9 + 4 + 2 = 15 bytes.
  if (vfs_buildoptionstr(table, text.get(), MOUNT_OPTIONS_MAX) != 0 ||
      strlen(text.get()) + strlen(tag) + 2 > MOUNT_OPTIONS_MAX) {
    return ENAMETOOLONG;
  }

  const int length = table->mo_count;
  mntopts_t longer{length + 1, kmem_new_array<mntopt_t>(length + 1)};
  // Slots are copied shallowly, so for a while both arrays point to the same strings.
  for (int i = 0; i < length; i++) longer.mo_list[i] = table->mo_list[i];
  longer.mo_list[length] = {.mo_name = string_dup(tag), .mo_flags = OptionFlags::tag};
  vfs_swapopttbl(table, &longer);
  // After the swap `longer` holds the old array. Only the array goes; vfs_freeopttbl would also
  // free the strings that the new one now uses.
  if (length != 0) kmem_delete_array(longer.mo_list, length);
  return 0;
}

// The hold is taken under vfslist, so the vfs_t outlives the lock. An empty result means that no
// mount matches both device and path.
Held<vfs_t> find_mount(dev_t device, const char* mount_point) {
  MutexGuard guard{vfslist};
  for (vfs_t& mounted : mounted_file_systems()) {
    if (mounted.vfs_dev == device && mounted.vfs_mntpt != nullptr && strings_equal(mounted.vfs_mntpt, mount_point)) {
      return Held<vfs_t>::share(&mounted);
    }
  }
  return {};
}

// Runs `change` on the options of a mounted file system, which can be neither remounted nor unmounted meanwhile.
template <typename Change>
int change_tags(uint32_t major, uint32_t minor, const char* mount_point, cred_t* cr, Change change) {
  if (!suser(cr)) return EPERM;
  const Held<vfs_t> mounted = find_mount(makedevice(major, minor), mount_point);
  if (!mounted) return EINVAL;

  vfs_lock_wait(mounted.get());
  // The file system may have been unmounted between the search and the lock; a null mount point
  // shows it.
  const int error = mounted->vfs_mntpt != nullptr ? change(&mounted->vfs_mntopts) : EINVAL;
  vfs_unlock(mounted.get());
  return error;
}

bool is_tag(const mntopt_t* option) { return option != nullptr && has(option->mo_flags, OptionFlags::tag); }

}  // namespace

// Makes one empty slot for each comma-separated piece and stores none of the text:
// "ro,nosuid,quota" has 2 commas and gives 3 slots. Null or empty text gives none.
void vfs_createopttbl(mntopts_t* table, const char* options) {
  int pieces = options != nullptr && *options != '\0' ? 1 : 0;
  for (const char* c = options; pieces != 0 && *c != '\0'; c++) pieces += *c == ',';
  make_table(table, pieces);
  for (mntopt_t& slot : options_of(table)) slot.mo_flags = OptionFlags::empty;
}

// The tables must be distinct, since the destination is freed before the source is read. Strings
// are duplicated, but mo_data is copied as a bare pointer that both tables then share.
void vfs_copyopttbl(const mntopts_t* from, mntopts_t* to) {
  make_table(to, from->mo_count);
  mntopt_t* copy = to->mo_list;
  for (const mntopt_t& option : options_of(from)) {
    *copy++ = {copy_of(option.mo_name), copy_of(option.mo_cancel), copy_of(option.mo_arg), option.mo_flags,
               option.mo_data};
  }
}

void vfs_swapopttbl(mntopts_t* a, mntopts_t* b) {
  MutexGuard guard{vfslist};
  std::swap(*a, *b);
}

void vfs_freeopttbl(mntopts_t* table) {
  if (table->mo_count == 0) return;
  for (const mntopt_t& option : options_of(table)) {
    string_free(option.mo_name);
    free_names(option.mo_cancel);
    string_free(option.mo_arg);
  }
  kmem_delete_array(table->mo_list, table->mo_count);
  *table = {};
}

// Cuts the text in place and restores it piece by piece, so it must be writable. In "size=5,ro"
// the comma is cut first, so the search for '=' cannot run into a later piece.
void vfs_parsemntopts(mntopts_t* table, char* options, bool create) {
  const SetOptionFlags flags = SetOptionFlags::not_forced | (create ? SetOptionFlags::create : SetOptionFlags::none);
  for (char* piece = options; piece != nullptr && *piece != '\0';) {
    char* const comma = strchr(piece, ',');
    if (comma != nullptr) *comma = '\0';
    char* const equals = strchr(piece, '=');
    if (equals != nullptr) *equals = '\0';

    vfs_setmntopt(table, piece, equals != nullptr ? equals + 1 : nullptr, flags);

    if (equals != nullptr) *equals = '=';
    if (comma != nullptr) *comma = ',';
    piece = comma != nullptr ? comma + 1 : nullptr;
  }
}

// The result points into the table's array, so it goes stale once the array is replaced or freed.
mntopt_t* vfs_hasopt(const mntopts_t* table, const char* name) {
  for (mntopt_t& option : options_of(table)) {
    if (!has(option.mo_flags, OptionFlags::empty) && strings_equal(option.mo_name, name)) return &option;
  }
  return nullptr;
}

void vfs_setmntopt(mntopts_t* table, const char* name, const char* value, SetOptionFlags flags) {
  mntopt_t* option = vfs_hasopt(table, name);
  if (option == nullptr && has(flags, SetOptionFlags::create)) option = create_option(table, name, value != nullptr);
  if (option == nullptr) return;
  if (has(option->mo_flags, OptionFlags::ignored) && has(flags, SetOptionFlags::not_forced)) return;

  // A value given to an option that takes none is dropped.
  const char* const copy = has(option->mo_flags, OptionFlags::has_value) ? copy_of(value) : nullptr;
  publish([&] {
    string_free(std::exchange(option->mo_arg, copy));
    if (has(flags, SetOptionFlags::show)) option->mo_flags &= ~OptionFlags::hidden;
    if (has(flags, SetOptionFlags::hide)) option->mo_flags |= OptionFlags::hidden;
    option->mo_flags |= OptionFlags::set;
  });
  // Rivals are cleared after publish returns, because vfs_clearmntopt takes vfslist itself.
  for (const char* const* rival = option->mo_cancel; rival != nullptr && *rival != nullptr; rival++) {
    vfs_clearmntopt(table, *rival);
  }
}

// The slot keeps its name and loses only its value and set flag, so the option can be set again
// without a free slot.
void vfs_clearmntopt(mntopts_t* table, const char* name) {
  mntopt_t* const option = vfs_hasopt(table, name);
  if (option == nullptr) return;
  publish([&] {
    option->mo_flags &= ~OptionFlags::set;
    string_free(std::exchange(option->mo_arg, nullptr));
  });
}

bool vfs_optionisset(const mntopts_t* table, const char* name, const char** value) {
  const mntopt_t* const option = vfs_hasopt(table, name);
  if (option == nullptr || !has(option->mo_flags, OptionFlags::set)) return false;
  // The caller gets the table's own string, good only until the option is next set, cleared or
  // freed. For an option without values, *value is left untouched.
  if (value != nullptr && has(option->mo_flags, OptionFlags::has_value)) *value = option->mo_arg;
  return true;
}

// Returns 0 when the option exists and 1 when it does not, rather than an errno.
int vfs_setoptprivate(mntopts_t* table, const char* name, void* data) {
  mntopt_t* const option = vfs_hasopt(table, name);
  if (option != nullptr) option->mo_data = data;
  return option == nullptr;
}

int vfs_getoptprivate(const mntopts_t* table, const char* name, void** data) {
  const mntopt_t* const option = vfs_hasopt(table, name);
  if (option != nullptr) *data = option->mo_data;
  return option == nullptr;
}

// Writes the set options, hidden ones included, as "name" or "name=value". On EOVERFLOW the buffer
// still ends in a NUL but holds only what fitted.
int vfs_buildoptionstr(const mntopts_t* table, char* buffer, int size) {
  if (size <= 0) return EOVERFLOW;
  buffer[0] = '\0';
  size_t used = 0;
  const auto add = [&](const char* text) {
    const size_t length = strlen(text);
    // Equality is refused too, to leave room for the NUL: with "ro," in a buffer of 8, "quota"
    // makes 3 + 5 = 8 and fails.
    if (used + length >= static_cast<size_t>(size)) return false;
    memcpy(buffer + used, text, length + 1);
    used += length;
    return true;
  };

  for (const mntopt_t& option : options_of(table)) {
    if (!has(option.mo_flags, OptionFlags::set)) continue;
    if (!add(used != 0 ? "," : "") || !add(option.mo_name)) return EOVERFLOW;
    if (option.mo_arg != nullptr && !(add("=") && add(option.mo_arg))) return EOVERFLOW;
  }
  return 0;
}

int vfs_settag(uint32_t major, uint32_t minor, const char* mount_point, const char* tag, cred_t* cr) {
  return change_tags(major, minor, mount_point, cr, [&](mntopts_t* table) {
    if (int error = vfs_hasopt(table, tag) == nullptr ? vfs_addtag(table, tag) : 0) return error;
    // Looks the tag up afresh, as vfs_addtag may have replaced the array. An ordinary option of
    // the same name is refused, so this call cannot switch one on.
    if (!is_tag(vfs_hasopt(table, tag))) return EINVAL;
    vfs_setmntopt(table, tag, nullptr, SetOptionFlags::none);
    return 0;
  });
}

int vfs_clrtag(uint32_t major, uint32_t minor, const char* mount_point, const char* tag, cred_t* cr) {
  return change_tags(major, minor, mount_point, cr, [&](mntopts_t* table) {
    if (!is_tag(vfs_hasopt(table, tag))) return EINVAL;
    vfs_clearmntopt(table, tag);
    return 0;
  });
}

void vfs_setresource(vfs_t* vfsp, const char* resource) { replace_string(vfsp->vfs_resource, resource); }
// Neither setter moves the modification time or wakes pollers; that is left to the caller.
void vfs_setmntpoint(vfs_t* vfsp, const char* path) { replace_string(vfsp->vfs_mntpt, path); }

void vfs_freemnttab(vfs_t* vfsp) {
  // A null mount point is what makes find_mount and change_tags pass this file system over.
  vfs_setmntpoint(vfsp, nullptr);
  vfs_setresource(vfsp, nullptr);
  vfs_freeopttbl(&vfsp->vfs_mntopts);
}

// Pollers compare times, so every change must give a later one, whatever the clock says.
void vfs_mnttab_modtimeupd() {
  const timespec old = vfs_mnttab_mtime;
  gethrestime(&vfs_mnttab_mtime);
  // If the clock stands still or is set back, the new time is the old one plus a nanosecond: after
  // 5 s, a reading of 3 s gives 5.000000001 s.
  if (ts2hrt(&vfs_mnttab_mtime) <= ts2hrt(&old)) hrt2ts(ts2hrt(&old) + 1, &vfs_mnttab_mtime);
  if (ts2hrt(&old) == 0) vfs_mnttab_ctime = vfs_mnttab_mtime;
}

void vfs_mnttab_wake() { pollwakeup(&vfs_pollhd, PollEvents::band_input); }

void vfs_mnttab_modtime(timespec* time) {
  MutexGuard guard{vfslist};
  *time = vfs_mnttab_mtime;
}

// Hands out the poll head only if the caller's time is still current; null means that the table
// has changed since.
void vfs_mnttab_poll(const timespec* seen, pollhead_t** head) {
  MutexGuard guard{vfslist};
  *head = ts2hrt(seen) == ts2hrt(&vfs_mnttab_mtime) ? &vfs_pollhd : nullptr;
}
