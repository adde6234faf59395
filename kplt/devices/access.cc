// Access handles, the accesses made through them, and accesses that survive a bus error.
#include <kplt/copy.h>
#include <kplt/devices.h>

// Reads and writes device registers through handles that carry the device's byte order. The
// ddi_get and ddi_put families, made for four widths by one macro, rest on get and put, which do
// one volatile access and swap bytes where needed. Peeks and pokes use no handle and swap nothing;
// they go through careful_copy, which turns a bus error into DEV_FAILED. The fault flag is only
// kept and reported: the accesses do not look at it.
struct ddi_acc_impl {
  ddi_acc_hdl_t common;
  bool faulted;  // a nexus has declared the path to the device broken
};

namespace {

ddi_callback* handle_retries;

// The processor is big-endian, so only little-endian devices need a swap: register bytes 34 12
// load as 0x3412 and become 0x1234. A single byte passes through unchanged.
template <typename T>
T in_device_order(ddi_acc_handle_t handle, T value) {
  if (handle->common.ah_acc.devacc_attr_endian_flags != DeviceByteOrder::little) return value;
  if constexpr (sizeof(T) == 2) return ddi_swap16(value);
  if constexpr (sizeof(T) == 4) return ddi_swap32(value);
  if constexpr (sizeof(T) == 8) return ddi_swap64(value);
  return value;
}

// A device may act on memory as soon as a register is touched, so no other access is moved across these.
template <typename T>
T get(ddi_acc_handle_t handle, const T* addr) {
  compiler_barrier();
  const T value = *static_cast<const volatile T*>(addr);
  compiler_barrier();
  return in_device_order(handle, value);
}

template <typename T>
void put(ddi_acc_handle_t handle, T* addr, T value) {
  compiler_barrier();
  *static_cast<volatile T*>(addr) = in_device_order(handle, value);
  compiler_barrier();
}

template <typename T>
void copy_one(const void* from, void* to) {
  *static_cast<volatile T*>(to) = *static_cast<const volatile T*>(from);
}

[[gnu::noinline]] void copy_unit(size_t size, const void* from, void* to) {
  switch (size) {
    case 1: return copy_one<uint8_t>(from, to);
    case 2: return copy_one<uint16_t>(from, to);
    case 4: return copy_one<uint32_t>(from, to);
    // Only 8 can arrive here, since careful_copy refuses sizes other than 1, 2, 4 and 8.
    default: return copy_one<uint64_t>(from, to);
  }
}

int careful_copy(size_t size, const void* from, void* to) {
  if (size != 1 && size != 2 && size != 4 && size != 8) return DEV_FAILED;
  // The processor traps on a misaligned access, so one is refused here before it is tried.
  if (!is_aligned(from, size) || !is_aligned(to, size)) return DEV_FAILED;
  on_trap_data_t protection;
  // Like setjmp, on_trap can return twice: first with zero, and again with a non-zero value if the
  // copy faults. Both ways out must call no_trap, because the protection lives in this stack
  // frame.
  if (on_trap(&protection)) {
    no_trap();
    return DEV_FAILED;
  }
  copy_unit(size, from, to);
  no_trap();
  return DEV_OK;
}

}  // namespace

ddi_acc_handle_t impl_acc_hdl_alloc(ResourceCallback* wait, void* arg) {
  auto* handle = kmem_new<ddi_acc_impl>(wait == DMA_SLEEP ? AllocFlags::sleep : AllocFlags::no_sleep);
  // Only a caller that passed a function of its own is registered. It still gets null now and has
  // to try again when it is called back.
  if (handle == nullptr && wait != DMA_NO_WAIT) ddi_set_callback(wait, arg, &handle_retries);
  return handle;
}

ddi_acc_hdl_t* impl_acc_hdl_get(ddi_acc_handle_t handle) { return &handle->common; }

void impl_acc_hdl_free(ddi_acc_handle_t handle) {
  // Freed before the callbacks run, so that a waiting caller can find this memory.
  kmem_delete(handle);
  // Without a lock: a caller that registers just after this look waits for the next free.
  if (read_once(handle_retries) != nullptr) ddi_run_callback(&handle_retries);
}

void i_ddi_acc_set_fault(ddi_acc_handle_t handle) { handle->faulted = true; }
void i_ddi_acc_clr_fault(ddi_acc_handle_t handle) { handle->faulted = false; }
int ddi_check_acc_handle(ddi_acc_handle_t handle) { return handle->faulted ? DEV_FAILED : DEV_OK; }

// clang-format off
#define ACCESSORS(suffix, T) \
  T ddi_get##suffix(ddi_acc_handle_t handle, const T* addr) { return get(handle, addr); } \
  void ddi_put##suffix(ddi_acc_handle_t handle, T* addr, T value) { put(handle, addr, value); } \
  void ddi_rep_get##suffix(ddi_acc_handle_t handle, T* to, const T* device, size_t count, bool advance) { \
    for (size_t i = 0; i < count; i++) to[i] = get(handle, advance ? device + i : device); \
  } \
  void ddi_rep_put##suffix(ddi_acc_handle_t handle, const T* from, T* device, size_t count, bool advance) { \
    for (size_t i = 0; i < count; i++) put(handle, advance ? device + i : device, from[i]); \
  }
// clang-format on

ACCESSORS(b, uint8_t)
ACCESSORS(w, uint16_t)
ACCESSORS(l, uint32_t)
ACCESSORS(ll, uint64_t)

int i_ddi_peek(dev_info_t*, size_t size, const void* addr, void* value) {
  uint64_t unit;
  const int result = careful_copy(size, addr, &unit);
  // The value goes through an aligned local, so the caller's buffer may have any alignment, and it
  // is left alone on failure. With a null value the call only tests whether the address answers.
  if (result == DEV_OK && value != nullptr) memcpy(value, &unit, size);
  return result;
}

int i_ddi_poke(dev_info_t*, size_t size, void* addr, const void* value) {
  uint64_t unit;
  // The limit protects the local from an oversized request: with size 16, eight bytes are copied
  // here and careful_copy then refuses without touching the device.
  memcpy(&unit, value, min(size, sizeof unit));
  return careful_copy(size, &unit, addr);
}
