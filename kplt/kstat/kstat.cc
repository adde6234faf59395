// The registry of kernel statistics.
//
// The allocators describe themselves here from their first moment, so the first records come from a static pool and the
// rest from an arena of the registry's own. `registry_lock` guards the list and the pool. It is held while a record is
// read, so that the record cannot be deleted meanwhile, and so is taken before any `ks_lock`.
#include <kplt/kstat.h>
#include <kplt/segkmem.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/mem/vmem.h>
#include <os/ranges.h>

#include <span>

namespace {

// A record is built by kstat_create, becomes findable when kstat_install puts it on the list, and
// is taken off and freed by kstat_delete. Lookups go through kstat_read_named, which holds
// registry_lock while kstat_read fetches the value, under the record's own lock if it has one.
// Until kstat_init has made the arena, allocate hands out pool slots, which have no room for data
// behind the record.
constexpr size_t DATA_OFFSET = round_up(sizeof(kstat_t), alignof(uint64_t));

kmutex_t registry_lock;
kstat_t* installed;  // newest first

kstat_t early_pool[16];
size_t early_used;
vmem_t* kstat_arena;

size_t allocation_size(KstatFlags flags, size_t data_size) {
  return DATA_OFFSET + (has(flags, KstatFlags::own_data) ? 0 : data_size);
}

kstat_t* allocate(size_t size) {
  if (kstat_arena == nullptr) {
    MutexGuard guard{registry_lock};
    // The size test turns away a record that wants data behind it, and the seventeenth request
    // gets null too. A slot is not handed out again after its record is deleted.
    return size == DATA_OFFSET && early_used < count_of(early_pool) ? &early_pool[early_used++] : nullptr;
  }
  void* memory = vmem_alloc(kstat_arena, size, AllocFlags::no_sleep);
  // kstat_create leaves ks_update and ks_lock alone, and readers take null there to mean no
  // callback and no lock, so the memory must be cleared.
  return memory != nullptr ? static_cast<kstat_t*>(memset(memory, 0, size)) : nullptr;
}

uint64_t number_of(const kstat_named_t& named) {
  switch (named.data_type) {
    // A negative value is sign-extended to 64 bits: -1 is returned as 0xffffffffffffffff.
    case KstatData::int32: return named.value.i32;
    case KstatData::uint32: return named.value.ui32;
    default: return named.value.ui64;
  }
}

int read_locked(kstat_t* ksp, const char* statistic, uint64_t* value) {
  // The callback runs before the search, so that the search sees refreshed data. If it fails, its
  // error is returned and *value is left untouched.
  if (const int error = ksp->ks_update != nullptr ? ksp->ks_update(ksp, KstatAccess::read) : 0) return error;
  for (const kstat_named_t& named : std::span{static_cast<kstat_named_t*>(ksp->ks_data), ksp->ks_ndata}) {
    if (!strings_equal(named.name, statistic)) continue;
    *value = number_of(named);
    return 0;
  }
  return ENOENT;
}

}  // namespace

void kstat_init() {
  kstat_arena = vmem_create("kstat", nullptr, 0, alignof(uint64_t), segkmem_alloc, segkmem_free, heap_arena, 0,
                            AllocFlags::sleep);
}

kstat_t* kstat_create(const char* module, int instance, const char* name, const char* ks_class, KstatType type,
                      size_t ndata, KstatFlags flags) {
  const size_t element_size = type == KstatType::named ? sizeof(kstat_named_t) : 1;
  // Dividing the limit keeps the size computed below from wrapping round to a small allocation.
  if (ndata > (SIZE_MAX - DATA_OFFSET) / element_size) return nullptr;
  kstat_t* ksp = allocate(allocation_size(flags, ndata * element_size));
  if (ksp == nullptr) return nullptr;

  copy_string(ksp->ks_module, module, sizeof ksp->ks_module);
  copy_string(ksp->ks_name, name, sizeof ksp->ks_name);
  copy_string(ksp->ks_class, ks_class, sizeof ksp->ks_class);
  ksp->ks_type = type;
  ksp->ks_flags = flags;
  ksp->ks_instance = instance;
  ksp->ks_ndata = ndata;
  ksp->ks_data_size = ndata * element_size;
  if (!has(flags, KstatFlags::own_data)) ksp->ks_data = reinterpret_cast<char*>(ksp) + DATA_OFFSET;
  return ksp;
}

void kstat_install(kstat_t* ksp) {
  MutexGuard guard{registry_lock};
  ksp->ks_next = std::exchange(installed, ksp);
}

void kstat_delete(kstat_t* ksp) {
  if (ksp == nullptr) return;
  {
    MutexGuard guard{registry_lock};
    unlink_from_chain<&kstat::ks_next>(installed, ksp);
  }
  if (ksp >= early_pool && ksp < early_pool + count_of(early_pool)) return;
  // The size is worked out again from the record, so ks_flags and ks_data_size must not change
  // after kstat_create.
  vmem_free(kstat_arena, ksp, allocation_size(ksp->ks_flags, ksp->ks_data_size));
}

void kstat_named_init(kstat_named_t* knp, const char* name, KstatData type) {
  copy_string(knp->name, name, sizeof knp->name);
  knp->data_type = type;
}

int kstat_read(kstat_t* ksp, const char* statistic, uint64_t* value) {
  if (ksp->ks_type != KstatType::named) return EINVAL;
  if (ksp->ks_lock == nullptr) return read_locked(ksp, statistic, value);
  MutexGuard guard{*ksp->ks_lock};
  return read_locked(ksp, statistic, value);
}

int kstat_read_named(const char* module, int instance, const char* name, const char* statistic, uint64_t* value) {
  MutexGuard guard{registry_lock};
  for (kstat_t& record : chain<&kstat::ks_next>(installed)) {
    // An instance of -1 matches whatever instance the record has. As the list runs from the
    // newest, the latest installed match is the one read.
    if (strings_equal(record.ks_name, name) && strings_equal(record.ks_module, module) &&
        (instance == -1 || instance == record.ks_instance)) {
      return kstat_read(&record, statistic, value);
    }
  }
  return ENOENT;
}
