// Thread-specific data: for each key, one pointer in every thread.
//
// A thread reads and writes the slots that it already has without a lock. tsd_mutex guards the keys, their destructors,
// the list of threads that have slots, and the growth of a thread's slots; destructors run under it.

#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <os/thread/lifecycle.h>

// Gives each thread an array of pointers indexed by key - 1, and passes leftover values to the
// key's destructor when the key or the thread goes. tsd_create claims an entry in tsd_destructor.
// tsd_agent_set lengthens a thread's array when a higher key is first stored, and puts the thread
// on tsd_list, where tsd_destroy finds it. An array may thus be shorter than the key table; slots
// past its end read as null.
struct tsd_thread {
  tsd_thread* ts_next;
  tsd_thread* ts_prev;
  unsigned ts_nkeys;  // on tsd_list once this is not 0
  void** ts_value;    // by key - 1
};

namespace {

using Destructor = void (*)(void*);

kmutex_t tsd_mutex;
tsd_thread* tsd_list;
Destructor* tsd_destructor;  // by key - 1; null for a free key
unsigned tsd_nkeys;

// Stands in for a null destructor, which would make the key look free.
void tsd_defaultdestructor(void*) {}

template <typename T>
void tsd_realloc(T*& array, unsigned& count, unsigned new_count) {
  T* grown = kmem_new_array<T>(new_count);
  if (array != nullptr) {
    memcpy(grown, array, count * sizeof(T));
    kmem_delete_array(array, count);
  }
  array = grown;
  count = new_count;
}

// The slot is emptied before the destructor runs. It can lie past tsd_nkeys, because tsd_agent_set
// does not compare its key with that count.
void destroy_value(tsd_thread& data, unsigned slot) {
  void* value = std::exchange(data.ts_value[slot], nullptr);
  if (value != nullptr && slot < tsd_nkeys && tsd_destructor[slot] != nullptr) tsd_destructor[slot](value);
}

tsd_thread* data_of(kthread_t* t) {
  if (t->t_tsd == nullptr) t->t_tsd = kmem_new<tsd_thread>();
  return t->t_tsd;
}

}  // namespace

void tsd_create(unsigned* key, Destructor destructor) {
  MutexGuard guard{tsd_mutex};
  if (*key != 0) return;
  unsigned slot = 0;
  while (slot < tsd_nkeys && tsd_destructor[slot] != nullptr) slot++;
  // The table grows from 0 to 1, 2, 4 and so on. New entries must be null to count as free.
  if (slot == tsd_nkeys) tsd_realloc(tsd_destructor, tsd_nkeys, max(2 * tsd_nkeys, 1));
  tsd_destructor[slot] = destructor != nullptr ? destructor : tsd_defaultdestructor;
  *key = slot + 1;
}

void tsd_destroy(unsigned* key) {
  MutexGuard guard{tsd_mutex};
  if (*key == 0) return;
  const unsigned slot = std::exchange(*key, 0) - 1;
  // Values go first, since destroy_value needs the destructor that is cleared below.
  for (tsd_thread& data : chain<&tsd_thread::ts_next>(tsd_list)) {
    if (slot < data.ts_nkeys) destroy_value(data, slot);
  }
  tsd_destructor[slot] = nullptr;
}

void* tsd_agent_get(kthread_t* t, unsigned key) {
  const tsd_thread* data = t->t_tsd;
  return key != 0 && data != nullptr && key <= data->ts_nkeys ? data->ts_value[key - 1] : nullptr;
}

int tsd_agent_set(kthread_t* t, unsigned key, void* value) {
  if (key == 0) return EINVAL;
  tsd_thread* data = data_of(t);
  if (key > data->ts_nkeys) {
    MutexGuard guard{tsd_mutex};
    // A thread without slots is not on the list yet, so its first growth also links it in.
    if (data->ts_nkeys == 0) {
      data->ts_next = std::exchange(tsd_list, data);
      if (data->ts_next != nullptr) data->ts_next->ts_prev = data;
    }
    tsd_realloc(data->ts_value, data->ts_nkeys, key);
  }
  data->ts_value[key - 1] = value;
  return 0;
}

void* tsd_get(unsigned key) { return tsd_agent_get(curthread, key); }

int tsd_set(unsigned key, void* value) { return tsd_agent_set(curthread, key, value); }

void* tsd_getcreate(unsigned* key, Destructor destructor, void* (*allocate)()) {
  // The unlocked look is a shortcut: tsd_create tests the key again under tsd_mutex, so racing
  // callers share one key.
  if (read_once(*key) == 0) tsd_create(key, destructor);
  void* value = tsd_get(*key);
  if (value == nullptr) {
    value = allocate();
    tsd_set(*key, value);
  }
  return value;
}

void tsd_exit() {
  tsd_thread* data = curthread->t_tsd;
  if (data == nullptr) return;
  if (data->ts_nkeys != 0) {
    MutexGuard guard{tsd_mutex};
    // t_tsd is still set here, so a destructor can call tsd_get, but tsd_create would need the
    // mutex already held.
    for (unsigned slot = 0; slot < data->ts_nkeys; slot++) destroy_value(*data, slot);
    if (data->ts_next != nullptr) data->ts_next->ts_prev = data->ts_prev;
    (data->ts_prev != nullptr ? data->ts_prev->ts_next : tsd_list) = data->ts_next;
    guard.unlock();
    kmem_delete_array(data->ts_value, data->ts_nkeys);
  }
  curthread->t_tsd = nullptr;
  kmem_delete(data);
}
