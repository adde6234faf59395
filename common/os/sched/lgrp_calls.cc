// The lgrpsys call, and its snapshots of the hierarchy of locality groups.
//
// One snapshot is kept until the hierarchy changes. It holds offsets where a program will see addresses, and nothing
// about any caller: each gets a private copy, completed for it. lgrp_snap_lock guards it, and comes before cpu_lock.
#include <os/guards.h>
#include <os/lib/bitmap.h>
#include <os/mem/kmem.h>
#include <os/proc/syscall.h>
#include <os/ranges.h>
#include <os/sched/syscalls.h>
#include <vm/syscalls.h>

#include "lgrp_private.h"

namespace {

using Header = lgrp_snapshot_header_t;

kmutex_t lgrp_snap_lock;
Header* lgrp_snap;

size_t group_bitmap_size() { return bitmap_words(nlgrpsmax) * sizeof(uint32_t); }

// Works only while the header's fields are still offsets, so not after complete_for_caller.
template <typename T>
T* at_offset(Header* snapshot, uintptr_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(snapshot) + offset);
}

// With cpu_lock held.
Header plan_snapshot() {
  Header header{
      .ss_version = LGRP_VERSION,
      .ss_levels = nlgrps == 1 ? 1 : 2,
      .ss_nlgrps = nlgrps,
      .ss_nlgrps_os = nlgrps,
      .ss_nlgrps_max = nlgrpsmax,
      .ss_root = lgrp_root->lgrp_id,
      .ss_ncpus = ncpus_online,
      .ss_view = LgrpView::system,
      .ss_gen = lgrp_gen,
  };
  // The sections lie back to back. Parents and children have one bitmap for each group: with 3
  // groups and bitmaps of 8 bytes each section takes 24 bytes, and group 2's parents are at
  // ss_parents + 16.
  header.ss_info = sizeof(Header);
  header.ss_cpuids = header.ss_info + nlgrps * sizeof(lgrp_info_t);
  header.ss_lgrpset = header.ss_cpuids + ncpus_online * sizeof(processorid_t);
  header.ss_parents = header.ss_lgrpset + group_bitmap_size();
  header.ss_children = header.ss_parents + nlgrps * group_bitmap_size();
  header.ss_size = header.ss_children + nlgrps * group_bitmap_size();
  return header;
}

// With cpu_lock held.
void describe_groups(Header* snapshot) {
  // Runs on across the groups, so all ids form one array. If group 0 has two CPUs, group 1 none
  // and group 2 one, their info_cpuids are ss_cpuids, 0, and ss_cpuids plus two ids.
  uintptr_t next_cpu = snapshot->ss_cpuids;
  for (lgrp_id_t id = 0; id < nlgrps; id++) {
    const lgrp_t* group = lgrp_table[id];
    lgrp_info_t& info = at_offset<lgrp_info_t>(snapshot, snapshot->ss_info)[id];
    info = {
        .info_parents = snapshot->ss_parents + id * group_bitmap_size(),
        .info_children = snapshot->ss_children + id * group_bitmap_size(),
        .info_mem_free = lgrp_mem_size(id, LgrpMemory::free),
        .info_mem_install = lgrp_mem_size(id, LgrpMemory::installed),
        .info_cpuids = group->lgrp_cpu != nullptr ? next_cpu : 0,
        .info_lgrpid = group->lgrp_id,
    };
    for (const cpu_t& cp : ring<&cpu_t::cpu_next_lgrp>(group->lgrp_cpu)) {
      *at_offset<processorid_t>(snapshot, next_cpu) = cp.cpu_id;
      next_cpu += sizeof(processorid_t);
      info.info_ncpus++;
    }
  }
}

// Brings lgrp_snap up to date.
void lgrp_snapshot() {
  MutexGuard guard{cpu_lock};
  while (lgrp_snap == nullptr || lgrp_snap->ss_gen != lgrp_gen) {
    const Header plan = plan_snapshot();
    {
      // The allocation may sleep, so cpu_lock is dropped. lgrp_snap_lock, held by the caller,
      // still guards lgrp_snap.
      Unlocked unlocked{cpu_lock};
      if (lgrp_snap != nullptr) kmem_free(lgrp_snap, lgrp_snap->ss_size);
      lgrp_snap = static_cast<Header*>(kmem_zalloc(plan.ss_size, AllocFlags::sleep));
    }
    *lgrp_snap = plan;
    // If the hierarchy changed meanwhile, the planned sizes may not fit it, so nothing is filled
    // in. Planned at generation 7 with lgrp_gen now 8, the header says 7, and the loop frees this
    // block by its ss_size and plans again.
    if (plan.ss_gen == lgrp_gen) describe_groups(lgrp_snap);
  }
}

