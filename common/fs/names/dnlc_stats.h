// What the name cache and the directory cache share. The counters are kept without a lock, and may lose a count.
#pragma once

#include <kplt/kstat.h>

// Gathers the cache counters in one struct and turns a name into a hashed key. Callers bump
// members of the shared ncs through count, and name_cache.cc publishes the whole struct, so these
// strings label the statistics. HashedName finds length and hash in one pass, so a search can
// reject an entry before comparing bytes.
struct nc_stats {
  kstat_named_t ncs_hits{"hits"};
  kstat_named_t ncs_misses{"misses"};
  kstat_named_t ncs_neg_hits{"negative_cache_hits"};
  kstat_named_t ncs_enters{"enters"};
  kstat_named_t ncs_dbl_enters{"double_enters"};
  kstat_named_t ncs_purge_total{"purge_total_entries"};
  kstat_named_t ncs_purge_all{"purge_all"};
  kstat_named_t ncs_purge_vp{"purge_vp"};
  kstat_named_t ncs_purge_vfs{"purge_vfs"};
  kstat_named_t ncs_purge_fs1{"purge_fs1"};
  kstat_named_t ncs_pick_free{"pick_free"};
  kstat_named_t ncs_pick_heur{"pick_heuristic"};
  kstat_named_t ncs_pick_last{"pick_last"};
  kstat_named_t ncs_dir_hits{"dir_hits"};
  kstat_named_t ncs_dir_misses{"dir_misses"};
  kstat_named_t ncs_cur_dirs{"dir_cached_current"};
  kstat_named_t ncs_dir_num_ents{"dir_entries_cached_current"};
  kstat_named_t ncs_dirs_cached{"dir_cached_total"};
  kstat_named_t ncs_dir_start_nm{"dir_start_no_memory"};
  kstat_named_t ncs_dir_add_nm{"dir_add_no_memory"};
  kstat_named_t ncs_dir_addabort{"dir_add_abort"};
  kstat_named_t ncs_dir_add_max{"dir_add_max"};
  kstat_named_t ncs_dir_reme_fai{"dir_remove_entry_fail"};
  kstat_named_t ncs_dir_rems_fai{"dir_remove_space_fail"};
  kstat_named_t ncs_dir_upd_fail{"dir_update_fail"};
  kstat_named_t ncs_dir_finipurg{"dir_fini_purge"};
  kstat_named_t ncs_dir_rec_last{"dir_reclaim_last"};
  kstat_named_t ncs_dir_recl_any{"dir_reclaim_any"};
};

extern "C" {
extern nc_stats ncs;
// dnlc_init clears this when ncsize is 0, and then never calls dnlc_dir_init.
extern int dnlc_dir_enable;
}

// A negative amount wraps in the unsigned sum, and so subtracts.
inline void count(kstat_named_t& counter, int64_t amount = 1) { counter.value.ui64 += amount; }

// A name with its length and hash.
struct HashedName {
  // With seed 0, "ab" hashes to 97, then 17 * 97 + 98 = 1747.
  HashedName(const char* name, uint32_t seed) : text{name}, hash{seed} {
    for (; name[length] != '\0'; length++) hash = 17 * hash + static_cast<signed char>(name[length]);
  }
  // An ncache entry keeps the length in a uint8_t: 255 fits, 256 would become 0.
  bool cacheable() const { return length <= UINT8_MAX; }

  // Borrowed, so the caller's string must outlive this object.
  const char* text;
  uint32_t hash;
  size_t length = 0;
};

void dnlc_dir_init();
