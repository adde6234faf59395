// What the rest of the kernel owes to user-level synchronisation: word that memory, an LWP or a process is going away.
#pragma once

#include <kplt/sync_types.h>

struct lwpchan_data;
struct upimutex;

// A bucket of the priority-inheritance mutexes that are held. Their waiters sleep on addresses inside the table.
struct upib_t {
  kmutex_t upib_lock;
  upimutex* upib_first;
};
constexpr size_t UPIMUTEX_BUCKETS = 512;

extern "C" {

extern upib_t upimutextab[UPIMUTEX_BUCKETS];

// Before [start, end) of the current process is unmapped: forgets the objects there, and marks the robust mutexes among
// them that the process holds. The caller holds p_lcp_mutexinitlock.
void lwpchan_delete_mapping(lwpchan_data* cache, caddr_t start, caddr_t end);

// At exit and exec, with one LWP left and the address space still in place: marks the robust and the inheriting
// mutexes that the current process holds as owner-dead, and frees p_lcp, which must be set.
void lwpchan_destroy_cache();

// At LWP exit: passes on the priority-inheritance mutexes that the current thread holds.
void upimutex_cleanup();
}
