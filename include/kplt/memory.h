// How much memory there is, and the platform's part in starting virtual memory. All counts are pages.
#pragma once

#include <kplt/boot.h>
#include <kplt/mutex.h>
#include <os/types.h>

struct proc;
struct seg;
struct vnode;

// What a subsystem wants to hear when memory is added or removed.
struct kphysm_setup_vector_t {
  unsigned version;
  void (*post_add)(void* arg, pgcnt_t npages);
  int (*pre_del)(void* arg, pgcnt_t npages);
  void (*post_del)(void* arg, pgcnt_t npages, bool cancelled);
};
constexpr unsigned KPHYSM_SETUP_VECTOR_VERSION = 1;

struct memory_tunables {
  pgcnt_t t_minarmem;  // soft locks and stacks leave this much of availrmem
  pgcnt_t t_gpgslo;    // the swapper brings nothing in below this much free memory
  int t_fsflushr;      // seconds between the flush daemon's passes
};

extern "C" {

extern pgcnt_t physmem;  // what the kernel may use
extern pgcnt_t freemem;
extern pgcnt_t needfree;  // wanted by threads that wait for memory

extern kmutex_t freemem_lock;  // guards availrmem, and the pages' p_lckcnt and p_cowcnt
extern pgcnt_t availrmem;      // may still be locked, or reserved as swap
extern pgcnt_t availrmem_initial;
extern pgcnt_t pages_pp_maximum;  // locking pages in memory leaves this much of availrmem
extern memory_tunables tune;

extern size_t klustsize;  // bytes of a paging cluster
extern size_t maxphys;    // bytes of the largest raw transfer
extern pgcnt_t _diskrpm;
extern int _maxslp;  // seconds of sleep after which an LWP may be swapped out
extern pgcnt_t _maxhandspreadpages;
extern int free_pages;  // non-zero: unmapping a file frees its pages, with free_vp_pages()

extern seg* segkp;    // pageable kernel memory
extern seg* segkmap;  // windows onto files

// Start-up, in this order. t0 and its processor must be current, so that mutexes work.
//   startup_memory()  the page layer, the HAT and heap_arena (it calls vmem_init); kmem_init may follow
//   startup_vm()      after kmem_init: kas and its segments, and the initialisers of virtual memory
//   vm_init()         from main: the memory statistics
void startup_memory();
void startup_vm();

void check_memory_tunables();  // for param_check
void init_pages_pp_maximum();

// From the clock: lets waiting allocators go on if the thresholds now allow it.
void set_freemem();
// Starts the page scanner as a thread of `p`.
bool pageout_init(void (*scanner)(), proc* p, pri_t pri);
// Frees the file's clean, unused pages in the range.
void free_vp_pages(vnode* vp, u_offset_t off, size_t len);

// This machine's memory is fixed: the vector is recorded and never called, and the kernel needs no cage.
int kphysm_setup_func_register(const kphysm_setup_vector_t* vector, void* arg);
extern int kcage_on;
extern pgcnt_t kcage_freemem, kcage_desfree, kcage_needfree;
inline void kcage_cageout_init() {}
inline void kcage_cageout_wakeup() {}
inline void kcage_tick() {}

}  // extern "C"
