// Adding, listing and removing swap areas.
//
// Lock order: swap_lock, swapinfo_lock, anoninfo_lock, freemem_lock. swap_lock covers the opening and closing of an
// area's vnode and its mark as swap, but not the long emptying of an area: adding the same area again cancels that.
#include <fs/buf.h>
#include <fs/specfs.h>
#include <fs/vfs.h>
#include <os/debug/dump.h>
#include <os/lib/bitmap.h>
#include <os/lib/string.h>
#include <os/mem/kmem.h>
#include <os/time/clock.h>
#include <os/user_ptr.h>

#include "internal.h"

namespace {

constexpr u_offset_t MAX_AREA_END = INT32_MAX;
constexpr size_t ROOT_RESERVED_BYTES = 12000 * DEV_BSIZE;  // of the root directory's vnode, never used for swap
constexpr FileFlags READ_WRITE = FileFlags::read | FileFlags::write;

kmutex_t swap_lock;

// The first block of a disk holds its label.
u_offset_t start_of(uint32_t block) { return u_offset_t{max(block, 1)} * DEV_BSIZE; }

bool starts_at(const swapinfo_t& area, uint32_t block) {
  return area.si_soff == round_up(start_of(block), PAGESIZE) && !any(area.si_flags);
}

swapinfo_t* new_area(vnode_t* vp, size_t start, size_t end, const char* path) {
  auto* area = kmem_new<swapinfo_t>();
  area->si_vp = vp;
  area->si_soff = start;
  area->si_eoff = end;
  area->si_npgs = area->si_nfpgs = btop(end - start);
  area->si_pnamelen = strlen(path) + 1;
  area->si_pname = string_dup(path);
  const size_t words = bitmap_words(area->si_npgs);
  area->si_mapsize = words * sizeof(uint32_t);
  area->si_swapslots = kmem_new_array<uint32_t>(words);
  for (size_t slot = area->si_npgs; slot < words * BITS_PER_WORD; slot++) bitmap_set(area->si_swapslots, slot);
  return area;
}

void free_area(swapinfo_t* area) {
  kmem_free(area->si_swapslots, area->si_mapsize);
  string_free(area->si_pname);
  kmem_delete(area);
}

bool has_areas(vnode_t* vp) { return swap_in_range(vp, 0, MAX_AREA_END); }

// The caller holds swap_lock.
void close_vnode(vnode_t* vp) {
  vp->v_op->vop_close(vp, READ_WRITE, 1, 0, curcred());
  if (!has_areas(vp)) vn_clear_flags(vp, VnodeFlags::swap);
}

// ---- Accounting. The caller holds anoninfo_lock and freemem_lock.

pgcnt_t reservable_memory() { return availrmem > swapfs_minfree ? availrmem - swapfs_minfree : 0; }

void move_reservation_to_memory(spgcnt_t count) {
  k_anoninfo.ani_phys_resv -= count;
  k_anoninfo.ani_mem_resv += count;
  availrmem -= count;
  anon_count_free(count);
}

// Memory that stood in for swap is given back as far as the new slots allow.
void add_slots(pgcnt_t count) {
  MutexGuard accounts{anoninfo_lock};
  MutexGuard memory{freemem_lock};
  k_anoninfo.ani_max += count;
  anon_count_free(count);
  move_reservation_to_memory(
      -min(k_anoninfo.ani_mem_resv - k_anoninfo.ani_locked_swap, k_anoninfo.ani_max - k_anoninfo.ani_phys_resv));
  set_anoninfo();
  if (swapfs_minfree < swapfs_desfree && (availrmem > swapfs_desfree || k_anoninfo.ani_mem_resv == 0)) {
    swapfs_minfree = swapfs_desfree;
  }
}

bool remove_slots(pgcnt_t count) {
  MutexGuard accounts{anoninfo_lock};
  MutexGuard memory{freemem_lock};
  if (k_anoninfo.ani_max - k_anoninfo.ani_phys_resv + reservable_memory() < count) return false;
  k_anoninfo.ani_max -= count;
  anon_count_free(-count);
  if (k_anoninfo.ani_phys_resv > k_anoninfo.ani_max) {
    move_reservation_to_memory(k_anoninfo.ani_phys_resv - k_anoninfo.ani_max);
  }
  return true;
}

// ---- Adding

// Fixes the size too, so that a file has all its blocks before paging needs them.
int usable_size(vnode_t* vp, const char* path, u_offset_t* size) {
  if (int error = vn_get_size(vp, size, curcred())) return error;
  if (*size > MAX_AREA_END) {
    cmn_err(Severity::notice, "!swap device %s truncated from 0x%llx to 0x%x bytes", path, *size, uint_t{MAX_AREA_END});
    *size = MAX_AREA_END;
  }
  vattr_t attributes{.va_mask = AttrMask::size, .va_size = *size};
  if (int error = vp->v_op->vop_setattr(vp, &attributes, AttrFlags::none, curcred())) return error;
  return vp->v_op->vop_pageio(vp, nullptr, 0, 0, BufFlags::none, curcred()) == ENOSYS ? ENOSYS : 0;
}

int describe_area(vnode_t* vp, uint32_t block, uint32_t blocks, const char* path, swapinfo_t** area) {
  u_offset_t size;
  if (int error = usable_size(vp, path, &size)) return error;
  const u_offset_t start = vp == rootdir ? div_round_up(ROOT_RESERVED_BYTES, klustsize) * klustsize : start_of(block);
  const u_offset_t end = blocks == 0 ? size : (u_offset_t{block} + blocks) * DEV_BSIZE;
  if (end > size || round_up(start, PAGESIZE) >= round_down(end, PAGESIZE)) return EINVAL;
  *area = new_area(vp, round_up(start, PAGESIZE), round_down(end, PAGESIZE), path);
  return 0;
}

constexpr int REMOVAL_CANCELLED = -1;

int link_area(swapinfo_t* area) {
  MutexGuard guard{swapinfo_lock};
  swapinfo_t** link = &swapinfo;
  for (; *link != nullptr; link = &(*link)->si_next) {
    swapinfo_t& other = **link;
    if (other.si_vp != area->si_vp || other.si_soff >= area->si_eoff || area->si_soff >= other.si_eoff) continue;
    if (other.si_soff != area->si_soff || other.si_npgs != area->si_npgs ||
        !has(other.si_flags, SwapAreaFlags::deleting)) {
      return EEXIST;
    }
    other.si_flags &= ~SwapAreaFlags::deleting;
    return REMOVAL_CANCELLED;
  }
  vn_hold(area->si_vp);
  silast = *link = area;
  nswapfiles++;
  add_slots(area->si_npgs);
  return 0;
}

int swapadd(vnode_t* vp, uint32_t block, uint32_t blocks, const char* path) {
  vnode_t* common = common_specvp(vp);
  MutexGuard guard{swap_lock};
  const bool was_swap = has(common->v_flag, VnodeFlags::swap);
  vn_set_flags(common, VnodeFlags::swap);
  if (int error = common->v_op->vop_open(&common, READ_WRITE, curcred())) {
    if (!was_swap) vn_clear_flags(common, VnodeFlags::swap);
    return error;
  }

  swapinfo_t* area = nullptr;
  int error = describe_area(common, block, blocks, path, &area);
  if (error == 0) error = link_area(area);
  if (error != 0) {
    if (area != nullptr) free_area(area);
    close_vnode(common);
    return error == REMOVAL_CANCELLED ? 0 : error;
  }

  MutexGuard dump{dump_lock};
  if (dumpvp == nullptr) dumpinit(vp, path, false);
  return 0;
}

// ---- Removing

// Brings a page back from the area and marks it modified, so that it will be written somewhere else.
int swapslot_free(vnode_t* vp, u_offset_t offset, const swapinfo_t* area) {
  page_t* list[2];
  const int error =
      vp->v_op->vop_getpage(vp, offset, PAGESIZE, nullptr, list, PAGESIZE, segkmap, nullptr, S_READ, curcred());
  if (error != 0) return error == EIDRM || error == EFAULT ? 0 : error;  // the slot has gone meanwhile

  page_t* pp = list[0];
  page_io_lock(pp);
  MutexGuard guard{anon_name_lock(vp, offset)};
  anon* ap = swap_anon(vp, offset);
  if (ap != nullptr && area->holds(ap->an_pvp, ap->an_poff)) {
    drop_swap_copy(ap);
    hat_page_setattr(pp, PageAttr::modified);
  }
  guard.unlock();
  page_io_unlock(pp);
  // The slot's last holder may have looked for its page just before this one was made.
  if (ap == nullptr && page_tryupgrade(pp)) {
    page_destroy(pp, false);
  } else {
    page_unlock(pp);
  }
  return 0;
}

bool is_cancelled(const swapinfo_t* area) { return !has(read_once(area->si_flags), SwapAreaFlags::deleting); }

// The name of some slot on a hash chain whose copy lies in the area; a null vnode if there is none.
SwapPlace find_tenant(size_t chain_number, const swapinfo_t* area) {
  MutexGuard guard{anon_chain_lock(chain_number)};
  for (const anon& slot : chain<&anon::an_hash>(anon_hash[chain_number])) {
    if (area->holds(slot.an_pvp, slot.an_poff)) return {slot.an_vp, slot.an_off};
  }
  return {};
}

int evict_tenants(const swapinfo_t* area) {
  for (size_t i = 0; i < anon_hash_size && !is_cancelled(area);) {
    const SwapPlace name = find_tenant(i, area);
    if (name.vp == nullptr) {
      i++;
    } else if (int error = swapslot_free(name.vp, name.offset, area)) {
      cmn_err(Severity::warning, "swapslot_free failed %d\n", error);
      return error;
    }
  }
  return 0;
}

int begin_removal(vnode_t* vp, uint32_t block, swapinfo_t** result) {
  MutexGuard guard{swapinfo_lock};
  for (swapinfo_t& area : swap_areas()) {
    if (area.si_vp != vp || !starts_at(area, block)) continue;
    if (!remove_slots(area.si_npgs)) {
      cmn_err(Severity::warning, "swapdel - too few free pages");
      return ENOMEM;
    }
    area.si_flags = SwapAreaFlags::closed | SwapAreaFlags::deleting;
    *result = &area;
    return 0;
  }
  return EINVAL;
}

// Takes the area off the list once it is empty, and says so; otherwise it is back in use.
bool empty_area(swapinfo_t* area, int* error) {
  for (;;) {
    *error = evict_tenants(area);
    MutexGuard guard{swapinfo_lock};
    if (*error != 0 || is_cancelled(area)) {
      area->si_flags = SwapAreaFlags::none;
      add_slots(area->si_npgs);
      return false;
    }
    if (area->si_nfpgs == area->si_npgs) {
      unlink_from_chain<&swapinfo_t::si_next>(swapinfo, area);
      if (silast == area) silast = area->si_next != nullptr ? area->si_next : swapinfo;
      nswapfiles--;
      return true;
    }
    // A place was handed out before the area closed, and its anon slot does not show it yet.
    guard.unlock();
    delay(1);
  }
}

int swapdel(vnode_t* vp, uint32_t block) {
  vnode_t* common = common_specvp(vp);
  swapinfo_t* area;
  int error = begin_removal(common, block, &area);
  if (error != 0 || !empty_area(area, &error)) return error;
  free_area(area);

  MutexGuard guard{swap_lock};
  {
    MutexGuard dump{dump_lock};
    if (dumpvp != nullptr && common_specvp(dumpvp) == common && !has_areas(common)) dumpfini();
  }
  close_vnode(common);
  vn_rele(common);
  return 0;
}

// For an area whose file has been removed or renamed. The vnode is held.
vnode_t* swapdel_byname(const char* path, uint32_t block) {
  MutexGuard guard{swapinfo_lock};
  for (swapinfo_t& area : swap_areas()) {
    if (strcmp(area.si_pname, path) != 0 || !starts_at(area, block)) continue;
    vn_hold(area.si_vp);
    return area.si_vp;
  }
  return nullptr;
}

// ---- The call

int check_vnode(vnode_t* vp) {
  if (has(vp->v_flag, VnodeFlags::no_map | VnodeFlags::no_swap)) return ENOSYS;
  switch (vp->v_type) {
    case VBLK: return 0;
    case VREG:
      return vfs_is_read_only(vp->v_vfsp) ? EROFS
                                          : vp->v_op->vop_access(vp, Access::read | Access::write, 0, curcred());
    case VDIR: return EISDIR;
    default: return ENOSYS;
  }
}

int change_areas(SwapCommand command, UserPtr<swapres> user) {
  if (!suser(curcred())) return EPERM;
  swapres request;
  if (int error = user.read(request)) return error;
  KmemBuffer<char> path{MAXPATHLEN, AllocFlags::no_sleep};
  if (!path) return ENOMEM;
  if (int error = UserPtr<const char>{request.sr_name}.read_string(path.get(), MAXPATHLEN)) return error;

  vnode_t* vp;
  if (int error = lookupname(path.get(), UIO_SYSSPACE, FOLLOW, nullptr, &vp)) {
    vp = command == SwapCommand::remove ? swapdel_byname(path.get(), request.sr_start) : nullptr;
    if (vp == nullptr) return error;
  }
  ScopeExit release{[&] { vn_rele(vp); }};
  if (int error = check_vnode(vp)) return error;
  if (command == SwapCommand::remove) return swapdel(vp, request.sr_start);
  return swapadd(vp, request.sr_start, request.sr_length, path.get());
}

// The areas as they were at one moment, so that no lock is held while they are copied out.
class AreaSnapshot {
 public:
  AreaSnapshot() {
    while (!fill()) {
    }
  }

