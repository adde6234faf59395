// The commands of modctl that concern drivers and devices: adding and removing drivers, and what the device
// administration programs want to know.
#include "modctl_devices.h"

#include <devices/devid.h>
#include <devices/driver.h>
#include <devices/power/power.h>
#include <fs/vfs.h>
#include <kplt/console.h>
#include <modules/bindings.h>
#include <os/lib/format.h>

#include "framework.h"

// Carries out the driver and device commands, copying arguments in from the caller's memory and
// results back out. Adding a driver checks the whole request, binds its name and aliases to the
// major number, then loads its configuration and binds devices; removing one marks it first and
// then takes these apart. The queries look up an instance, path, device id or minor name by device
// number, and with_devid and with_minor_name free what was looked up once the answer is copied.
// PathList gathers the answer for modctl_devid2paths and measures it even when there is no buffer.
// administration_lock guards the name bindings made here and the remembered file systems.
dev_t fbdev = NODEV;

namespace {

constexpr int MOST_ALIASES = 4096;  // in one request: the caller's list may be a ring

kmutex_t administration_lock;     // one driver is added or removed at a time, and one thread looks at the module path
vfs_t** module_path_filesystems;  // for each directory of default_path, as last seen

// Copies out a string with its terminator.
int write_string(UserPtr<char> buffer, size_t size, const char* text) {
  // "abc" needs four bytes. A buffer that is too small gets nothing rather than a part of the
  // text.
  const size_t needed = strlen(text) + 1;
  return needed > size ? ENOSPC : buffer.write(text, needed);
}

template <size_t SIZE>
bool is_terminated(const char (&text)[SIZE]) {
  // strnlen returns SIZE when the array holds no terminator.
  return strnlen(text, SIZE) < SIZE;
}

// An alias with a blank in it is written with "\040".
void check_esc_sequences(const char* from, char* to) {
  constexpr char BLANK[] = "\\040";
  while (*from != '\0') {
    // Four characters shrink to one, so the output never overtakes the input and both may be the
    // same buffer, as in read_aliases: "a\040b" becomes "a b".
    const bool escaped = strncmp(from, BLANK, sizeof BLANK - 1) == 0;
    *to++ = escaped ? ' ' : *from;
    from += escaped ? sizeof BLANK - 1 : 1;
  }
  *to = '\0';
}

struct AliasText {
  char text[MOD_NAME_MAX];
};

int read_aliases(UserPtr<const aliases> next, const KmemBuffer<AliasText>& texts) {
  // The number of texts ends the walk, not a null link, so a list that runs in a circle is still
  // read only that many times.
  for (AliasText& alias : texts) {
    aliases record;
    if (const int error = next.read(record)) return error;
    // The sign is checked before the conversion to size_t, which would turn a negative length into
    // a huge one.
    if (record.a_len <= 0 || size_t(record.a_len) > sizeof alias.text) return EINVAL;
    if (const int error = UserPtr<const char>{record.a_name}.read(alias.text, record.a_len)) return error;
    // a_len counts the terminator, so "sd" has 3. Finding none within the bytes just read means
    // that the text is not terminated.
    if (strnlen(alias.text, record.a_len) == size_t(record.a_len)) return EINVAL;
    check_esc_sequences(alias.text, alias.text);
    next = UserPtr<const aliases>{record.a_next};
  }
  return 0;
}

int name_driver(const modconfig& config, const KmemBuffer<AliasText>& alias_texts) {
  const major_t major = config.major;
  MutexGuard guard{administration_lock};
  // A name that already belongs to this same major number passes, so a driver can be given further
  // aliases; a name that belongs to another is refused. The lock keeps this answer true until the
  // name is bound.
  const major_t known_as = mod_name_to_major(config.drvname);
  if (known_as != NO_MAJOR && known_as != major) return EINVAL;
  // This comes before the bindings, so that a failure leaves none behind.
  if (const int error = make_devname(config.drvname, major)) return error;

  make_mbind(config.drvname, major, nullptr, &mb_hashtab);
  for (const AliasText& alias : alias_texts) make_mbind(alias.text, major, nullptr, &mb_hashtab);
  if (config.drvclass[0] != '\0') add_class(config.drvname, config.drvclass);
  return 0;
}

// Only ever compared, so not held.
vfs_t* path_to_vfs(const char* path) {
  VnodeRef vp;
  return lookupname(path, UIO_SYSSPACE, FOLLOW, nullptr, vp.out()) == 0 ? vp->v_vfsp : nullptr;
}

// Whether a module directory has turned up on a file system that it was not on before, the root's to begin with.
bool new_vfs_in_modpath() {
  const KmemBuffer<char> directory{MAXPATHLEN};
  MutexGuard guard{administration_lock};
  if (module_path_filesystems == nullptr) {
    // A directory takes at least one character and a separator, so "a b" with 3 characters gives 3
    // / 2 + 1 = 2 entries. The array is made on the first call and kept.
    const size_t most = strlen(default_path) / 2 + 1;
    module_path_filesystems = kmem_new_array<vfs_t*>(most);
    for (size_t i = 0; i < most; i++) module_path_filesystems[i] = rootvfs;
  }

  bool found_new = false;
  vfs_t** known = module_path_filesystems;
  for (const char* rest = default_path; kobj_next_name(&rest, directory.get(), MAXPATHLEN); known++) {
    vfs_t* now = path_to_vfs(directory.get());
    // The new value is stored even when it is null, so a directory that vanishes and comes back
    // counts as new on its return. The loop does not stop at the first find, since every entry has
    // to be brought up to date.
    if (std::exchange(*known, now) != now && now != nullptr) found_new = true;
  }
  return found_new;
}

// Calls use(id) with the device's id, and returns its result.
template <typename Use>
int with_devid(dev_t dev, Use use) {
  const minor_t minor = ddi_getiminor(dev);
  ddi_devid_t id;
  if (minor == minor_t(-1) || ddi_lyr_get_devid(makedevice(getmajor(dev), minor), &id) != DEV_OK) return EINVAL;
  // The id is freed as soon as use returns, so use must copy out what it needs and not keep the
  // pointer.
  ScopeExit free{[=] { ddi_devid_free(id); }};
  return use(id);
}

template <typename Use>
int with_minor_name(dev_t dev, SpecType type, Use use) {
  char* name;
  if (ddi_lyr_get_minor_name(dev, type, &name) != DEV_OK) return EINVAL;
  // As in with_devid, the name lives only until use returns.
  ScopeExit free{[=] { string_free(name); }};
  return use(name);
}

// The header is read twice, and must say the same both times.
int read_devid(UserPtr<const void> address, KmemBuffer<char>* id) {
  impl_devid header;
  if (const int error = address.read(&header, sizeof header)) return error;
  // The size of the whole id is derived from this header, so the header has to be valid before
  // anything is allocated by it.
  if (ddi_devid_valid(&header) != DEV_OK) return EINVAL;
  *id = KmemBuffer<char>{ddi_devid_sizeof(&header)};
  if (const int error = address.read(id->get(), id->bytes())) return error;
  // The buffer was sized from the first copy. If the second had another length in it, later users
  // would read past the end of the buffer.
  return memcmp(id->get(), &header, sizeof header) == 0 ? 0 : EINVAL;
}

// The answer of modctl_devid2paths: paths with their terminators, and one more terminator at the end.
class PathList {
 public:
  PathList(uint32_t minors, const char* minor_name, UserPtr<char> buffer, size_t capacity)
      : minors_{minors}, minor_name_{minor_name}, buffer_{buffer}, capacity_{capacity} {}

