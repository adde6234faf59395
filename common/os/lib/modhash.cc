// General hash tables with chained buckets.
//
// `mh_contents` guards a table: lookups read, everything else writes. `mh_head_lock` guards only the list of tables,
// which exists for debuggers.
#include <os/guards.h>
#include <os/lib/bitmap.h>
#include <os/lib/modhash.h>
#include <os/lib/string.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>

// Maps keys to values in a fixed number of chains, with hashing, comparison and destruction
// supplied as callbacks when a table is created. Lookups, insertions and removals go through
// `find_link`, whose result is the link itself, so that `remove_at` unlinks an entry at the head
// or in the middle alike. An entry can be reserved ahead, so that the insertion itself needs no
// memory. `mod_hash_init` must run before the first entry is allocated, because the tables share
// one entry cache.
struct mod_hash_entry {
  mod_hash_key_t mhe_key;
  mod_hash_val_t mhe_val;
  mod_hash_entry* mhe_next;
};

// Readers count without a lock, so these are approximate.
struct mod_hash_stat {
  ulong_t mhs_hit;
  ulong_t mhs_miss;
  ulong_t mhs_coll;  // insertions refused as duplicates
  ulong_t mhs_nelems;
  // `mod_hash_reserve` counts this one without the lock as well.
  ulong_t mhs_nomem;
};

struct mod_hash {
  krwlock_t mh_contents;
  char* mh_name;
  // Chosen at creation, and used for the entries allocated later.
  AllocFlags mh_sleep;
  size_t mh_nchains;
  mod_hash_keydtor_t mh_kdtor;
  mod_hash_valdtor_t mh_vdtor;
  mod_hash_keycmp_t mh_keycmp;
  mod_hash_alg_t mh_hashalg;
  // Handed to `mh_hashalg` as it is. A pointer table keeps a shift count here, not an address.
  void* mh_hashalg_data;
  mod_hash* mh_next;
  mod_hash_stat mh_stat;
  // One head per chain, in the same allocation as the record, so `mh_nchains` must still be the
  // original count when the table is freed.
  mod_hash_entry* mh_entries[];
};

namespace {

kmem_cache_t* entry_cache;
mod_hash_t* mh_head;
kmutex_t mh_head_lock;

size_t table_size(size_t nchains) { return sizeof(mod_hash_t) + nchains * sizeof(mod_hash_entry*); }

// Callers tend to ask for a power of two of chains, and one less is the better modulus; so the last stays empty.
size_t i_mod_hash(const mod_hash_t* hash, mod_hash_key_t key) {
  // A single chain would make the modulus 0. With 64 chains it is 63, and chain 63 is never used.
  if (hash->mh_nchains == 1) return 0;
  return hash->mh_hashalg(hash->mh_hashalg_data, key) % (hash->mh_nchains - 1);
}

// The link that points at the entry for `key`, or the null one that ends its chain.
mod_hash_entry** find_link(mod_hash_t* hash, mod_hash_key_t key) {
  // Only whether `mh_keycmp` gives zero matters, not the sign. The returned link holds good only
  // while `mh_contents` is held.
  mod_hash_entry** link = &hash->mh_entries[i_mod_hash(hash, key)];
  while (*link != nullptr && hash->mh_keycmp((*link)->mhe_key, key) != 0) link = &(*link)->mhe_next;
  return link;
}

mod_hash_entry* allocate_entry(mod_hash_t* hash) {
  auto* entry = kmem_cache_new<mod_hash_entry>(entry_cache, hash->mh_sleep);
  if (entry == nullptr) hash->mh_stat.mhs_nomem++;
  return entry;
}

int insert_locked(mod_hash_t* hash, mod_hash_key_t key, mod_hash_val_t val, mod_hash_entry* entry) {
  // Checked before anything is allocated. On a duplicate the key, the value and a reserved entry
  // all remain the caller's.
  if (*find_link(hash, key) != nullptr) {
    hash->mh_stat.mhs_coll++;
    return MOD_HASH_DUPLICATE;
  }
  if (entry == nullptr) entry = allocate_entry(hash);
  if (entry == nullptr) return MOD_HASH_NO_MEMORY;

  mod_hash_entry*& head = hash->mh_entries[i_mod_hash(hash, key)];
  *entry = {.mhe_key = key, .mhe_val = val, .mhe_next = head};
  head = entry;
  hash->mh_stat.mhs_nelems++;
  return 0;
}

// Discards an entry and its key, and returns the value.
mod_hash_val_t remove_at(mod_hash_t* hash, mod_hash_entry** link) {
  // Copied first, as the key and the value are needed after the entry is freed. The value's
  // destructor is left to the callers, because `mod_hash_remove` hands the value out instead.
  const mod_hash_entry entry = **link;
  kmem_cache_free(entry_cache, std::exchange(*link, entry.mhe_next));
  hash->mh_kdtor(entry.mhe_key);
  hash->mh_stat.mhs_nelems--;
  return entry.mhe_val;
}

int destroy_locked(mod_hash_t* hash, mod_hash_key_t key) {
  mod_hash_entry** link = find_link(hash, key);
  if (*link == nullptr) return MOD_HASH_NOT_FOUND;
  hash->mh_vdtor(remove_at(hash, link));
  return 0;
}

}  // namespace