  size_t count() const { return entries_.count(); }
  const swapent& operator[](size_t i) const { return entries_[i]; }  // its path is in the kernel

 private:
  // Makes room and answers false if that was not exactly right.
  bool fill() {
    MutexGuard guard{swapinfo_lock};
    const size_t areas = nswapfiles;
    size_t text = 0;
    for (const swapinfo_t& area : swap_areas()) text += area.si_pnamelen;
    if (areas != entries_.count() || text != paths_.count()) {
      guard.unlock();
      entries_ = KmemBuffer<swapent>{areas};
      paths_ = KmemBuffer<char>{text};
      return false;
    }

    swapent* entry = entries_.get();
    char* path = paths_.get();
    for (const swapinfo_t& area : swap_areas()) {
      memcpy(path, area.si_pname, area.si_pnamelen);
      *entry++ = {path,
                  int32_t(area.si_soff / DEV_BSIZE),
                  int32_t((area.si_eoff - area.si_soff) / DEV_BSIZE),
                  int32_t(area.si_npgs),
                  int32_t(area.si_nfpgs),
                  area.si_flags};
      path += area.si_pnamelen;
    }
    return true;
  }

  KmemBuffer<swapent> entries_;
  KmemBuffer<char> paths_;
};

int list_areas(UserPtr<swaptable> table, int* result) {
  int32_t room;
  if (int error = table.as<int32_t>().read(room)) return error;
  const AreaSnapshot areas;
  if (room < int32_t(areas.count())) return ENOMEM;

  const UserPtr<swapent> entries{table.address() + offsetof(swaptable, swt_ent)};
  for (size_t i = 0; i < areas.count(); i++) {
    swapent theirs;
    if (int error = (entries + i).read(theirs)) return error;
    swapent entry = areas[i];
    const char* path = std::exchange(entry.ste_path, theirs.ste_path);
    if ((entries + i).write(entry) != 0 || UserPtr<char>{entry.ste_path}.write(path, strlen(path) + 1) != 0)
      return EFAULT;
  }
  *result = areas.count();
  return 0;
}

anoninfo totals() {
  MutexGuard accounts{anoninfo_lock};
  set_anoninfo();
  const pgcnt_t memory = reservable_memory();
  return {k_anoninfo.ani_max + k_anoninfo.ani_mem_resv + memory, k_anoninfo.ani_free + memory,
          k_anoninfo.ani_phys_resv + k_anoninfo.ani_mem_resv};
}

}  // namespace

int swapctl(SwapCommand command, void* arg, int* result) {
  switch (command) {
    case SwapCommand::add:
    case SwapCommand::remove: return change_areas(command, UserPtr<swapres>{arg});
    case SwapCommand::list: return list_areas(UserPtr<swaptable>{arg}, result);
    case SwapCommand::count: *result = nswapfiles; return 0;
    case SwapCommand::totals: return UserPtr<anoninfo>{arg}.write(totals());
  }
  return EINVAL;
}
