// The kernel's only way into user memory.
//
// Every copy goes through the current thread's vector of operations, so that watchpoints can intercept the copies of
// one process without the callers knowing. The vector is read without a lock: it is changed only for a thread that is
// not copying. Prefer the typed UserPtr<T> to these.
//
// copyin, copyout and the word routines return 0, or -1 for a bad address. The x and str forms return an error number.
#pragma once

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

int copyin(const void* user, void* kernel, size_t len);
int xcopyin(const void* user, void* kernel, size_t len);
int copyout(const void* kernel, void* user, size_t len);
int xcopyout(const void* kernel, void* user, size_t len);

// `copied`, which may be null, counts the terminating NUL. ENAMETOOLONG if `max` bytes hold none.
int copyinstr(const char* user, char* kernel, size_t max, size_t* copied);
int copyoutstr(const char* kernel, char* user, size_t max, size_t* copied);

// Fetch and store one aligned item; the `i` forms address instructions.
int fuword8(const void* user, uint8_t* value);
int fuiword8(const void* user, uint8_t* value);
int fuword16(const void* user, uint16_t* value);
int fuword32(const void* user, uint32_t* value);
int fulword(const void* user, unsigned long* value);
int fuiword32(const void* user, uint32_t* value);
int fuword64(const void* user, uint64_t* value);
int subyte(void* user, unsigned value);
int suword8(void* user, uint8_t value);
int suiword8(void* user, uint8_t value);
int suword16(void* user, uint16_t value);
int suword32(void* user, uint32_t value);
int sulword(void* user, unsigned long value);
int suiword32(void* user, uint32_t value);
int suword64(void* user, uint64_t value);

// Raw I/O between a device and the memory that `uiop` describes (see <vm/physio.h>). `bp` may be null.
int physio(int (*strategy)(buf*), buf* bp, dev_t dev, BufFlags rw, void (*mincnt)(buf*), uio* uiop);
}
