// Two services for file systems: a kernel address for a piece of a file, and the bookkeeping of one logical transfer
// that is split into several on the device.
#pragma once

#include <fs/buf.h>
#include <kplt/mutex.h>
#include <vm/types.h>

// Part of one of the kernel's windows onto a file, locked in memory until it is released.
struct fbuf {
  caddr_t fb_addr;
  size_t fb_count;
};

enum class fdb_type_t { FDB_PAGEIO = 0, FDB_VADDR = 1 };
using enum fdb_type_t;

enum class FdbFlags : uint32_t {
  none = 0,
  done = 0x4,  // this or the next: the owner will start no more transfers
  error = 0x8,
  async = 0x10,
  sync = 0x20,
  each_transfer = 0x40,  // call back after every transfer, not only after the last
  zero_holes = 0x80,
};
KIVRA_FLAG_SET(FdbFlags);

// A range that has no blocks behind it. The offset is within the buffer.
struct fdb_holes {
  fdb_holes* next_hole;
  u_offset_t off;
  size_t len;
};
using fdb_holes_t = fdb_holes;

struct fdbuffer;
using fdbuffer_t = fdbuffer;
using fdb_iodone_t = void (*)(fdbuffer_t* fdb, void* argument, buf_t* transfer);

struct fdbuffer {
  fdb_type_t fd_type;
  size_t fd_len;
  page* fd_pages;  // one or the other, by type
  caddr_t fd_addr;
  page** fd_shadow;
  proc* fd_procp;
  buf_t* fd_parentbp;     // what the transfers are cloned from
  fdb_holes_t* fd_holes;  // in order of offset
  fdb_iodone_t fd_iofunc;
  void* fd_iargp;

  kmutex_t fd_mutex;  // guards the rest; never held across fd_iofunc
  FdbFlags fd_state;
  size_t fd_iocount;  // bytes of holes and finished transfers,
  size_t fd_resid;    // of which these failed
  int fd_iodispatch;  // transfers under way
  int fd_err;
};

extern "C" {

// The range lies within one window. fbzero makes pages without reading them, so its offset is a page's.
int fbread(vnode* vp, offset_t offset, size_t length, seg_rw access, fbuf** result);
void fbzero(vnode* vp, offset_t offset, size_t length, fbuf** result);

// Each releases it: as it is; written now; written later; written straight to a block of a device.
void fbrelse(fbuf* piece, seg_rw access);
int fbwrite(fbuf* piece);
int fbdwrite(fbuf* piece);
int fbiwrite(fbuf* piece, vnode* device, daddr_t block, int block_size);

void fdb_init();  // at start-up, after kmem_init
fdbuffer_t* fdb_page_create(page* pages, size_t length, FdbFlags flags);
fdbuffer_t* fdb_addr_create(caddr_t address, size_t length, FdbFlags flags, page** shadow, proc* p);
void fdb_free(fdbuffer_t* fdb);

void fdb_set_iofunc(fdbuffer_t* fdb, fdb_iodone_t function, void* argument, FdbFlags flags);
void fdb_add_hole(fdbuffer_t* fdb, u_offset_t offset, size_t length);
fdb_holes_t* fdb_get_holes(fdbuffer_t* fdb);

// One transfer, for the caller to give a device and a block. A synchronous one ends with biowait and fdb_iodone.
buf_t* fdb_iosetup(fdbuffer_t* fdb, u_offset_t offset, size_t length, vnode* vp, BufFlags flags);
int fdb_iodone(buf_t* transfer);
void fdb_ioerrdone(fdbuffer_t* fdb, int error);  // no more transfers will be started

size_t fdb_get_iolen(fdbuffer_t* fdb);
int fdb_get_error(fdbuffer_t* fdb);
}