void mod_hash_init() { entry_cache = kmem_cache_create("mod_hash_entries", sizeof(mod_hash_entry), 0); }

mod_hash_t* mod_hash_create_extended(const char* name, size_t nchains, mod_hash_keydtor_t kdtor,
                                     mod_hash_valdtor_t vdtor, mod_hash_alg_t hashalg, void* hashalg_data,
                                     mod_hash_keycmp_t keycmp, AllocFlags flags) {
  ASSERT(nchains != 0);
  // The buffer owns the copy until `release`, so it is freed if the table cannot be allocated.
  KmemBuffer<char> name_copy{strlen(name) + 1, flags};
  if (!name_copy) return nullptr;
  // The zeroes make the chains empty and the counters start at 0.
  auto* hash = static_cast<mod_hash_t*>(kmem_zalloc(table_size(nchains), flags));
  if (hash == nullptr) return nullptr;

  hash->mh_name = strcpy(name_copy.release(), name);
  hash->mh_sleep = flags;
  hash->mh_nchains = nchains;
  hash->mh_kdtor = kdtor;
  hash->mh_vdtor = vdtor;
  hash->mh_keycmp = keycmp;
  hash->mh_hashalg = hashalg;
  hash->mh_hashalg_data = hashalg_data;

  // The table joins the list only once its fields are set, so that a walker never meets it half
  // made.
  MutexGuard guard{mh_head_lock};
  hash->mh_next = std::exchange(mh_head, hash);
  return hash;
}

// The table frees its keys with `string_free`, so each must be a string that it can own.
mod_hash_t* mod_hash_create_strhash(const char* name, size_t nchains, mod_hash_valdtor_t vdtor) {
  return mod_hash_create_extended(name, nchains, mod_hash_strkey_dtor, vdtor, mod_hash_bystr, nullptr,
                                  mod_hash_strkey_cmp, AllocFlags::sleep);
}

// The keys are not freed. The shift made from `key_size` drops low address bits, which tell little
// about objects of that size.
mod_hash_t* mod_hash_create_ptrhash(const char* name, size_t nchains, mod_hash_valdtor_t vdtor, size_t key_size) {
  return mod_hash_create_extended(name, nchains, mod_hash_null_keydtor, vdtor, mod_hash_byptr,
                                  reinterpret_cast<void*>(highbit(key_size)), mod_hash_ptrkey_cmp, AllocFlags::sleep);
}

void mod_hash_destroy_hash(mod_hash_t* hash) {
  {
    // Off the list first, so that nobody finds the table there while it is taken apart. No other
    // user may remain by now: the lock lies in the record that is freed.
    MutexGuard guard{mh_head_lock};
    unlink_from_chain<&mod_hash::mh_next>(mh_head, hash);
  }
  mod_hash_clear(hash);
  string_free(hash->mh_name);
  kmem_free(hash, table_size(hash->mh_nchains));
}

void mod_hash_destroy_strhash(mod_hash_t* hash) { mod_hash_destroy_hash(hash); }

void mod_hash_destroy_ptrhash(mod_hash_t* hash) { mod_hash_destroy_hash(hash); }

int mod_hash_insert(mod_hash_t* hash, mod_hash_key_t key, mod_hash_val_t val) {
  return mod_hash_insert_reserve(hash, key, val, nullptr);
}

