// Trace probes. A probe is a descriptor whose functions are null until a tracing module fills them in; until then
// firing it costs one test.
#pragma once

#include <kplt/spin.h>
#include <os/types.h>

struct _kthread;
struct cpu;
struct modlinkage;
struct tnf_probe_control;

// A block of the trace buffer, as far as the kernel needs to know it.
struct tnf_block_header {
  lock_t A_lock;
  lock_t B_lock;
};

// A thread's trace state (`t_tnf_tpdp`).
struct tnf_ops {
  uint8_t mode;
  lock_t busy;
  struct {
    tnf_block_header* blocks[2];  // both locked by this thread
  } wcb;
  void* schedule;
};

struct tnf_probe_setup {
  tnf_ops* tpd_p;
  void* buffer_p;
  tnf_probe_control* probe_p;
};

// What a slot of a record holds. Every slot is one word; that of `symbols` points at a null-terminated array of return
// addresses, which lasts until the record is committed.
enum class TnfSlot : uint8_t { end, opaque, number, thread, pid, processor, symbol, symbols, microstate, size, device };

struct tnf_probe_control {
  const void* version;
  tnf_probe_control* next;
  void* (*test_func)(void*, tnf_probe_control*, tnf_probe_setup*);
  void* (*alloc_func)(tnf_ops* ops, tnf_probe_control* probe, tnf_probe_setup* setup);  // room for the slots, or null
  void (*probe_func)(tnf_probe_setup* setup);
  void (*commit_func)(tnf_probe_setup* setup);
  uint32_t index;
  const char* attrs;
  const TnfSlot* slot_types;
  size_t tnf_event_size;
};

extern "C" {

extern const int __tnf_probe_version_1;
extern void* tnf_buf;                               // the tracing module's buffer, or null
extern tnf_probe_control* const tnf_thread_probes;  // the probes of the hooks below, chained by `next`

void tnf_probe_record(tnf_probe_control* probe, const uintptr_t* slots);

void tnf_thread_create(_kthread* t);
void tnf_thread_exit();
void tnf_thread_free(_kthread* t);
void tnf_thread_queue(_kthread* t, struct cpu* cp, pri_t pri);
void tnf_thread_switch(_kthread* next);
int tnf_mod_load();
int tnf_mod_unload(modlinkage* linkage);

}  // extern "C"

// The dispatcher calls its two hooks only while this holds.
inline bool tnf_tracing() { return tnf_buf != nullptr; }

template <TnfSlot... Slots>
inline constexpr TnfSlot tnf_slot_types[] = {Slots..., TnfSlot::end};

template <TnfSlot... Slots>
constexpr tnf_probe_control tnf_probe(const char* attrs, tnf_probe_control* next) {
  tnf_probe_control probe{};
  probe.version = &__tnf_probe_version_1;
  probe.next = next;
  probe.attrs = attrs;
  probe.slot_types = tnf_slot_types<Slots...>;
  probe.tnf_event_size = sizeof...(Slots) * sizeof(uintptr_t);
  return probe;
}

// The `attrs` of a probe; each name in `slots` is followed by a blank.
#define TNF_TEXT(x) #x
#define TNF_LINE(line) TNF_TEXT(line)
#define TNF_ATTRS(name, slots, keys) \
  "name " name ";slots " slots ";keys " keys ";file " __FILE__ ";line " TNF_LINE(__LINE__) ";"

template <typename T>
uintptr_t tnf_word(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uintptr_t>(value);
  }
}

template <typename... Values>
void tnf_fire(tnf_probe_control& probe, Values... values) {
  if (probe.alloc_func == nullptr) [[likely]]
    return;
  const uintptr_t slots[] = {tnf_word(values)..., 0};
  tnf_probe_record(&probe, slots);
}
