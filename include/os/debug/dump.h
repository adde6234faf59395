// The crash dump: the kernel's memory, compressed, and the message log, written to a disk or a swap file.
#pragma once

#include <kplt/mutex.h>
#include <os/types.h>

struct as;
struct vnode;

enum class DumpFlags : uint32_t {
  none = 0,
  valid = 0x1,
  complete = 0x2,
  live = 0x4,  // taken without a panic
  kernel = 0x10000,
  all = 0x20000,
  current_process = 0x40000,  // and the kernel
};
KIVRA_FLAG_SET(DumpFlags);

extern "C" {

extern kmutex_t dump_lock;  // held around dumpinit and dumpfini
extern vnode* dumpvp;
extern char* dumppath;
extern DumpFlags dump_conflags;  // what to dump
extern int dump_timeout;         // seconds that one step of a dump may take
extern int dump_timeleft;        // what is left of them, for the deadman; 0 outside a dump

int dumpinit(vnode* vp, const char* name, bool justchecking);
void dumpfini();
void dump_resize();  // after memory has come or gone; takes dump_lock

void dumpsys();
void dump_addpage(struct as* as, void* va, pfn_t pfn);  // for the segment drivers' dump operations
void dump_messages();

}  // extern "C"
