// The user-copy routines: each goes to the current thread's vector of operations.
#include <kplt/copy.h>
#include <os/copy.h>
#include <vm/physio.h>

const copyops_t default_copyops = {
    .cp_copyin = default_copyin,
    .cp_xcopyin = default_xcopyin,
    .cp_copyout = default_copyout,
    .cp_xcopyout = default_xcopyout,
    .cp_copyinstr = default_copyinstr,
    .cp_copyoutstr = default_copyoutstr,
    .cp_fuword8 = default_fuword8,
    .cp_fuiword8 = default_fuiword8,
    .cp_fuword16 = default_fuword16,
    .cp_fuword32 = default_fuword32,
    .cp_fuiword32 = default_fuiword32,
    .cp_fuword64 = default_fuword64,
    .cp_suword8 = default_suword8,
    .cp_suiword8 = default_suiword8,
    .cp_suword16 = default_suword16,
    .cp_suword32 = default_suword32,
    .cp_suiword32 = default_suiword32,
    .cp_suword64 = default_suword64,
    .cp_physio = default_physio,
};

namespace {

const copyops_t* ops() { return get_copyops(curthread); }

}  // namespace

int copyin(const void* user, void* kernel, size_t len) { return ops()->cp_copyin(user, kernel, len); }
int xcopyin(const void* user, void* kernel, size_t len) { return ops()->cp_xcopyin(user, kernel, len); }
int copyout(const void* kernel, void* user, size_t len) { return ops()->cp_copyout(kernel, user, len); }
int xcopyout(const void* kernel, void* user, size_t len) { return ops()->cp_xcopyout(kernel, user, len); }

int copyinstr(const char* user, char* kernel, size_t max, size_t* copied) {
  return ops()->cp_copyinstr(user, kernel, max, copied);
}

int copyoutstr(const char* kernel, char* user, size_t max, size_t* copied) {
  return ops()->cp_copyoutstr(kernel, user, max, copied);
}

int fuword8(const void* user, uint8_t* value) { return ops()->cp_fuword8(user, value); }
int fuiword8(const void* user, uint8_t* value) { return ops()->cp_fuiword8(user, value); }
int fuword16(const void* user, uint16_t* value) { return ops()->cp_fuword16(user, value); }
int fuword32(const void* user, uint32_t* value) { return ops()->cp_fuword32(user, value); }
int fuiword32(const void* user, uint32_t* value) { return ops()->cp_fuiword32(user, value); }
int fuword64(const void* user, uint64_t* value) { return ops()->cp_fuword64(user, value); }

int fulword(const void* user, unsigned long* value) {
  uint32_t word;
  const int result = fuword32(user, &word);
  if (result == 0) *value = word;
  return result;
}

int subyte(void* user, unsigned value) { return suword8(user, uint8_t(value)); }
int suword8(void* user, uint8_t value) { return ops()->cp_suword8(user, value); }
int suiword8(void* user, uint8_t value) { return ops()->cp_suiword8(user, value); }
int suword16(void* user, uint16_t value) { return ops()->cp_suword16(user, value); }
int suword32(void* user, uint32_t value) { return ops()->cp_suword32(user, value); }
int sulword(void* user, unsigned long value) { return suword32(user, value); }
int suiword32(void* user, uint32_t value) { return ops()->cp_suiword32(user, value); }
int suword64(void* user, uint64_t value) { return ops()->cp_suword64(user, value); }

int physio(int (*strategy)(buf*), buf* bp, dev_t dev, BufFlags rw, void (*mincnt)(buf*), uio* uiop) {
  return ops()->cp_physio(strategy, bp, dev, rw, mincnt, uiop);
}