  int add_device(dev_t dev) {
    dev_info_t* dip = e_ddi_get_dev_info(dev, VCHR);
    // A device without a node adds no path and is not an error, so the others are still listed.
    if (dip == nullptr) return 0;
    ScopeExit release{[=] { ddi_rele_driver(getmajor(dev)); }};

    // The node's lock is not held while copying out, so its list is searched afresh for each path.
    for (size_t index = 0; make_path(dip, dev, index); index++) {
      if (const int error = append(path_.get())) return error;
    }
    return 0;
  }

  int finish() { return append(""); }
  size_t length() const { return length_; }

 private:
  bool is_wanted(const ddi_minor& minor) const {
    switch (minors_) {
      case DEVID_MINORS_ALL: return true;
      case DEVID_MINORS_CHARACTER: return minor.spec_type == SpecType::character;
      case DEVID_MINORS_BLOCK: return minor.spec_type == SpecType::block;
      // A selector above DEVID_MINORS_BLOCK was the user address of a name, which
      // modctl_devid2paths has already read into minor_name_.
      default: return strings_equal(minor.name, minor_name_);
    }
  }

  // The path of the index-th minor node that is wanted; false if there are no more.
  bool make_path(dev_info_t* dip, dev_t dev, size_t index) {
    const size_t length = strlen(ddi_pathname(dip, path_.get()));
    MutexGuard guard{dip->devi_lock};
    for (const ddi_minor_data& entry : chain<&ddi_minor_data::next>(dip->devi_minor)) {
      const ddi_minor& minor = entry.mu.d_minor;
      // The index is counted down last, so only wanted nodes count. With index 1 the first wanted
      // node is passed over and the second is taken.
      if (entry.type != DDM_MINOR || minor.dev != dev || !is_wanted(minor) || index-- != 0) continue;
      // The device path at the start of path_ stays, and only the part behind it is written.
      snprintf(&path_[length], path_.count() - length, ":%s", minor.name);
      return true;
    }
    return false;
  }

