// The root nexus, where every request that travels up the device tree ends: it maps physical addresses and connects
// interrupts to the processor. It has no DMA, which is the I/O MMU's.
#include <devices/fault.h>
#include <kplt/devices.h>
#include <kplt/hat.h>
#include <kplt/segkmem.h>
#include <modules/linkage.h>
#include <vm/as.h>

namespace {

// Mapping requests enter at root_map, where locate turns a register specification into page frames
// that are then mapped into the kernel heap or handed back as a frame number. Unmapping works the
// frames out afresh, so it needs the same registers, offset and length as the mapping did.
// Interrupt state lives in the intrspec, which the add and remove calls must both be given.
// Control requests that root_ctl does not answer itself go on to impl_ddi_vexbus_ctlops.
constexpr uint64_t PHYSICAL_LIMIT = uint64_t{1} << 36;

// ---- Registers

// The pages that hold a stretch of registers.
struct Frames {
  pfn_t first;
  pgcnt_t count;
  size_t offset;  // of the registers in the first
};

// A length of 0 means everything from the offset to the end of the registers. With 8 KB pages, bus
// type 1, address 0x1ffc, offset 0 and length 8 give start 0x100001ffc, first frame 0x80000, a
// count of 2 because the last byte is at 0x100002003, and offset 0x1ffc.
bool locate(const regspec& registers, uint32_t offset, uint32_t length, Frames* frames) {
  // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
  // could overflow 32 bits. Empty registers fail here for every offset.
  if (offset >= registers.regspec_size || length > registers.regspec_size - offset) return false;
  if (length == 0) length = registers.regspec_size - offset;
  // The bus type supplies the address bits above the low 32, so it must be widened before the
  // shift.
  const uint64_t start = (uint64_t{registers.regspec_bustype} << 32) + registers.regspec_addr + offset;
  if (start >= PHYSICAL_LIMIT || length > PHYSICAL_LIMIT - start) return false;
  frames->first = start >> PAGESHIFT;
  // Counting from the last byte, not the one after it, keeps a stretch that ends on a page
  // boundary from taking in another page. The length cannot be 0 by now.
  frames->count = ((start + length - 1) >> PAGESHIFT) - frames->first + 1;
  frames->offset = start & PAGEOFFSET;
  return true;
}

int map_into_kernel(const Frames& frames, Prot prot, caddr_t* addrp) {
  // Checked before ptob, because a stretch of nearly 4 GB, rounded out to whole pages, may not fit
  // a 32-bit size_t.
  if (frames.count > btop(HEAP_SIZE)) return MAP_NO_RESOURCES;
  auto* base = static_cast<caddr_t>(vmem_alloc(heap_arena, ptob(frames.count), AllocFlags::no_sleep));
  if (base == nullptr) return MAP_NO_RESOURCES;
  // The translation is locked because it is loaded once, here, and has to last until
  // unmap_from_kernel unlocks it.
  hat_devload(kas.a_hat, base, ptob(frames.count), frames.first, prot, HatLoad::lock | HatLoad::no_consist);
  *addrp = base + frames.offset;
  return DEV_OK;
}

// Takes the address that map_into_kernel returned, and subtracts the offset to get back the
// page-aligned base that vmem_free needs. The translations go first, or the range could be
// allocated again while they still stood.
void unmap_from_kernel(const Frames& frames, caddr_t addr) {
  hat_unload(kas.a_hat, addr - frames.offset, ptob(frames.count), HatUnload::unlock);
  vmem_free(heap_arena, addr - frames.offset, ptob(frames.count));
}

int root_map(dev_info_t*, dev_info_t* rdip, ddi_map_req_t* request, off_t offset, off_t length, caddr_t* addrp) {
  const regspec* registers = ddi_requested_registers(rdip, *request);
  if (registers == nullptr) return MAP_NO_SUCH_REGISTER;
  Frames frames;
  if (!locate(*registers, offset, length, &frames)) return MAP_OUT_OF_RANGE;
  // Filled in before the operation is looked at, so DDI_MO_MAP_HANDLE has nothing left to do.
  if (ddi_acc_hdl_t* handle = request->map_handlep) {
    handle->ah_pfn = frames.first;
    handle->ah_pnum = frames.count;
  }

  const bool for_kernel = request->map_flags == MapUse::kernel;
  switch (request->map_op) {
    case DDI_MO_MAP_HANDLE: return DEV_OK;
    case DDI_MO_MAP_LOCKED:
      // For any other use no mapping is made: the caller gets the first frame number, cast to an
      // address, without the offset into the page.
      if (for_kernel) return map_into_kernel(frames, request->map_prot, addrp);
      *addrp = reinterpret_cast<caddr_t>(frames.first);
      return DEV_OK;
    case DDI_MO_UNMAP:
      if (for_kernel) unmap_from_kernel(frames, *addrp);
      return DEV_OK;
    default: return MAP_UNSUPPORTED;
  }
}

int root_map_fault(dev_info_t*, dev_info_t*, hat* space, seg*, caddr_t addr, page* pp, pfn_t pfn, Prot prot,
                   bool lock) {
  const HatLoad how = lock ? HatLoad::lock : HatLoad::none;
  // Memory with a page structure is loaded through it; anything else is loaded by frame number,
  // one page at a time.
  pp != nullptr ? hat_memload(space, addr, pp, prot, how) : hat_devload(space, addr, PAGESIZE, pfn, prot, how);
  return DEV_OK;
}

// ---- Interrupts

intrspec* root_get_intrspec(dev_info_t*, dev_info_t* rdip, uint32_t inumber) {
  return impl_ddi_vexbus_intrspec(rdip, inumber);
}

// nullintr is added only to learn the cookies, perhaps while the real handler is in place: it is merely counted.
int root_add_intrspec(dev_info_t*, dev_info_t*, intrspec* spec, ddi_iblock_cookie_t* block,
                      ddi_idevice_cookie_t* device, InterruptHandler handler, caddr_t arg, InterruptKind kind) {
  if (kind == InterruptKind::fast) return DEV_FAILED;  // no handler runs in the trap window here
  // The cookies are set before the handler is looked at, so a caller that passes nullintr gets
  // them too.
  if (block != nullptr) *block = spec->intrspec_pri;
  if (device != nullptr) {
    *device = {static_cast<uint16_t>(spec->intrspec_vec), static_cast<uint16_t>(spec->intrspec_pri)};
  }
  if (handler == nullintr) {
    spec->intrspec_placeholders++;
    return DEV_OK;
  }
  // An intrspec holds one real handler at a time. It is recorded only once add_interrupt has
  // succeeded, so removal never takes out a handler that was not installed.
  if (spec->intrspec_func != nullptr || !add_interrupt(spec->intrspec_pri, handler, arg)) return DEV_FAILED;
  spec->intrspec_func = handler;
  spec->intrspec_arg = arg;
  return DEV_OK;
}

void root_remove_intrspec(dev_info_t*, dev_info_t*, intrspec* spec, ddi_iblock_cookie_t) {
  // Nothing says which add is being undone, so placeholders go first. After one nullintr and one
  // real handler, the first call lowers the count to 0 and the second removes the handler.
  if (spec->intrspec_placeholders > 0) {
    spec->intrspec_placeholders--;
  } else if (spec->intrspec_func != nullptr) {
    // Clearing the function as it is passed on makes a further removal do nothing and leaves the
    // intrspec free for a new handler.
    remove_interrupt(spec->intrspec_pri, std::exchange(spec->intrspec_func, nullptr), spec->intrspec_arg);
  }
}

// ---- Control

template <typename T>
int answer(void* result, T value) {
  *static_cast<T*>(result) = value;
  return DEV_OK;
}

int root_ctl(dev_info_t* dip, dev_info_t* rdip, ddi_ctl_enum_t op, void* arg, void* result) {
  switch (op) {
    // The type given to answer decides how many bytes are stored, so it must match the variable
    // behind result.
    case DDI_CTLOPS_PTOB: return answer<size_t>(result, ptob(*static_cast<size_t*>(arg)));
    case DDI_CTLOPS_BTOP: return answer<size_t>(result, btop(*static_cast<size_t*>(arg)));
    case DDI_CTLOPS_BTOPR: return answer<size_t>(result, btopr(*static_cast<size_t*>(arg)));
    case DDI_CTLOPS_DVMAPAGESIZE: return answer(result, PAGESIZE);
    // Handlers above LOCK_LEVEL may not block, so a driver has to know this before it chooses its
    // locks.
    case DDI_CTLOPS_INTR_HILEVEL: return answer(result, static_cast<intrspec*>(arg)->intrspec_pri > LOCK_LEVEL);
    case DDI_CTLOPS_POWER: return DEV_FAILED;  // no bus of this machine can switch a device's power
    // These succeed without storing anything in result.
    case DDI_CTLOPS_IOMIN:
    case DDI_CTLOPS_POKE_INIT:
    case DDI_CTLOPS_POKE_FLUSH:
    case DDI_CTLOPS_POKE_FINI:
    case DDI_CTLOPS_ATTACH:
    case DDI_CTLOPS_DETACH: return DEV_OK;
    default: return impl_ddi_vexbus_ctlops(dip, rdip, op, arg, result);
  }
}

// The root serves its own requests too.
void route_to_self(dev_info_t* root) {
  root->devi_bus_map_fault = root->devi_bus_ctl = root;
  root->devi_bus_dma_map = root->devi_bus_dma_allochdl = root->devi_bus_dma_freehdl = root;
  root->devi_bus_dma_bindhdl = root->devi_bus_dma_unbindhdl = root;
  root->devi_bus_dma_flush = root->devi_bus_dma_win = root->devi_bus_dma_ctl = root;
  // These two are called directly, not through the bus_ops, so they must stay the same functions
  // as its bind and unbind entries.
  root->devi_bus_dma_bindfunc = ddi_no_dma_bindhdl;
  root->devi_bus_dma_unbindfunc = ddi_no_dma_unbindhdl;
}

int root_attach(dev_info_t* dip, ddi_attach_cmd_t command) {
  // Routing any other node to itself would cut it off from its parent.
  if (dip != ddi_root_node()) return DEV_FAILED;
  if (command != DDI_ATTACH) return DEV_OK;
  route_to_self(dip);
  i_ddi_rootnex_init_events(dip);
  return DEV_OK;
}

constexpr bus_ops root_bus_ops = {
    .bus_map = root_map,
    .bus_get_intrspec = root_get_intrspec,
    .bus_add_intrspec = root_add_intrspec,
    .bus_remove_intrspec = root_remove_intrspec,
    .bus_map_fault = root_map_fault,
    .bus_dma_map = ddi_no_dma_map,
    .bus_dma_allochdl = ddi_no_dma_allochdl,
    .bus_dma_freehdl = ddi_no_dma_freehdl,
    .bus_dma_bindhdl = ddi_no_dma_bindhdl,
    .bus_dma_unbindhdl = ddi_no_dma_unbindhdl,
    .bus_dma_flush = ddi_no_dma_flush,
    .bus_dma_win = ddi_no_dma_win,
    .bus_dma_ctl = ddi_no_dma_mctl,
    .bus_ctl = root_ctl,
    .bus_get_eventcookie = i_ddi_rootnex_get_eventcookie,
    .bus_add_eventcall = i_ddi_rootnex_add_eventcall,
    .bus_remove_eventcall = i_ddi_rootnex_remove_eventcall,
    .bus_post_event = i_ddi_rootnex_post_event,
};

dev_ops root_ops = {.devo_attach = root_attach, .devo_bus_ops = &root_bus_ops};
modldrv driver{&mod_driverops, "root nexus", &root_ops};

}  // namespace

MODULE_LINKAGE(&driver)
