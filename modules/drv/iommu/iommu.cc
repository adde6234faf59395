// The nexus of the I/O MMU, through which every device below it reaches memory. An object is bound to consecutive
// device addresses wherever its pages lie, so there is always one cookie and never a second window. The caches are
// coherent: there is nothing to flush.
//
// The MMU's smallest table is four physically consecutive pages. We use one page of such a table, whichever the page
// that we are given happens to be, and hand out only the addresses that this page translates.
#include <kplt/devices.h>
#include <kplt/hat.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <modules/linkage.h>
#include <vm/as.h>

namespace {

struct Registers {
  uint32_t control;
  uint32_t table;  // its physical address, shifted
  uint32_t unused[3];
  uint32_t flush_all;
  uint32_t flush_page;
};
static_assert(offsetof(Registers, flush_page) == 0x18);

constexpr uint32_t CONTROL_ENABLE = 0x1;  // and, with no other bits, the smallest range
constexpr uint32_t RANGE_START = 0xff000000;
constexpr int TABLE_ADDRESS_SHIFT = 4;
constexpr size_t TABLE_PAGES = 4;

constexpr int ENTRY_FRAME_SHIFT = 8;
constexpr uint32_t ENTRY_WRITABLE = 0x4;
constexpr uint32_t ENTRY_VALID = 0x2;
constexpr size_t ENTRIES = PAGESIZE / sizeof(uint32_t);
constexpr size_t WINDOW_SIZE = ENTRIES * PAGESIZE;

volatile Registers* registers;
volatile uint32_t* entries;
uint32_t window_start;
vmem_t* addresses;
ddi_callback* waiters;

AllocFlags patience(ResourceCallback* wait) { return wait == DMA_SLEEP ? AllocFlags::sleep : AllocFlags::no_sleep; }

int shortage(ResourceCallback* wait, void* arg) {
  if (wait != DMA_NO_WAIT && wait != DMA_SLEEP) ddi_set_callback(wait, arg, &waiters);
  return DMA_NO_RESOURCES;
}

void resources_freed() {
  if (waiters != nullptr) ddi_run_callback(&waiters);
}

// The frames of an object, one after the other.
class Frames {
 public:
  explicit Frames(const ddi_dma_obj_t& object) : object_{object}, page_{object.dmao_obj.pp_obj.pp_pp} {}

  size_t offset() const {
    switch (object_.dmao_type) {
      case DMA_OTYP_PAGES: return object_.dmao_obj.pp_obj.pp_offset;
      case DMA_OTYP_PADDR: return object_.dmao_obj.phys_obj.p_addr % PAGESIZE;
      default: return reinterpret_cast<uintptr_t>(object_.dmao_obj.virt_obj.v_addr) % PAGESIZE;
    }
  }

  pfn_t next() {
    const size_t index = taken_++;
    if (object_.dmao_type == DMA_OTYP_PAGES) return page_pptonum(std::exchange(page_, page_list_next(page_)));
    if (object_.dmao_type == DMA_OTYP_PADDR) return btop(object_.dmao_obj.phys_obj.p_addr) + index;
    const auto& memory = object_.dmao_obj.virt_obj;
    if (memory.v_priv != nullptr) return page_pptonum(memory.v_priv[index]);
    return hat_getpfnum((memory.v_as != nullptr ? memory.v_as : &kas)->a_hat, memory.v_addr + ptob(index));
  }

