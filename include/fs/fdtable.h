// A process's descriptor table.
//
// fi_lock guards allocation and growth and comes before any slot's uf_lock. Using a descriptor takes only the slot's
// lock, which is why an outgrown array stays allocated until the process exits.
#pragma once

#include <kplt/mutex.h>
#include <os/sync/condvar.h>
#include <os/types.h>

struct file;
struct _kthread;

// A thread that has a descriptor in its poll cache.
struct fpollinfo {
  _kthread* fp_thread;
  fpollinfo* fp_next;
};
using fpollinfo_t = fpollinfo;

// Free (not busy), reserved (busy, no file) or open.
struct uf_entry {
  kmutex_t uf_lock;
  file* uf_file;
  fpollinfo_t* uf_fpollinfo;
  int uf_refcnt;    // getf calls not yet released
  int uf_alloc;     // allocated descriptors under this node of the allocation tree
  int16_t uf_flag;  // FD_CLOEXEC
  int16_t uf_busy;
  kcondvar_t uf_wanted_cv;   // a reservation was settled, or the table replaced
  kcondvar_t uf_closing_cv;  // uf_refcnt reached 0, or the table was replaced
};
using uf_entry_t = uf_entry;

struct uf_rlist {
  uf_rlist* ur_next;
  uf_entry_t* ur_list;
  int ur_nfiles;
};
using uf_rlist_t = uf_rlist;

struct uf_info {
  kmutex_t fi_lock;
  volatile int fi_nfiles;  // 0 or 2^k - 1
  uf_entry_t* volatile fi_list;
  uf_rlist_t* fi_rlist;  // outgrown arrays
};
using uf_info_t = uf_info;

extern "C" {
// The allocation tree; the caller holds fi_lock. fd_find gives the lowest free descriptor from `lowest` on, or -1.
int fd_find(uf_info_t* table, int lowest);
void fd_reserve(uf_info_t* table, int fd, int increment);

// Makes `highest` a slot of the current process's table; false when no table can be that large.
bool flist_grow(int highest);

// For fork, while the parent's other threads are held. flist_fork copies the slots and leaves the files' counts to
// fcnt_add. A fork that fails afterwards calls fcnt_add(child, -1) and flist_free(child).
void flist_fork(uf_info_t* parent, uf_info_t* child);
void fcnt_add(uf_info_t* table, int increment);
void flist_free(uf_info_t* table);

// For exec and exit, when the process has one thread left.
void close_exec(uf_info_t* table);
void closeall(uf_info_t* table);

void addfpollinfo(int fd);
void delfpollinfo(int fd);
}
