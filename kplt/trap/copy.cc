// Copies to and from user memory. The kernel shares every address space, so each checks its range before it starts.
#include <kplt/copy.h>
#include <kplt/switch.h>

#include "internal.h"

namespace {

// Folds every error number into the -1 that the fuword, suword and copyin families return. The
// xcopy functions skip this step and keep the number.
int failed_if(int error) { return error == 0 ? 0 : -1; }

// `user` is whichever of `to` and `from` lies in user memory, and the only one checked. The
// address must be aligned to the word's own size: a 32-bit fetch at 0x1002 returns -1 without
// touching memory.
template <typename Word>
int move_word(void* to, const void* from, const void* user) {
  if (!is_aligned(user, sizeof(Word)) || !is_user_range(user, sizeof(Word))) return -1;
  if constexpr (sizeof(Word) == 1) return failed_if(guarded_move8(to, from));
  if constexpr (sizeof(Word) == 2) return failed_if(guarded_move16(to, from));
  if constexpr (sizeof(Word) == 4) return failed_if(guarded_move32(to, from));
  if constexpr (sizeof(Word) == 8) return failed_if(guarded_move64(to, from));
}

template <typename Word>
int fetch(const void* user, Word* value) {
  return move_word<Word>(value, user, user);
}

template <typename Word>
int store(void* user, Word value) {
  return move_word<Word>(user, &value, user);
}

// The processor may already have fetched the old instruction, so a store into code is followed by
// a flush. A failed store needs none.
template <typename Word>
int store_instruction(void* user, Word value) {
  const int result = store(user, value);
  if (result == 0) sync_icache(static_cast<caddr_t>(user), sizeof value);
  return result;
}

// Turns a failure into the return from the caller's on_fault.
void must(int result) {
  if (result == 0) return;
  // The caller must have set `t_onfault` beforehand, as there is no other way to report the
  // failure.
  VERIFY(curthread->t_onfault != nullptr);
  // fetch() and store() bring -1, which becomes EFAULT; the xcopy functions bring a positive error
  // number, which is kept.
  curthread->t_lofault = result > 0 ? result : EFAULT;
  longjmp(curthread->t_onfault);
}

}  // namespace

// An empty copy is not refused for its address, whatever that is. The result is 0 or an error
// number, never folded to -1 here.
int default_xcopyin(const void* user, void* kernel, size_t size) {
  return is_user_range(user, size) || size == 0 ? guarded_copy(kernel, user, size) : EFAULT;
}

int default_xcopyout(const void* kernel, void* user, size_t size) {
  return is_user_range(user, size) || size == 0 ? guarded_copy(user, kernel, size) : EFAULT;
}

int default_copyin(const void* user, void* kernel, size_t size) {
  return failed_if(default_xcopyin(user, kernel, size));
}
int default_copyout(const void* kernel, void* user, size_t size) {
  return failed_if(default_xcopyout(kernel, user, size));
}

// Kernel addresses on both sides, so no range check; a fault still comes back as the result. Note
// the order: guarded_copy() takes the destination first.
int kcopy(const void* from, void* to, size_t size) { return guarded_copy(to, from, size); }
int kzero(void* kernel, size_t size) { return guarded_zero(kernel, size); }
int uzero(void* user, size_t size) { return is_user_range(user, size) ? guarded_zero(user, size) : EFAULT; }

int default_copyinstr(const char* user, char* kernel, size_t size, size_t* length) {
  return copyinstr_by_leaf(user, kernel, size, length);
}

// The string's length is not known beforehand, so instead of a range check the copy is bounded by
// the user memory left from `user` on.
int default_copyoutstr(const char* kernel, char* user, size_t size, size_t* length) {
  return copy_string_within(user, kernel, size, user_room(user), length);
}

// The buffer's size is given as the room too, since kernel memory sets no further limit.
int copystr(const char* from, char* to, size_t size, size_t* length) {
  return copy_string_within(to, from, size, size, length);
}

int default_fuword8(const void* user, uint8_t* value) { return fetch(user, value); }
int default_fuiword8(const void* user, uint8_t* value) { return fetch(user, value); }
int default_fuword16(const void* user, uint16_t* value) { return fetch(user, value); }
int default_fuword32(const void* user, uint32_t* value) { return fetch(user, value); }
int default_fuiword32(const void* user, uint32_t* value) { return fetch(user, value); }
int default_fuword64(const void* user, uint64_t* value) { return fetch(user, value); }
int default_suword8(void* user, uint8_t value) { return store(user, value); }
int default_suiword8(void* user, uint8_t value) { return store_instruction(user, value); }
int default_suword16(void* user, uint16_t value) { return store(user, value); }
int default_suword32(void* user, uint32_t value) { return store(user, value); }
int default_suiword32(void* user, uint32_t value) { return store_instruction(user, value); }
int default_suword64(void* user, uint64_t value) { return store(user, value); }

// Ends what the caller's on_fault began. If it were forgotten, a later failure in must() would
// jump to a frame that may be gone.
void no_fault() { curthread->t_onfault = nullptr; }

// These return nothing: on failure must() leaves by longjmp, and the code after the call does not
// run.
void fuword8_noerr(const void* user, uint8_t* value) { must(fetch(user, value)); }
void fuword16_noerr(const void* user, uint16_t* value) { must(fetch(user, value)); }
void fuword32_noerr(const void* user, uint32_t* value) { must(fetch(user, value)); }
void fuword64_noerr(const void* user, uint64_t* value) { must(fetch(user, value)); }
void suword8_noerr(void* user, uint8_t value) { must(store(user, value)); }
void suword16_noerr(void* user, uint16_t value) { must(store(user, value)); }
void suword32_noerr(void* user, uint32_t value) { must(store(user, value)); }
void suword64_noerr(void* user, uint64_t value) { must(store(user, value)); }
// Goes through xcopyin, not copyin, so that the real error number reaches `t_lofault`.
void copyin_noerr(const void* user, void* kernel, size_t size) { must(default_xcopyin(user, kernel, size)); }
void copyout_noerr(const void* kernel, void* user, size_t size) { must(default_xcopyout(kernel, user, size)); }

bool ulock_try(lock_t* user) {
  lock_t was;
  // On failure must() does not return, so `was` is read only once the move has filled it. Zero
  // means the lock was free and is now the caller's.
  must(is_user_range(user, sizeof *user) ? guarded_move_lock(&was, user) : EFAULT);
  return was == 0;
}

void ulock_clear(lock_t* user) { suword8_noerr(user, 0); }

// The instruction caches snoop stores, so only this processor's pipeline can hold anything stale, and one flush of any
// address empties it.
void sync_icache(caddr_t, size_t) { asm volatile("flush %%g7; nop; nop; nop; nop; nop" ::: "memory"); }
