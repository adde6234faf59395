// The latest value of every input event seen. An id costs one bit until it first has a value other than 0 or 1.
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <os/thread/lifecycle.h>
#include <streams/vuid.h>

namespace {

// The high byte of an id names its segment and the low byte its offset there: 0x1234 is offset
// 0x34 of the segment whose addr is 0x1200.
constexpr uint16_t CLASS_MASK = 0xff00;

// A bit for each offset, most significant first.
struct OffsetSet {
  // 32 bytes hold 256 bits, so every uint8_t offset has one and needs no range check.
  uint8_t bytes[32];

  static uint8_t bit(uint8_t offset) { return 0x80 >> offset % 8; }
  bool contains(uint8_t offset) const { return (bytes[offset / 8] & bit(offset)) != 0; }
  void set(uint8_t offset, bool on) { bytes[offset / 8] = (bytes[offset / 8] & ~bit(offset)) | (on ? bit(offset) : 0); }
};

struct vuid_value {
  vuid_value* next;
  uint16_t offset;
  int value;
};

}  // namespace

// The ids of one class of device.
struct vuid_seg {
  vuid_seg* next;
  uint16_t addr;
  // Holds the value itself, 0 or 1, of an offset that is not in `ints`; a clear bit may also mean
  // that no event was seen.
  OffsetSet booleans;
  OffsetSet ints;  // those that are in `list`
  vuid_value* list;
};

namespace {

template <typename T>
T* allocate() {
  // An interrupt may not sleep, so memory can run out there and callers must expect null.
  return kmem_new<T>(servicing_interrupt() ? AllocFlags::no_sleep : AllocFlags::sleep);
}

vuid_seg* vuid_find_seg(Vuid_state state, uint16_t id) {
  for (vuid_seg& segment : chain<&vuid_seg::next>(state)) {
    if (segment.addr == (id & CLASS_MASK)) return &segment;
  }
  return nullptr;
}

vuid_value* vuid_find_value(const vuid_seg* segment, uint8_t offset) {
  for (vuid_value& element : chain<&vuid_value::next>(segment->list)) {
    if (element.offset == offset) return &element;
  }
  return nullptr;
}

// The offset's integer, which starts at 0 if it had none.
vuid_value* vuid_add_value(vuid_seg* segment, uint8_t offset) {
  // A bit in `ints` promises an element in the list, so this lookup finds one.
  if (segment->ints.contains(offset)) return vuid_find_value(segment, offset);
  auto* element = allocate<vuid_value>();
  if (element == nullptr) return nullptr;
  *element = {std::exchange(segment->list, element), offset, 0};
  segment->ints.set(offset, true);
  segment->booleans.set(offset, false);
  return element;
}

void set_integer(vuid_seg* segment, const Firm_event& event) {
  const bool derives = event.pair_type == PairType::delta || event.pair_type == PairType::absolute;
  vuid_value* own = vuid_add_value(segment, uint8_t(event.id));
  vuid_value* pair = derives && own != nullptr ? vuid_add_value(segment, event.pair) : nullptr;
  if (own == nullptr || (derives && pair == nullptr)) return;

  const int old_value = std::exchange(own->value, event.value);
  // Unsigned subtraction wraps where signed overflow would be undefined. Going from 3 to 10 gives
  // the pair 7.
  if (event.pair_type == PairType::delta) pair->value = int(uint32_t(event.value) - uint32_t(old_value));
  if (event.pair_type == PairType::absolute) pair->value = vuid_wrapping_sum(pair->value, event.value);
}

// Leaves the copy, whole or not, at *place.
bool vuid_copy_seg(const vuid_seg& segment, vuid_seg** place) {
  vuid_seg* copy = *place = allocate<vuid_seg>();
  if (copy == nullptr) return false;
  *copy = {nullptr, segment.addr, segment.booleans, segment.ints, nullptr};
  vuid_value** end = &copy->list;
  for (const vuid_value& element : chain<&vuid_value::next>(segment.list)) {
    // A failed allocation leaves null in this link, so the partial list is properly ended and can
    // still be destroyed.
    if ((*end = allocate<vuid_value>()) == nullptr) return false;
    **end = {nullptr, element.offset, element.value};
    end = &(*end)->next;
  }
  return true;
}

void vuid_destroy_seg(vuid_seg* segment) {
  // Elements go first, since the segment holds the only pointer to them.
  for (vuid_value& element : chain_removable<&vuid_value::next>(segment->list)) kmem_delete(&element);
  kmem_delete(segment);
}

}  // namespace

void vuid_set_value(Vuid_state* state, const Firm_event* event) {
  vuid_seg* segment = vuid_find_seg(*state, event->id);
  if (segment == nullptr) {
    if ((segment = allocate<vuid_seg>()) == nullptr) return;
    segment->addr = event->id & CLASS_MASK;
    segment->next = std::exchange(*state, segment);
  }

  const auto offset = uint8_t(event->id);
  // Once an offset has an integer it keeps it: after a 7, a later 1 goes to the element too,
  // because readers look there first.
  if (segment->ints.contains(offset) || (event->value != 0 && event->value != 1)) {
    set_integer(segment, *event);
  } else {
    segment->booleans.set(offset, event->value == 1);
  }

  if (event->pair_type == PairType::same) {
    // The twin has pair type none, so the recursion ends after one step. With addr 0x1200 and pair
    // 0x05 its id is 0x1205.
    const Firm_event twin{uint16_t(segment->addr | event->pair), PairType::none, 0, event->value, event->time};
    vuid_set_value(state, &twin);
  }
}

// An id never seen reads as 0, just like one whose last value was 0.
int vuid_get_value(Vuid_state state, uint16_t id) {
  const vuid_seg* segment = vuid_find_seg(state, id);
  if (segment == nullptr) return 0;
  const auto offset = uint8_t(id);
  return segment->ints.contains(offset) ? vuid_find_value(segment, offset)->value : segment->booleans.contains(offset);
}

Vuid_state vuid_copy_state(Vuid_state state) {
  Vuid_state copy = nullptr;
  vuid_seg** end = &copy;
  for (const vuid_seg& segment : chain<&vuid_seg::next>(state)) {
    if (!vuid_copy_seg(segment, end)) {
      // Whatever was made of the failed segment is already linked through `end`, so this frees it
      // with the finished ones.
      vuid_destroy_state(copy);
      return nullptr;
    }
    end = &(*end)->next;
  }
  return copy;
}

void vuid_destroy_state(Vuid_state state) {
  for (vuid_seg& segment : chain_removable<&vuid_seg::next>(state)) vuid_destroy_seg(&segment);
}