  int append(const char* text) {
    // The length grows even if nothing is written, so without a buffer it ends up as the size
    // needed. Paths "/x:a" and "/x:b" take 5 bytes each and finish adds 1, which makes 11.
    const size_t offset = std::exchange(length_, length_ + strlen(text) + 1);
    if (!buffer_) return 0;
    return length_ > capacity_ ? EAGAIN : (buffer_ + offset).write(text, length_ - offset);
  }

  uint32_t minors_;
  const char* minor_name_;
  UserPtr<char> buffer_;
  size_t capacity_;
  size_t length_ = 0;
  KmemBuffer<char> path_{DEVICE_PATH_MAX + DEVICE_NAME_MAX};
};

}  // namespace

// Everything is read and checked before anything is added.
int modctl_add_major(UserPtr<const modconfig> record) {
  const KmemBuffer<modconfig> config{1};
  if (const int error = record.read(*config)) return error;
  // The names are used as strings from here on, so their terminators are checked in this copy,
  // which is not read again.
  if (!is_terminated(config->drvname) || config->drvname[0] == '\0' || !is_terminated(config->drvclass) ||
      config->num_aliases < 0 || config->num_aliases > MOST_ALIASES) {
    return EINVAL;
  }
  const KmemBuffer<AliasText> alias_texts(config->num_aliases);
  if (const int error = read_aliases(UserPtr<const aliases>{config->ap}, alias_texts)) return error;
  if (const int error = name_driver(*config, alias_texts)) return error;

  // The name is bound by now, and stays so whatever these two steps do.
  i_ddi_load_drvconf(config->major);
  i_ddi_bind_devs();
  return 0;
}

int modctl_rem_major(major_t major) {
  if (major >= devcnt) return EINVAL;
  devnames& driver = devnamesp[major];
  {
    MutexGuard guard{driver.dn_lock};
    if (driver.dn_name == nullptr || has(driver.dn_flags, DevnameFlags::reserved | DevnameFlags::removed)) {
      return EINVAL;
    }
    // Setting the mark under the lock lets only one of several callers go on; the others find it
    // set and get EINVAL. The slow work below is done without the lock.
    driver.dn_flags |= DevnameFlags::removed;
  }
  pm_driver_removed(major);
  i_ddi_unload_drvconf(major);
  i_ddi_unbind_devs(major);
  return 0;
}

int modctl_getmaj(UserPtr<const char> name, size_t size, UserPtr<major_t> result) {
  char driver[MOD_NAME_MAX];
  if (const int error = name.read_string(driver, min(size, sizeof driver))) return error;
  const major_t major = mod_name_to_major(driver);
  return major != NO_MAJOR ? result.write(major) : ENODEV;
}

int modctl_getname(UserPtr<char> buffer, size_t size, UserPtr<const major_t> major) {
  major_t number;
  if (const int error = major.read(number)) return error;
  const char* name = mod_major_to_name(number);
  return name != nullptr ? write_string(buffer, size, name) : ENODEV;
}