// Turns a copy of the snapshot into what the caller should find at `base`.
void complete_for_caller(Header* copy, uintptr_t base) {
  for (lgrp_id_t id = 0; id < copy->ss_nlgrps; id++) {
    if (in_partition(curthread->t_cpupart, id)) bitmap_set(at_offset<uint32_t>(copy, copy->ss_lgrpset), id);
    lgrp_info_t& info = at_offset<lgrp_info_t>(copy, copy->ss_info)[id];
    info.info_parents += base;
    info.info_children += base;
    // Without CPUs info_cpuids is 0 and must stay so, or the program would see an address where
    // there is no list.
    if (info.info_ncpus == 0) continue;
    info.info_cpuids += base;
    info.info_mem_free = lgrp_mem_size(id, LgrpMemory::free);
  }
  // Must follow the loop, which uses ss_info and ss_lgrpset as offsets. At base 0x10000 an offset
  // of 0x60 becomes 0x10060. ss_magic, which the plan leaves at zero, becomes the base itself.
  for (uintptr_t* address :
       {&copy->ss_magic, &copy->ss_info, &copy->ss_cpuids, &copy->ss_lgrpset, &copy->ss_parents, &copy->ss_children}) {
    *address += base;
  }
}

// The result is the snapshot's size; without a buffer, that is all.
int lgrp_snapshot_copy(UserPtr<void> buffer, int room) {
  MutexGuard guard{lgrp_snap_lock};
  lgrp_snapshot();
  const int size = lgrp_snap->ss_size;
  if (!buffer || room <= 0) return size;
  if (room < size) return set_errno(EAGAIN);

  const KmemBuffer<uint32_t> copy{size / sizeof(uint32_t)};
  memcpy(copy.get(), lgrp_snap, size);
  // The copy is private from here on, so a slow write to the program holds up no other request.
  guard.unlock();
  complete_for_caller(reinterpret_cast<Header*>(copy.get()), buffer.address());
  return buffer.write(copy.get(), size) != 0 ? set_errno(EFAULT) : size;
}

// Any view but system adds the partition's own count, so a change in either shows: with lgrp_gen 5
// and cp_gen 3 the results are 5 and 8.
uint32_t lgrp_generation(LgrpView view) {
  NoPreempt steady;
  return lgrp_gen + (view == LgrpView::system ? 0 : curthread->t_cpupart->cp_gen);
}

// 0 asks which version there is.
int lgrp_version(int wanted) { return wanted == 0 || wanted == LGRP_VERSION ? LGRP_VERSION : 0; }

int lgrp_latency(lgrp_id_t from, lgrp_id_t to) {
  // One check serves both ids: a negative one gives EINVAL, otherwise the larger decides. With 4
  // groups, 2 and 9 give ESRCH, -3 and 9 give EINVAL.
  if (const int error = check_group(min(from, to) < 0 ? -1 : max(from, to))) return set_errno(error);
  return lgrp_plat_latency(lgrp_table[from]->lgrp_plathand, lgrp_table[to]->lgrp_plathand);
}

}  // namespace

int lgrpsys(LgrpCall call, int number, UserPtr<void> pointer) {
  // For latency and home, the pointer argument carries a plain number instead of an address.
  const int second_number = static_cast<int>(pointer.address());
  switch (call) {
    case LgrpCall::meminfo: return meminfo(number, pointer.as<meminfo_t>());
    case LgrpCall::generation: return static_cast<int>(lgrp_generation(LgrpView{number}));
    case LgrpCall::version: return lgrp_version(number);
    case LgrpCall::snapshot: return lgrp_snapshot_copy(pointer, number);
    case LgrpCall::get_affinity: return lgrp_affinity_get(pointer.as<lgrp_affinity_args>());
    case LgrpCall::set_affinity: return lgrp_affinity_set(pointer.as<lgrp_affinity_args>());
    case LgrpCall::latency: return lgrp_latency(number, second_number);
    case LgrpCall::home: return lgrp_home_get(static_cast<idtype_t>(number), second_number);
  }
  return set_errno(EINVAL);
}
