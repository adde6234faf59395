// The attributes of a multidata object and of its packets: small hash tables, made when the first one is added.
#include <kplt/atomic.h>

#include <span>

#include "records.h"

// Attributes are records keyed by a type number, held in a table that belongs either to a
// multidata object or to one of its packets; a null packet selects the object's. mmd_addpattr
// makes the table on first use, mmd_getpattr looks attributes up and mmd_rempattr takes them away.
// Each bucket has its own mutex, and an attribute points to that of its bucket, so it can be
// removed without a search. In a shared object removal only sets a flag, and the record stays
// until mmd_destroy_pattbl frees the table's contents.
int pattbl_sz = 1;  // buckets
CacheFlags pattbl_kmem_flags;

struct patbkt_s {
  kmutex_t pbkt_lock;
  ql_t pbkt_pattr_q;
  unsigned pbkt_tbl_sz;  // in the first bucket only
};

enum class AttributeFlags : uint32_t { none = 0, removed = 0x1 };
KIVRA_FLAG_SET(AttributeFlags);

// Its data follows it.
struct alignas(uint64_t) pattr_s : ql_t {
  uint32_t pat_magic;
  kmutex_t* pat_lock;
  multidata_t* pat_mmd;
  size_t pat_buflen;  // with this record
  uint32_t pat_type;
  AttributeFlags pat_flags;

  size_t length() const { return pat_buflen - sizeof *this; }
  // Null for an attribute without data, so that no one is given a pointer past the end of the
  // record.
  void* data() { return length() != 0 ? this + 1 : nullptr; }
};

namespace {

constexpr uint32_t ATTRIBUTE_MAGIC = 0x50615472;

kmem_cache_t* pattbl_cache;

int pattbl_constructor(void* object, void* size, AllocFlags) {
  // The second argument is the number of buckets, passed in a pointer's place.
  const std::span table{static_cast<patbkt_t*>(object), reinterpret_cast<size_t>(size)};
  for (patbkt_t& bucket : table) {
    bucket = {};
    bucket.pbkt_pattr_q.make_empty();
  }
  table.front().pbkt_tbl_sz = table.size();
  return 0;
}

std::span<patbkt_t> buckets_of(patbkt_t* table) { return {table, table != nullptr ? table->pbkt_tbl_sz : 0}; }

void pattbl_destructor(void* object, void*) {
  for (patbkt_t& bucket : buckets_of(static_cast<patbkt_t*>(object))) mutex_destroy(&bucket.pbkt_lock);
}

// With 4 buckets, type 10 goes to bucket 2; with 1, all types share a bucket.
patbkt_t& bucket_for(patbkt_t* table, uint32_t type) { return table[type % table->pbkt_tbl_sz]; }
patbkt_t** table_of(multidata_t* mmd, pdesc_t* packet) {
  return packet != nullptr ? &packet->pd_pattbl : &mmd->mmd_pattbl;
}

// The first attribute of a locked bucket that is not removed and of which test() holds.
template <typename Test>
pattr_t* find_attribute(patbkt_t& bucket, Test test) {
  for (ql_t* link = bucket.pbkt_pattr_q.ql_next; link != &bucket.pbkt_pattr_q; link = link->ql_next) {
    auto* attribute = static_cast<pattr_t*>(link);
    if (!has(attribute->pat_flags, AttributeFlags::removed) && test(attribute)) return attribute;
  }
  return nullptr;
}

pattr_t* mmd_find_pattr(patbkt_t& bucket, uint32_t type) {
  return find_attribute(bucket, [=](const pattr_t* attribute) { return attribute->pat_type == type; });
}

void free_attribute(pattr_t* attribute) {
  ASSERT(attribute->pat_magic == ATTRIBUTE_MAGIC);
  _remque(attribute);
  kmem_free(attribute, attribute->pat_buflen);
}

patbkt_t* ensure_table(patbkt_t** place, AllocFlags flags) {
  if (patbkt_t* table = read_once(*place)) return table;
  auto* fresh = kmem_cache_new<patbkt_t>(pattbl_cache, flags);
  if (fresh == nullptr) return nullptr;
  // If two threads make a table at once, one swap succeeds; the other thread gets the winner's
  // table back and frees its own.
  patbkt_t* earlier = casptr(place, nullptr, fresh);
  if (earlier == nullptr) return fresh;
  kmem_cache_free(pattbl_cache, fresh);
  return earlier;
}

}  // namespace

