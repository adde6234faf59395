// The registry that policy modules and actions each have: records found by id or by name, and counted holds on them.
//
// An id belongs to a cached object for as long as that is constructed, in use or not. A record is freed by the last
// release after it has been retired; its count and that mark change together, in one atomic step and under no lock of
// the record. Lock order: the name lock, then the id lock.
#pragma once

#include <kplt/atomic.h>
#include <os/guards.h>
#include <os/held.h>
#include <os/lib/format.h>
#include <os/lib/string.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <streams/ipp.h>

struct Registered {
  int id;
  uint32_t hold_count;
  bool destruct_pending;  // free, or soon to be: no new holds
  bool nameless;
  Registered* next_by_name;
  char name[IPP_NAME_SIZE];
};

inline bool is_valid_name(const char* name) { return name != nullptr && strnlen(name, IPP_NAME_SIZE) < IPP_NAME_SIZE; }

template <typename Record>
class Registry {
 public:
  // Ids run from 1 to one less than `most`.
  void init(const char* cache_name, int most) {
    limit_ = max(most - 1, 0);
    by_id_ = kmem_new_array<Record*>(limit_ + 1);
    cache_ = kmem_cache_create(cache_name, sizeof(Record), RECORD_ALIGNMENT, construct, destruct, nullptr, this);
  }

  Held<Record> hold(int id) {
    if (id < 1 || id > limit_) return {};
    ReadGuard guard{id_lock_};
    Record* record = by_id_[id];
    const bool held = record != nullptr && atomically(&record->hold_count, [=] {
                        return !record->destruct_pending && ++record->hold_count != 0;
                      });
    return Held<Record>::adopt(held ? record : nullptr);
  }

  void release(Record* record) {
    const bool last =
        atomically(&record->hold_count, [=] { return --record->hold_count == 0 && record->destruct_pending; });
    if (last) kmem_cache_free(cache_, record);
  }

  // A new record, held. Without a name it is called after its id.
  int add(const char* name, Held<Record>* result) {
    WriteGuard guard{name_lock_};
    if (name != nullptr && find(name) != nullptr) return EEXIST;
    auto* record = kmem_cache_new<Record>(cache_, AllocFlags::no_sleep);
    if (record == nullptr) return ENOMEM;

    record->nameless = name == nullptr;
    name != nullptr ? strcpy(record->name, name) : name_after_id(record);
    record->next_by_name = std::exchange(list_for(record), record);
    count_++;
    atomically(&record->hold_count, [=] {
      record->destruct_pending = false;
      return record->hold_count = 1;
    });
    result->reset(record);
    return 0;
  }

  // The caller has a hold.
  void retire(Record* record) {
    WriteGuard guard{name_lock_};
    unlink_from_chain<&Registered::next_by_name>(list_for(record), static_cast<Registered*>(record));
    count_--;
    atomically(&record->hold_count, [=] { return record->destruct_pending = true; });
  }

  // The id of the named record if it has been set up, else -1.
  int id_of(const char* name) {
    ReadGuard guard{name_lock_};
    const Record* record = find(name);
    return record != nullptr && record->is_set_up() ? record->id : -1;
  }

  // The ids in use, in order.
  int list(int** ids, int* count) {
    ReadGuard guard{name_lock_};
    KmemBuffer<int> found(count_, AllocFlags::no_sleep);
    if (!found && count_ != 0) return ENOMEM;
    ReadGuard id_guard{id_lock_};
    for (int id = 1, stored = 0; stored < count_; id++) {
      if (by_id_[id] != nullptr && !by_id_[id]->destruct_pending) found[stored++] = id;
    }
    *ids = found.release();
    *count = count_;
    return 0;
  }

 private:
  static constexpr size_t RECORD_ALIGNMENT = 64;
  static constexpr size_t NAME_BUCKETS = 23;

  static int construct(void* object, void* registry, AllocFlags) {
    auto* record = static_cast<Record*>(object);
    bzero(record, sizeof *record);
    record->destruct_pending = true;
    record->reset();
    return static_cast<Registry*>(registry)->bind_id(record) ? 0 : -1;
  }

  static void destruct(void* object, void* registry) {
    auto* self = static_cast<Registry*>(registry);
    WriteGuard guard{self->id_lock_};
    self->by_id_[static_cast<Record*>(object)->id] = nullptr;
  }

  // "$" and eight upper-case hexadecimal digits.
  static char* name_after_id(Record* record) {
    for (char* c = sprintf(record->name, "$%08x", record->id); *c != '\0'; c++) {
      if (*c >= 'a') *c += 'A' - 'a';
    }
    return record->name;
  }

  bool bind_id(Record* record) {
    WriteGuard guard{id_lock_};
    for (int tried = 0; tried < limit_; tried++) {
      last_id_ = last_id_ % limit_ + 1;
      if (by_id_[last_id_] != nullptr) continue;
      record->id = last_id_;
      by_id_[last_id_] = record;
      return true;
    }
    return false;
  }

  Registered*& bucket(const char* name) {
    uint8_t hash = 0;
    while (*name != '\0') hash ^= *name++;
    return by_name_[hash % NAME_BUCKETS];
  }

  Registered*& list_for(const Record* record) { return record->nameless ? nameless_ : bucket(record->name); }

  Record* find(const char* name) {
    for (Registered& record : chain<&Registered::next_by_name>(bucket(name))) {
      if (strings_equal(record.name, name)) return static_cast<Record*>(&record);
    }
    return nullptr;
  }

  kmem_cache_t* cache_;
  krwlock_t id_lock_;
  Record** by_id_;
  int limit_;
  int last_id_;
  krwlock_t name_lock_;
  Registered* by_name_[NAME_BUCKETS];
  Registered* nameless_;
  int count_;
};
