// A segment's devmap handles through unmapping and fork.
#include "internal.h"

namespace {

// The copy is on no list, and has its own holds on the groups.
devmap_handle_t* copy_handle(devmap_handle_t* dhp, seg* owner) {
  auto* copy = kmem_new<devmap_handle_t>();
  {
    HandleGuard guard{dhp};
    *copy = *dhp;
  }
  // The bytes were copied with the original's lock possibly held, so the copy needs a fresh one.
  copy->dh_lock = {};
  copy->dh_next = nullptr;
  copy->dh_seg = owner;
  // The copied group pointers are not counted; this replaces them with holds that leave_groups can
  // drop.
  join_groups(copy);
  return copy;
}

void start_at(devmap_handle_t* dhp, caddr_t addr) {
  HandleGuard guard{dhp};
  // For a handle at 0x10000 of length 0x6000 that is to start at 0x14000, 0x4000 bytes are
  // skipped: the length becomes 0x2000, both offsets grow by 0x4000, and with 4 KiB pages the
  // frame grows by 4.
  const size_t skipped = addr - dhp->dh_uvaddr;
  dhp->dh_uvaddr = addr;
  dhp->dh_uoff += skipped;
  dhp->dh_len -= skipped;
  dhp->dh_roff += skipped;
  if (!has(dhp->dh_flags, DevmapFlags::invalid)) dhp->dh_pfn += btop(skipped);
}

void end_at(devmap_handle_t* dhp, caddr_t addr) {
  HandleGuard guard{dhp};
  dhp->dh_len = addr - dhp->dh_uvaddr;
}

void tell_driver(devmap_handle_t* dhp, caddr_t from, caddr_t to, devmap_handle_t* below, devmap_handle_t* above) {
  // The driver gets the address of a survivor's dh_pvtp, so it can give each remaining part data
  // of its own.
  const auto data = [](devmap_handle_t* survivor) { return survivor != nullptr ? &survivor->dh_pvtp : nullptr; };
  if (const auto unmap = dhp->dh_callbackops.devmap_unmap) {
    unmap(dhp, dhp->dh_pvtp, dhp->offset_of(from), to - from, below, data(below), above, data(above));
  }
}

class HandleList {
 public:
  // Appending starts at the head pointer and overwrites it, so the old list must be detached
  // before the first append.
  explicit HandleList(seg* owner) : owner_{owner}, end_{&data_of(owner)->devmap_data} {}

  void append(devmap_handle_t* dhp) {
    dhp->dh_seg = owner_;
    dhp->dh_next = nullptr;
    *end_ = dhp;
    end_ = &dhp->dh_next;
  }

 private:
  seg* owner_;
  devmap_handle_t** end_;
};

}  // namespace

void devmap_handle_unmap(devmap_handle_t* dhp) { tell_driver(dhp, dhp->dh_uvaddr, dhp->end(), nullptr, nullptr); }

void free_devmap_handle(devmap_handle_t* list) {
  for (devmap_handle_t& handle : handles_from(list)) {
    leave_groups(&handle);
    kmem_delete(&handle);
  }
}

void cut_handles(seg* sp, caddr_t addr, size_t len, seg* upper) {
  HandleList lower_list{sp}, other_list{upper};
  // With one segment there must be one list: two would both start at the same head, and the second
  // would overwrite the first.
  HandleList& upper_list = upper == sp ? lower_list : other_list;

  for (devmap_handle_t& handle : handles_from(std::exchange(data_of(sp)->devmap_data, nullptr))) {
    const caddr_t from = max(addr, handle.dh_uvaddr), to = min(addr + len, handle.end());
    if (from >= to) {
      (handle.dh_uvaddr < addr ? lower_list : upper_list).append(&handle);
      continue;
    }

    devmap_handle_t* below = from > handle.dh_uvaddr ? &handle : nullptr;
    devmap_handle_t* above = to < handle.end() ? &handle : nullptr;
    if (below == nullptr && above == nullptr) {
      devmap_handle_unmap(&handle);
      // free_devmap_handle walks the chain, and would free the handles after this one too.
      handle.dh_next = nullptr;
      free_devmap_handle(&handle);
      continue;
    }
    // Only a hole in the middle needs a second handle. If 0x1000 to 0x5000 loses 0x2000 to 0x4000,
    // the original keeps 0x1000 to 0x2000 and the copy takes 0x4000 to 0x5000. The copy is trimmed
    // before the driver sees it, so start_at below skips nothing more.
    if (below != nullptr && above != nullptr) start_at(above = copy_handle(&handle, upper), to);
    tell_driver(&handle, from, to, below, above);

    if (below != nullptr) {
      end_at(below, from);
      lower_list.append(below);
    }
    if (above != nullptr) {
      start_at(above, to);
      upper_list.append(above);
    }
  }
}

int duplicate_handles(const seg* parent, seg* child) {
  HandleList list{child};
  for (devmap_handle_t& handle : handles_from(data_of(parent)->devmap_data)) {
    devmap_handle_t* copy = copy_handle(&handle, child);
    // On the list before the driver is asked, so that a failure leaves the copy where freeing the
    // child's handles finds it.
    list.append(copy);
    const auto dup = handle.dh_callbackops.devmap_dup;
    if (const int error = dup != nullptr ? dup(&handle, handle.dh_pvtp, copy, &copy->dh_pvtp) : 0) {
      copy->dh_callbackops.devmap_unmap = nullptr;  // the driver never had it
      return error;
    }
  }
  return 0;
}

void unload_range(seg* sp, caddr_t addr, size_t len, HatUnload flags) {
  caddr_t from = addr, to = addr + len;
  for (const devmap_handle_t& handle : handles_from(data_of(sp)->devmap_data)) {
    if (!handle.has_large_pages() || handle.end() <= addr || handle.dh_uvaddr >= addr + len) continue;
    // Changing one page of a 4 MiB handle with large pages unloads all 4 MiB; the pages outside
    // the request come back by faulting.
    from = min(from, handle.dh_uvaddr);
    to = max(to, handle.end());
  }
  hat_unload(sp->s_as->a_hat, from, to - from, flags);
}
