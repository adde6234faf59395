// Resource callbacks: the retries that an allocator owes to callers who could not wait.
//
// They are asked for when memory is short, so a reserve of entries is set aside at boot. ddi_callback_mutex guards
// every list, the reserve and the statistics; the callbacks run without it, from a soft interrupt.
#include <devices/helpers.h>
#include <kplt/memory.h>
#include <os/defer/softcall.h>

#include "../framework.h"

struct ddi_callback {
  ddi_callback* c_nfree;
  ddi_callback* c_nlist;
  ResourceCallback* c_call;
  void* c_arg;
  int c_count;  // calls owed
};

// The size of the reserve on small, middling and large machines.
int nc_low = 170;
int nc_med = 512;
int nc_high = 2048;
int ncallbacks;

struct CallbackStatistics {
  uint32_t nc_asked;
  uint32_t nc_new;      // entries made
  uint32_t nc_run;      // calls that succeeded
  uint32_t nc_delete;   // entries taken off lists
  uint32_t nc_maxreq;   // the most calls ever owed
  uint32_t nc_maxlist;  // the most entries ever in use
  uint32_t nc_alloc;    // entries in use
  uint32_t nc_runouts;  // calls that failed again
  uint32_t nc_L2;       // entries taken from the reserve
} cbstats;

namespace {

constexpr pgcnt_t MIDDLING_MEMORY = (48 << 20) / PAGESIZE;
constexpr pgcnt_t LARGE_MEMORY = (128 << 20) / PAGESIZE;

kmutex_t ddi_callback_mutex;
kmem_cache_t* ddi_callback_cache;
ddi_callback* callbackq;  // the reserve
ddi_callback* callbackqfree;

ddi_callback* new_entry() {
  cbstats.nc_new++;
  cbstats.nc_maxlist = max(cbstats.nc_maxlist, ++cbstats.nc_alloc);
  if (auto* entry = kmem_cache_new<ddi_callback>(ddi_callback_cache, AllocFlags::no_sleep)) return entry;
  if (callbackqfree == nullptr) {
    return kmem_cache_new<ddi_callback>(ddi_callback_cache, AllocFlags::no_sleep | AllocFlags::must_succeed);
  }
  cbstats.nc_L2++;
  return std::exchange(callbackqfree, callbackqfree->c_nfree);
}

void free_entry(ddi_callback* entry) {
  cbstats.nc_delete++;
  cbstats.nc_alloc--;
  if (entry >= callbackq && entry < callbackq + ncallbacks) {
    entry->c_nfree = std::exchange(callbackqfree, entry);
  } else {
    kmem_cache_free(ddi_callback_cache, entry);
  }
}

void callback_insert(ResourceCallback* function, void* arg, ddi_callback** list, int count) {
  ddi_callback** link = list;
  for (; *link != nullptr; link = &(*link)->c_nlist) {
    if ((*link)->c_call == function && (*link)->c_arg == arg) {
      (*link)->c_count += count;
      return;
    }
  }
  ddi_callback* entry = new_entry();
  *entry = {nullptr, nullptr, function, arg, count};
  *link = entry;
}

bool call(const ddi_callback& request) {
  Unlocked unlocked{ddi_callback_mutex};
  return request.c_call(request.c_arg) != 0;
}

// Makes the calls that one entry is owed, until one fails; the rest go to the end of the list.
void run_entry(const ddi_callback& request, ddi_callback** list) {
  for (int left = request.c_count; left > 0; left--) {
    if (!call(request)) {
      cbstats.nc_runouts++;
      return callback_insert(request.c_call, request.c_arg, list, left);
    }
    cbstats.nc_run++;
  }
}

// Serves only the calls that were owed when it began, so that one that keeps failing waits for the next run.
void real_callback_run(void* arg) {
  auto** list = static_cast<ddi_callback**>(arg);
  MutexGuard guard{ddi_callback_mutex};
  int owed = 0;
  for (const ddi_callback& entry : chain<&ddi_callback::c_nlist>(*list)) owed += entry.c_count;

  while (owed > 0 && *list != nullptr) {
    const ddi_callback request = **list;
    free_entry(std::exchange(*list, request.c_nlist));
    owed -= request.c_count;
    run_entry(request, list);
  }
}

}  // namespace

void impl_ddi_callback_init() {
  ddi_callback_cache = kmem_cache_create("ddi_callback_cache", sizeof(ddi_callback), 0);
  ncallbacks = physmem < MIDDLING_MEMORY ? nc_low : physmem < LARGE_MEMORY ? nc_med : nc_high;
  callbackq = callbackqfree = kmem_new_array<ddi_callback>(ncallbacks);
  for (int i = 1; i < ncallbacks; i++) callbackq[i - 1].c_nfree = &callbackq[i];
}

void ddi_set_callback(ResourceCallback* function, void* arg, ddi_callback** list) {
  MutexGuard guard{ddi_callback_mutex};
  cbstats.nc_maxreq = max(cbstats.nc_maxreq, ++cbstats.nc_asked - cbstats.nc_run);
  callback_insert(function, arg, list, 1);
}

void ddi_run_callback(ddi_callback** list) { softcall(real_callback_run, list); }
