// The table of pseudo-terminal pairs. It grows on demand, and device nodes are made ahead of their use, so that
// opening a new pair rarely has to wait for one.

#include <devices/minor.h>
#include <os/guards.h>
#include <os/lib/bitmap.h>
#include <os/lib/format.h>
#include <os/mem/kmem.h>
#include <os/proc/proc.h>
#include <streams/pty.h>

extern "C" {

uint32_t pt_cnt = 0;      // this many pairs are allowed whatever the memory
uint32_t pt_max_pty = 0;  // a limit beside that of memory; 0 for none
uint32_t pt_init_cnt = 16;
uint32_t pt_pctofmem = 5;    // of kernel memory, that pairs may use
uint32_t pt_maxdelta = 128;  // the largest step of growth

int npty = 48;
pty* pty_softc;

kmutex_t ptms_lock;
size_t ptms_nslots;
size_t ptms_inuse;

}  // extern "C"

namespace {

constexpr size_t PAIR_COST_IN_PERCENTS = 11200;  // a hundred times the bytes that a pair is reckoned to need

pt_ttys** ptms_slots;  // by minor number, from 1
size_t ptms_ptymax;
uint32_t* ptms_bt;  // which device nodes exist
size_t ptms_bt_words;
size_t ptms_bt_len;
dev_info_t* pts_dip;
kmem_cache_t* ptms_cache;
vmem_t* ptms_minor_arena;

void* as_address(minor_t minor) { return reinterpret_cast<void*>(minor); }
minor_t take_minor() { return reinterpret_cast<minor_t>(vmem_alloc(ptms_minor_arena, 1, AllocFlags::no_sleep)); }

int ptms_constructor(void* buf, void*, AllocFlags) {
  *static_cast<pt_ttys*>(buf) = {};
  return 0;
}

void ptms_destructor(void* buf, void*) {
  auto* pt = static_cast<pt_ttys*>(buf);
  mutex_destroy(&pt->pt_lock);
  cv_destroy(&pt->pt_cv);
}

size_t ptms_roundup(size_t n) { return n <= 2 ? n : size_t{1} << highbit(n - 1); }

void ptms_create_node(dev_info_t* dip, minor_t minor) {
  char name[22];
  snprintf(name, sizeof name, "%d", minor);
  if (ddi_create_minor_node(dip, name, SpecType::character, minor, PSEUDO_NODE_TYPE, MinorFlags::none) == DEV_OK) {
    bitmap_set(ptms_bt, minor);
  }
}

void ensure_node(minor_t minor) {
  if (pts_dip != nullptr && !bitmap_test(ptms_bt, minor)) ptms_create_node(pts_dip, minor);
}

// Doubles the table, up to the largest step, and returns one of the new minor numbers; 0 when memory is short.
minor_t ptms_grow() {
  const size_t old_slots = ptms_nslots;
  const size_t new_slots = old_slots + min<size_t>(old_slots, pt_maxdelta);
  const size_t bits = ptms_bt_len + min<size_t>(new_slots, pt_maxdelta);
  auto slots = KmemBuffer<pt_ttys*>::zeroed(new_slots, AllocFlags::no_sleep);
  auto bitmap = KmemBuffer<uint32_t>::zeroed(bitmap_words(bits), AllocFlags::no_sleep);
  if (!slots || !bitmap) return 0;
  if (vmem_add(ptms_minor_arena, as_address(old_slots + 1), new_slots - old_slots, AllocFlags::no_sleep) == nullptr)
    return 0;

  memcpy(slots.get(), ptms_slots, old_slots * sizeof *ptms_slots);
  kmem_delete_array(std::exchange(ptms_slots, slots.release()), old_slots);
  ptms_nslots = new_slots;
  bt_copy(ptms_bt, bitmap.get(), ptms_bt_words);
  kmem_delete_array(std::exchange(ptms_bt, bitmap.release()), ptms_bt_words);
  ptms_bt_words = bitmap_words(bits);
  ptms_bt_len = bits;

  for (minor_t minor = 0; minor < bits; minor++) ensure_node(minor);
  return take_minor();
}

bool at_limit() {
  const size_t limit = pt_max_pty != 0 ? min<size_t>(ptms_ptymax, pt_max_pty) : ptms_ptymax;
  return ptms_inuse >= pt_cnt && ptms_inuse >= limit;
}

}  // namespace

void pty_initspace() { pty_softc = kmem_new_array<pty>(npty); }

void ptms_init() {
  MutexGuard guard{ptms_lock};
  if (ptms_slots != nullptr) return;
  ptms_nslots = pt_init_cnt;
  ptms_slots = kmem_new_array<pt_ttys*>(ptms_nslots);
  ptms_cache = kmem_cache_create("pty_map", sizeof(pt_ttys), 0, ptms_constructor, ptms_destructor);
  ptms_bt_len = 2 * pt_init_cnt + 1;
  ptms_bt_words = bitmap_words(ptms_bt_len);
  ptms_bt = kmem_new_array<uint32_t>(ptms_bt_words);
  ptms_minor_arena =
      vmem_create("ptms_minor", as_address(1), pt_init_cnt, 1, nullptr, nullptr, nullptr, 0, AllocFlags::sleep);
  ptms_ptymax = ptms_roundup(uint64_t{pt_pctofmem} * kmem_maxavail() / PAIR_COST_IN_PERCENTS);
}

pt_ttys* pt_ttys_alloc() {
  MutexGuard guard{ptms_lock};
  if (at_limit()) return nullptr;
  minor_t minor = take_minor();
  if (minor == 0) minor = ptms_grow();
  if (minor == 0) return nullptr;
  ensure_node(minor);

  auto* pt = kmem_cache_new<pt_ttys>(ptms_cache, AllocFlags::no_sleep);
  if (pt == nullptr) {
    vmem_free(ptms_minor_arena, as_address(minor), 1);
    return nullptr;
  }
  pt->pt_minor = minor;
  pt->pt_pid = pid_of(curproc());
  pt->pt_state = PairState::locked | PairState::master_open;
  ptms_inuse++;
  return ptms_slots[minor - 1] = pt;
}

void ptms_close(pt_ttys* pt, PairState bits) {
  MutexGuard guard{ptms_lock};
  {
    MutexGuard pair{pt->pt_lock};
    pt->pt_state &= ~bits;
    if (has(pt->pt_state, PairState::master_open | PairState::subsidiary_open)) return;
  }
  pt->pt_pid = 0;
  ptms_inuse--;
  ptms_slots[pt->pt_minor - 1] = nullptr;
  vmem_free(ptms_minor_arena, as_address(pt->pt_minor), 1);
  kmem_cache_free(ptms_cache, pt);
}

pt_ttys* ptms_minor2ptty(minor_t minor) {
  ASSERT(mutex_owned(&ptms_lock));
  return minor >= 1 && minor <= ptms_nslots ? ptms_slots[minor - 1] : nullptr;
}

int ptms_create_pts_nodes(dev_info_t* dip) {
  MutexGuard guard{ptms_lock};
  pts_dip = dip;
  for (minor_t minor = 0; minor <= 2 * pt_init_cnt; minor++) ptms_create_node(dip, minor);
  return 0;
}

int ptms_destroy_pts_nodes(dev_info_t* dip) {
  MutexGuard guard{ptms_lock};
  ddi_remove_minor_node(dip, nullptr);
  if (ptms_bt != nullptr) memset(ptms_bt, 0, ptms_bt_words * sizeof *ptms_bt);
  pts_dip = nullptr;
  return 0;
}
