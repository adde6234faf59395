// Memory that a driver shares with processes: kernel memory made for the purpose, or a process's own, locked.
#pragma once

#include <fs/buf.h>
#include <kplt/mutex.h>
#include <vm/types.h>

struct ddi_umem_cookie;
using ddi_umem_cookie_t = ddi_umem_cookie*;

enum class UmemKind : uint32_t {
  pageable = 0x100,
  resident = 0x200,
  user = 0x400,
  trash = 0x800,  // every page of it is the one page that all such cookies share
};

enum class UmemAlloc : uint32_t { none = 0, no_sleep = 0x1, pageable = 0x2, trash = 0x4 };
KIVRA_FLAG_SET(UmemAlloc);

enum class UmemLock : uint32_t { none = 0, read = 0x1, write = 0x2, long_term = 0x4 };
KIVRA_FLAG_SET(UmemLock);

constexpr int UMEM_CALLBACK_VERSION = 1;

struct umem_callback_ops {
  int cbo_umem_callback_version = UMEM_CALLBACK_VERSION;
  // The process wants the memory back: the driver must call ddi_umem_unlock, now or soon.
  void (*cbo_umem_lock_cleanup)(ddi_umem_cookie_t cookie) = nullptr;
};

struct ddi_umem_cookie {
  size_t size;
  caddr_t cvaddr;  // in the kernel, or for UmemKind::user in `asp`
  UmemKind type;

  kmutex_t lock;   // guards `locked`
  pgcnt_t locked;  // pages of mappings that need this pageable memory resident

  page** pparray;  // may be null
  proc* procp;
  as* asp;
  seg_rw s_flags;
  umem_callback_ops callbacks;
  uint32_t cook_refcnt;  // 2 while a clean-up routine is registered; atomic
  bool given_back;       // by the driver, though its pages may not be unlocked yet
  ddi_umem_cookie* unl_forw;
};

extern "C" {

// Zeroed, whole pages. Null on failure, and for UmemAlloc::trash; then *cookie tells the two apart.
void* ddi_umem_alloc(size_t size, UmemAlloc flags, ddi_umem_cookie_t* cookie);
void ddi_umem_free(ddi_umem_cookie_t cookie);

// Lock whole pages of the current process, or of any. A long-term lock needs a clean-up routine, and is refused
// (EFAULT) on memory that a file or a device may want back.
int ddi_umem_lock(caddr_t addr, size_t len, UmemLock flags, ddi_umem_cookie_t* cookie);
int umem_lockmemory(caddr_t addr, size_t len, UmemLock flags, ddi_umem_cookie_t* cookie, const umem_callback_ops* ops,
                    proc* p);
// Leaves the work to a thread, so it never waits for the address space.
void ddi_umem_unlock(ddi_umem_cookie_t cookie);

// A request for part of a cookie's user or resident memory, for freerbuf; or null. `direction` is read or write.
buf_t* ddi_umem_iosetup(ddi_umem_cookie_t cookie, off_t offset, size_t len, BufFlags direction, dev_t dev,
                        daddr_t block, int (*done)(buf_t*), AllocFlags sleep);

}  // extern "C"