 private:
  const ddi_dma_obj_t& object_;
  page_t* page_;
  size_t taken_ = 0;
};

volatile uint32_t& entry_of(uint32_t address) { return entries[btop(address - window_start)]; }

void unload(uint32_t start, size_t pages) {
  for (size_t i = 0; i < pages; i++) {
    entry_of(start + ptob(i)) = 0;
    registers->flush_page = start + ptob(i);
  }
  vmem_free(addresses, reinterpret_cast<void*>(start), ptob(pages));
  resources_freed();
}

bool reaches_window(uint64_t lowest, uint64_t highest) {
  return lowest <= window_start && highest >= uint64_t{window_start} + WINDOW_SIZE - 1;
}

int iommu_allochdl(dev_info_t*, dev_info_t* rdip, ddi_dma_attr_t* attributes, ResourceCallback* wait, void* arg,
                   ddi_dma_handle_t* handlep) {
  if (!reaches_window(attributes->dma_attr_addr_lo, attributes->dma_attr_addr_hi) ||
      attributes->dma_attr_align > PAGESIZE) {
    return DMA_BAD_ATTRIBUTES;
  }
  auto* handle = kmem_new<ddi_dma_impl_t>(patience(wait));
  if (handle == nullptr) return shortage(wait, arg);
  handle->dmai_rdip = rdip;
  handle->dmai_attr = *attributes;
  handle->dmai_minxfer = attributes->dma_attr_minxfer;
  handle->dmai_burstsizes = attributes->dma_attr_burstsizes;
  *handlep = handle;
  return DEV_OK;
}

int iommu_freehdl(dev_info_t*, dev_info_t*, ddi_dma_handle_t handle) {
  kmem_delete(handle);
  resources_freed();
  return DEV_OK;
}

int iommu_bindhdl(dev_info_t*, dev_info_t*, ddi_dma_handle_t handle, ddi_dma_req* request, ddi_dma_cookie_t* cookie,
                  uint32_t* cookies) {
  if (handle->dmai_inuse) return DMA_IN_USE;
  const size_t size = request->dmar_object.dmao_size;
  if (size == 0) return DMA_NO_MAPPING;
  if (size > WINDOW_SIZE / 2 || size > handle->dmai_attr.dma_attr_maxxfer) return DMA_TOO_BIG;

  Frames frames{request->dmar_object};
  const size_t pages = btopr(frames.offset() + size);
  const auto start = reinterpret_cast<uint32_t>(vmem_alloc(addresses, ptob(pages), patience(request->dmar_fp)));
  if (start == 0) return shortage(request->dmar_fp, request->dmar_arg);

  const uint32_t access = has(request->dmar_flags, DmaFlags::from_device) ? ENTRY_VALID | ENTRY_WRITABLE : ENTRY_VALID;
  for (size_t i = 0; i < pages; i++) {
    const pfn_t frame = frames.next();
    if (frame == PFN_INVALID) {
      unload(start, pages);
      return DMA_NO_MAPPING;
    }
    entry_of(start + ptob(i)) = frame << ENTRY_FRAME_SHIFT | access;
  }

  handle->dmai_inuse = true;
  handle->dmai_object = request->dmar_object;
  handle->dmai_rflags = request->dmar_flags & ~DmaFlags::partial;
  handle->dmai_mapping = start + frames.offset();
  handle->dmai_size = size;
  handle->dmai_ndvmapages = pages;
  *cookie = {handle->dmai_mapping, size, 0};
  *cookies = 1;
  return DEV_OK;
}

int iommu_unbindhdl(dev_info_t*, dev_info_t*, ddi_dma_handle_t handle) {
  if (!std::exchange(handle->dmai_inuse, false)) return DEV_FAILED;
  unload(round_down(handle->dmai_mapping, PAGESIZE), handle->dmai_ndvmapages);
  return DEV_OK;
}

int iommu_flush(dev_info_t*, dev_info_t*, ddi_dma_handle_t, off_t, size_t, DmaSync) { return DEV_OK; }

constexpr bus_ops iommu_bus_ops{
    .bus_dma_map = ddi_no_dma_map,  // no driver of this machine uses the old interface
    .bus_dma_allochdl = iommu_allochdl,
    .bus_dma_freehdl = iommu_freehdl,
    .bus_dma_bindhdl = iommu_bindhdl,
    .bus_dma_unbindhdl = iommu_unbindhdl,
    .bus_dma_flush = iommu_flush,
    .bus_dma_win = ddi_no_dma_win,
    .bus_dma_ctl = ddi_no_dma_mctl,
    .bus_ctl = impl_ddi_vexbus_ctlops,
};

int iommu_attach(dev_info_t* dip, ddi_attach_cmd_t command) {
  if (command != DDI_ATTACH) return DEV_OK;
  caddr_t mapped;
  if (registers != nullptr || ddi_map_regs(dip, 0, &mapped, 0, sizeof(Registers)) != DEV_OK) return DEV_FAILED;
  registers = reinterpret_cast<Registers*>(mapped);

  auto* page = kmem_new_array<uint32_t>(ENTRIES);
  const pfn_t frame = hat_getpfnum(kas.a_hat, page);
  entries = page;
  window_start = RANGE_START + frame % TABLE_PAGES * WINDOW_SIZE;
  // Without its last page, which may be the last of the address space: an arena cannot end there.
  addresses = vmem_create("iommu", reinterpret_cast<void*>(window_start), WINDOW_SIZE - PAGESIZE, PAGESIZE, nullptr,
                          nullptr, nullptr, 0, AllocFlags::sleep);

  registers->table = round_down(frame, TABLE_PAGES) << (PAGESHIFT - TABLE_ADDRESS_SHIFT);
  registers->flush_all = 0;
  registers->control = CONTROL_ENABLE;
  return DEV_OK;
}

dev_ops iommu_ops{.devo_attach = iommu_attach, .devo_bus_ops = &iommu_bus_ops};
modldrv driver{&mod_driverops, "I/O MMU", &iommu_ops};

}  // namespace

MODULE_LINKAGE(&driver)
