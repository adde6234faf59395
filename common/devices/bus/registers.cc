// The drivers' side of device registers: mapping requests for the parent nexus, probing, and moving data in units.
#include <fs/specfs.h>
#include <kplt/devices.h>

#include "../framework.h"

namespace {

ddi_map_req_t request_for(ddi_map_op_t op, uint32_t rnumber, ddi_acc_hdl_t* handle = nullptr) {
  return {.map_op = op, .map_obj = {.rnumber = static_cast<int>(rnumber)}, .map_handlep = handle};
}

ddi_acc_handle_t new_handle(dev_info_t* dip, uint32_t rnumber, off_t offset, off_t length,
                            const ddi_device_acc_attr_t& attributes) {
  ddi_acc_handle_t handle = impl_acc_hdl_alloc(DMA_SLEEP, nullptr);
  ddi_acc_hdl_t* hp = impl_acc_hdl_get(handle);
  hp->ah_vers = ACCESS_VERSION;
  hp->ah_dip = dip;
  hp->ah_rnumber = rnumber;
  hp->ah_offset = offset;
  hp->ah_len = length;
  hp->ah_acc = attributes;
  return handle;
}

int map_by_handle(ddi_map_op_t op, ddi_acc_hdl_t* hp, caddr_t* addrp) {
  ddi_map_req_t request = request_for(op, hp->ah_rnumber, hp);
  return ddi_map(hp->ah_dip, &request, hp->ah_offset, hp->ah_len, addrp);
}

// The widest access, up to `limit` bytes and at most a word, that both the address and the length allow.
size_t probe_unit(caddr_t addr, size_t length, uint32_t limit) {
  size_t unit = sizeof(uint32_t);
  while (unit > 1 && (unit > limit || !is_aligned(addr, unit) || !is_aligned(length, unit))) unit /= 2;
  return unit;
}

bool probe(dev_info_t* dip, uio_t* uiop, uio_rw direction, caddr_t addr, size_t unit) {
  if (uiop->uio_resid < static_cast<ssize_t>(unit)) return false;  // or part of the word would be lost, or rubbish
  uint32_t word;
  if (direction == UIO_READ) {
    return ddi_peek(dip, unit, addr, &word) == DEV_OK && uiomove(&word, unit, UIO_READ, uiop) == 0;
  }
  return uiomove(&word, unit, UIO_WRITE, uiop) == 0 && ddi_poke(dip, unit, addr, &word) == DEV_OK;
}

bool fits_units(size_t count, uint32_t size) {
  return (size == 1 || size == 2 || size == 4 || size == 8) && count % size == 0;
}

uint64_t get_unit(ddi_acc_handle_t handle, const void* addr, uint32_t size) {
  switch (size) {
    case 1: return ddi_getb(handle, static_cast<const uint8_t*>(addr));
    case 2: return ddi_getw(handle, static_cast<const uint16_t*>(addr));
    case 4: return ddi_getl(handle, static_cast<const uint32_t*>(addr));
    default: return ddi_getll(handle, static_cast<const uint64_t*>(addr));
  }
}

void put_unit(ddi_acc_handle_t handle, void* addr, uint32_t size, uint64_t value) {
  switch (size) {
    case 1: return ddi_putb(handle, static_cast<uint8_t*>(addr), value);
    case 2: return ddi_putw(handle, static_cast<uint16_t*>(addr), value);
    case 4: return ddi_putl(handle, static_cast<uint32_t*>(addr), value);
    default: return ddi_putll(handle, static_cast<uint64_t*>(addr), value);
  }
}

size_t convert_pages(dev_info_t* dip, ddi_ctl_enum_t op, size_t value) {
  size_t result = 0;
  ddi_ctlops(dip, dip, op, &value, &result);
  return result;
}

}  // namespace

// ---- Mapping

int ddi_map(dev_info_t* dip, ddi_map_req_t* request, off_t offset, off_t length, caddr_t* addrp) {
  dev_info_t* parent = ddi_get_parent(dip);
  return bus_ops_of(parent).bus_map(parent, dip, request, offset, length, addrp);
}

int ddi_map_regs(dev_info_t* dip, uint32_t rnumber, caddr_t* addrp, off_t offset, off_t length) {
  ddi_map_req_t request = request_for(DDI_MO_MAP_LOCKED, rnumber);
  return ddi_map(dip, &request, offset, length, addrp);
}

void ddi_unmap_regs(dev_info_t* dip, uint32_t rnumber, caddr_t* addrp, off_t offset, off_t length) {
  ddi_map_req_t request = request_for(DDI_MO_UNMAP, rnumber);
  ddi_map(dip, &request, offset, length, addrp);
  *addrp = nullptr;
}

int ddi_regs_map_setup(dev_info_t* dip, uint32_t rnumber, caddr_t* addrp, offset_t offset, offset_t length,
                       const ddi_device_acc_attr_t* attributes, ddi_acc_handle_t* handlep) {
  *handlep = new_handle(dip, rnumber, offset, length, *attributes);
  ddi_acc_hdl_t* hp = impl_acc_hdl_get(*handlep);
  const int result = map_by_handle(DDI_MO_MAP_LOCKED, hp, addrp);
  if (result == DEV_OK) {
    hp->ah_addr = *addrp;
  } else {
    impl_acc_hdl_free(std::exchange(*handlep, nullptr));
  }
  return result;
}

void ddi_regs_map_free(ddi_acc_handle_t* handlep) {
  ddi_acc_hdl_t* hp = impl_acc_hdl_get(*handlep);
  map_by_handle(DDI_MO_UNMAP, hp, &hp->ah_addr);
  impl_acc_hdl_free(std::exchange(*handlep, nullptr));
}