void init_attribute_tables() {
  // A table without buckets would have no place for its size, and bucket_for would divide by zero.
  pattbl_sz = max(pattbl_sz, 1);
  pattbl_cache =
      kmem_cache_create("multidata_pattbl", pattbl_sz * sizeof(patbkt_t), MULTIDATA_ALIGNMENT, pattbl_constructor,
                        pattbl_destructor, nullptr, reinterpret_cast<void*>(pattbl_sz), nullptr, pattbl_kmem_flags);
}

void mmd_destroy_pattbl(patbkt_t** place) {
  patbkt_t* table = std::exchange(*place, nullptr);
  if (table == nullptr) return;
  for (patbkt_t& bucket : buckets_of(table)) {
    while (!bucket.pbkt_pattr_q.is_empty()) free_attribute(static_cast<pattr_t*>(bucket.pbkt_pattr_q.ql_next));
  }
  kmem_cache_free(pattbl_cache, table);
}

bool mmd_copy_pattbl(patbkt_t* table, multidata_t* to, pdesc_t* to_packet, AllocFlags flags) {
  // find_attribute serves as a loop here: the test copies an attribute and holds only when that
  // fails, which ends the walk. Removed attributes are passed over and so not copied.
  const auto copy_fails = [=](pattr_t* attribute) {
    pattrinfo_t info{attribute->pat_type, attribute->length()};
    if (mmd_addpattr(to, to_packet, &info, nullptr, flags) != 0) return true;
    if (info.len != 0) memcpy(info.buf, attribute->data(), info.len);
    return false;
  };
  for (patbkt_t& bucket : buckets_of(table)) {
    MutexGuard guard{bucket.pbkt_lock};
    if (find_attribute(bucket, copy_fails) != nullptr) return false;
  }
  return true;
}

int mmd_addpattr(multidata_t* mmd, pdesc_t* packet, pattrinfo_t* info, pattr_t** result, AllocFlags flags) {
  if (mmd == nullptr || info == nullptr || info->len > SIZE_MAX - sizeof(pattr_t)) return EINVAL;
  patbkt_t* table = ensure_table(table_of(mmd, packet), flags);
  if (table == nullptr) return ENOMEM;

  patbkt_t& bucket = bucket_for(table, info->type);
  MutexGuard guard{bucket.pbkt_lock};
  // A removed attribute is not found, so its type can be added again while the old record is still
  // in the bucket.
  if (mmd_find_pattr(bucket, info->type) != nullptr) return EEXIST;
  const size_t size = sizeof(pattr_t) + info->len;
  auto* attribute = static_cast<pattr_t*>(kmem_zalloc(size, flags));
  if (attribute == nullptr) return ENOMEM;
  *attribute = {{}, ATTRIBUTE_MAGIC, &bucket.pbkt_lock, mmd, size, info->type};
  _insque(attribute, bucket.pbkt_pattr_q.ql_prev);

  info->buf = attribute->data();
  if (result != nullptr) *result = attribute;
  return 0;
}

pattr_t* mmd_getpattr(multidata_t* mmd, pdesc_t* packet, pattrinfo_t* info) {
  patbkt_t* table = mmd != nullptr && info != nullptr ? read_once(*table_of(mmd, packet)) : nullptr;
  if (table == nullptr) return nullptr;
  patbkt_t& bucket = bucket_for(table, info->type);
  MutexGuard guard{bucket.pbkt_lock};
  pattr_t* attribute = mmd_find_pattr(bucket, info->type);
  if (attribute != nullptr) *info = {info->type, attribute->length(), attribute->data()};
  return attribute;
}

void mmd_rempattr(pattr_t* attribute) {
  // The mutex lives in the bucket, not in the attribute, so it can still be released after the
  // attribute is freed.
  MutexGuard guard{*attribute->pat_lock};
  if (attribute->pat_mmd->is_shared()) {
    // Other holders of the object may still be using the record, so it stays where it is.
    attribute->pat_flags |= AttributeFlags::removed;
  } else {
    free_attribute(attribute);
  }
}
