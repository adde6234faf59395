// Copies that survive a fault. The core reaches the `default_` ones through a thread's `t_copyops`.
// A user address that is misaligned for its word, or at or above USERLIMIT, counts as a fault.
#pragma once

#include <kplt/layout.h>
#include <kplt/sync_types.h>

extern "C" {

// 0, or -1 on a fault.
int default_copyin(const void* user, void* kernel, size_t size);
int default_copyout(const void* kernel, void* user, size_t size);
int default_fuword8(const void* user, uint8_t* value);
int default_fuiword8(const void* user, uint8_t* value);
int default_fuword16(const void* user, uint16_t* value);
int default_fuword32(const void* user, uint32_t* value);
int default_fuiword32(const void* user, uint32_t* value);
int default_fuword64(const void* user, uint64_t* value);
int default_suword8(void* user, uint8_t value);
int default_suiword8(void* user, uint8_t value);
int default_suword16(void* user, uint16_t value);
int default_suword32(void* user, uint32_t value);
int default_suiword32(void* user, uint32_t value);
int default_suword64(void* user, uint64_t value);

// 0, or an error number: EFAULT, or what the file system said of the page.
int default_xcopyin(const void* user, void* kernel, size_t size);
int default_xcopyout(const void* kernel, void* user, size_t size);
// The copy under them, a leaf that may fault, with the same results. It checks nothing: a caller that gives it a user
// address has found is_user_range() true of a range that holds the whole copy.
int guarded_copy(void* to, const void* from, size_t size);
// The same for whole doublewords: `size` a multiple of 8, at most GUARDED_DOUBLEWORDS_MAX, both addresses on
// doublewords. It moves them with no tests and no loop.
int guarded_copy_doublewords(void* to, const void* from, size_t size);
int xcopyin_little(const void* user, void* kernel, size_t size);  // one value of up to 16 bytes, in reverse order
int xcopyout_little(const void* kernel, void* user, size_t size);
int kcopy(const void* from, void* to, size_t size);  // both in the kernel
int kzero(void* kernel, size_t size);
int uzero(void* user, size_t size);

// 0, EFAULT or ENAMETOOLONG. `*length`, when asked for, is the bytes copied, the terminator included.
int default_copyinstr(const char* user, char* kernel, size_t size, size_t* length);
int default_copyoutstr(const char* kernel, char* user, size_t size, size_t* length);
int copystr(const char* from, char* to, size_t size, size_t* length);  // both in the kernel

// The string copy under them, a leaf that may fault: 0 after a terminator, -1 if `size` bytes hold none, or an error
// number after a fault. `*copied` is stored only when the copy ends at a terminator or at `size`.
int guarded_copy_string(char* to, const char* from, size_t size, size_t* copied);

// Returns false. Until no_fault, a fault that cannot be resolved makes it return again with true, and the error number
// in `t_lofault`. Locals changed in between must be volatile, and no destructor runs.
[[gnu::returns_twice]] bool on_fault(label_t* label);
void no_fault();

// For use under on_fault. They too treat a kernel or misaligned address as a fault.
void fuword8_noerr(const void* user, uint8_t* value);
void fuword16_noerr(const void* user, uint16_t* value);
void fuword32_noerr(const void* user, uint32_t* value);
void fuword64_noerr(const void* user, uint64_t* value);
void suword8_noerr(void* user, uint8_t value);
void suword16_noerr(void* user, uint16_t value);
void suword32_noerr(void* user, uint32_t value);
void suword64_noerr(void* user, uint64_t value);
void copyin_noerr(const void* user, void* kernel, size_t size);
void copyout_noerr(const void* kernel, void* user, size_t size);
bool ulock_try(lock_t* user);
void ulock_clear(lock_t* user);

// Makes instructions just stored in the range visible to every processor.
void sync_icache(caddr_t address, size_t size);

}  // extern "C"

// Protection against bad accesses that are not worth resolving: probing a bus, or reading memory after a panic.
struct on_trap_data {
  label_t ot_jmpbuf;
  on_trap_data* ot_prev;
};
using on_trap_data_t = on_trap_data;

extern "C" {

// Returns false. Until no_trap, any fault, bus error or misaligned access makes it return again with true. They nest.
[[gnu::returns_twice]] bool on_trap(on_trap_data_t* data);
void no_trap();

}  // extern "C"

// The string copies' common body: only `room` of the `size` bytes may be touched, and a string cut short by the room
// is a fault, not a name too long.
[[gnu::always_inline]] inline int copy_string_within(char* to, const char* from, size_t size, size_t room,
                                                     size_t* length) {
  size_t copied = 0;
  const int result = guarded_copy_string(to, from, min(size, room), &copied);
  if (length != nullptr) *length = copied;
  if (result == 0) return 0;
  return result < 0 && room >= size ? ENAMETOOLONG : EFAULT;
}

constexpr size_t GUARDED_DOUBLEWORDS_MAX = 256;

// default_xcopyout of one record whose size the compiler knows, in the caller. A record of whole doublewords, small
// enough for guarded_copy_doublewords, goes by it when both addresses lie on doublewords and the user's range passes
// the same test as default_xcopyout's: the copy is then the one that default_xcopyout would make, with its results,
// less the general copy's tests of length and alignment. Any other goes to default_xcopyout.
template <size_t size>
[[gnu::always_inline]] inline int xcopyout_record(const void* kernel, void* user) {
  if constexpr (size % 8 == 0 && size != 0 && size <= GUARDED_DOUBLEWORDS_MAX) {
    const auto start = reinterpret_cast<uintptr_t>(user);
    const bool on_doublewords = ((reinterpret_cast<uintptr_t>(kernel) | start) & 7) == 0;
    // is_user_range(user, size), for a size that the limit exceeds
    if (!on_doublewords || start > USERLIMIT - size) [[unlikely]]
      return default_xcopyout(kernel, user, size);
    return guarded_copy_doublewords(user, kernel, size);
  } else {
    return default_xcopyout(kernel, user, size);
  }
}

inline size_t user_room(const char* user) { return USERLIMIT - min(reinterpret_cast<uintptr_t>(user), USERLIMIT); }

// default_copyinstr, inline so that the copy-in wrapper's caller calls the leaf copy itself: a look-up's copy of its
// path then takes no register window of its own. For a size that the compiler knows, as a look-up's is: when all `size`
// bytes lie below USERLIMIT, as they do but for a string at the very top of user memory, the room is the whole size,
// and one test of the start stands for working the room out.
[[gnu::always_inline]] inline int copyinstr_by_leaf(const char* user, char* kernel, size_t size, size_t* length) {
  const bool below_limit = size <= USERLIMIT && reinterpret_cast<uintptr_t>(user) <= USERLIMIT - size;
  if (__builtin_constant_p(size) && below_limit) [[likely]]
    return copy_string_within(kernel, user, size, size, length);
  return copy_string_within(kernel, user, size, user_room(user), length);
}