int ddi_device_mapping_check(dev_t dev, const ddi_device_acc_attr_t* attributes, uint32_t rnumber,
                             uint32_t* hat_flags) {
  const HeldDevice device{dev, VCHR};
  if (device.node() == nullptr) return DEV_FAILED;
  ddi_acc_handle_t handle = new_handle(device.node(), rnumber, 0, 0, *attributes);
  const int result = map_by_handle(DDI_MO_MAP_HANDLE, impl_acc_hdl_get(handle), nullptr);
  *hat_flags = impl_acc_hdl_get(handle)->ah_hat_flags;
  impl_acc_hdl_free(handle);
  return result == DEV_OK ? DEV_OK : DEV_FAILED;
}

int nullbusmap(dev_info_t* dip, dev_info_t*, ddi_map_req_t* request, off_t offset, off_t length, caddr_t* addrp) {
  return request->map_type == DDI_MT_RNUMBER ? MAP_UNSUPPORTED : ddi_map(dip, request, offset, length, addrp);
}

int ddi_bus_map(dev_info_t* dip, dev_info_t* rdip, ddi_map_req_t* request, off_t offset, off_t length, caddr_t* addrp) {
  return i_ddi_bus_map(dip, rdip, request, offset, length, addrp);
}

int ddi_apply_range(dev_info_t* dip, dev_info_t* rdip, regspec* registers) {
  return i_ddi_apply_range(dip, rdip, registers);
}

const regspec* ddi_rnumber_to_regspec(dev_info_t* dip, int rnumber) { return i_ddi_rnumber_to_regspec(dip, rnumber); }

int ddi_map_fault(dev_info_t* dip, hat* space, seg* segment, caddr_t addr, page* pp, pfn_t pfn, Prot prot, bool lock) {
  return i_ddi_map_fault(dip, dip, space, segment, addr, pp, pfn, prot, lock);
}

int ddi_segmap(dev_t dev, off_t offset, as* space, caddr_t* addrp, off_t length, Prot prot, Prot maxprot,
               MapFlags flags, cred* cr) {
  return spec_segmap(dev, offset, space, addrp, length, prot, maxprot, flags, cr);
}

size_t ddi_btop(dev_info_t* dip, size_t bytes) { return convert_pages(dip, DDI_CTLOPS_BTOP, bytes); }
size_t ddi_btopr(dev_info_t* dip, size_t bytes) { return convert_pages(dip, DDI_CTLOPS_BTOPR, bytes); }
size_t ddi_ptob(dev_info_t* dip, size_t pages) { return convert_pages(dip, DDI_CTLOPS_PTOB, pages); }

// ---- Probing

int ddi_peek(dev_info_t* dip, size_t size, const void* addr, void* value) { return i_ddi_peek(dip, size, addr, value); }
int ddi_poke(dev_info_t* dip, size_t size, void* addr, const void* value) { return i_ddi_poke(dip, size, addr, value); }
int ddi_peekc(dev_info_t* dip, const int8_t* addr, int8_t* value) { return ddi_peek(dip, sizeof *addr, addr, value); }
int ddi_peeks(dev_info_t* dip, const int16_t* addr, int16_t* value) { return ddi_peek(dip, sizeof *addr, addr, value); }
int ddi_peekl(dev_info_t* dip, const int32_t* addr, int32_t* value) { return ddi_peek(dip, sizeof *addr, addr, value); }
int ddi_peekd(dev_info_t* dip, const int64_t* addr, int64_t* value) { return ddi_peek(dip, sizeof *addr, addr, value); }
int ddi_pokec(dev_info_t* dip, int8_t* addr, int8_t value) { return ddi_poke(dip, sizeof value, addr, &value); }
int ddi_pokes(dev_info_t* dip, int16_t* addr, int16_t value) { return ddi_poke(dip, sizeof value, addr, &value); }
int ddi_pokel(dev_info_t* dip, int32_t* addr, int32_t value) { return ddi_poke(dip, sizeof value, addr, &value); }
int ddi_poked(dev_info_t* dip, int64_t* addr, int64_t value) { return ddi_poke(dip, sizeof value, addr, &value); }

int ddi_peekpokeio(dev_info_t* dip, uio_t* uiop, uio_rw direction, caddr_t addr, size_t length,
                   uint32_t transfer_size) {
  while (length > 0) {
    const size_t unit = probe_unit(addr, length, transfer_size);
    if (!probe(dip, uiop, direction, addr, unit)) return DEV_FAILED;
    addr += unit;
    length -= unit;
  }
  return DEV_OK;
}

// ---- Device memory

int ddi_device_zero(ddi_acc_handle_t handle, caddr_t addr, size_t count, ssize_t advance, uint32_t size) {
  if (!fits_units(count, size)) return DEV_FAILED;
  for (; count > 0; count -= size) {
    put_unit(handle, addr, size, 0);
    addr += advance * static_cast<ssize_t>(size);
  }
  return DEV_OK;
}

int ddi_device_copy(ddi_acc_handle_t source, caddr_t from, ssize_t from_advance, ddi_acc_handle_t target, caddr_t to,
                    ssize_t to_advance, size_t count, uint32_t size) {
  if (!fits_units(count, size)) return DEV_FAILED;
  for (; count > 0; count -= size) {
    put_unit(target, to, size, get_unit(source, from, size));
    from += from_advance * static_cast<ssize_t>(size);
    to += to_advance * static_cast<ssize_t>(size);
  }
  return DEV_OK;
}
