// Soft state. `lock` guards changes; readers take no lock, so an array that has been outgrown is kept until the end,
// and a larger one is published before its length.
#include <devices/devinfo.h>
#include <devices/soft_state.h>
#include <kplt/atomic.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>

// Keeps a growable table of zeroed, equally sized records, found by item number. Allocating,
// growing and emptying a slot happen under `lock`, while ddi_get_soft_state reads the length and
// then the array, the reverse of the order in which grow publishes them. The handle is also the
// head of the list of outgrown arrays. Initialising comes first and finishing last, when no other
// thread uses the handle, because ddi_soft_state_fini takes no lock and frees arrays that a reader
// could still be looking at.
struct i_ddi_soft_state {
  void** array;
  kmutex_t lock;
  size_t size;             // of an item
  size_t n_items;          // a power of two
  i_ddi_soft_state* next;  // the outgrown arrays
};

namespace {

constexpr size_t MIN_ITEMS = 8;
constexpr size_t MAX_ITEMS = HEAP_SIZE / 8 / sizeof(void*);  // a request for more might never be met

// Rounds up to a power of two, at least 8: 0 and 8 give 8, 9 gives 16. Callers pass no more than
// MAX_ITEMS, so the doubling cannot overflow.
size_t length_for(size_t items) {
  size_t length = MIN_ITEMS;
  while (length < items) length *= 2;
  return length;
}

// The caller holds `lock` and passes a length above the present one.
void grow(i_ddi_soft_state* state, size_t length) {
  auto* outgrown = kmem_new<i_ddi_soft_state>();
  outgrown->array = state->array;
  outgrown->n_items = state->n_items;
  outgrown->next = std::exchange(state->next, outgrown);

  void** array = kmem_new_array<void*>(length);
  memcpy(array, state->array, state->n_items * sizeof *array);
  // The copied pointers have to be visible before the array is, or a reader could find an empty
  // slot for an item that exists.
  membar_producer();
  write_once(state->array, array);
  membar_producer();
  write_once(state->n_items, length);
}

bool is_usable(const i_ddi_soft_state* state, const char* caller) {
  if (state != nullptr && state->array != nullptr && state->size != 0) return true;
  cmn_err(Severity::warning, state == nullptr ? "%s null handle" : "%s bad handle", caller);
  return false;
}

}  // namespace

int ddi_soft_state_init(i_ddi_soft_state** statep, size_t item_size, size_t expected_items) {
  // A handle that is already set is refused, so a second call cannot lose the first table.
  if (statep == nullptr || *statep != nullptr || item_size == 0 || expected_items > MAX_ITEMS) return EINVAL;
  auto* state = kmem_new<i_ddi_soft_state>();
  mutex_init(&state->lock);
  state->size = item_size;
  state->n_items = length_for(expected_items);
  state->array = kmem_new_array<void*>(state->n_items);
  *statep = state;
  return 0;
}

int ddi_soft_state_zalloc(i_ddi_soft_state* state, int item) {
  // A negative item turns into a huge index, so one comparison with MAX_ITEMS rejects both ends.
  const size_t index = item;
  if (state == nullptr || index >= MAX_ITEMS || !is_usable(state, "ddi_soft_state_zalloc:")) return DEV_FAILED;

  MutexGuard guard{state->lock};
  // Tested under the lock, so that two threads asking for the same item cannot both store a
  // record.
  if (ddi_get_soft_state(state, item) != nullptr) return DEV_FAILED;
  void* record = kmem_zalloc(state->size, AllocFlags::sleep);
  // With 8 slots, item 8 grows the table to 16, and item 100 goes straight to 128.
  if (index >= state->n_items) grow(state, length_for(index + 1));
  // The record's zeroes have to be visible before the pointer to it.
  membar_producer();
  write_once(state->array[index], record);
  return DEV_OK;
}

void* ddi_get_soft_state(const i_ddi_soft_state* state, int item) {
  if (state == nullptr || static_cast<size_t>(item) >= read_once(state->n_items)) return nullptr;
  // Having seen a length, the reader must get an array at least that long; a newer, longer one
  // does no harm.
  membar_consumer();
  void** array = read_once(state->array);
  return array != nullptr ? read_once(array[item]) : nullptr;
}

void ddi_soft_state_free(i_ddi_soft_state* state, int item) {
  if (!is_usable(state, "ddi_soft_state_free:")) return;
  MutexGuard guard{state->lock};
  if (static_cast<size_t>(item) >= state->n_items) {
    cmn_err(Severity::warning, "%s item %d not in range [0..%lu]", "ddi_soft_state_free:", item, state->n_items - 1);
    return;
  }
  // The lock covers the slot, not the record: a pointer fetched earlier dangles after this, so the
  // caller makes sure that the item is out of use.
  void* record = std::exchange(state->array[item], nullptr);
  guard.unlock();
  if (record != nullptr) kmem_free(record, state->size);
}

void ddi_soft_state_fini(i_ddi_soft_state** statep) {
  i_ddi_soft_state* state = statep != nullptr ? *statep : nullptr;
  if (!is_usable(state, "ddi_soft_state_fini:")) return;
  for (size_t i = 0; i < state->n_items; i++) {
    if (state->array[i] != nullptr) kmem_free(state->array[i], state->size);
  }
  mutex_destroy(&state->lock);
  // The chain starts at the handle itself, so its lock and records have to be dealt with before
  // this loop.
  for (i_ddi_soft_state& record : chain_removable<&i_ddi_soft_state::next>(state)) {
    kmem_delete_array(record.array, record.n_items);
    kmem_delete(&record);
  }
  *statep = nullptr;
}
