// The kernel's only way into user memory.
//
// Every copy goes through the current thread's vector of operations, so that watchpoints can intercept the copies of
// one process without the callers knowing. The vector is read without a lock: it is changed only for a thread that is
// not copying. Prefer the typed UserPtr<T> to these.
//
// copyin, copyout and the word routines return 0, or -1 for a bad address. The x and str forms return an error number.
#pragma once

#include <kplt/copy.h>
#include <os/thread/thread.h>
#include <os/types.h>

struct buf;
struct uio;
enum class BufFlags : uint32_t;

extern "C" {

struct copyops {
  int (*cp_copyin)(const void* user, void* kernel, size_t len);
  int (*cp_xcopyin)(const void* user, void* kernel, size_t len);
  int (*cp_copyout)(const void* kernel, void* user, size_t len);
  int (*cp_xcopyout)(const void* kernel, void* user, size_t len);
  int (*cp_copyinstr)(const char* user, char* kernel, size_t max, size_t* copied);
  int (*cp_copyoutstr)(const char* kernel, char* user, size_t max, size_t* copied);
  int (*cp_fuword8)(const void* user, uint8_t* value);
  int (*cp_fuiword8)(const void* user, uint8_t* value);
  int (*cp_fuword16)(const void* user, uint16_t* value);
  int (*cp_fuword32)(const void* user, uint32_t* value);
  int (*cp_fuiword32)(const void* user, uint32_t* value);
  int (*cp_fuword64)(const void* user, uint64_t* value);
  int (*cp_suword8)(void* user, uint8_t value);
  int (*cp_suiword8)(void* user, uint8_t value);
  int (*cp_suword16)(void* user, uint16_t value);
  int (*cp_suword32)(void* user, uint32_t value);
  int (*cp_suiword32)(void* user, uint32_t value);
  int (*cp_suword64)(void* user, uint64_t value);
  int (*cp_physio)(int (*strategy)(buf*), buf* bp, dev_t dev, BufFlags rw, void (*mincnt)(buf*), uio* uiop);
};
using copyops_t = copyops;

extern const copyops_t default_copyops;

inline void install_copyops(kthread_t* t, const copyops_t* ops) { t->t_copyops = ops; }
inline void remove_copyops(kthread_t* t) { t->t_copyops = &default_copyops; }
inline const copyops_t* get_copyops(const kthread_t* t) { return t->t_copyops; }

// The wrappers are inline, so that a copy costs its caller no register window of its own: GCC makes no jump of an
// indirect call.
inline const copyops_t* current_copyops() { return get_copyops(curthread); }

// A block copy through the thread's vector. A thread with the default vector goes straight to the error-number form
// of the platform copy, which takes no window of its own either, and `as_error_number` says whether the caller wants
// that number or 0 and -1; any other vector is called through its slot, as it must be.
extern "C++" {
template <typename From, typename To>
[[gnu::always_inline]] inline int copy_by_vector(From from, To to, size_t len, int (*default_copy)(From, To, size_t),
                                                 int (*copyops_t::*slot)(From, To, size_t), bool as_error_number) {
  const copyops_t* ops = current_copyops();
  if (ops != &default_copyops) return (ops->*slot)(from, to, len);
  const int error = default_copy(from, to, len);
  return as_error_number || error == 0 ? error : -1;
}
}  // extern "C++"
inline int copyin(const void* user, void* kernel, size_t len) {
  return copy_by_vector(user, kernel, len, default_xcopyin, &copyops_t::cp_copyin, false);
}
inline int xcopyin(const void* user, void* kernel, size_t len) {
  return copy_by_vector(user, kernel, len, default_xcopyin, &copyops_t::cp_xcopyin, true);
}
inline int copyout(const void* kernel, void* user, size_t len) {
  return copy_by_vector(kernel, user, len, default_xcopyout, &copyops_t::cp_copyout, false);
}
inline int xcopyout(const void* kernel, void* user, size_t len) {
  return copy_by_vector(kernel, user, len, default_xcopyout, &copyops_t::cp_xcopyout, true);
}
// copyout of one record of `size` bytes, with the same results: a thread with the default vector copies by
// xcopyout_record, in the caller.
extern "C++" template <size_t size>
[[gnu::always_inline]] inline int copyout_record(const void* kernel, void* user) {
  const copyops_t* ops = current_copyops();
  if (ops != &default_copyops) return ops->cp_copyout(kernel, user, size);
  return xcopyout_record<size>(kernel, user) == 0 ? 0 : -1;
}

// `copied`, which may be null, counts the terminating NUL. ENAMETOOLONG if `max` bytes hold none.
// A thread with the default vector copies by the leaf string copy, as default_copyinstr would.
inline int copyinstr(const char* user, char* kernel, size_t max, size_t* copied) {
  const copyops_t* ops = current_copyops();
  if (ops != &default_copyops) return ops->cp_copyinstr(user, kernel, max, copied);
  return copyinstr_by_leaf(user, kernel, max, copied);
}
inline int copyoutstr(const char* kernel, char* user, size_t max, size_t* copied) {
  return current_copyops()->cp_copyoutstr(kernel, user, max, copied);
}

// Fetch and store one aligned item; the `i` forms address instructions.
inline int fuword8(const void* user, uint8_t* value) { return current_copyops()->cp_fuword8(user, value); }
inline int fuiword8(const void* user, uint8_t* value) { return current_copyops()->cp_fuiword8(user, value); }
inline int fuword16(const void* user, uint16_t* value) { return current_copyops()->cp_fuword16(user, value); }
inline int fuword32(const void* user, uint32_t* value) { return current_copyops()->cp_fuword32(user, value); }
inline int fuiword32(const void* user, uint32_t* value) { return current_copyops()->cp_fuiword32(user, value); }
inline int fuword64(const void* user, uint64_t* value) { return current_copyops()->cp_fuword64(user, value); }
inline int fulword(const void* user, unsigned long* value) {
  uint32_t word;
  const int result = fuword32(user, &word);
  if (result == 0) *value = word;
  return result;
}
inline int suword8(void* user, uint8_t value) { return current_copyops()->cp_suword8(user, value); }
inline int subyte(void* user, unsigned value) { return suword8(user, uint8_t(value)); }
inline int suiword8(void* user, uint8_t value) { return current_copyops()->cp_suiword8(user, value); }
inline int suword16(void* user, uint16_t value) { return current_copyops()->cp_suword16(user, value); }
inline int suword32(void* user, uint32_t value) { return current_copyops()->cp_suword32(user, value); }
inline int sulword(void* user, unsigned long value) { return suword32(user, value); }
inline int suiword32(void* user, uint32_t value) { return current_copyops()->cp_suiword32(user, value); }
inline int suword64(void* user, uint64_t value) { return current_copyops()->cp_suword64(user, value); }

// Raw I/O between a device and the memory that `uiop` describes (see <vm/physio.h>). `bp` may be null.
inline int physio(int (*strategy)(buf*), buf* bp, dev_t dev, BufFlags rw, void (*mincnt)(buf*), uio* uiop) {
  return current_copyops()->cp_physio(strategy, bp, dev, rw, mincnt, uiop);
}
}
