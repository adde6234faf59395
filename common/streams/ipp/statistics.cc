// The named kernel statistics that an action publishes.
#include "records.h"

namespace {

constexpr uint8_t TYPE_MARK = raw(IppStatType::chars);  // the rest of a type is a KstatData

struct ipp_stat_impl : ipp_stat {
  kstat_t* ippsi_ksp;
  kmutex_t ippsi_lock;  // guards ippsi_count
  int ippsi_limit;
  int ippsi_count;
  ipp_stat_update_t ippsi_update;
  void* ippsi_arg;
  char ippsi_name[IPP_NAME_SIZE];
};
using ipp_stat_impl_t = ipp_stat_impl;

ipp_stat_impl_t* impl_of(ipp_stat_t* statistics) { return static_cast<ipp_stat_impl_t*>(statistics); }

int update_stats(kstat_t* ksp, KstatAccess access) {
  auto* statistics = static_cast<ipp_stat_impl_t*>(ksp->ks_private);
  return statistics->ippsi_update(statistics, statistics->ippsi_arg,
                                  access == KstatAccess::write ? IppStatAccess::write : IppStatAccess::read);
}

}  // namespace

int ipp_stat_create(ipp_action_id_t aid, const char* name, int count, ipp_stat_update_t update, void* arg,
                    ipp_stat_t** result) {
  if (!is_valid_name(name) || count <= 0 || update == nullptr) return EINVAL;
  const Held<ipp_action_t> action = hold_action(aid);
  if (!action) return ENOENT;
  ReadGuard guard{action->ippa_lock};
  if (!action->is_set_up()) return ENOENT;

  auto statistics = KmemBuffer<ipp_stat_impl_t>::zeroed(1, AllocFlags::no_sleep);
  if (!statistics) return ENOMEM;
  kstat_t* ksp =
      kstat_create(action->ippa_mod->name, aid, name, action->name, KstatType::named, count, KstatFlags::writable);
  if (ksp == nullptr) return EINVAL;

  ksp->ks_private = statistics.get();
  ksp->ks_update = update_stats;
  statistics->ipps_data = static_cast<ipp_named_t*>(ksp->ks_data);
  statistics->ippsi_ksp = ksp;
  statistics->ippsi_limit = count;
  statistics->ippsi_update = update;
  statistics->ippsi_arg = arg;
  strcpy(statistics->ippsi_name, name);
  *result = statistics.release();
  return 0;
}

int ipp_stat_named_init(ipp_stat_t* statistics, const char* name, IppStatType type, ipp_named_t* entry) {
  if (name == nullptr || (raw(type) & TYPE_MARK) == 0) return EINVAL;
  ipp_stat_impl_t* impl = impl_of(statistics);
  MutexGuard guard{impl->ippsi_lock};
  if (impl->ippsi_count >= impl->ippsi_limit) return ENOSPC;
  impl->ippsi_count++;
  kstat_named_init(entry, name, KstatData(raw(type) & ~TYPE_MARK));
  return 0;
}

void ipp_stat_install(ipp_stat_t* statistics) { kstat_install(impl_of(statistics)->ippsi_ksp); }

void ipp_stat_destroy(ipp_stat_t* statistics) {
  kstat_delete(impl_of(statistics)->ippsi_ksp);
  kmem_delete(impl_of(statistics));
}

int ipp_stat_named_op(ipp_named_t* entry, void* variable, IppStatAccess access) {
  if (access != IppStatAccess::read && access != IppStatAccess::write) return EINVAL;
  auto* to = static_cast<char*>(variable);
  char* from = entry->value.c;
  if (access == IppStatAccess::read) std::swap(to, from);
  switch (entry->data_type) {
    case KstatData::chars: strncpy(to, from, sizeof entry->value.c); break;
    case KstatData::int32:
    case KstatData::uint32: memcpy(to, from, sizeof(uint32_t)); break;
    case KstatData::int64:
    case KstatData::uint64: memcpy(to, from, sizeof(uint64_t)); break;
  }
  return 0;
}
