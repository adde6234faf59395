// General hash tables from one opaque word to another, each with its own reader/writer lock.
//
// A table owns what is inserted: it runs the key and value destructors, under its lock, when it discards an entry.
#pragma once

#include <os/mem/alloc_flags.h>

struct mod_hash;
struct mod_hash_entry;
using mod_hash_t = mod_hash;
using mod_hash_key_t = const void*;
using mod_hash_val_t = void*;
using mod_hash_hndl_t = mod_hash_entry*;

// Results other than 0.
constexpr int MOD_HASH_NO_MEMORY = -1;
constexpr int MOD_HASH_DUPLICATE = -2;
constexpr int MOD_HASH_NOT_FOUND = -3;

extern "C" {

using mod_hash_keydtor_t = void (*)(mod_hash_key_t key);
using mod_hash_valdtor_t = void (*)(mod_hash_val_t val);
using mod_hash_alg_t = uint32_t (*)(void* data, mod_hash_key_t key);
using mod_hash_keycmp_t = int (*)(mod_hash_key_t a, mod_hash_key_t b);  // 0 when equal

void mod_hash_init();

mod_hash_t* mod_hash_create_extended(const char* name, size_t nchains, mod_hash_keydtor_t kdtor,
                                     mod_hash_valdtor_t vdtor, mod_hash_alg_t hashalg, void* hashalg_data,
                                     mod_hash_keycmp_t keycmp, AllocFlags flags);
// The keys are strings from string_dup.
mod_hash_t* mod_hash_create_strhash(const char* name, size_t nchains, mod_hash_valdtor_t vdtor);
// The keys are addresses of records of `key_size` bytes.
mod_hash_t* mod_hash_create_ptrhash(const char* name, size_t nchains, mod_hash_valdtor_t vdtor, size_t key_size);
void mod_hash_destroy_hash(mod_hash_t* hash);
void mod_hash_destroy_strhash(mod_hash_t* hash);
void mod_hash_destroy_ptrhash(mod_hash_t* hash);

int mod_hash_insert(mod_hash_t* hash, mod_hash_key_t key, mod_hash_val_t val);
int mod_hash_replace(mod_hash_t* hash, mod_hash_key_t key, mod_hash_val_t val);
int mod_hash_find(mod_hash_t* hash, mod_hash_key_t key, mod_hash_val_t* val);
int mod_hash_remove(mod_hash_t* hash, mod_hash_key_t key, mod_hash_val_t* val);  // the value becomes the caller's
int mod_hash_destroy(mod_hash_t* hash, mod_hash_key_t key);
void mod_hash_clear(mod_hash_t* hash);

// An entry allocated ahead, for an insertion that may not allocate. One that is not inserted must be cancelled.
int mod_hash_reserve(mod_hash_t* hash, mod_hash_hndl_t* handle);
int mod_hash_insert_reserve(mod_hash_t* hash, mod_hash_key_t key, mod_hash_val_t val, mod_hash_hndl_t handle);
void mod_hash_cancel(mod_hash_t* hash, mod_hash_hndl_t* handle);

uint32_t mod_hash_bystr(void* data, mod_hash_key_t key);
uint32_t mod_hash_byptr(void* shift, mod_hash_key_t key);
int mod_hash_strkey_cmp(mod_hash_key_t a, mod_hash_key_t b);
int mod_hash_ptrkey_cmp(mod_hash_key_t a, mod_hash_key_t b);
void mod_hash_strkey_dtor(mod_hash_key_t key);
void mod_hash_strval_dtor(mod_hash_val_t val);
void mod_hash_null_keydtor(mod_hash_key_t key);
void mod_hash_null_valdtor(mod_hash_val_t val);

}  // extern "C"

// The value under `key`, or null.
template <typename T>
T* mod_hash_lookup(mod_hash_t* hash, mod_hash_key_t key) {
  mod_hash_val_t val;
  return mod_hash_find(hash, key, &val) == 0 ? static_cast<T*>(val) : nullptr;
}
