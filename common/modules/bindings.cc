// The binding files and their hashes, and the tables of driver and system-call names that are made from them.
//
// binding_lock guards both hashes, which the administrator may change while drivers are being bound. A name in
// devnamesp or syscallnames never changes once it is there, and is read without a lock.
#include <abi/syscall.h>
#include <devices/driver.h>
#include <devices/instance.h>
#include <kplt/atomic.h>
#include <modules/bindings.h>
#include <modules/hwconf.h>

#include "framework.h"
#include "text.h"

const char* majbind = "/etc/name_to_major";
const char* sysbind = "/etc/name_to_sysnum";
binding_hash mb_hashtab, sb_hashtab;
devnames* devnamesp;
major_t devcnt;
const char** syscallnames;

namespace {

kmutex_t binding_lock;

size_t nm_hash(const char* name) {
  size_t hash = 0;
  while (*name != '\0') hash ^= uint8_t(*name++);
  return hash % BINDING_HASH_SIZE;
}

bind* find_entry(const char* name, const binding_hash* hash) {
  for (bind& entry : chain<&bind::b_next>(hash->chains[nm_hash(name)])) {
    if (strings_equal(entry.b_name, name)) return &entry;
  }
  return nullptr;
}

void free_entry(bind* entry) {
  string_free(entry->b_name);
  string_free(entry->b_bind_name);
  kmem_delete(entry);
}

// For start-up, or a hash that nobody else knows. The visitor may delete the entry that it is given.
template <typename Visit>
void for_each_entry(binding_hash* hash, Visit visit) {
  for (bind* first : hash->chains) {
    for (bind& entry : chain_removable<&bind::b_next>(first)) visit(entry);
  }
}

// A line is a name, a number and perhaps a second name.
class BindingFileReader {
 public:
  BindingFileReader(ConfigFile& file, binding_hash* hash) : file_{file}, hash_{hash} {}

  // Returns the highest number stored.
  int read() {
    for (Token token = file_.next(token_); token != Token::EOF; token = file_.next(token_)) {
      if (is_word(token)) {
        take_name();
      } else if (is_number(token)) {
        take_number();
      } else if (token == Token::NEWLINE) {
        end_line();
      } else if (token == Token::POUND) {
        drop_line();
      } else {
        file_.complain("Missing name/number?");
      }
    }
    return highest_;
  }

 private:
  enum class Seen { nothing, name, number, second_name };

  void drop_line() {
    seen_ = Seen::nothing;
    file_.skip_line();
  }

  void take_name() {
    if (seen_ != Seen::nothing && seen_ != Seen::number) return file_.complain("Missing number on preceding line?");
    strcpy(seen_ == Seen::nothing ? name_ : second_name_, token_);
    seen_ = seen_ == Seen::nothing ? Seen::name : Seen::second_name;
  }

  void take_number() {
    uint64_t value;
    if (seen_ != Seen::name) {
      file_.complain("Missing name?");
    } else if (!kobj_getvalue(token_, &value)) {
      file_.complain("invalid number '%s'", token_);
    } else if (value > INT32_MAX) {
      file_.complain("value %llu too large", value);
    } else {
      number_ = int(value);
      seen_ = Seen::number;
      return;
    }
    drop_line();
  }

  void end_line() {
    const Seen seen = std::exchange(seen_, Seen::nothing);
    if (seen == Seen::nothing) return;
    if (seen == Seen::name) return file_.complain("Syntax error?");

    const char* second_name = seen == Seen::second_name ? second_name_ : nullptr;
    if (hash_ == nullptr) {
      in_pathin(name_, number_, second_name);
    } else if (make_mbind(name_, number_, second_name, hash_)) {
      highest_ = max(highest_, number_);
    } else {
      file_.complain("!The binding file entry \"%s %u\" conflicts with a previous entry", name_, number_);
    }
  }

  ConfigFile& file_;
  binding_hash* hash_;
  Seen seen_ = Seen::nothing;
  int number_ = 0;
  int highest_ = 0;
  char token_[TOKEN_MAX];
  char name_[TOKEN_MAX];
  char second_name_[TOKEN_MAX];
};

// Gives `hash` the entries of `replacement`, and frees its own.
void replace_entries(binding_hash* hash, binding_hash replacement) {
  {
    MutexGuard guard{binding_lock};
    std::swap(*hash, replacement);
  }
  for_each_entry(&replacement, [](bind& entry) { free_entry(&entry); });
}

}  // namespace

