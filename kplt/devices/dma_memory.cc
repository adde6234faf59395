// Memory for DMA. Devices reach memory through the I/O MMU and the caches are coherent, so any of the heap will do,
// once it is aligned as the device needs.
#include <kplt/devices.h>

#include <bit>

namespace {

constexpr size_t MAX_ALLOCATION = HEAP_SIZE / 4;

// Lies just below the address that is handed out, since that is all that comes back.
struct Allocation {
  void* base;
  size_t size;
};

int allocate(dev_info_t* dip, uint64_t alignment, uint32_t min_transfer, size_t length, bool may_sleep, bool streaming,
             caddr_t* addrp, size_t* real_length) {
  const size_t unit = ddi_iomin(dip, min_transfer, streaming);
  if (unit == 0 || length == 0 || max<uint64_t>(max(alignment, unit), length) > MAX_ALLOCATION) return DEV_FAILED;
  const size_t align = max<size_t>(max<size_t>(alignment, unit), sizeof(Allocation));
  if (!std::has_single_bit(align)) return DEV_FAILED;

  length = round_up(length, unit);
  const size_t size = length + align;
  auto* base = static_cast<caddr_t>(kmem_zalloc(size, may_sleep ? AllocFlags::sleep : AllocFlags::no_sleep));
  if (base == nullptr) return DEV_FAILED;
  *addrp = round_up(base + sizeof(Allocation), align);
  reinterpret_cast<Allocation*>(*addrp)[-1] = {base, size};
  if (real_length != nullptr) *real_length = length;
  return DEV_OK;
}

}  // namespace

int i_ddi_mem_alloc(dev_info_t* dip, const ddi_dma_attr_t* attributes, size_t length, bool may_sleep, bool streaming,
                    const ddi_device_acc_attr_t*, caddr_t* addrp, size_t* real_length, ddi_acc_hdl_t*) {
  return allocate(dip, attributes->dma_attr_align, attributes->dma_attr_minxfer, length, may_sleep, streaming, addrp,
                  real_length);
}

int i_ddi_mem_alloc_lim(dev_info_t* dip, const ddi_dma_lim_t* limits, size_t length, bool may_sleep, bool streaming,
                        const ddi_device_acc_attr_t*, caddr_t* addrp, size_t* real_length, ddi_acc_hdl_t*) {
  return allocate(dip, 1, limits->dlim_minxfer, length, may_sleep, streaming, addrp, real_length);
}

void i_ddi_mem_free(caddr_t addr, bool) {
  const Allocation allocation = reinterpret_cast<Allocation*>(addr)[-1];
  kmem_free(allocation.base, allocation.size);
}