int modctl_load_drvconf(major_t major) {
  if (major != NO_MAJOR) return major < devcnt ? i_ddi_load_drvconf(major) : EINVAL;
  // Without a particular driver, all configuration is read again, but only if a module directory
  // has appeared on another file system since the last look.
  if (new_vfs_in_modpath()) {
    i_ddi_load_drvconf(NO_MAJOR);
    if (!i_ddi_io_initialized()) i_ddi_forceattach_drivers();
  }
  return 0;
}

int modctl_unload_drvconf(major_t major) {
  if (major >= devcnt) return EINVAL;
  if (const int error = i_ddi_unload_drvconf(major)) return error;
  // Reached only if the configuration could be unloaded; otherwise the driver stays attached.
  i_ddi_detach_installed_driver(major, true);
  return 0;
}

int modctl_devt2instance(dev_t dev, UserPtr<int> result) {
  const int instance = dev_to_instance(dev);
  return instance != NO_INSTANCE ? result.write(instance) : EINVAL;
}

int modctl_get_fbname(UserPtr<char> buffer) {
  if (fbdev == NODEV) return ENODEV;
  const KmemBuffer<char> path{DEVICE_PATH_MAX};
  if (ddi_dev_pathname(fbdev, path.get()) != 0) return ENODEV;
  // The command passes no size, so the caller's buffer is taken to have DEVICE_PATH_MAX bytes.
  return write_string(buffer, DEVICE_PATH_MAX, path.get());
}

int modctl_sizeof_devid(dev_t dev, UserPtr<size_t> result) {
  return with_devid(dev, [&](ddi_devid_t id) { return result.write(ddi_devid_sizeof(id)); });
}

int modctl_get_devid(dev_t dev, size_t size, UserPtr<void> buffer) {
  return with_devid(dev, [&](ddi_devid_t id) {
    // The caller is expected to ask modctl_sizeof_devid first; a smaller buffer gets ENOSPC and no
    // partial id.
    return size < ddi_devid_sizeof(id) ? ENOSPC : buffer.write(id, ddi_devid_sizeof(id));
  });
}

int modctl_sizeof_minorname(dev_t dev, SpecType type, UserPtr<size_t> result) {
  // The terminator is counted, so this is exactly the size that modctl_get_minorname needs.
  return with_minor_name(dev, type, [&](const char* name) { return result.write(strlen(name) + 1); });
}

int modctl_get_minorname(dev_t dev, SpecType type, size_t size, UserPtr<char> buffer) {
  return with_minor_name(dev, type, [&](const char* name) { return write_string(buffer, size, name); });
}

int modctl_devid2paths(UserPtr<const void> devid, uint32_t minors, UserPtr<size_t> length, UserPtr<char> buffer) {
  size_t capacity = 0;
  // The length word carries the capacity in and the used size out, so a buffer is of no use
  // without it.
  if (buffer && !length) return EINVAL;
  if (buffer && length.read(capacity) != 0) return EFAULT;
  KmemBuffer<char> id;
  if (const int error = read_devid(devid, &id)) return error;

  const KmemBuffer<char> minor_name{MAXPATHLEN};
  const char* selector = minors == DEVID_MINORS_BLOCK ? ALL_BLOCK_MINORS : ALL_CHARACTER_MINORS;
  // Small values are selectors, and anything larger is the address of a minor name.
  if (minors > DEVID_MINORS_BLOCK) {
    if (UserPtr<const char>{minors}.read_string(minor_name.get(), MAXPATHLEN) != 0) return EFAULT;
    selector = minor_name.get();
  }

  int count;
  dev_t* devices;
  if (ddi_lyr_devid_to_devlist(reinterpret_cast<impl_devid*>(id.get()), selector, &count, &devices) != DEV_OK) {
    return EINVAL;
  }
  ScopeExit free{[=] { ddi_lyr_free_devlist(devices, count); }};

  PathList paths{minors, minor_name.get(), buffer, capacity};
  for (int i = 0; i < count; i++) {
    if (const int error = paths.add_device(devices[i])) return error;
  }
  if (const int error = paths.finish()) return error;
  // Written only on success. With no buffer this is the size to allocate; if the list has grown by
  // the next call, that call gets EAGAIN.
  return length ? length.write(paths.length()) : 0;
}