// On success a reserved entry belongs to the table; on failure it is still the caller's, to use
// again or cancel. With a null handle the entry is allocated under the write lock, and that may
// sleep.
int mod_hash_insert_reserve(mod_hash_t* hash, mod_hash_key_t key, mod_hash_val_t val, mod_hash_hndl_t handle) {
  WriteGuard guard{hash->mh_contents};
  return insert_locked(hash, key, val, handle);
}

// Needs no table lock, since the new entry is in no chain yet.
int mod_hash_reserve(mod_hash_t* hash, mod_hash_hndl_t* handle) {
  *handle = allocate_entry(hash);
  return *handle != nullptr ? 0 : MOD_HASH_NO_MEMORY;
}

void mod_hash_cancel(mod_hash_t*, mod_hash_hndl_t* handle) {
  kmem_cache_free(entry_cache, std::exchange(*handle, nullptr));
}

int mod_hash_replace(mod_hash_t* hash, mod_hash_key_t key, mod_hash_val_t val) {
  WriteGuard guard{hash->mh_contents};
  // The result is ignored, because an absent key is no error here. The old entry goes first, so
  // the insertion cannot report a duplicate.
  destroy_locked(hash, key);
  return insert_locked(hash, key, val, nullptr);
}

// `*val` is written only on success. The lock is released on return, so if the value is a pointer,
// something else must keep its object alive.
int mod_hash_find(mod_hash_t* hash, mod_hash_key_t key, mod_hash_val_t* val) {
  ReadGuard guard{hash->mh_contents};
  const mod_hash_entry* entry = *find_link(hash, key);
  if (entry == nullptr) {
    hash->mh_stat.mhs_miss++;
    return MOD_HASH_NOT_FOUND;
  }
  hash->mh_stat.mhs_hit++;
  *val = entry->mhe_val;
  return 0;
}

// The key is destroyed, but the value passes to the caller without its destructor being run.
int mod_hash_remove(mod_hash_t* hash, mod_hash_key_t key, mod_hash_val_t* val) {
  WriteGuard guard{hash->mh_contents};
  mod_hash_entry** link = find_link(hash, key);
  if (*link == nullptr) return MOD_HASH_NOT_FOUND;
  *val = remove_at(hash, link);
  return 0;
}

// The destructors run with the write lock held, so they must not call back into this table.
int mod_hash_destroy(mod_hash_t* hash, mod_hash_key_t key) {
  WriteGuard guard{hash->mh_contents};
  return destroy_locked(hash, key);
}

void mod_hash_clear(mod_hash_t* hash) {
  WriteGuard guard{hash->mh_contents};
  for (size_t i = 0; i < hash->mh_nchains; i++) {
    while (hash->mh_entries[i] != nullptr) hash->mh_vdtor(remove_at(hash, &hash->mh_entries[i]));
  }
}

// The hash of ELF symbol tables, but on signed bytes.
uint32_t mod_hash_bystr(void*, mod_hash_key_t key) {
  uint32_t hash = 0;
  for (auto* p = static_cast<const int8_t*>(key); *p != 0; p++) {
    hash = (hash << 4) + *p;
    const uint32_t top = hash & 0xf0000000;
    // Folds the top four bits into bits 4 to 7 and clears them, so the hash stays below 2^28. For
    // "ab" it is 0x61, then 0x610 + 0x62 = 0x672.
    hash ^= top >> 24 ^ top;
  }
  return hash;
}

uint32_t mod_hash_byptr(void* shift, mod_hash_key_t key) {
  return reinterpret_cast<uintptr_t>(key) >> reinterpret_cast<uintptr_t>(shift);
}

int mod_hash_strkey_cmp(mod_hash_key_t a, mod_hash_key_t b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// Gives 1 when `a` is the lower, the reverse of `strcmp`; `find_link` needs only the zero for
// equal keys.
int mod_hash_ptrkey_cmp(mod_hash_key_t a, mod_hash_key_t b) { return (a < b) - (a > b); }

void mod_hash_strkey_dtor(mod_hash_key_t key) { string_free(static_cast<const char*>(key)); }

void mod_hash_strval_dtor(mod_hash_val_t val) { string_free(static_cast<const char*>(val)); }

void mod_hash_null_keydtor(mod_hash_key_t) {}

void mod_hash_null_valdtor(mod_hash_val_t) {}
