// Watchpoints. A debugger, through the process file system, names ranges of a process's memory; the pages that hold
// them lose their protections so that every access faults. This is the kernel's side: telling whether an access hit a
// watched area, opening a page just long enough to complete one, and reporting the hit.
//
// The areas are guarded by p_lock, the pages by the address space's lock. While a page is open, the other LWPs of the
// process are held.
#pragma once

#include <abi/signal.h>
#include <os/copy.h>
#include <vm/types.h>

enum class WatchFlags : uint32_t {
  none = 0,
  exec = 0x1,
  write = 0x2,
  read = 0x4,
  trap_after = 0x8,  // report when the access is done, not before it
};
KIVRA_FLAG_SET(WatchFlags);

enum class WatchPageFlags : uint16_t {
  none = 0,
  open = 0x1,   // watching is suspended
  stale = 0x2,  // wp_prot has changed and is yet to be applied
};
KIVRA_FLAG_SET(WatchPageFlags);

// The si_code of a watchpoint's SIGTRAP.
constexpr int WATCH_NO_HIT = 0;
constexpr int WATCH_READ_HIT = 3;
constexpr int WATCH_WRITE_HIT = 4;
constexpr int WATCH_EXEC_HIT = 5;
constexpr int WATCH_FAULT = 12;  // its number among the faults that a debugger can trace

extern "C" {

// Both lists are rings in address order.
struct watched_area {
  watched_area* wa_forw;
  watched_area* wa_back;
  caddr_t wa_vaddr;
  caddr_t wa_eaddr;  // one past the last byte
  WatchFlags wa_flags;
};

struct watched_page {
  watched_page* wp_forw;
  watched_page* wp_back;
  caddr_t wp_vaddr;
  Prot wp_prot;        // in force while watched
  Prot wp_oprot;       // the mapping's own; none while there is nothing to protect
  uint8_t wp_umap[3];  // openings in progress for the user and for the kernel: execute, write, read
  uint8_t wp_kmap[3];
  WatchPageFlags wp_flags;
  short wp_read;  // areas that watch this page for each kind of access
  short wp_write;
  short wp_exec;
};

// Installed in every thread of a process that has watched areas.
extern const copyops_t watch_copyops;

// Open and close the watched pages of a range for one kind of access; they return how many there were.
int pr_mappage(const void* addr, size_t size, seg_rw rw, bool kernel);
int pr_unmappage(const void* addr, size_t size, seg_rw rw, bool kernel);

// Is it only watching that forbids this access to the page?
bool pr_is_watchpage(const void* addr, seg_rw rw);
bool is_watched(const void* addr, size_t size, seg_rw rw);

// The hit code for the first area that the access would hit. Raises *addr to the area's start; *len, if asked for, is
// from there to its end.
int pr_is_watchpoint(caddr_t* addr, bool* trap_after, size_t size, size_t* len, seg_rw rw);

// Applies whatever the debugger changed while the process was stopped.
void setallwatch();

// Lets the faulting instruction run once with the page open; undo_watch_step gives WATCH_FAULT, and fills `info` if
// given, when that access is to be reported.
void do_watch_step(caddr_t addr, size_t size, seg_rw rw, int code, uintptr_t pc);
int undo_watch_step(k_siginfo* info);

// The SIGTRAP for a hit.
k_siginfo watch_siginfo(caddr_t addr, int code, bool trap_after, uintptr_t pc);

// Reports a hit made by the kernel on the process's behalf; true if the call may go on.
bool sys_watchpoint(caddr_t addr, int code, bool trap_after);
}

// Opens the watched pages of a range to the kernel for a scope. That holds the process's other LWPs, so they are opened
// before any lock that those could be waiting for is taken, and closed before any sleep.
class [[nodiscard]] OpenedPages : Immovable {
 public:
  OpenedPages(const void* addr, size_t size, seg_rw rw) : addr_{addr}, size_{size}, rw_{rw} { open(); }
  ~OpenedPages() { close(); }

  void open();
  void close() {
    if (std::exchange(open_, false)) pr_unmappage(addr_, size_, rw_, true);
  }

 private:
  const void* const addr_;
  const size_t size_;
  const seg_rw rw_;
  bool open_ = false;
};
