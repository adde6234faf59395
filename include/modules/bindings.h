// The binding files: the numbers of drivers and loadable system calls, drivers' aliases and classes, and the rules of
// device configuration. They fill devnamesp, devopsp and devcnt (<devices/driver.h>), which are defined here.
#pragma once

#include <os/types.h>

struct bind {
  bind* b_next;
  char* b_name;
  char* b_bind_name;  // the line's second name, if any
  int b_num;
};

constexpr size_t BINDING_HASH_SIZE = 64;
struct binding_hash {
  bind* chains[BINDING_HASH_SIZE];
};

// A class of devices, and a driver whose nodes can be their parents.
struct hwc_class {
  hwc_class* class_next;
  char* class_exporter;
  char* class_name;
};

extern "C" {

extern binding_hash mb_hashtab;  // driver names and aliases
extern binding_hash sb_hashtab;  // system calls
extern const char *majbind, *sysbind, *dafile, *class_file, *dacffile;

// ---- Drivers

major_t mod_name_to_major(const char* name);   // aliases count; major_t(-1) if there is none
const char* mod_major_to_name(major_t major);  // or null
void init_devnamesp(size_t count);
int make_devname(const char* name, major_t major);
void make_aliases(binding_hash* hash);

// The list only grows once the system is up, so it is read without a lock.
extern hwc_class* hcl_head;
void read_class_file();
void add_class(const char* exporter, const char* class_name);
// The number of the driver's classes. Unless `names` is null, up to `capacity` of them are stored there.
size_t get_class(const char* exporter, const char** names, size_t capacity);

// Null means dacffile. 0 or ENOENT.
int read_dacf_binding_file(const char* path);

// ---- System calls

void init_syscallnames(size_t size);
int mod_getsysnum(const char* name);     // or -1
const char* mod_getsysname(int number);  // or null

// ---- The files and hashes themselves

// Replaces the hash's entries by the file's, and returns the highest number. Without a hash the entries go to
// in_pathin(). A missing file is a panic.
int read_binding_file(const char* path, binding_hash* hash);
// The same for a running system: the hash changes at one stroke, and a missing file is ENOENT and changes nothing.
int reread_binding_file(const char* path, binding_hash* hash);
// False if the name is present already.
bool make_mbind(const char* name, int number, const char* bind_name, binding_hash* hash);
// The name's number, or -1.
int find_mbind(const char* name, const binding_hash* hash);
void delete_mbind(const char* name, binding_hash* hash);
void clear_binding_hash(binding_hash* hash);

}  // extern "C"
