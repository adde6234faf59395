// Kernel statistics: a registry of named records, found by module, instance and name.
//
// A record is made with kstat_create, adjusted by its owner, and becomes visible with kstat_install. The registry
// works from the first instruction of the boot and never calls kmem_alloc, which it describes.
#pragma once

#include <kplt/mutex.h>
#include <os/types.h>

constexpr size_t KSTAT_NAME_SIZE = 31;

enum class KstatType : uint8_t {
  raw,    // ks_ndata bytes
  named,  // ks_ndata of kstat_named_t
};

enum class KstatFlags : uint8_t {
  none = 0,
  own_data = 0x1,  // "virtual": the owner points ks_data at data of its own; otherwise zeroed room is provided
  writable = 0x4,
};
KIVRA_FLAG_SET(KstatFlags);

enum class KstatAccess : int { read, write };

enum class KstatData : uint8_t { chars, int32, uint32, int64, uint64 };

struct kstat_named {
  char name[KSTAT_NAME_SIZE];
  KstatData data_type = KstatData::uint64;
  union {
    uint64_t ui64;
    int64_t i64;
    uint32_t ui32;
    int32_t i32;
    char c[16];
  } value = {};
};
using kstat_named_t = kstat_named;

struct kstat {
  kstat* ks_next;
  char ks_module[KSTAT_NAME_SIZE];
  char ks_name[KSTAT_NAME_SIZE];
  char ks_class[KSTAT_NAME_SIZE];
  KstatType ks_type;
  KstatFlags ks_flags;
  int ks_instance;
  size_t ks_ndata;
  size_t ks_data_size;

  // For the owner to set before kstat_install.
  void* ks_data;
  int (*ks_update)(kstat* ksp, KstatAccess access);  // refreshes ks_data before it is read; may be null
  void* ks_private;
  kmutex_t* ks_lock;  // held around ks_update and the reading; may be null
};
using kstat_t = kstat;

extern "C" {

void kstat_init();  // from kmem_init

// Null when memory is short.
kstat_t* kstat_create(const char* module, int instance, const char* name, const char* ks_class, KstatType type,
                      size_t ndata, KstatFlags flags);
void kstat_install(kstat_t* ksp);
void kstat_delete(kstat_t* ksp);  // accepts null
void kstat_named_init(kstat_named_t* knp, const char* name, KstatData type);

// Read one number of a record; or of the newest installed one of that name (instance -1: any). 0 or an error number.
int kstat_read(kstat_t* ksp, const char* statistic, uint64_t* value);
int kstat_read_named(const char* module, int instance, const char* name, const char* statistic, uint64_t* value);

}  // extern "C"

// Creates and installs a record over `counters`, a structure that holds nothing but kstat_named_t.
template <typename T>
kstat_t* kstat_publish(const char* module, int instance, const char* name, const char* ks_class, T* counters) {
  static_assert(sizeof(T) % sizeof(kstat_named_t) == 0);
  kstat_t* ksp = kstat_create(module, instance, name, ks_class, KstatType::named, sizeof(T) / sizeof(kstat_named_t),
                              KstatFlags::own_data);
  if (ksp == nullptr) return nullptr;
  ksp->ks_data = counters;
  kstat_install(ksp);
  return ksp;
}