bool make_mbind(const char* name, int number, const char* bind_name, binding_hash* hash) {
  auto* entry = kmem_new<bind>();
  *entry = {nullptr, string_dup(name), bind_name != nullptr ? string_dup(bind_name) : nullptr, number};
  MutexGuard guard{binding_lock};
  if (find_entry(name, hash) != nullptr) {
    free_entry(entry);
    return false;
  }
  entry->b_next = std::exchange(hash->chains[nm_hash(name)], entry);
  return true;
}

int find_mbind(const char* name, const binding_hash* hash) {
  MutexGuard guard{binding_lock};
  const bind* entry = find_entry(name, hash);
  return entry != nullptr ? entry->b_num : -1;
}

void delete_mbind(const char* name, binding_hash* hash) {
  MutexGuard guard{binding_lock};
  if (bind* entry = find_entry(name, hash)) {
    unlink_from_chain<&bind::b_next>(hash->chains[nm_hash(name)], entry);
    free_entry(entry);
  }
}

void clear_binding_hash(binding_hash* hash) { replace_entries(hash, {}); }

int read_binding_file(const char* path, binding_hash* hash) {
  ConfigFile file{kobj_open_file(path)};
  if (!file) panic("read_binding_file: %s file not found", path);
  if (hash != nullptr) clear_binding_hash(hash);
  return BindingFileReader{file, hash}.read();
}

int reread_binding_file(const char* path, binding_hash* hash) {
  ConfigFile file{kobj_open_file(path)};
  if (!file) return ENOENT;
  binding_hash fresh{};
  BindingFileReader{file, &fresh}.read();
  replace_entries(hash, fresh);
  return 0;
}

// ---- Drivers

major_t mod_name_to_major(const char* name) { return find_mbind(name, &mb_hashtab); }
const char* mod_major_to_name(major_t major) { return major < devcnt ? read_once(devnamesp[major].dn_name) : nullptr; }

int make_devname(const char* name, major_t major) {
  if (major >= devcnt) return EINVAL;
  devnames& driver = devnamesp[major];
  MutexGuard guard{driver.dn_lock};
  if (driver.dn_name != nullptr) {
    if (!strings_equal(driver.dn_name, name)) return EINVAL;
    driver.dn_flags &= ~DevnameFlags::removed;
    return 0;
  }
  if (has(driver.dn_flags, DevnameFlags::reserved)) return EINVAL;
  char* copy = string_dup(name);
  membar_producer();
  driver.dn_name = copy;
  driver.dn_flags = DevnameFlags::none;
  return 0;
}

void init_devnamesp(size_t count) {
  devnamesp = kmem_new_array<devnames>(count);
  for_each_entry(&mb_hashtab, [](bind& entry) {
    if (make_devname(entry.b_name, entry.b_num) == 0) return;
    if (const char* holder = mod_major_to_name(entry.b_num)) {
      cmn_err(Severity::warning,
              "!Device entry \"%s %d\" conflicts with previous entry \"%s %d\" in /etc/name_to_major.", entry.b_name,
              entry.b_num, holder, entry.b_num);
    } else {
      cmn_err(Severity::warning, "The major number %u is invalid.", entry.b_num);
      delete_mbind(entry.b_name, &mb_hashtab);
    }
  });
  hwc_hash_init();
}

// ---- System calls

void init_syscallnames(size_t size) {
  syscallnames = kmem_new_array<const char*>(size);
  for_each_entry(&sb_hashtab, [=](bind& entry) {
    if (size_t(entry.b_num) >= size) {
      cmn_err(Severity::warning, "The system call number %d of %s is invalid.", entry.b_num, entry.b_name);
      delete_mbind(entry.b_name, &sb_hashtab);
    } else if (const char* holder = syscallnames[entry.b_num]) {
      cmn_err(Severity::warning,
              "!Couldn't add system call \"%s %d\". It conflicts with \"%s %d\" in /etc/name_to_sysnum.", entry.b_name,
              entry.b_num, holder, entry.b_num);
    } else {
      syscallnames[entry.b_num] = string_dup(entry.b_name);
    }
  });
}

int mod_getsysnum(const char* name) { return find_mbind(name, &sb_hashtab); }
const char* mod_getsysname(int number) { return size_t(number) < NSYSCALL ? syscallnames[number] : nullptr; }
